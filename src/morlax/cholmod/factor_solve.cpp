// CholeskyFactor's solves: solve, with a dense or sparse right-hand side,
// and the type-generic _solve_dense.
#include "cholmod/parts.hpp"
#include "shared/right_hand_side.hpp"

namespace morlax::cholmod {

namespace {

using rt::attr;

// The native-method table's _solve_sparse.
PyObject* solve_sparse_native(PyObject* self, PyObject* b_in, int system) {
    // The right-hand side is validated, its header is filled, and spsolve runs. fail adds this
    // method's trace frame to any error on the way out.
    FactorObject* f = as_factor(self);
    auto fail = []() -> PyObject* {
        RT_TRACE("CholeskyFactor._solve_sparse");
        return nullptr;
    };
    rt::Ref b = validated_csc(b_in);
    if (!b || !require_factor(f)) return fail();
    CscHeader header;
    if (!fill_operand(self, b.get(), "b", header)) return fail();
    cholmod_common* cm = f->common.get();
    // CholmodOwned frees the solution through cm unless it is released first.
    CholmodOwned<cholmod_sparse> X(
        with_index(f->use_int32,
                   [&]<class Int>() { return CholmodTraits<Int>::spsolve(system, f->factor.get(), header.get(), cm); }),
        cm);
    // The status is checked before the pointer, so a library error raises its own exception. A
    // null X with a good status becomes a generic CholmodError.
    if (handle_errors(cm->status) < 0) return fail();
    if (!X) return raise_class("CholmodError", "The solve returned no solution."), fail();
    // Once released, X belongs to csc_from_cholmod_sparse.
    PyObject* x = csc_from_cholmod_sparse(X.release(), cm);
    return x ? x : fail();
}

struct SolveArgs {
    static constexpr char kParams[] = "self, b, system='A'";
    RT_POSITIONS(self, b, system);
};

// The order of steps is fixed. The factor is checked, b is read and its cast checked, the 32-bit
// extent is checked, b is cast, and the system code is looked up. N == 0 returns early. Then the
// rcond check runs, 1-D b is reshaped, the sparse or dense path is taken, and the result goes back
// to 1-D.
PyObject* solve_impl(PyObject* const* args, PyObject*) {
    using P = SolveArgs;
    PyObject* self = args[P::self];
    FactorObject* f = as_factor(self);
    rt::Ref b = rt::borrow(args[P::b]);
    PyObject* system = args[P::system];
    if (!call_self(self, "_require_factorized") || !require_factor(f)) return RT_FAIL();
    size_t N = f->factor->n;
    morlax::RightHandSide rhs;
    auto other_rows = [](PyObject*) {
        PyErr_SetString(PyExc_ValueError, "Right-hand side b must have the same number of rows as L.");
    };
    // read_rhs requires N rows and calls other_rows to raise the ValueError when they differ.
    if (!morlax::read_rhs(b.get(), {.n = static_cast<Py_ssize_t>(N)}, other_rows, rhs)) return RT_FAIL();
    rt::Ref np = rt::global("np");
    rt::Ref b_dtype = attr(b.get(), "dtype");
    rt::Ref dtype = b_dtype ? attr(self, "dtype") : rt::Ref();
    // The safe-cast check comes before astype, so a lossy cast is refused rather than performed.
    if (!morlax::require_safe_cast(np.get(), b_dtype.get(), dtype.get())) return RT_FAIL();
    // Before b is cast or laid out anew: the library's 32-bit variant
    // refuses a dense b of more entries than it can address (in the words
    // of that refusal); a sparse b it solves a few columns at a time.
    Py_ssize_t K = 1;
    // K stays 1 for a 1-D b. For a 2-D b it is the column count, so a (N, 3) b is checked as 3
    // columns of N rows. A sparse b skips the check.
    if (!rhs.sparse && ((!rhs.one_d && !rhs.extent(1, &K)) ||
                        !morlax::check_rhs_extent(rhs, f->use_int32,
                                                  {.K = K, .rows = static_cast<int64_t>(N),
                                                   .solution_rows = static_cast<int64_t>(N)},
                                                  "CholmodOverflowError", kOverflowText)))
        return RT_FAIL();
    rt::Ref astype = attr(b.get(), "astype");
    // With copy=False, astype can hand back b itself when it already has the factor's dtype.
    b = astype ? rt::call(astype.get(), {dtype.get()}, {{"copy", Py_False}}) : rt::Ref();
    if (!b) return RT_FAIL();
    // A missing key in g_solve_systems returns NULL with no error set, which is turned into an
    // error naming the known systems. A NULL with an error set, from a failed hash, is passed on.
    PyObject* code_obj = PyDict_GetItemWithError(g_solve_systems.get(), system);
    if (!code_obj) {
        if (!PyErr_Occurred()) raise_unknown("factorization mode", system, g_solve_systems.get());
        return RT_FAIL();
    }
    int code;
    if (!rt::to_int(code_obj, &code)) return RT_FAIL();
    // An order-0 factor needs no solve: x is an empty object of b's shape and dtype, made before
    // the rcond check, which is skipped.
    if (N == 0) {
        rt::Ref b_shape = attr(b.get(), "shape");
        rt::Ref b_type_dtype = attr(b.get(), "dtype");
        if (!b_shape || !b_type_dtype) return RT_FAIL();
        // A dense x is a plain ndarray whatever b's subclass: a MaskedArray
        // or a matrix takes its data, not its shape, as first argument.
        PyObject* cls = reinterpret_cast<PyObject*>(rhs.sparse ? Py_TYPE(b.get()) : &PyArray_Type);
        rt::Ref empty = rt::call(cls, {b_shape.get()}, {{"dtype", b_type_dtype.get()}});
        return empty ? empty.release() : RT_FAIL();
    }
    // check_rcond_native raises CholmodNotPositiveDefiniteError or issues CholmodWarning when the
    // stored estimate is below N times the dtype's epsilon.
    if (!check_rcond_native(self)) return RT_FAIL();
    if (rhs.one_d) {
        // A 1-D b becomes (N, 1), so both paths see a matrix. The column is taken back out further
        // down.
        rt::Ref new_shape = rt::steal(Py_BuildValue("(ni)", static_cast<Py_ssize_t>(N), 1));
        b = new_shape ? rt::call_method(b.get(), "reshape", {new_shape.get()}) : rt::Ref();
        if (!b) return RT_FAIL();
    }
    rt::Ref x;
    rt::Ref code_arg = rt::steal(PyLong_FromLong(code));
    if (!code_arg) return RT_FAIL();
    if (rhs.sparse) {
        rt::Ref csc = rt::call_method(b.get(), "tocsc", {});
        if (!csc) return RT_FAIL();
        x = rt::steal(solve_sparse_native(self, csc.get(), code));
    } else {
        // _solve_dense declares b as Value[::1, :], column-major contiguous, so b is laid out that
        // way first. The call goes through the object, so the implementation is chosen by b's
        // element type.
        rt::Ref fortran = rt::call_method(np.get(), "asfortranarray", {b.get()});
        x = fortran ? call_self(self, "_solve_dense", {fortran.get(), code_arg.get()}) : rt::Ref();
    }
    if (!x) return RT_FAIL();
    if (rhs.one_d) {
        // The index (slice(None), 0) reads x[:, 0], turning the (N, 1) solution back into shape
        // (N,). The N format hands the slice's reference to the tuple.
        rt::Ref index = rt::steal(Py_BuildValue("(Ni)", PySlice_New(nullptr, nullptr, nullptr), 0));
        x = index ? rt::steal(PyObject_GetItem(x.get(), index.get())) : rt::Ref();
        if (!x) return RT_FAIL();
    }
    return x.release();
}

// Value is the generic element type, and ::1 on the first axis asks for column-major contiguous
// storage.
struct SolveDenseArgs {
    static constexpr char kParams[] = "self, Value[::1, :] b, system";
    RT_POSITIONS(self, b, system);
};

// One instance exists per type in CholmodValueTypes, registered together through kSolveDenseImpls.
template <class T>
PyObject* solve_dense_impl(PyObject* const* args, PyObject*) {
    using P = SolveDenseArgs;
    FactorObject* f = as_factor(args[P::self]);
    rt::Mat<T> b;
    int system;
    if (!b.acquire(args[P::b]) || !rt::to_int(args[P::system], &system)) return RT_FAIL();
    if (!rt::check_not_none(args[P::b], "b")) return RT_FAIL();
    // The call fails, naming b, when T's xtype and dtype are not ones the factor takes. The factor
    // may have been refactorized with another value type since b was cast.
    if (!factor_accepts(f, ValueTraits<T>::kXtype, ValueTraits<T>::kDtype, "b")) return RT_FAIL();
    // The library only reads b and writes a solution it allocates itself:
    // no memory of the caller's is written, so b may overlap anything.
    cholmod_dense header;
    // The header describes b's memory in place for the library to read.
    cholmod_dense_from_ndarray<T>(slice_of(b), &header);
    cholmod_common* cm = f->common.get();
    CholmodOwned<cholmod_dense> X(
        with_index(f->use_int32,
                   [&]<class Int>() { return CholmodTraits<Int>::solve(system, f->factor.get(), &header, cm); }),
        cm);
    if (handle_errors(cm->status) < 0) return RT_FAIL();
    if (!X) return raise_class("CholmodError", "The solve returned no solution."), RT_FAIL();
    // ndarray_from_cholmod_dense takes over the released solution.
    PyObject* x = ndarray_from_cholmod_dense(X.release(), f->use_int32, cm);
    return x ? x : RT_FAIL();
}

const char kSolveDoc[] = R"(Solve a linear system with the factorization.

Parameters
----------
b : ndarray or sparse array, shape (N,) or (N, K)
    The right-hand side.
system : str, optional
    The system to solve: 'A' (A x = b, the default), 'LDLt' (L D L^H x = b),
    'LD', 'DLt', 'L', 'Lt' or 'D'.  Only 'A' applies the fill-reducing
    permutation; the others use the factors L and D directly.

Returns
-------
x : ndarray or csc_array
    The solution, dense for a dense b and sparse for a sparse b, with the
    factor's dtype.

Raises
------
CholmodNotPositiveDefiniteError
    If the matrix is singular to working precision.
CholmodError
    If the factor is symbolic: :meth:`factorize` has not succeeded.
ValueError
    If b is neither an ndarray nor a sparse array, is not 1-D or 2-D, or
    does not have N rows, or if `system` is unknown.
TypeError
    If b's dtype does not cast safely to the factor's.
CholmodOverflowError
    If the factor has 32-bit indices and b, or x, has more entries than
    32-bit index arithmetic can address: a matrix with 64-bit indices lifts
    the limit.
CholmodWarning
    Issued, not raised, if the matrix is nearly singular (the reciprocal
    condition estimate is below N times the machine epsilon of the factor's
    dtype): the solution may be inaccurate.
)";
const char kSolveDenseDoc[] = "Solve the system A x = b with a dense right-hand side.";

// The impl is nullptr because _solve_dense's implementations come from kSolveDenseImpls, one per
// value type.
MORLAX_FACTOR_METHOD(kSolve, "solve", SolveArgs::kParams, solve_impl, kSolveDoc)
MORLAX_FACTOR_METHOD(kSolveDense, "_solve_dense", SolveDenseArgs::kParams, nullptr, kSolveDenseDoc)
constexpr auto kSolveDenseImpls =
    rt::variant_impls(rt::Types<>{}, CholmodValueTypes{}, []<class T>() { return &solve_dense_impl<T>; });

}  // namespace

// The && chain stops at the first registration that fails and reports false.
bool def_solve_methods() noexcept {
    return def_method(kSolve) && rt::type_def_generic(&FactorType, kSolveDense, kSolveDenseImpls);
}

}  // namespace morlax::cholmod
