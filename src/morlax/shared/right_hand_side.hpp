// The checks of a right-hand side b that the factor modules' `solve` share:
// its shape against the factor's, its dtype against the factor's.
#pragma once

#include "runtime/rt.hpp"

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

}  // namespace morlax
