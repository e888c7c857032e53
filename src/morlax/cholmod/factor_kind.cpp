// CholeskyFactor's change of kind (LL' and LDL') and the extraction of its
// factors and permutation.
#include "cholmod/parts.hpp"

#include <complex>
#include <limits>

namespace morlax::cholmod {

namespace {

using rt::attr;
using rt::equals;

// kind None -> default_kind; ValueError unless "LL" or "LDL".  Returns 1 for
// "LL", 0 for "LDL", -1 on error.
int parse_kind(PyObject* kind) {
    int ll = equals(kind, "LL");
    if (ll < 0) return -1;
    if (ll) return 1;
    int ldl = equals(kind, "LDL");
    if (ldl < 0) return -1;
    if (ldl) return 0;
    PyErr_SetString(PyExc_ValueError, "kind must be 'LL' or 'LDL'.");
    return -1;
}

// True when every pivot of a simplicial LDL' factor (D, the first entry of
// each column) is positive and finite: its conversion to LL' then takes
// square roots of positive numbers only.
template <class Int, class T>
bool pivots_positive(const cholmod_factor* L) noexcept {
    using Real = decltype(std::real(T{}));
    const Int* Lp = static_cast<const Int*>(L->p);
    const T* Lx = static_cast<const T*>(L->x);
    for (size_t j = 0; j < L->n; ++j) {
        const Real d = std::real(Lx[Lp[j]]);
        if (!(d > 0 && d <= std::numeric_limits<Real>::max())) return false;
    }
    return true;
}

}  // namespace

int change_kind(FactorObject* f, int to_ll, int to_super, int to_monotonic) noexcept {
    cholmod_common* cm = f->common.get();
    return with_index(f->use_int32, [&]<class Int>() {
        using Cm = CholmodTraits<Int>;
        cholmod_factor* L = f->factor.get();
        // LDL' to LL' fails on a pivot that is not positive after it has
        // rewritten part of L, and reports it only as a status: then it works
        // on a copy, so that the LDL' factor survives the failure.
        const bool may_fail = to_ll && !L->is_ll &&
                              (L->is_super || !with_value(L->xtype, L->dtype, [&]<class T>() {
                                   return pivots_positive<Int, T>(L);
                               }));
        if (!may_fail) {
            const int was_ll = L->is_ll, was_super = L->is_super;
            Cm::change_factor(L->xtype, to_ll, to_super, 1, to_monotonic, L, cm);
            const int status = cm->status;
            if (conversion_failed(status)) {
                // Whatever is left in place must not answer: symbolic, as after
                // a failed factorization.
                Cm::change_factor(CHOLMOD_PATTERN, L->is_ll, L->is_super, 1, 1, L, cm);
                cm->status = status;
            }
            // Packing and the column order leave every entry as it was.
            if (L->is_ll != was_ll || L->is_super != was_super || L->xtype == CHOLMOD_PATTERN) factor_changed(f);
            return status;
        }
        CholmodOwned<cholmod_factor> converted(Cm::copy_factor(L, cm), cm);
        if (!converted) return cm->status < 0 ? cm->status : CHOLMOD_OUT_OF_MEMORY;
        Cm::change_factor(converted->xtype, to_ll, to_super, 1, to_monotonic, converted.get(), cm);
        const int status = cm->status;
        if (!conversion_failed(status)) {
            f->factor.reset(converted.release());
            factor_changed(f);
        }
        converted.reset();
        cm->status = status;
        return status;
    });
}

namespace {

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
    if (args[P::kind] == Py_None) {
        int ll = attr_truth(self, "is_ll");
        if (ll < 0) return RT_FAIL();
        to_ll = !ll;
    } else {
        to_ll = parse_kind(args[P::kind]);
        if (to_ll < 0) return RT_FAIL();
    }
    if (!call_self(self, "_clear_cache") || !factor_accepts(f, CHOLMOD_PATTERN, 0, "")) return RT_FAIL();
    const cholmod_factor* L = f->factor.get();
    if (handle_errors(change_kind(f, to_ll, L->is_super, L->is_monotonic)) < 0) return RT_FAIL();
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
    if (args[P::kind] == Py_None) {
        to_ll = attr_truth(self, "is_ll");
    } else {
        to_ll = parse_kind(args[P::kind]);
    }
    if (to_ll < 0) return RT_FAIL();
    int lower = args[P::lower] == Py_None ? f->is_lower : rt::truth(args[P::lower]);
    if (lower < 0) return RT_FAIL();
    rt::Ref LD = rt::steal(factor_csc(self, to_ll, true));
    if (!LD) return RT_FAIL();
    if (to_ll) {
        if (!rt::call_method(LD.get(), "eliminate_zeros", {})) return RT_FAIL();
        rt::Ref result = lower ? LD : conj_transpose(LD.get());
        return result ? result.release() : RT_FAIL();
    }
    rt::Ref diagonal = rt::call_method(LD.get(), "diagonal", {});
    rt::Ref diags = rt::global("diags_array");
    rt::Ref D = diagonal && diags ? rt::call(diags.get(), {diagonal.get()}) : rt::Ref();
    rt::Ref one = rt::steal(PyFloat_FromDouble(1.0));
    if (!D || !one || !rt::call_method(LD.get(), "setdiag", {one.get()}) ||
        !rt::call_method(LD.get(), "eliminate_zeros", {}))
        return RT_FAIL();
    rt::Ref triangle = lower ? LD : conj_transpose(LD.get());
    if (!triangle) return RT_FAIL();
    return PyTuple_Pack(2, triangle.get(), D.get());
}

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
