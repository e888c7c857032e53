// KLUFactor.solve: A x = b and x A = b for dense and sparse right-hand
// sides.  Dense ones are solved in one library call (_solve, _tsolve);
// sparse ones are densified a batch of columns at a time.
#include "klu/klu.hpp"
#include "shared/condition.hpp"
#include "shared/right_hand_side.hpp"

#include <climits>
#include <cstdio>

namespace morlax::klu {

namespace {

// ---- solving with dense right-hand sides ---------------------------------------

// _check_rcond: a zero estimate raises, a tiny one warns.  It reads the
// estimate the analysis `a` holds; the warning may run Python code.
int check_rcond(Analysis& a) {
    const auto [rc, col] = with_index(a.use_int32, [&]<class Int>() {
        const auto* cm = a.objects<Int>().cm;
        return std::pair<double, long long>(cm->rcond, cm->singular_col);
    });
    Ref dtype = a.dtype;
    double threshold;
    if (!morlax::rcond_threshold(dtype.get(), static_cast<size_t>(a.N), &threshold)) return -1;
    // The library names a column only when a pivot failed; N (or -1) names
    // none, as when the estimate is zero through NaN or infinite entries.
    char suffix[64] = "";
    if (col >= 0 && col < a.N) std::snprintf(suffix, sizeof suffix, " Failed on column %lld.", col);
    Ref error = rt::global("KLUError");
    Ref warning = error ? rt::global("KLUSingularMatrixWarning") : Ref();
    if (!warning) return -1;
    // A negative estimate is none at all (no factorization has made one yet);
    // a NaN one neither raises nor warns.
    if (rc < 0.0) return 0;
    return morlax::check_rcond(rc, threshold, error.get(), suffix, warning.get());
}

// Plain-transpose solves of a complex factor: the library's transposed solve
// conjugates, so the right-hand sides are conjugated around it.
void conjugate_in_place(PyObject* array) {
    auto* data = static_cast<std::complex<double>*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    npy_intp n = PyArray_SIZE(reinterpret_cast<PyArrayObject*>(array));
    for (npy_intp i = 0; i < n; ++i) data[i] = std::conj(data[i]);
}

// _solve_dense: copy b (an ndarray) into `out` (column-major, the factor's
// dtype; a new plain ndarray when none is given) and solve all K right-hand
// sides with one library call.  `held` is the analysis the caller checked b
// against; the factor must still hold it.
Ref solve_dense(PyObject* self, const AnalysisRef& held, Py_ssize_t K, PyObject* b, bool transpose, PyObject* out) {
    FactorState& s = state_of(self);
    if (!require_unchanged(s, held)) return nullptr;
    Ref result;
    if (out == Py_None || !out) {
        if (!PyArray_Check(b)) {
            PyErr_SetString(PyExc_TypeError, "b must be an ndarray.");
            return nullptr;
        }
        PyArray_Descr* descr = reinterpret_cast<PyArray_Descr*>(held->dtype.newref());
        result = Ref::steal(PyArray_NewLikeArray(reinterpret_cast<PyArrayObject*>(b), NPY_FORTRANORDER, descr, 0));
    } else {
        result = rt::borrow(out);
    }
    if (!result) return nullptr;
    if (!PyArray_Check(result.get())) {
        PyErr_SetString(PyExc_TypeError, "out must be an ndarray.");
        return nullptr;
    }
    auto* out_array = reinterpret_cast<PyArrayObject*>(result.get());
    if (!PyArray_IS_F_CONTIGUOUS(out_array)) {
        PyErr_SetString(PyExc_ValueError, "out must be column-major contiguous.");
        return nullptr;
    }
    if (result.get() != b && PyArray_CopyInto(out_array, reinterpret_cast<PyArrayObject*>(b)) < 0) return nullptr;
    npy_intp size = PyArray_SIZE(out_array);
    PyArray_Dims flat_shape{&size, 1};
    // A plain ndarray view, whatever subclass `out` is (numpy.matrix stays 2-D).
    Ref plain = Ref::steal(PyArray_View(out_array, nullptr, &PyArray_Type));
    if (!plain) return nullptr;
    Ref flat = Ref::steal(PyArray_Newshape(reinterpret_cast<PyArrayObject*>(plain.get()), &flat_shape,
                                           NPY_FORTRANORDER));
    if (!flat) return nullptr;
    if (PyArray_DATA(reinterpret_cast<PyArrayObject*>(flat.get())) != PyArray_DATA(out_array)) {
        PyErr_SetString(PyExc_ValueError, "out must be column-major contiguous.");
        return nullptr;
    }
    bool conjugate = transpose && !held->is_real && PyArray_TYPE(out_array) == NPY_COMPLEX128;
    if (conjugate) conjugate_in_place(flat.get());
    Ref k = Ref::steal(PyLong_FromSsize_t(K));
    if (!k || !call_hook(self, transpose ? "_tsolve" : "_solve", {k.get(), flat.get()})) return nullptr;
    if (conjugate) conjugate_in_place(flat.get());
    return result;
}

// _solve and _tsolve.
struct SolveKernelArgs {
    static constexpr char kParams[] = "self, K, Value[::1] x";
    RT_POSITIONS(self, K, x);
};

template <class Value, bool Transposed>
PyObject* solve_kernel_impl(PyObject* const* args, PyObject*) {
    using P = SolveKernelArgs;
    FactorState& s = state_of(args[P::self]);
    size_t K;
    rt::Vec<Value> x;
    if (!rt::to_size_t(args[P::K], &K) || !x.acquire(args[P::x]) || !rt::check_not_none(args[P::x], "x"))
        return RT_FAIL();
    // From here on no Python code runs until the library has returned.
    Analysis* a = require_analysis(s);
    if (!a) return RT_FAIL();
    constexpr bool is_complex = !kReal<Value>;
    if (is_complex == a->is_real) {
        PyErr_Format(PyExc_ValueError, "x must have the factor's dtype %s.", a->is_real ? "float64" : "complex128");
        return RT_FAIL();
    }
    if (a->N == 0) {
        // An empty factor has no library objects, and no values to solve for.
        if (a->has_numeric()) Py_RETURN_NONE;
        raise_klu_error(kNoNumeric);
        return RT_FAIL();
    }
    int status = with_index(a->use_int32, [&]<class Int>() -> int {
        using Lib = KluTraits<Int, Value>;
        KluObjects<Int>& v = a->objects<Int>();
        // The library solves systems of the order it analysed.
        const uint64_t n = static_cast<uint64_t>(v.symbolic->n);
        const uint64_t limit = std::numeric_limits<Int>::max();
        if (K > limit || (n > 0 && K > limit / n) || static_cast<uint64_t>(x.size()) < n * K) {
            PyErr_SetString(PyExc_ValueError, "x must hold at least N * K values.");
            return INT_MIN;
        }
        double* B = reinterpret_cast<double*>(x.data());
        if constexpr (Transposed)
            Lib::tsolve(v.symbolic.get(), v.numeric.get(), static_cast<Int>(n), static_cast<Int>(K), B, v.cm);
        else
            Lib::solve(v.symbolic.get(), v.numeric.get(), static_cast<Int>(n), static_cast<Int>(K), B, v.cm);
        return v.cm->status;
    });
    if (status == INT_MIN || handle_errors(status) < 0) return RT_FAIL();
    Py_RETURN_NONE;
}

// ---- sparse right-hand sides ------------------------------------------------------

// _solve_sparse: b's columns a batch at a time, each batch solved in place
// by solve_dense (which checks that the factor still holds `held`), and x's
// index arrays of the analysis's type.
Ref solve_sparse(PyObject* self, const AnalysisRef& held, PyObject* b_in, bool one_d, bool transpose,
                 Py_ssize_t batch) {
    Ref b = rt::borrow(b_in);
    if (one_d) {
        Ref shape = Ref::steal(Py_BuildValue("(ii)", -1, 1));
        b = shape ? rt::call_method(b.get(), "reshape", {shape.get()}) : Ref();
        if (!b) return nullptr;
    }
    Ref x = morlax::solve_sparse_rhs(b.get(), {.batch = batch, .solution_rows = held->N},
                                     [&](PyObject* b_columns, PyObject*, Py_ssize_t count) {
                                         return solve_dense(self, held, count, b_columns, transpose, b_columns);
                                     });
    if (!x || !morlax::set_solution_index_type(x.get(), held->itype.get())) return nullptr;
    if (one_d) {
        Ref index = Ref::steal(Py_BuildValue("(Ni)", PySlice_New(nullptr, nullptr, nullptr), 0));
        x = index ? Ref::steal(PyObject_GetItem(x.get(), index.get())) : Ref();
    }
    return x;
}

struct SolveArgs {
    static constexpr char kParams[] = "self, b, *, transpose=False, rhs_batch_size=100";
    RT_POSITIONS(self, b, transpose, rhs_batch_size);
};

PyObject* solve_impl(PyObject* const* args, PyObject*) {
    using P = SolveArgs;
    PyObject* self = args[P::self];
    PyObject* b = args[P::b];
    FactorState& s = state_of(self);
    int transpose = rt::truth(args[P::transpose]);
    Py_ssize_t batch;
    if (transpose < 0 || !rt::to_ssize(args[P::rhs_batch_size], &batch)) return RT_FAIL();
    // b is checked against this analysis; the factor must still hold it when
    // the library solves.
    const AnalysisRef held = s.analysis;
    if (!require_analysis(s)) return RT_FAIL();
    // A transposed 2-D b holds one right-hand side per row: its columns are the N.
    morlax::RightHandSide rhs;
    auto incompatible = [&](PyObject* b_shape) {
        Ref own_shape = shape_of(held.get());
        if (own_shape) morlax::raise_incompatible_rhs(b_shape, own_shape.get(), transpose);
    };
    if (!morlax::read_rhs(b, {.n = held->N, .across_columns = bool(transpose)}, incompatible, rhs)) return RT_FAIL();
    const bool is_array = !rhs.sparse;
    Py_ssize_t K = 1;
    if (!rhs.one_d && !rhs.extent(transpose ? 0 : 1, &K)) return RT_FAIL();
    Ref np = rt::global("np");
    Ref b_dtype = is_array ? rt::borrow(reinterpret_cast<PyObject*>(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(b))))
                           : rt::attr(b, "dtype");
    if (!morlax::require_safe_cast(np.get(), b_dtype.get(), held->dtype.get())) return RT_FAIL();
    // Before b is copied: the library's 32-bit variant addresses all of a
    // dense b, or a batch of a sparse one, in 32-bit arithmetic.
    if (!morlax::check_rhs_extent(rhs, held->use_int32,
                                  {.K = K, .rows = held->N, .solution_rows = held->N, .batch = batch},
                                  "KLUOverflowError"))
        return RT_FAIL();
    // Whatever else b needs is done before the condition check: the dense
    // values are read through a plain ndarray (the result is one too, never
    // b's subclass), a transposed 2-D b through its transpose.
    Ref oriented;
    if (is_array) {
        Ref plain = Ref::steal(PyArray_View(reinterpret_cast<PyArrayObject*>(b), nullptr, &PyArray_Type));
        oriented = plain && transpose
                       ? Ref::steal(PyArray_Transpose(reinterpret_cast<PyArrayObject*>(plain.get()), nullptr))
                       : plain;
    } else {
        Ref astype = rt::attr(b, "astype");
        oriented = astype ? rt::call(astype.get(), {held->dtype.get()}, {{"copy", Py_False}}) : Ref();
        if (oriented && transpose) oriented = rt::attr(oriented.get(), "T");
    }
    if (!oriented) return RT_FAIL();
    // A factorization that found the matrix singular answers with the column
    // it failed on; any other factor without a numeric factorization with
    // the request to make one.
    if (check_rcond(*held) < 0) return RT_FAIL();
    if (!require_unchanged(s, held)) return RT_FAIL();
    if (!held->has_numeric()) {
        raise_klu_error(kNoNumeric);
        return RT_FAIL();
    }
    Ref x = is_array ? solve_dense(self, held, K, oriented.get(), transpose, nullptr)
                     : solve_sparse(self, held, oriented.get(), rhs.one_d, transpose, batch);
    if (!x) return RT_FAIL();
    if (transpose && !rhs.one_d && !(x = rt::attr(x.get(), "T"))) return RT_FAIL();
    return x.release();
}

const char kSolveKernelDoc[] = "Solve Ax = b.";
const char kTsolveKernelDoc[] = "Solve xA = b.";

const char kSolveDoc[] = R"(Solve a linear system using the KLU factorization.

Solves A x = b, or x A = b (that is, A^T x^T = b^T) with ``transpose=True``.

Parameters
----------
b : (N,) or (N, K) ndarray or sparse array
    The right-hand side; with ``transpose=True`` a 2-D b has shape (K, N),
    one right-hand side per row.
transpose : bool, optional
    Solve x A = b instead of A x = b.  For complex matrices this is the
    plain transpose.
rhs_batch_size : int, optional
    Only for a 2-D sparse b: the number of columns densified and solved at
    a time.  Larger batches trade memory for speed.

Returns
-------
x : ndarray or csc_array
    The solution, with the shape of b; sparse when b is sparse and 1-D when
    b is 1-D.

Raises
------
ValueError
    If b is not an ndarray or sparse array of one or two dimensions whose
    length along the solved axis is N, or if ``rhs_batch_size`` is below 1
    for a 2-D sparse b.
TypeError
    If b's dtype cannot be cast safely to the factor's dtype.
KLUError
    If the factor holds no numeric factorization, or its factorization
    found the matrix singular to working precision; its subclasses if the
    library fails.
KLUOverflowError
    If the factor has 32-bit indices and b (for a sparse b, a batch of
    ``rhs_batch_size`` right-hand sides) has more entries than 32-bit index
    arithmetic can address: a matrix with 64-bit indices lifts the limit.
KLUSingularMatrixWarning
    If the matrix is nearly singular (a warning: x is still returned).
)";

const rt::FuncSpec kSolve{"solve", "KLUFactor.solve", SolveArgs::kParams, solve_impl, RT_HERE,
                          rt::kExtMethod, kSolveDoc};
const rt::FuncSpec kSolveKernel{"_solve", "KLUFactor._solve", SolveKernelArgs::kParams, nullptr, RT_HERE,
                                rt::kExtMethod | rt::kNoneForwards, kSolveKernelDoc};
const rt::FuncSpec kTsolveKernel{"_tsolve", "KLUFactor._tsolve", SolveKernelArgs::kParams, nullptr, RT_HERE,
                                 rt::kExtMethod | rt::kNoneForwards, kTsolveKernelDoc};
// The implementations of _solve (Transposed false) or _tsolve.
template <bool Transposed>
constexpr auto kKernelImpls =
    morlax::value_variants([]<class Value>() { return &solve_kernel_impl<Value, Transposed>; });

}  // namespace

bool install_solve_methods(PyTypeObject* t) {
    return rt::type_def(t, kSolve) &&
           rt::type_def_generic(t, kSolveKernel, kKernelImpls<false>) &&
           rt::type_def_generic(t, kTsolveKernel, kKernelImpls<true>);
}

}  // namespace morlax::klu
