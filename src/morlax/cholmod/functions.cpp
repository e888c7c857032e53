// The module-level factorization functions: cho_factor and ldl_factor (a
// CholeskyFactor, analysed and factorized), cholesky and ldl (its factors),
// and cho_solve.
#include "cholmod/parts.hpp"

namespace morlax::cholmod {

namespace {

using rt::attr;

// Looks up CholeskyFactor by its module-level name at each call and constructs it from A, passing
// lower, order, sym_kind and supernodal_mode by keyword. It returns null when the lookup or the
// constructor call fails. beta is not passed here; it goes to factorize.
rt::Ref construct(PyObject* A, PyObject* lower, PyObject* order, PyObject* sym_kind, PyObject* mode) {
    rt::Ref cls = rt::global("CholeskyFactor");
    if (!cls) return nullptr;
    return rt::call(cls.get(), {A}, {{"lower", lower}, {"order", order}, {"sym_kind", sym_kind},
                                    {"supernodal_mode", mode}});
}

// cho_factor, ldl_factor, cholesky and ldl: one list of parameters, in which
// lower defaults to False for the Cholesky pair (kParams) and to True, as in
// CholeskyFactor, for the LDL' pair (kLdlParams).
struct FactorArgs {
    // The parameter strings put A and beta first, where they may be passed by position, and make
    // every parameter after the star keyword-only.
    static constexpr char kParams[] =
        "A, beta=0.0, *, lower=False, order='default', sym_kind=None, supernodal_mode=None";
    static constexpr char kLdlParams[] =
        "A, beta=0.0, *, lower=True, order='default', sym_kind=None, supernodal_mode=None";
    // Gives each name its index into the parsed args array, in the order the parameter strings
    // list them.
    RT_POSITIONS(A, beta, lower, order, sym_kind, supernodal_mode);
    // The four functions index args through FactorArgs whichever string parsed them, so both
    // strings must name the same slots in the same order.
    static_assert(rt::same_slot_names(kLdlParams, kParams));
};

// Constructs the factor, then calls its factorize with A again, ldl and beta. Each step runs only
// when the one before it produced a value, so the first failure goes straight to RT_FAIL. On
// success the caller receives the result of factorize.
PyObject* factor_function(PyObject* const* args, PyObject* ldl) {
    using P = FactorArgs;
    rt::Ref f = construct(args[P::A], args[P::lower], args[P::order], args[P::sym_kind], args[P::supernodal_mode]);
    rt::Ref factorize = f ? attr(f.get(), "factorize") : rt::Ref();
    rt::Ref result =
        factorize ? rt::call(factorize.get(), {args[P::A]}, {{"ldl", ldl}, {"beta", args[P::beta]}}) : rt::Ref();
    return result ? result.release() : RT_FAIL();
}

// The two functions differ only in the ldl flag: False asks factorize for LL', True for LDL'. The
// second parameter is not used.
PyObject* cho_factor_impl(PyObject* const* args, PyObject*) { return factor_function(args, Py_False); }
PyObject* ldl_factor_impl(PyObject* const* args, PyObject*) { return factor_function(args, Py_True); }

// Calls the module-level function by name rather than factor_function, so cholesky and ldl reach
// whatever the module's cho_factor or ldl_factor name is bound to. Every argument except A is
// passed by keyword.
rt::Ref call_factor_function(const char* name, PyObject* const* args) {
    using P = FactorArgs;
    rt::Ref func = rt::global(name);
    if (!func) return nullptr;
    return rt::call(func.get(), {args[P::A]},
                    {{"beta", args[P::beta]}, {"lower", args[P::lower]}, {"order", args[P::order]},
                     {"sym_kind", args[P::sym_kind]}, {"supernodal_mode", args[P::supernodal_mode]}});
}

// The permutation is fetched even when order is None, and any failure in the chain ends in
// RT_FAIL. With order None only R is returned; otherwise the result is the pair (R, p).
PyObject* cholesky_impl(PyObject* const* args, PyObject*) {
    rt::Ref f = call_factor_function("cho_factor", args);
    rt::Ref R = f ? call_self(f.get(), "get_factor") : rt::Ref();
    rt::Ref p = R ? call_self(f.get(), "get_perm") : rt::Ref();
    if (!p) return RT_FAIL();
    if (args[FactorArgs::order] == Py_None) return R.release();
    return PyTuple_Pack(2, R.get(), p.get());
}

// get_factor must return exactly two values, here L and D; otherwise unpack fails and the call
// ends in RT_FAIL. The result is (L, D) when order is None and (L, D, p) otherwise.
PyObject* ldl_impl(PyObject* const* args, PyObject*) {
    rt::Ref f = call_factor_function("ldl_factor", args);
    rt::Ref result = f ? call_self(f.get(), "get_factor") : rt::Ref();
    rt::Ref pair[2];
    if (!result || !rt::unpack(result.get(), 2, pair)) return RT_FAIL();
    rt::Ref p = call_self(f.get(), "get_perm");
    if (!p) return RT_FAIL();
    if (args[FactorArgs::order] == Py_None) return PyTuple_Pack(2, pair[0].get(), pair[1].get());
    return PyTuple_Pack(3, pair[0].get(), pair[1].get(), p.get());
}

// cho_solve takes no beta, sym_kind or supernodal_mode, so the factorization it makes uses
// cho_factor's defaults for those parameters.
struct ChoSolveArgs {
    static constexpr char kParams[] = "A, b, *, lower=False, order='default'";
    RT_POSITIONS(A, b, lower, order);
};

// Factors A through the module's cho_factor with only lower and order, then solves for b. The
// factor object is released when this returns, so it serves this one solve.
PyObject* cho_solve_impl(PyObject* const* args, PyObject*) {
    using P = ChoSolveArgs;
    rt::Ref func = rt::global("cho_factor");
    rt::Ref f =
        func ? rt::call(func.get(), {args[P::A]}, {{"lower", args[P::lower]}, {"order", args[P::order]}}) : rt::Ref();
    rt::Ref x = f ? call_self(f.get(), "solve", {args[P::b]}) : rt::Ref();
    return x ? x.release() : RT_FAIL();
}

const char kChoSolveDoc[] = R"(Solve a linear system using a Cholesky factorization.

Parameters
----------
A : (N, N) sparse array
    A symmetric positive definite matrix.
b : ndarray or sparse array
    The right-hand side, with N rows.
lower : bool, optional
    Whether to use the lower triangle of A.  By default the upper triangle
    is used.  The other triangle is never read: for a matrix that is not
    symmetric (Hermitian), for example one whose boundary rows were replaced
    by rows of the identity, x solves the symmetric system that the chosen
    triangle describes, without a warning.
order : str or None, optional
    The fill-reducing ordering (see :func:`cho_factor`).

Returns
-------
x : ndarray or csc_array
    The solution of A x = b.

Raises
------
CholmodNotPositiveDefiniteError
    If A is not positive definite, or is singular to working precision.
ValueError
    If A is not square or not a well-formed matrix, or if b is neither an
    ndarray nor a sparse array, is not 1-D or 2-D, or does not have N rows.
TypeError
    If A is not a matrix of numbers, or b's dtype does not cast safely to
    the dtype of the factor of A.
CholmodOverflowError
    If A has 32-bit indices and b, or x, has more entries than 32-bit index
    arithmetic can address: 64-bit indices lift the limit.
CholmodWarning
    Issued, not raised, if A is nearly singular (the reciprocal condition
    estimate is below N times the machine epsilon of its dtype): the
    solution may be inaccurate.
)";

// Only cho_solve's spec carries its docstring. module.cpp fills the docstrings of the other four
// from templates after def_factor_functions has defined them.
const rt::FuncSpec kChoFactor{"cho_factor", "cho_factor", FactorArgs::kParams, cho_factor_impl, RT_HERE};
const rt::FuncSpec kLdlFactor{"ldl_factor", "ldl_factor", FactorArgs::kLdlParams, ldl_factor_impl, RT_HERE};
const rt::FuncSpec kCholesky{"cholesky", "cholesky", FactorArgs::kParams, cholesky_impl, RT_HERE};
const rt::FuncSpec kLdl{"ldl", "ldl", FactorArgs::kLdlParams, ldl_impl, RT_HERE};
const rt::FuncSpec kChoSolve{"cho_solve", "cho_solve", ChoSolveArgs::kParams, cho_solve_impl, RT_HERE, rt::kPlain,
                             kChoSolveDoc};

}  // namespace

// The && chain stops at the first definition that fails and returns false; definitions already
// made are not undone here.
bool def_factor_functions(rt::Init& init) noexcept {
    return rt::def(init, kChoFactor) && rt::def(init, kLdlFactor) && rt::def(init, kCholesky) && rt::def(init, kLdl) &&
           rt::def(init, kChoSolve);
}

}  // namespace morlax::cholmod
