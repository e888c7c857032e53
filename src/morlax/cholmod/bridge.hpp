// The bridge between NumPy/SciPy arrays and CHOLMOD objects, shared by every
// source of morlax.cholmod: the index-family traits, the status translation,
// headers over arrays, the result wrappers that own CHOLMOD memory, and the
// converters published to morlax.spqr.
#pragma once

// One NumPy API table per module; module.cpp imports it.
#define PY_ARRAY_UNIQUE_SYMBOL morlax_cholmod_ARRAY_API
#ifndef MORLAX_CHOLMOD_IMPORTS_NUMPY
#define NO_IMPORT_ARRAY
#endif

#include "shared/cholmod_capi.hpp"
#include "shared/variants.hpp"
#include "runtime/rt.hpp"
#include "runtime/status.hpp"

#include <numpy/arrayobject.h>

#include <complex>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace morlax::cholmod {

namespace capi = morlax::cholmod_capi;
using capi::slice_of;

// ---------------------------------------------------------------------------
// Index families: int32_t selects the plain cholmod_* entry points, int64_t
// the cholmod_l_* ones.  Every body that talks to CHOLMOD is written once
// against these traits, reached through with_index (shared/variants.hpp).

template <class Int> struct CholmodTraits;

// Statuses reach Python as exceptions and warnings only: a common that the
// module starts has the library's own messages to standard output off.
inline int silenced(cholmod_common* c, int started) noexcept {
    c->print = 0;
    return started;
}

