// The check of a matrix given to refactor an analysis (the factor modules'
// `_check_input_matrix`): it must have the analysed shape, index type and
// value type.
#pragma once

#include "runtime/rt.hpp"
#include "runtime/status.hpp"

namespace morlax {

// ValueError unless A.shape == factor.shape, itype == own_itype and
// A.dtype == own_dtype, in this order.  The factor's types are passed in
// (and held here): the comparisons run Python code, which may replace the
// factor's fields.  `itype` is what validate_csc_input gives, a scalar type
// (numpy.int64), and is shown as its dtype ('int64').
inline bool check_matrix_matches(PyObject* factor, PyObject* A, PyObject* itype, rt::Ref own_itype,
                                 rt::Ref own_dtype) noexcept {
    rt::Ref shape = rt::attr(A, "shape");
    rt::Ref own_shape = shape ? rt::attr(factor, "shape") : rt::Ref();
    if (!own_shape ||
        !rt::require_same(shape.get(), own_shape.get(),
                          "The shape of the input matrix does not match the one used for symbolic factorization. "
                          "Expected %S, got %S."))
        return false;
    int differs = PyObject_RichCompareBool(itype, own_itype.get(), Py_NE);
    if (differs < 0) return false;
    if (differs) {
        rt::Ref np = rt::global("np");
        rt::Ref shown = np ? rt::call_method(np.get(), "dtype", {itype}) : rt::Ref();
        if (!shown) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
            PyErr_Clear();
            shown = rt::borrow(itype);
        }
        PyErr_Format(PyExc_ValueError,
                     "The integer size of the input matrix does not match the one used for symbolic "
                     "factorization. Expected '%S', got '%S'.",
                     own_itype.get(), shown.get());
        return false;
    }
    rt::Ref dtype = rt::attr(A, "dtype");
    return dtype && rt::require_same(dtype.get(), own_dtype.get(),
                                     "The data type of the input matrix does not match the one used for symbolic "
                                     "factorization. Expected '%S', got '%S'.");
}

}  // namespace morlax
