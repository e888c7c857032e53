// Symbolic analysis and graph partitioning of morlax.cholmod.
#include "cholmod/parts.hpp"

namespace morlax::cholmod {

int exec_symbolic_statements(rt::Init&) { return 0; }

}  // namespace morlax::cholmod