#define MORLAX_CHOLMOD_FAMILY(Int, P, ITYPE)                                                                     \
    template <> struct CholmodTraits<Int> {                                                                      \
        static constexpr int kItype = ITYPE;                                                                     \
        static constexpr bool kUseInt32 = ITYPE == CHOLMOD_INT;                                                  \
        static int start(cholmod_common* c) { return silenced(c, P##start(c)); }                                 \
        static int finish(cholmod_common* c) { return P##finish(c); }                                            \
        static int free_sparse(cholmod_sparse** A, cholmod_common* c) { return P##free_sparse(A, c); }           \
        static int free_dense(cholmod_dense** X, cholmod_common* c) { return P##free_dense(X, c); }              \
        static int free_factor(cholmod_factor** L, cholmod_common* c) { return P##free_factor(L, c); }           \
        static cholmod_sparse* transpose(cholmod_sparse* A, int mode, cholmod_common* c) {                       \
            return P##transpose(A, mode, c);                                                                     \
        }                                                                                                        \
        static cholmod_sparse* submatrix(cholmod_sparse* A, Int* rset, int64_t rsize, Int* cset, int64_t csize,  \
                                         int mode, int sorted, cholmod_common* c) {                              \
            return P##submatrix(A, rset, rsize, cset, csize, mode, sorted, c);                                   \
        }                                                                                                        \
        static cholmod_factor* analyze(cholmod_sparse* A, cholmod_common* c) { return P##analyze(A, c); }        \
        static int factorize_p(cholmod_sparse* A, double beta[2], cholmod_factor* L, cholmod_common* c) {        \
            return P##factorize_p(A, beta, nullptr, 0, L, c);                                                    \
        }                                                                                                        \
        static double rcond(cholmod_factor* L, cholmod_common* c) { return P##rcond(L, c); }                     \
        static cholmod_dense* solve(int sys, cholmod_factor* L, cholmod_dense* B, cholmod_common* c) {           \
            return P##solve(sys, L, B, c);                                                                       \
        }                                                                                                        \
        static cholmod_sparse* spsolve(int sys, cholmod_factor* L, cholmod_sparse* B, cholmod_common* c) {       \
            return P##spsolve(sys, L, B, c);                                                                     \
        }                                                                                                        \
        static int change_factor(int xtype, int ll, int super, int packed, int monotonic, cholmod_factor* L,     \
                                 cholmod_common* c) {                                                            \
            return P##change_factor(xtype, ll, super, packed, monotonic, L, c);                                  \
        }                                                                                                        \
        static cholmod_factor* copy_factor(cholmod_factor* L, cholmod_common* c) { return P##copy_factor(L, c); } \
        static int updown(int up, cholmod_sparse* C, cholmod_factor* L, cholmod_common* c) {                     \
            return P##updown(up, C, L, c);                                                                       \
        }                                                                                                        \
        static int rowadd(size_t k, cholmod_sparse* R, cholmod_factor* L, cholmod_common* c) {                   \
            return P##rowadd(k, R, L, c);                                                                        \
        }                                                                                                        \
        static int rowdel(size_t k, cholmod_sparse* R, cholmod_factor* L, cholmod_common* c) {                   \
            return P##rowdel(k, R, L, c);                                                                        \
        }                                                                                                        \
        static int resymbol(cholmod_sparse* A, int pack, cholmod_factor* L, cholmod_common* c) {                 \
            return P##resymbol(A, nullptr, 0, pack, L, c);                                                       \
        }                                                                                                        \
        static int resymbol_noperm(cholmod_sparse* A, int pack, cholmod_factor* L, cholmod_common* c) {          \
            return P##resymbol_noperm(A, nullptr, 0, pack, L, c);                                                \
        }                                                                                                        \
        /* The analysis functions: index arrays, pattern matrices, trees and partitions. */                      \
        static void* malloc(size_t n, cholmod_common* c) { return P##malloc(n, sizeof(Int), c); }                \
        static void free(size_t n, void* p, cholmod_common* c) { P##free(n, sizeof(Int), p, c); }                \
        static cholmod_sparse* allocate_pattern(size_t nrow, size_t ncol, size_t nzmax, int sorted,              \
                                                cholmod_common* c) {                                             \
            return P##allocate_sparse(nrow, ncol, nzmax, sorted, 1, 0, CHOLMOD_PATTERN, c);                      \
        }                                                                                                        \
        static int etree(cholmod_sparse* A, Int* parent, cholmod_common* c) { return P##etree(A, parent, c); }   \
        static int64_t postorder(Int* parent, size_t n, Int* post, cholmod_common* c) {                          \
            return P##postorder(parent, n, nullptr, post, c);                                                    \
        }                                                                                                        \
        static int rowcolcounts(cholmod_sparse* A, Int* parent, Int* post, Int* colcount, Int* first, Int* level, \
                                cholmod_common* c) {                                                             \
            return P##rowcolcounts(A, nullptr, 0, parent, post, nullptr, colcount, first, level, c);             \
        }                                                                                                        \
        static int row_subtree(cholmod_sparse* A, cholmod_sparse* F, size_t k, Int* parent, cholmod_sparse* R,   \
                               cholmod_common* c) {                                                              \
            return P##row_subtree(A, F, k, parent, R, c);                                                        \
        }                                                                                                        \
        static int64_t bisect(cholmod_sparse* A, Int* partition, cholmod_common* c) {                            \
            return P##bisect(A, nullptr, 0, 1, partition, c);                                                    \
        }                                                                                                        \
        static int64_t nested_dissection(cholmod_sparse* A, Int* perm, Int* cparent, Int* cmember,               \
                                         cholmod_common* c) {                                                    \
            return P##nested_dissection(A, nullptr, 0, perm, cparent, cmember, c);                               \
        }                                                                                                        \
        static int metis(cholmod_sparse* A, Int* perm, cholmod_common* c) {                                      \
            return P##metis(A, nullptr, 0, 1, perm, c);                                                          \
        }                                                                                                        \
        static int64_t collapse_septree(size_t n, size_t ncomponents, double nd_oksep, size_t nd_small,          \
                                        Int* cparent, Int* cmember, cholmod_common* c) {                         \
            return P##collapse_septree(n, ncomponents, nd_oksep, nd_small, cparent, cmember, c);                 \
        }                                                                                                        \
    };

MORLAX_CHOLMOD_FAMILY(int32_t, cholmod_, CHOLMOD_INT)
MORLAX_CHOLMOD_FAMILY(int64_t, cholmod_l_, CHOLMOD_LONG)
#undef MORLAX_CHOLMOD_FAMILY

// ---------------------------------------------------------------------------
// Owners of what CHOLMOD allocates.  A call declares its Common first, so
// every array and matrix declared after it is released before the common is
// finished, on every exit.

template <class Int>
class Common {
public:
    Common() { CholmodTraits<Int>::start(&cm_); }
    ~Common() { CholmodTraits<Int>::finish(&cm_); }
    Common(const Common&) = delete;
    Common& operator=(const Common&) = delete;
    cholmod_common* get() noexcept { return &cm_; }
    cholmod_common* operator->() noexcept { return &cm_; }

private:
    cholmod_common cm_;
};

// An index array of n entries from CHOLMOD's allocator.
template <class Int>
class WorkArray {
public:
    WorkArray(size_t n, cholmod_common* cm)
        : n_(n), cm_(cm), p_(static_cast<Int*>(CholmodTraits<Int>::malloc(n, cm))) {}
    ~WorkArray() {
        if (p_) CholmodTraits<Int>::free(n_, p_, cm_);
    }
    WorkArray(const WorkArray&) = delete;
    WorkArray& operator=(const WorkArray&) = delete;
    Int* get() const noexcept { return p_; }
    Int& operator[](size_t i) const noexcept { return p_[i]; }
    size_t size() const noexcept { return n_; }

private:
    size_t n_;
    cholmod_common* cm_;
    Int* p_;
};

// Owner of a CHOLMOD-allocated matrix or factor (never a header over NumPy arrays):
// frees it with the routine of its index family and the common it was made
// with, unless released first.  Freeing needs a common: without one (a
// converter handed a null common) a common of its own serves.
template <class Obj>
void free_object(Obj*& p, bool use_int32, cholmod_common* cm) noexcept {
    with_index(use_int32, [&]<class Int>() {
        auto free = [&](cholmod_common* c) {
            if constexpr (std::is_same_v<Obj, cholmod_sparse>) CholmodTraits<Int>::free_sparse(&p, c);
            else if constexpr (std::is_same_v<Obj, cholmod_factor>) CholmodTraits<Int>::free_factor(&p, c);
            else CholmodTraits<Int>::free_dense(&p, c);
        };
        if (cm) return free(cm);
        Common<Int> own;
        free(own.get());
    });
}

template <class Obj>
class Owned {
public:
    Owned(Obj* p, bool use_int32, cholmod_common* cm) noexcept : p_(p), use_int32_(use_int32), cm_(cm) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }
    Obj* get() const noexcept { return p_; }
    Obj* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Hands the matrix to a converter that owns it from then on.
    Obj* release() noexcept { return std::exchange(p_, nullptr); }
    void reset(Obj* p = nullptr) noexcept {
        if (p_) free_object(p_, use_int32_, cm_);
        p_ = p;
    }

private:
    Obj* p_;
    bool use_int32_;
    cholmod_common* cm_;
};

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
