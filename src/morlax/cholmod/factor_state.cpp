// The changes of a CholeskyFactor's state: after every call the factor is
// simplicial numeric or symbolic, and these are the ways the object gets it
// there (parts.hpp).  Each checks CHOLMOD's status, and none asks for a conversion
// CHOLMOD refuses: it converts a numeric factor to a symbolic one of the same
// storage, or any factor to a simplicial symbolic one, but not a symbolic
// supernodal factor to itself nor a simplicial numeric one to a supernodal.
#include "cholmod/parts.hpp"

#include <complex>
#include <limits>

namespace morlax::cholmod {

namespace {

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

// CHOLMOD's change_factor on a factor of the object's index width.
int change_factor(FactorObject* f, cholmod_factor* L, int xtype, int ll, int super, int monotonic) noexcept {
    cholmod_common* cm = f->common.get();
    with_index(f->use_int32, [&]<class Int>() {
        return CholmodTraits<Int>::change_factor(xtype, ll, super, 1, monotonic, L, cm);
    });
    return cm->status;
}

}  // namespace

int make_symbolic(FactorObject* f) noexcept {
    cholmod_factor* L = f->factor.get();
    if (L->xtype == CHOLMOD_PATTERN) return CHOLMOD_OK;
    const int status = change_factor(f, L, CHOLMOD_PATTERN, L->is_ll, L->is_super, 1);
    factor_changed(f);
    return status;
}

int make_simplicial_symbolic(FactorObject* f, bool ll) noexcept {
    cholmod_factor* L = f->factor.get();
    if (!L->is_super && L->xtype == CHOLMOD_PATTERN && L->is_ll == ll) return CHOLMOD_OK;
    const int status = change_factor(f, L, CHOLMOD_PATTERN, ll, 0, 1);
    factor_changed(f);
    return status;
}

int start_from_kept_analysis(FactorObject* f) noexcept {
    // The old factor's values go first: the old and the new numeric arrays
    // never take memory together (the old symbolic arrays and the copy do,
    // briefly), and a failed copy leaves the factor symbolic.
    const int cleared = make_symbolic(f);
    if (cleared < 0) return cleared;
    cholmod_common* cm = f->common.get();
    CholmodOwned<cholmod_factor> fresh = f->kept.fresh_copy(cm);
    if (!fresh) return failure_status(cm);
    f->factor = std::move(fresh);
    factor_changed(f);
    return CHOLMOD_OK;
}

int finish_simplicial(FactorObject* f, bool to_ll, bool to_monotonic) noexcept {
    cholmod_common* cm = f->common.get();
    cholmod_factor* L = f->factor.get();
    // A conversion that reports success must have made the storage and kind
    // asked for: CHOLMOD reports success for one that found no memory and
    // left the factor as it was.
    auto finished = [&](const cholmod_factor* F, int status) {
        return conversion_failed(status) || (!F->is_super && F->is_ll == to_ll) ? status : CHOLMOD_OUT_OF_MEMORY;
    };
    // LDL' to LL' fails on a pivot that is not positive after it has
    // rewritten part of L, and reports it only as a status: then it works on
    // a copy, so that the LDL' factor survives the failure.
    const bool may_fail = to_ll && !L->is_ll &&
                          (L->is_super || !with_index(f->use_int32, [&]<class Int>() {
                               return with_value(L->xtype, L->dtype,
                                                 [&]<class T>() { return pivots_positive<Int, T>(L); });
                           }));
    if (!may_fail) {
        const int was_ll = L->is_ll, was_super = L->is_super;
        int status = finished(L, change_factor(f, L, L->xtype, to_ll, 0, to_monotonic));
        // Packing and the column order leave every entry as it was.
        if (L->is_ll != was_ll || L->is_super != was_super) factor_changed(f);
        // Whatever a failure left in place must not answer.
        if (conversion_failed(status)) {
            const int cleared = make_symbolic(f);
            if (cleared < 0) status = cleared;
        }
        cm->status = status;
        return status;
    }
    CholmodOwned<cholmod_factor> converted(
        with_index(f->use_int32, [&]<class Int>() { return CholmodTraits<Int>::copy_factor(L, cm); }), cm);
    if (!converted) return failure_status(cm);
    const int status = finished(converted.get(), change_factor(f, converted.get(), converted->xtype, to_ll, 0,
                                                               to_monotonic));
    if (!conversion_failed(status)) {
        f->factor = std::move(converted);
        factor_changed(f);
    }
    converted.reset();
    cm->status = status;
    return status;
}

}  // namespace morlax::cholmod
