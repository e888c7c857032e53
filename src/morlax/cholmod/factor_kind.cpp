// CholeskyFactor's change of kind (LL' and LDL') and the extraction of its
// factors and permutation.
#include "cholmod/parts.hpp"

namespace morlax::cholmod {

namespace {

using rt::attr;
using rt::equals;

// kind None -> default_kind; ValueError unless "LL" or "LDL".  Returns 1 for
// "LL", 0 for "LDL", -1 on error.
int parse_kind(PyObject* kind) {
    // A negative result from equals is a comparison that raised, and its error is passed on. 'LL'
    // is tried before 'LDL', and anything equal to neither gets the ValueError below.
    int ll = equals(kind, "LL");
    if (ll < 0) return -1;
    if (ll) return 1;
    int ldl = equals(kind, "LDL");
    if (ldl < 0) return -1;
    if (ldl) return 0;
    PyErr_SetString(PyExc_ValueError, "kind must be 'LL' or 'LDL'.");
    return -1;
}

// The positions RT_POSITIONS names index the args array in the order kParams lists the parameters,
// so args[P::kind] is the second argument.
struct ChangeFactorArgs {
    static constexpr char kParams[] = "self, kind=None";
    RT_POSITIONS(self, kind);
};

PyObject* change_factor_impl(PyObject* const* args, PyObject*) {
    using P = ChangeFactorArgs;
    PyObject* self = args[P::self];
    FactorObject* f = as_factor(self);
    if (!call_self(self, "_require_factorized")) return RT_FAIL();
    int to_ll;
    // With kind None the form is toggled. For example, an LDL' factor (is_ll false) gives to_ll 1,
    // and an LL' one gives to_ll 0.
    if (args[P::kind] == Py_None) {
        int ll = attr_truth(self, "is_ll");
        if (ll < 0) return RT_FAIL();
        to_ll = !ll;
    } else {
        to_ll = parse_kind(args[P::kind]);
        if (to_ll < 0) return RT_FAIL();
    }
    // The cache is cleared before the factor is converted, so no result cached from the old form
    // outlives the change.
    if (!call_self(self, "_clear_cache") || !factor_accepts(f, CHOLMOD_PATTERN, 0, "")) return RT_FAIL();
    // finish_simplicial leaves the factor simplicial in the asked form and keeps its is_monotonic
    // flag. A failing status, such as a non-positive pivot of D when LL' is asked for, becomes the
    // raised error.
    if (handle_errors(finish_simplicial(f, to_ll, f->factor->is_monotonic)) < 0) return RT_FAIL();
    // A new reference to self is returned so that calls can be chained.
    return Py_NewRef(self);
}

struct GetFactorArgs {
    static constexpr char kParams[] = "self, kind=None, lower=None";
    RT_POSITIONS(self, kind, lower);
};

PyObject* get_factor_impl(PyObject* const* args, PyObject*) {
    using P = GetFactorArgs;
    PyObject* self = args[P::self];
    FactorObject* f = as_factor(self);
    int to_ll;
    // Kind None asks for the form the factor has now, so factor_csc is asked for no change of
    // kind.
    if (args[P::kind] == Py_None) {
        to_ll = attr_truth(self, "is_ll");
    } else {
        to_ll = parse_kind(args[P::kind]);
    }
    if (to_ll < 0) return RT_FAIL();
    // Lower None falls back to the triangle chosen at construction. Otherwise the argument's truth
    // decides, and a failing truth test gives -1.
    int lower = args[P::lower] == Py_None ? f->is_lower : rt::truth(args[P::lower]);
    if (lower < 0) return RT_FAIL();
    rt::Ref LD = rt::steal(factor_csc(self, to_ll, true));
    if (!LD) return RT_FAIL();
    if (to_ll) {
        // Explicitly stored zeros are dropped from the returned pattern.
        if (!rt::call_method(LD.get(), "eliminate_zeros", {})) return RT_FAIL();
        // When upper is asked for, R is the conjugate transpose of L.
        rt::Ref result = lower ? LD : conj_transpose(LD.get());
        return result ? result.release() : RT_FAIL();
    }
    // In the LDL' form, one matrix holds D on its diagonal and L's strict lower part below it. D
    // must be read before setdiag overwrites the diagonal with the ones of the unit triangle.
    rt::Ref diagonal = rt::call_method(LD.get(), "diagonal", {});
    rt::Ref diags = rt::global("diags_array");
    rt::Ref D = diagonal && diags ? rt::call(diags.get(), {diagonal.get()}) : rt::Ref();
    rt::Ref one = rt::steal(PyFloat_FromDouble(1.0));
    if (!D || !one || !rt::call_method(LD.get(), "setdiag", {one.get()}) ||
        !rt::call_method(LD.get(), "eliminate_zeros", {}))
        return RT_FAIL();
    rt::Ref triangle = lower ? LD : conj_transpose(LD.get());
    if (!triangle) return RT_FAIL();
    // The LDL' answer is the pair (triangle, D), which determinant_diagonal in factor_det.cpp
    // unpacks.
    return PyTuple_Pack(2, triangle.get(), D.get());
}

// A copy is returned so that the caller cannot change the permutation the object holds.
PyObject* get_perm_impl(PyObject* const* args, PyObject*) {
    rt::Ref perm = attr(args[rt::SelfArgs::self], "perm");
    rt::Ref copy = perm ? rt::call_method(perm.get(), "copy", {}) : rt::Ref();
    return copy ? copy.release() : RT_FAIL();
}

const char kChangeFactorDoc[] = R"(Change the factor between the LL' and LDL' forms, in place.

Parameters
----------
kind : {'LL', 'LDL'} or None, optional
    The form wanted; None toggles the current form.

Returns
-------
self : CholeskyFactor
    The current object, for method chaining.

Raises
------
CholmodNotPositiveDefiniteError
    If an LDL' factor has a pivot in D that is not positive, so that it has
    no LL' form.  The LDL' factor is then kept as it was.
)";
const char kGetFactorDoc[] = R"(Return the factor matrices.

Parameters
----------
kind : {'LL', 'LDL'} or None, optional
    'LL' returns the one triangular factor of L L^H = P A P^T; 'LDL' returns
    the unit triangular factor and the diagonal D of L D L^H = P A P^T.  None
    gives the form the factor has now.
lower : bool or None, optional
    Return L (lower) or its conjugate transpose R (upper); None uses the
    triangle chosen at construction.

Returns
-------
L or R : sparse array
    The triangular factor.
D : dia_array
    The diagonal factor, for kind 'LDL' only.

Raises
------
CholmodNotPositiveDefiniteError
    If kind 'LL' is asked of an LDL' factor with a pivot in D that is not
    positive.  The LDL' factor is then kept as it was.

Notes
-----
The factor is converted in place to simplicial storage of the kind asked for.
)";
const char kGetPermDoc[] = "Return a copy of the fill-reducing permutation.";

MORLAX_FACTOR_METHOD(kChangeFactor, "change_factor", ChangeFactorArgs::kParams, change_factor_impl, kChangeFactorDoc)
MORLAX_FACTOR_METHOD(kGetFactor, "get_factor", GetFactorArgs::kParams, get_factor_impl, kGetFactorDoc)
MORLAX_FACTOR_METHOD(kGetPerm, "get_perm", rt::SelfArgs::kParams, get_perm_impl, kGetPermDoc)

}  // namespace

bool def_kind_methods() noexcept {
    return def_method(kChangeFactor) && def_method(kGetFactor) && def_method(kGetPerm);
}

}  // namespace morlax::cholmod
