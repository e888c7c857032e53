// How the sources of morlax.cholmod meet: the start-up in module.cpp calls
// into each part in the order of the module's top-level statements, and the
// parts read the module's native-level tables through these accessors.
#pragma once

#include "cholmod/bridge.hpp"

namespace morlax::cholmod {

// Native-level tables (borrowed; None before their statement has run).
PyObject* supernodal_modes() noexcept;  // "auto" -> 1, "simplicial" -> 0, "supernodal" -> 2
PyObject* solve_systems() noexcept;     // "A" -> 0 ... "D" -> 6
PyObject* orderings() noexcept;         // "default" -> None ... "postordered" -> 6
PyObject* ordering_names() noexcept;    // code -> name, without "default" and "best"

// factor.cpp: the CholeskyFactor type, its methods and the module functions.
bool ready_factor_type(PyObject* module) noexcept;
bool def_factor_methods(rt::Init& init) noexcept;   // the methods, in their statement order
bool fill_update_docs(rt::Init& init) noexcept;     // update / downdate from _DOC_UPDATE_TEMPLATE
bool def_factor_functions(rt::Init& init) noexcept; // cho_factor, ldl_factor, cholesky, ldl, cho_solve

// The common of a CholeskyFactor (null, with TypeError, for other objects).
cholmod_common* factor_common(PyObject* obj) noexcept;

// symbolic.cpp: symbfact, etree, bisect, SeparatorTree, nesdis and metis, in
// this order.  Returns 0, or -1 after init.fail() with the exception set.
int exec_symbolic_statements(rt::Init& init);

// Test builds only: binds the `_testing` hooks.
bool def_test_hooks(rt::Init& init) noexcept;

}  // namespace morlax::cholmod
