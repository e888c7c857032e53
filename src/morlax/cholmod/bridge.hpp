// The bridge between NumPy/SciPy arrays and CHOLMOD objects, shared by every
// source of morlax.cholmod: the value types, the status translation, headers
// over arrays, the result wrappers that take over CHOLMOD memory, and the
// converters published to morlax.spqr.  CHOLMOD's entry points per index
// width and the owners of what it allocates are shared/cholmod_library.hpp's.
#pragma once

// One NumPy API table per module; module.cpp imports it.
#define PY_ARRAY_UNIQUE_SYMBOL morlax_cholmod_ARRAY_API
#ifndef MORLAX_CHOLMOD_IMPORTS_NUMPY
#define NO_IMPORT_ARRAY
#endif

#include "shared/cholmod_capi.hpp"
#include "shared/cholmod_library.hpp"
#include "shared/variants.hpp"
#include "runtime/rt.hpp"
#include "runtime/status.hpp"

#include "shared/numpy_api.hpp"

#include <complex>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace morlax::cholmod {

namespace capi = morlax::cholmod_capi;
using capi::slice_of;

// Value types: CHOLMOD's xtype and dtype codes and NumPy's type number.  The
// type-generic routines of the module take all four, in the order of their
// dispatch keys.
using CholmodValueTypes = rt::Types<float, double, std::complex<float>, std::complex<double>>;
template <class T> struct ValueTraits;
template <> struct ValueTraits<float> {
    static constexpr int kXtype = CHOLMOD_REAL, kDtype = CHOLMOD_SINGLE, kNpy = NPY_FLOAT32;
    static constexpr const char* kName = "float32";
};
template <> struct ValueTraits<double> {
    static constexpr int kXtype = CHOLMOD_REAL, kDtype = CHOLMOD_DOUBLE, kNpy = NPY_FLOAT64;
    static constexpr const char* kName = "float64";
};
template <> struct ValueTraits<std::complex<float>> {
    static constexpr int kXtype = CHOLMOD_COMPLEX, kDtype = CHOLMOD_SINGLE, kNpy = NPY_COMPLEX64;
    static constexpr const char* kName = "complex64";
};
template <> struct ValueTraits<std::complex<double>> {
    static constexpr int kXtype = CHOLMOD_COMPLEX, kDtype = CHOLMOD_DOUBLE, kNpy = NPY_COMPLEX128;
    static constexpr const char* kName = "complex128";
};

// fn.template operator()<T>() for the value type of CHOLMOD's xtype and dtype
// codes (real or complex, single or double precision).
template <class Fn>
decltype(auto) with_value(int xtype, int dtype, Fn&& fn) {
    const bool single = dtype == CHOLMOD_SINGLE;
    if (xtype == CHOLMOD_COMPLEX)
        return single ? fn.template operator()<std::complex<float>>() : fn.template operator()<std::complex<double>>();
    return single ? fn.template operator()<float>() : fn.template operator()<double>();
}

// NumPy element type of CHOLMOD values (pattern gives bool) and of indices.
int value_typenum(int xtype, int dtype) noexcept;
inline int index_typenum(int itype) noexcept { return itype == CHOLMOD_INT ? NPY_INT32 : NPY_INT64; }

// ---------------------------------------------------------------------------
// Status translation: 0 when nothing was raised (status 0, or a warning was
// issued), -1 with the exception set.  `col` None or -1 names no column.
int handle_errors(int status, PyObject* col = Py_None) noexcept;
int handle_errors_at(int status, long long col) noexcept;
// The column a factorization stopped at, or -1 when it did not stop: CHOLMOD
// leaves `minor` at n then, and a warning status has no column of its own.
inline long long failed_column(const cholmod_factor* L) noexcept {
    return L && L->minor < L->n ? static_cast<long long>(L->minor) : -1;
}

// Failures a CHOLMOD routine reports by its result: the exception for the
// status it left in the common, through the status translation; when that
// status raises nothing, `fallback_class` with `fallback_text`.  Returns false.
bool raise_failure(cholmod_common* cm, const char* fallback_class, const char* fallback_text) noexcept;

// A failed CHOLMOD allocation (null `p`) raises as above, out of memory
// when the allocator left no error status.  True when `p` is not null.
inline bool check_allocated(const void* p, cholmod_common* cm) noexcept {
    return p || raise_failure(cm, "CholmodOutOfMemoryError", "CHOLMOD ran out of memory.");
}

// ---------------------------------------------------------------------------
// Sparse headers over CSC arrays.

// The one placeholder that keeps header pointers non-null for empty arrays.
void* empty_placeholder() noexcept;

// A cholmod_sparse header over the arrays of a validated CSC matrix, filled
// natively.  It keeps references to the arrays it points into, so the header
// stays valid for the life of this object.  With a forced index width the
// index arrays are converted to it first (OverflowError when they do not
// fit), so CHOLMOD never reads them with the wrong width; a forced value
// dtype converts the values with same-kind casting.
class CscHeader {
public:
    enum class Width { Own, Int32, Int64 };
    bool fill(PyObject* csc, int stype, Width width = Width::Own, PyObject* value_dtype = nullptr) noexcept;
    cholmod_sparse* get() noexcept { return &header_; }
    cholmod_sparse* operator->() noexcept { return &header_; }
    PyObject* indptr() const noexcept { return indptr_.get(); }
    PyObject* indices() const noexcept { return indices_.get(); }

private:
    cholmod_sparse header_{};
    rt::Ref indptr_, indices_, data_;
};

// The Python-level `_cholmod_sparse_from_csc` and its eight variants.
bool def_sparse_from_csc(rt::Init& init) noexcept;

// ---------------------------------------------------------------------------
// Result wrappers: each converter takes over the CHOLMOD object it is given,
// whatever the outcome.
PyObject* ndarray_from_cholmod_dense(cholmod_dense* X, int use_int32, cholmod_common* cm) noexcept;
PyObject* csc_from_cholmod_sparse(cholmod_sparse* A, cholmod_common* cm) noexcept;
PyObject* ndarray_copy_from_intptr(void* pointer, size_t n, int use_int32) noexcept;
int copy_cholmod_common(cholmod_common* dst, cholmod_common* src) noexcept;

template <class T>
void cholmod_dense_from_ndarray(capi::array_slice view, cholmod_dense* out) noexcept {
    out->nrow = static_cast<size_t>(view.shape[0]);
    out->ncol = static_cast<size_t>(view.shape[1]);
    out->nzmax = out->nrow * out->ncol;
    out->d = out->nrow;
    out->x = out->nzmax > 0 ? static_cast<void*>(view.data) : empty_placeholder();
    out->z = nullptr;
    out->xtype = ValueTraits<T>::kXtype;
    out->dtype = ValueTraits<T>::kDtype;
}

// A new 1-D array holding a copy of n elements of CHOLMOD memory, for results
// that CHOLMOD may reallocate or free later; read-only unless `writable`.
rt::Ref array_copy(const void* data, size_t n, int typenum, bool writable = true) noexcept;

// csc_array((data, indices, indptr), shape=(nrow, ncol)); null with the
// exception set.
PyObject* new_csc_array(PyObject* data, PyObject* indices, PyObject* indptr, size_t nrow, size_t ncol) noexcept;

// Start-up pieces: the destructor types and the converter table.
bool ready_destructor_types(PyObject* module) noexcept;
int publish_capi(PyObject* module) noexcept;

}  // namespace morlax::cholmod
