// The native converters that morlax.cholmod publishes in its `__capi__` dict
// and morlax.spqr binds at start-up.  Both modules include this header, so the
// capsule names, the argument layout and the header capsule agree.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <suitesparse/cholmod.h>

#include "runtime/rt.hpp"

namespace morlax::cholmod_capi {

// A strided view of an array, passed by value.
struct array_slice {
    PyObject* obj;
    char* data;
    Py_ssize_t shape[8];
    Py_ssize_t strides[8];
    Py_ssize_t suboffsets[8];
};

// The slice of a 2-D column-major typed array, as the dense converters take it.
template <class T>
array_slice slice_of(const rt::Mat<T>& m) noexcept {
    array_slice s{};
    s.obj = m.object();
    s.data = reinterpret_cast<char*>(m.data());
    s.shape[0] = m.rows();
    s.shape[1] = m.cols();
    s.strides[0] = m.stride(0);
    s.strides[1] = m.stride(1);
    for (Py_ssize_t& o : s.suboffsets) o = -1;
    return s;
}

// Converter signatures, also the exact capsule names.
inline constexpr const char kNdarrayFromDenseSig[] = "PyArrayObject *(cholmod_dense *, int, cholmod_common *)";
inline constexpr const char kNdarrayCopyFromIntptrSig[] = "PyArrayObject *(void *, size_t, int)";
inline constexpr const char kCscFromSparseSig[] = "PyObject *(cholmod_sparse *, cholmod_common *)";
inline constexpr const char kCopyCommonSig[] = "int (cholmod_common *, cholmod_common *)";
inline constexpr const char kDenseFromNdarraySig[] = "void (array_slice, cholmod_dense *)";

using NdarrayFromDense = PyObject* (*)(cholmod_dense*, int, cholmod_common*);
using NdarrayCopyFromIntptr = PyObject* (*)(void*, size_t, int);
using CscFromSparse = PyObject* (*)(cholmod_sparse*, cholmod_common*);
using CopyCommon = int (*)(cholmod_common*, cholmod_common*);
using DenseFromNdarray = void (*)(array_slice, cholmod_dense*);

// Keys of `__capi__`, in binding order.
inline constexpr const char* kKeys[8] = {
    "_ndarray_from_cholmod_dense",         "_ndarray_copy_from_intptr",
    "_csc_from_cholmod_sparse",            "_copy_cholmod_common",
    "_cholmod_dense_from_ndarray_float32", "_cholmod_dense_from_ndarray_float64",
    "_cholmod_dense_from_ndarray_complex64", "_cholmod_dense_from_ndarray_complex128",
};
inline constexpr const char* kSignatures[8] = {
    kNdarrayFromDenseSig, kNdarrayCopyFromIntptrSig, kCscFromSparseSig, kCopyCommonSig,
    kDenseFromNdarraySig, kDenseFromNdarraySig,      kDenseFromNdarraySig, kDenseFromNdarraySig,
};

// `_cholmod_sparse_from_csc` fills a caller's header only through a capsule of
// this name, made by morlax's own native code around its local header; the
// caller renames the capsule to kDeadHeaderCapsule afterwards so a capsule
// kept by Python is refused later.
inline constexpr const char kHeaderCapsule[] = "morlax.cholmod_sparse_header";
inline constexpr const char kDeadHeaderCapsule[] = "morlax.cholmod_sparse_header.released";

// The arrays a header filled through a capsule points into: the filler
// stores a memoryview of each (the capsule's context) together with the
// header's pointers.  The views keep the buffers exported, so while the
// caller holds them the memory stays where the header points, whatever
// arrays the filler was handed.
struct HeaderArrays {
    rt::Ref indptr, indices, data;
};

// Calls `filler` (`_cholmod_sparse_from_csc`) with the CSC arguments
// (shape, indptr, indices, data, stype) and a header capsule around `header`
// whose context is `arrays`, then spends the capsule so that one Python kept
// is refused later.  Returns the call's result, or null; `spent` receives the
// spent capsule.
inline rt::Ref fill_sparse_header(PyObject* filler, PyObject* const (&csc)[5], cholmod_sparse* header,
                                  HeaderArrays* arrays, rt::Ref* spent = nullptr) noexcept {
    rt::Ref capsule = rt::steal(PyCapsule_New(header, kHeaderCapsule, nullptr));
    if (!capsule || PyCapsule_SetContext(capsule.get(), arrays) < 0) return nullptr;
    rt::Ref result = rt::call(filler, {csc[0], csc[1], csc[2], csc[3], csc[4], capsule.get()});
    if (PyCapsule_SetContext(capsule.get(), nullptr) < 0 || PyCapsule_SetName(capsule.get(), kDeadHeaderCapsule) < 0)
        return nullptr;
    if (spent) *spent = capsule;
    return result;
}

}  // namespace morlax::cholmod_capi
