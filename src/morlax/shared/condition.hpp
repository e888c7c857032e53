// The condition check the factor modules run before a solve: a reciprocal
// condition estimate of zero raises, one below order * eps of the value type
// warns.  The texts are the same in every module; each module passes its
// own classes (and klu the failing column, when one failed).
#pragma once

#include "runtime/rt.hpp"

namespace morlax {

// order * np.finfo(dtype).eps through the module global `np`; false with an
// error set.
inline bool rcond_threshold(PyObject* dtype, size_t order, double* out) noexcept {
    rt::Ref np = rt::global("np");
    rt::Ref finfo = np ? rt::call_method(np.get(), "finfo", {dtype}) : rt::Ref();
    rt::Ref eps = finfo ? rt::attr(finfo.get(), "eps") : rt::Ref();
    rt::Ref n = eps ? rt::steal(PyLong_FromSize_t(order)) : rt::Ref();
    rt::Ref product = n ? rt::steal(PyNumber_Multiply(n.get(), eps.get())) : rt::Ref();
    return product && rt::to_double(product.get(), out);
}

// rcond == 0 raises `error_cls` "Matrix is indefinite or singular to working
// precision." followed by `error_suffix` (may be null); rcond < threshold
// warns `warning_cls` "Matrix is nearly singular.  Results may be inaccurate
// (rcond=<rcond as .2e>)." at the default stack level.  0, or -1 with an
// error set (a warning turned into an error included).
inline int check_rcond(double rcond, double threshold, PyObject* error_cls, const char* error_suffix,
                       PyObject* warning_cls) noexcept {
    if (rcond == 0.0) {
        PyErr_Format(error_cls, "Matrix is indefinite or singular to working precision.%s",
                     error_suffix ? error_suffix : "");
        return -1;
    }
    if (!(rcond < threshold)) return 0;
    rt::Ref value = rt::steal(PyFloat_FromDouble(rcond));
    rt::Ref text = value ? rt::format_spec(value.get(), ".2e") : rt::Ref();
    rt::Ref message =
        text ? rt::steal(PyUnicode_FromFormat("Matrix is nearly singular.  Results may be inaccurate (rcond=%U).",
                                              text.get()))
             : rt::Ref();
    return message ? rt::warn(message.get(), warning_cls) : -1;
}

}  // namespace morlax
