// The settings every CholeskyFactor.factorize writes into its common before
// the library call: the factor ends simplicial, packed and monotonic, of the
// kind asked for (LL' or LDL'), and an LL' factorization stops at the first
// column that is not positive definite.  The benchmark's C++ caller writes
// them from here too, so it reaches the same end state.
#pragma once

#include <suitesparse/cholmod.h>

namespace morlax::cholmod {

inline void write_final_settings(cholmod_common* cm, bool ll) noexcept {
    cm->final_asis = 0;
    cm->final_super = 0;
    cm->final_ll = ll;
    cm->final_pack = 1;
    cm->final_monotonic = 1;
    cm->final_resymbol = 1;
    cm->quick_return_if_not_posdef = 1;
}

}  // namespace morlax::cholmod
