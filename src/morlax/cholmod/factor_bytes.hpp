// The bytes a cholmod_factor's arrays take (its header aside): the index
// arrays in its index width, the values in its value type.  What holding a
// kept analysis costs against the numeric factor, for the test hook and the
// benchmark alike.
#pragma once

#include <suitesparse/cholmod.h>

#include <cstddef>

namespace morlax::cholmod {

inline size_t factor_bytes(const cholmod_factor* L) noexcept {
    const size_t index = L->itype == CHOLMOD_INT ? 4 : 8;
    const size_t value = L->xtype == CHOLMOD_PATTERN
                             ? 0
                             : (L->dtype == CHOLMOD_SINGLE ? 4 : 8) * (L->xtype == CHOLMOD_REAL ? 1 : 2);
    auto count = [](const void* array, size_t n) { return array ? n : 0; };
    const size_t indices = count(L->Perm, L->n) + count(L->ColCount, L->n) + count(L->IPerm, L->n) +
                           count(L->p, L->n + 1) + count(L->i, L->nzmax) + count(L->nz, L->n) +
                           count(L->next, L->n + 2) + count(L->prev, L->n + 2) + count(L->super, L->nsuper + 1) +
                           count(L->pi, L->nsuper + 1) + count(L->px, L->nsuper + 1) + count(L->s, L->ssize);
    const size_t values = count(L->x, L->is_super ? L->xsize : L->nzmax);
    return index * indices + value * values;
}

}  // namespace morlax::cholmod
