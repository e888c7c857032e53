// CholeskyFactor's determinants (logdet, slogdet, det) and inverse.
#include "cholmod/parts.hpp"

#include <cmath>
#include <complex>

namespace morlax::cholmod {

namespace {

using rt::attr;

// The diagonal the determinant is read from: L's (squared in the
// determinant, *of_L true) for an LL' factor, D's for LDL'.  The form is the
// one get_factor answered in, so a change of kind by another thread between
// the two reads cannot mix them up.
rt::Ref determinant_diagonal(PyObject* self, bool* of_L) {
    if (!call_self(self, "_require_factorized")) return nullptr;
    int ll = attr_truth(self, "is_ll");
    if (ll < 0) return nullptr;
    rt::Ref result = call_self(self, "get_factor");
    if (!result) return nullptr;
    rt::Ref matrix = result;
    *of_L = ll && !PyTuple_Check(result.get());
    if (!*of_L) {
        rt::Ref pair[2];
        if (!rt::unpack(result.get(), 2, pair)) return nullptr;
        matrix = pair[1];
    }
    return rt::call_method(matrix.get(), "diagonal", {});
}

PyObject* logdet_impl(PyObject* const* args, PyObject*) {
    bool of_L = false;
    rt::Ref diagonal = determinant_diagonal(args[rt::SelfArgs::self], &of_L);
    rt::Ref np = diagonal ? rt::global("np") : rt::Ref();
    rt::Ref logs = np ? rt::call_method(np.get(), "log", {diagonal.get()}) : rt::Ref();
    rt::Ref total = logs ? rt::call_method(np.get(), "sum", {logs.get()}) : rt::Ref();
    if (!total) return RT_FAIL();
    if (!of_L) return total.release();
    // Twice the sum, as the sum added to itself: exact, and in the factor's
    // precision on every NumPy (1.x takes 2 * a float32 scalar to float64).
    PyObject* doubled = PyNumber_Add(total.get(), total.get());
    return doubled ? doubled : RT_FAIL();
}

// Sign and log|det| from the diagonal of L (twice) or of D, accumulated in
// double precision: the sign of an indefinite LDL' factor is the product of
// the signs of D, and a zero pivot gives sign 0 and -inf.
template <class T>
bool sign_and_logabs(PyObject* diagonal, bool squared, std::complex<double>* sign, double* logabs) {
    rt::Vec<T> d;
    if (!d.acquire(diagonal, false)) return false;
    std::complex<double> s = 1.0;
    double total = 0.0;
    for (Py_ssize_t k = 0; k < d.size(); ++k) {
        std::complex<double> value(d[k]);
        double magnitude = std::abs(value);
        if (magnitude == 0.0) {
            *sign = 0.0;
            *logabs = -INFINITY;
            return true;
        }
        total += std::log(magnitude);
        s *= value / magnitude;
    }
    if (squared) {
        s *= std::conj(s);
        total *= 2;
    }
    *sign = s;
    *logabs = total;
    return true;
}

// NumPy's scalar type of an element type (a static type object: borrowed).
PyObject* scalar_type(int typenum) {
    PyArray_Descr* descr = PyArray_DescrFromType(typenum);
    PyObject* type = reinterpret_cast<PyObject*>(descr->typeobj);
    Py_DECREF(descr);
    return type;
}

// (sign, logabs) as Python objects in the factor's precision.
bool slogdet_parts(PyObject* self, rt::Ref* sign_out, rt::Ref* logabs_out) {
    bool ll = false;
    rt::Ref diagonal = determinant_diagonal(self, &ll);
    rt::Ref np = diagonal ? rt::global("np") : rt::Ref();
    rt::Ref contiguous = np ? rt::call_method(np.get(), "ascontiguousarray", {diagonal.get()}) : rt::Ref();
    if (!contiguous) return false;
    if (!PyArray_Check(contiguous.get())) {
        PyErr_SetString(PyExc_TypeError, "the diagonal of the factor is not an array");
        return false;
    }
    std::complex<double> sign;
    double logabs;
    int typenum = PyArray_TYPE(reinterpret_cast<PyArrayObject*>(contiguous.get()));
    bool ok = false;
    switch (typenum) {
        case NPY_FLOAT32: ok = sign_and_logabs<float>(contiguous.get(), ll, &sign, &logabs); break;
        case NPY_FLOAT64: ok = sign_and_logabs<double>(contiguous.get(), ll, &sign, &logabs); break;
        case NPY_COMPLEX64: ok = sign_and_logabs<std::complex<float>>(contiguous.get(), ll, &sign, &logabs); break;
        case NPY_COMPLEX128: ok = sign_and_logabs<std::complex<double>>(contiguous.get(), ll, &sign, &logabs); break;
        default: PyErr_SetString(PyExc_TypeError, "unexpected factor dtype");
    }
    if (!ok) return false;
    // The scalar types follow the diagonal just read, not a second read of
    // the factor, which another thread may have refactorized since.
    bool complex = typenum == NPY_COMPLEX64 || typenum == NPY_COMPLEX128;
    bool single = typenum == NPY_FLOAT32 || typenum == NPY_COMPLEX64;
    rt::Ref sign_value = rt::steal(complex ? PyComplex_FromDoubles(sign.real(), sign.imag())
                                           : PyFloat_FromDouble(sign.real()));
    rt::Ref logabs_value = rt::steal(PyFloat_FromDouble(logabs));
    if (!sign_value || !logabs_value) return false;
    *sign_out = rt::call(scalar_type(typenum), {sign_value.get()});
    if (!*sign_out) return false;
    *logabs_out = rt::call(scalar_type(single ? NPY_FLOAT32 : NPY_FLOAT64), {logabs_value.get()});
    return bool(*logabs_out);
}

PyObject* slogdet_impl(PyObject* const* args, PyObject*) {
    rt::Ref sign, logabs;
    if (!slogdet_parts(args[rt::SelfArgs::self], &sign, &logabs)) return RT_FAIL();
    return PyTuple_Pack(2, sign.get(), logabs.get());
}

PyObject* det_impl(PyObject* const* args, PyObject*) {
    rt::Ref sign, logabs;
    if (!slogdet_parts(args[rt::SelfArgs::self], &sign, &logabs)) return RT_FAIL();
    rt::Ref np = rt::global("np");
    rt::Ref magnitude = np ? rt::call_method(np.get(), "exp", {logabs.get()}) : rt::Ref();
    PyObject* det = magnitude ? PyNumber_Multiply(sign.get(), magnitude.get()) : nullptr;
    return det ? det : RT_FAIL();
}

PyObject* inv_impl(PyObject* const* args, PyObject*) {
    PyObject* self = args[rt::SelfArgs::self];
    rt::Ref N = attr(self, "N");
    rt::Ref dtype = N ? attr(self, "dtype") : rt::Ref();
    rt::Ref eye = dtype ? rt::global("eye_array") : rt::Ref();
    rt::Ref format = rt::str("csc");
    rt::Ref identity = eye && format ? rt::call(eye.get(), {N.get()}, {{"format", format.get()}, {"dtype", dtype.get()}})
                                     : rt::Ref();
    rt::Ref x = identity ? call_self(self, "solve", {identity.get()}) : rt::Ref();
    return x ? x.release() : RT_FAIL();
}

const char kLogdetDoc[] = "Return the natural logarithm of the determinant of the factored matrix.";
const char kSlogdetDoc[] = R"(Return the sign and the natural log of the absolute determinant.

As with ``numpy.linalg.slogdet``, the sign is that of the determinant
itself: for an LDL' factor of an indefinite matrix each negative pivot of D
flips it, where ``logdet`` gives NaN.

Returns
-------
sign : scalar
    1 or -1 (a unit complex number for complex matrices), 0 for a singular
    factor.
logabsdet : float
    The natural logarithm of the absolute value of the determinant; -inf
    for a singular factor.
)";
const char kDetDoc[] = "Return the determinant of the factored matrix, sign * exp(logabsdet).";
const char kInvDoc[] = "Return the inverse of the factored matrix as a sparse array.";

MORLAX_FACTOR_METHOD(kLogdet, "logdet", rt::SelfArgs::kParams, logdet_impl, kLogdetDoc)
MORLAX_FACTOR_METHOD(kSlogdet, "slogdet", rt::SelfArgs::kParams, slogdet_impl, kSlogdetDoc)
MORLAX_FACTOR_METHOD(kDet, "det", rt::SelfArgs::kParams, det_impl, kDetDoc)
MORLAX_FACTOR_METHOD(kInv, "inv", rt::SelfArgs::kParams, inv_impl, kInvDoc)

}  // namespace

bool def_det_methods() noexcept {
    return def_method(kLogdet) && def_method(kSlogdet) && def_method(kDet) && def_method(kInv);
}

}  // namespace morlax::cholmod
