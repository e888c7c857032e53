// The right-hand side b of the factor modules' `solve`: the one reading of
// what b is (an ndarray or a sparse array, of one or two dimensions) and the
// checks of its length and dtype against the factor's.  A module passes only
// what differs: the length it expects along which axis and its text when b
// has another.
//
// It uses the NumPy C API through the module's own table: a module source
// includes its module header first.
#pragma once

#ifndef PY_ARRAY_UNIQUE_SYMBOL
#error "include the module's header, which sets up its NumPy C-API table, before right_hand_side.hpp"
#endif

#include "runtime/rt.hpp"

#include <numpy/arrayobject.h>

namespace morlax {

// ValueError "Right-hand side b must have compatible shape with A. ..." with
// b's shape, the factor's shape and the transpose flag; false.
inline bool raise_incompatible_rhs(PyObject* b_shape, PyObject* a_shape, bool transpose) noexcept {
    PyErr_Format(PyExc_ValueError,
                 "Right-hand side b must have compatible shape with A. Got b.shape=%R, but A.shape=%S "
                 "(transpose=%s).",
                 b_shape, a_shape, transpose ? "True" : "False");
    return false;
}

// True when NumPy (`np`) casts b's dtype to the factor's `dtype` safely,
// else TypeError "Cannot safely cast b.dtype=... to self.dtype=...".  Any
// of the three may be null (its lookup failed, the error set): false.
inline bool require_safe_cast(PyObject* np, PyObject* b_dtype, PyObject* dtype) noexcept {
    if (!np || !b_dtype || !dtype) return false;
    rt::Ref answer = rt::call_method(np, "can_cast", {b_dtype, dtype});
    const int castable = answer ? rt::truth(answer.get()) : -1;
    if (castable == 0)
        PyErr_Format(PyExc_TypeError, "Cannot safely cast b.dtype=%R to self.dtype=%R.", b_dtype, dtype);
    return castable > 0;
}

// ---- what b is ------------------------------------------------------------------

// b as every solve reads it.  An ndarray is read through its own dimensions,
// whatever a subclass reports; a sparse array through its `ndim` and `shape`.
struct RightHandSide {
    bool sparse = false;
    bool one_d = false;
    rt::Ref shape;  // b's dimensions, a tuple for an ndarray

    // b's length along `axis` (0, or 1 for a 2-D b); false with the error set.
    bool extent(Py_ssize_t axis, Py_ssize_t* out) const noexcept {
        rt::Ref length = rt::steal(PySequence_GetItem(shape.get(), axis));
        return length && rt::to_ssize(length.get(), out);
    }
};

// The length a module expects of b along the axis it solves across.
struct RhsLength {
    Py_ssize_t n;
    // A 2-D b holds one right-hand side per row, so its columns are the n
    // (klu's transposed solve, x A = b); else its rows are.
    bool across_columns = false;
};

// `b` read into `out`, in this order: an ndarray, else issparse(b) (ValueError
// "b must be an ndarray or sparse matrix."); one or two dimensions (ValueError
// "b must be a 1D or 2D array."); its length along the solved axis
// `expected.n`, else `raise_mismatch(b_shape)`, which sets the module's own
// error.  False with the error set.
template <class RaiseMismatch>
bool read_rhs(PyObject* b, const RhsLength& expected, RaiseMismatch&& raise_mismatch, RightHandSide& out) noexcept {
    Py_ssize_t ndim;
    if (PyArray_Check(b)) {
        auto* array = reinterpret_cast<PyArrayObject*>(b);
        ndim = PyArray_NDIM(array);
        out.sparse = false;
        out.shape = rt::steal(PyArray_IntTupleFromIntp(PyArray_NDIM(array), PyArray_DIMS(array)));
        if (!out.shape) return false;
    } else {
        rt::Ref issparse = rt::global("issparse");
        rt::Ref answer = issparse ? rt::call(issparse.get(), {b}) : rt::Ref();
        const int sparse = answer ? rt::truth(answer.get()) : -1;
        if (sparse <= 0) {
            if (sparse == 0) PyErr_SetString(PyExc_ValueError, "b must be an ndarray or sparse matrix.");
            return false;
        }
        out.sparse = true;
        rt::Ref ndim_obj = rt::attr(b, "ndim");
        if (!ndim_obj || !rt::to_ssize(ndim_obj.get(), &ndim)) return false;
    }
    if (ndim != 1 && ndim != 2) {
        PyErr_SetString(PyExc_ValueError, "b must be a 1D or 2D array.");
        return false;
    }
    out.one_d = ndim == 1;
    if (out.sparse && !(out.shape = rt::attr(b, "shape"))) return false;
    Py_ssize_t n;
    if (!out.extent(expected.across_columns && !out.one_d ? 1 : 0, &n)) return false;
    if (n == expected.n) return true;
    raise_mismatch(out.shape.get());
    return false;
}

}  // namespace morlax
