// CholeskyFactor and the module-level factorization functions.
#include "cholmod/parts.hpp"

namespace morlax::cholmod {

bool ready_factor_type(PyObject*) noexcept { return true; }
bool def_factor_methods(rt::Init&) noexcept { return true; }
bool fill_update_docs(rt::Init&) noexcept { return true; }
bool def_factor_functions(rt::Init&) noexcept { return true; }

}  // namespace morlax::cholmod
