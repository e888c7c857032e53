// UMFFactor.solve: A x = b, A.T x = b and A.H x = b for dense and sparse
// right-hand sides.  The library solves one dense column per call; sparse
// right-hand sides are densified a batch of columns at a time.
#include "umfpack/umfpack.hpp"
#include "shared/condition.hpp"
#include "shared/right_hand_side.hpp"
#include "runtime/overlap.hpp"

#include <algorithm>
#include <vector>

namespace morlax::umfpack {

namespace {

const char kSolveDoc[] = R"(Solve a linear system using the LU factorization.

Solves one of the systems

* ``trans="N"``: :math:`A x = b`
* ``trans="T"``: :math:`A^T x = b`
* ``trans="H"``: :math:`A^H x = b` (conjugate transpose)

For a real matrix, "T" and "H" give the same result.

Parameters
----------
b : (N,) or (N, K) ndarray or sparse array
    The right-hand side. Its dtype must cast safely to the factor's dtype.
trans : {"N", "T", "H"}, optional
    The system to solve. Default is "N".
rhs_batch_size : int, optional
    For a 2-D sparse ``b``, the number of columns converted to a dense
    array and solved at a time. Default is 100.

Returns
-------
x : ndarray or sparse array
    The solution, with the shape of ``b``: a plain NumPy array for a dense
    ``b`` (also when ``b`` is a subclass such as a masked array, whose
    values are solved for), a sparse array (CSC for two dimensions) for a
    sparse ``b``.

Raises
------
UMFPACKError
    If the factor holds no numeric factorization.
UMFPACKSingularMatrixError
    If the matrix is singular: its pivot ratio (``UMFInfo.rcond``) is zero.
UMFPACKSingularMatrixWarning
    If the matrix is nearly singular to working precision (a warning: the
    solution is still returned).
ValueError
    If the matrix is not square, ``trans`` is not one of "N", "T" and "H",
    or ``b`` is not a 1-D or 2-D array or sparse array with N rows.
TypeError
    If ``b``'s dtype does not cast safely to the factor's dtype.

Notes
-----
UMFPACK solves for one dense column at a time. A column-major (Fortran
ordered) dense ``b`` is read in place; any other layout costs a copy of each
column.
)";

const char kSolveDenseDoc[] = R"(Solve multiple RHS systems.

Parameters
----------
sys : int
    The UMFPACK system code: UMFPACK_A (0) solves A x = b, UMFPACK_Aat (2)
    A.T x = b and UMFPACK_At (1) A.H x = b.
b : (N, K) ndarray
    The right-hand sides, of the factor's dtype.
indptr, indices, data : ndarray
    The CSC arrays of the factored matrix.
x : (N, K) ndarray
    Column-major output array of the factor's dtype, filled in place.
)";

bool raise_not_square(Factor* f) {
    PyErr_Format(PyExc_ValueError,
                 "Matrix must be square to use the solve method.  Got shape (self._M=%zu, self._N=%zu).", f->M,
                 f->N);
    return false;
}

// ---- native-level steps of solve ------------------------------------------------

int check_rcond(Factor* f) {
    rt::Ref dtype = f->dtype;
    double threshold;
    PyObject* error = morlax::rcond_threshold(dtype.get(), std::max(f->M, f->N), &threshold)
                          ? rt::global_borrowed("UMFPACKSingularMatrixError")
                          : nullptr;
    PyObject* warning = error ? rt::global_borrowed("UMFPACKSingularMatrixWarning") : nullptr;
    if (!warning || morlax::check_rcond(f->rcond, threshold, error, nullptr, warning) < 0) {
        RT_TRACE("UMFFactor._check_rcond");
        return -1;
    }
    return 0;
}

// _solve_sparse: b's columns a batch at a time, each solved by _solve_dense
// (found by name) into a buffer apart from b's, and x's index arrays of the
// factor's type.
PyObject* solve_sparse(Factor* f, int sys, PyObject* b, Py_ssize_t batch) {
    rt::Ref sys_obj = rt::steal(PyLong_FromLong(sys));
    rt::Ref solve_name = rt::str("_solve_dense");
    // Taken at the first batch and held for all: Python code run in between
    // may replace the fields; the kernel checks the arrays against the
    // factor it finds and refines against the matrix that factor was made
    // from.
    rt::Ref indptr, indices, data;
    auto solve_batch = [&](PyObject* b_columns, PyObject* x_columns, Py_ssize_t) -> rt::Ref {
        if (!indptr) {
            indptr = f->indptr;
            indices = f->indices;
            data = f->data;
        }
        PyObject* call_args[] = {reinterpret_cast<PyObject*>(f), sys_obj.get(), b_columns, indptr.get(),
                                 indices.get(), data.get(), x_columns};
        rt::Ref done = rt::steal(PyObject_VectorcallMethod(solve_name.get(), call_args, 7, nullptr));
        return done ? rt::borrow(x_columns) : rt::Ref();
    };
    rt::Ref x = sys_obj && solve_name
                    ? morlax::solve_sparse_rhs(b,
                                               {.batch = batch,
                                                .solution_rows = static_cast<Py_ssize_t>(f->N),
                                                .separate_x = true},
                                               solve_batch)
                    : rt::Ref();
    rt::Ref itype = f->itype;
    if (!x || !morlax::set_solution_index_type(x.get(), itype.get())) {
        RT_TRACE("UMFFactor._solve_sparse");
        return nullptr;
    }
    return x.release();
}

// ---- Python-visible methods ------------------------------------------------------

struct SolveArgs {
    static constexpr char kParams[] = "self, b, *, trans='N', rhs_batch_size=100";
    RT_POSITIONS(self, b, trans, rhs_batch_size);
};

PyObject* solve_impl(PyObject* const* args, PyObject*) {
    using P = SolveArgs;
    PyObject* self = args[P::self];
    Factor* f = as_factor(self);
    PyObject *b_in = args[P::b], *trans = args[P::trans];
    Py_ssize_t batch;
    if (!rt::to_ssize(args[P::rhs_batch_size], &batch)) return RT_FAIL();

    if (!(f->is_empty || (f->symbolic && f->numeric))) {
        rt::raise_global("UMFPACKError", "Factor is symbolic. Call `UMFFactor.factorize` before solving.");
        return RT_FAIL();
    }
    // The kernels check the factor they find; only the empty shortcut below
    // relies on these checks still holding after the Python code run between.
    const uint64_t generation = f->generation;
    if (f->M != f->N) return raise_not_square(f), RT_FAIL();
    PyObject* code = PyDict_GetItemWithError(g_trans_codes.get(), trans);
    if (!code) {
        if (PyErr_Occurred()) return RT_FAIL();
        rt::Ref key_error = rt::steal(PyObject_CallOneArg(PyExc_KeyError, trans));
        rt::Ref shown = rt::format_spec(trans, "");
        rt::Ref keys = rt::steal(PySequence_List(g_trans_codes.get()));
        rt::Ref keys_shown = keys ? rt::format_spec(keys.get(), "") : rt::Ref();
        rt::Ref message = shown && keys_shown ? rt::steal(PyUnicode_FromFormat("Invalid value for trans: %U. Expected one of %U",
                                                                               shown.get(), keys_shown.get()))
                                              : rt::Ref();
        if (key_error && message) rt::raise_with_context(PyExc_ValueError, message.get(), key_error.get());
        return RT_FAIL();
    }
    const int sys = static_cast<int>(PyLong_AsLong(code));

    morlax::RightHandSide rhs;
    auto other_rows = [](PyObject*) {
        PyErr_SetString(PyExc_ValueError, "Right-hand side b must have the same number of rows as A.");
    };
    if (!morlax::read_rhs(b_in, {.n = static_cast<Py_ssize_t>(f->M)}, other_rows, rhs)) return RT_FAIL();
    const bool is_sparse = rhs.sparse;
    rt::Ref np = rt::global("np");
    rt::Ref dtype = f->dtype;
    rt::Ref b_dtype = rt::attr(b_in, "dtype");
    if (!morlax::require_safe_cast(np.get(), b_dtype.get(), dtype.get())) return RT_FAIL();
    rt::Ref astype = rt::attr(b_in, "astype");
    rt::Ref b = astype ? rt::call(astype.get(), {dtype.get()}, {{"copy", Py_False}}) : rt::Ref();
    if (!b) return RT_FAIL();
    if (!is_sparse) {
        // A dense b is solved as the array it holds, and x is a plain
        // ndarray: a subclass's mask or operators would not describe it.
        if (!PyArray_Check(b.get())) {
            PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(b.get())->tp_name,
                         "numpy.ndarray");
            return RT_FAIL();
        }
        if (!PyArray_CheckExact(b.get()) &&
            !(b = rt::steal(PyArray_View(reinterpret_cast<PyArrayObject*>(b.get()), nullptr, &PyArray_Type))))
            return RT_FAIL();
    }
    if (f->is_empty) {
        if (!require_unchanged(f, generation)) return RT_FAIL();
        rt::Ref b_shape = rt::attr(b.get(), "shape");
        rt::Ref dtype = rt::attr(b.get(), "dtype");
        if (!b_shape || !dtype) return RT_FAIL();
        PyObject* x = rt::call(reinterpret_cast<PyObject*>(Py_TYPE(b.get())), {b_shape.get()},
                               {{"dtype", dtype.get()}})
                          .release();
        return x ? x : RT_FAIL();
    }
    if (check_rcond(f) < 0) return RT_FAIL();
    const bool return_1d = rhs.one_d;
    if (return_1d) {
        rt::Ref column_shape = rt::steal(Py_BuildValue("(Ni)", PyLong_FromSize_t(f->M), 1));
        if (!column_shape || !(b = rt::call_method(b.get(), "reshape", {column_shape.get()}))) return RT_FAIL();
    }
    rt::Ref x;
    if (is_sparse) {
        x = rt::steal(solve_sparse(f, sys, b.get(), batch));
    } else {
        rt::Ref empty_like = np ? rt::attr(np.get(), "empty_like") : rt::Ref();
        rt::Ref fortran = rt::str("F");
        x = empty_like && fortran ? rt::call(empty_like.get(), {b.get()}, {{"order", fortran.get()}}) : rt::Ref();
        rt::Ref sys_obj = rt::steal(PyLong_FromLong(sys));
        rt::Ref name = rt::str("_solve_dense");
        if (!x || !sys_obj || !name) return RT_FAIL();
        // Held for the call: Python code run by it may replace the fields.
        rt::Ref indptr = f->indptr, indices = f->indices, data = f->data;
        PyObject* call_args[] = {self, sys_obj.get(), b.get(), indptr.get(), indices.get(), data.get(), x.get()};
        if (!rt::steal(PyObject_VectorcallMethod(name.get(), call_args, 7, nullptr))) return RT_FAIL();
    }
    if (!x) return RT_FAIL();
    if (return_1d) {
        rt::Ref key = rt::steal(Py_BuildValue("(Ni)", PySlice_New(nullptr, nullptr, nullptr), 0));
        if (!key || !(x = rt::steal(PyObject_GetItem(x.get(), key.get())))) return RT_FAIL();
    }
    return x.release();
}

struct SolveDenseArgs {
    static constexpr char kParams[] =
        "self, sys, b, Index[::1] indptr, Index[::1] indices, Value[::1] data, Value[::1, :] x";
    RT_POSITIONS(self, sys, b, indptr, indices, data, x);
};

template <class Int, class Value>
PyObject* solve_dense_impl(PyObject* const* args, PyObject*) {
    using P = SolveDenseArgs;
    PyObject *b = args[P::b], *indptr = args[P::indptr], *indices = args[P::indices], *data = args[P::data],
             *x = args[P::x];
    Factor* f = factor_arg(args[P::self]);
    if (!f) return RT_FAIL();
    int sys;
    if (!rt::to_int(args[P::sys], &sys)) return RT_FAIL();
    if (!PyArray_Check(b)) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "b",
                     "numpy.ndarray", Py_TYPE(b)->tp_name);
        return RT_FAIL();
    }
    rt::Vec<Int> Ap, Ai;
    rt::Vec<Value> Ax;
    rt::Mat<Value> X, B;
    if (!Ap.acquire(indptr, false) || !Ai.acquire(indices, false) || !Ax.acquire(data, false) ||
        !X.acquire(x, true))
        return RT_FAIL();
    if (!rt::check_not_none(indptr, "indptr") || !rt::check_not_none(indices, "indices") ||
        !rt::check_not_none(data, "data") || !rt::check_not_none(x, "x"))
        return RT_FAIL();
    // b is only read: any layout, read-only arrays included.
    if (!B.acquire(b, false, true)) return RT_FAIL();
    if (!require_initialised(f) || !require_variant(f, kInt32<Int>, kReal<Value>)) return RT_FAIL();
    if (f->M != f->N) return raise_not_square(f), RT_FAIL();
    const Py_ssize_t n = static_cast<Py_ssize_t>(f->N);
    if (B.rows() != n || X.rows() != n || X.cols() != B.cols()) {
        PyErr_Format(PyExc_ValueError, "b and x must both have shape (%zd, K); got b %zdx%zd and x %zdx%zd.", n,
                     B.rows(), B.cols(), X.rows(), X.cols());
        return RT_FAIL();
    }
    // The library writes x while it still reads b, and its iterative
    // refinement reads the matrix after x has been written.
    if (!rt::check_apart({{rt::bytes_of(X), "x"}}, {{rt::bytes_of(B), "b"},
                                                     {rt::bytes_of(Ap), "indptr"},
                                                     {rt::bytes_of(Ai), "indices"},
                                                     {rt::bytes_of(Ax), "data"}}))
        return RT_FAIL();
    if (!check_matrix(f->M, f->N, Ap, Ai, Ax)) return RT_FAIL();
    // The library refines each column against the matrix that was factored:
    // it gets the factor's own copy, as the arrays given may no longer hold
    // it (changed in place since, or held by a caller across a
    // refactorization).  Without a numeric factorization there is no such
    // matrix: the library refuses before reading any, and gets the arrays
    // given.
    const bool factored = bool(f->numeric);
    const Int* matrix_indptr = factored ? f->factored.indptr<Int>() : Ap.data();
    const Int* matrix_indices = factored ? f->factored.indices<Int>() : Ai.data();
    const Value* matrix_data = factored ? f->factored.data<Value>() : Ax.data();
    // A warning issued between columns runs Python code, which may replace
    // the factorization (and its matrix) or the records, or change the
    // arrays given in place: hold the records, check the rest again after a
    // warning.
    const uint64_t generation = f->generation;
    rt::Ref info = f->info, control = f->control;
    double* info_data = info_array(f);
    const double* control_data = control_array(f);
    bool python_ran = false;
    const Py_ssize_t K = B.cols();
    const bool columns_contiguous = n <= 1 || B.stride(0) == static_cast<Py_ssize_t>(sizeof(Value));
    std::vector<Value> scratch(columns_contiguous ? 0 : static_cast<size_t>(n));
    const char* b_base = reinterpret_cast<const char*>(B.data());
    char* x_base = reinterpret_cast<char*>(X.data());
    for (Py_ssize_t k = 0; k < K; ++k) {
        const char* column = b_base + k * B.stride(1);
        const Value* b_ptr = reinterpret_cast<const Value*>(column);
        if (!columns_contiguous) {
            for (Py_ssize_t i = 0; i < n; ++i) scratch[i] = *reinterpret_cast<const Value*>(column + i * B.stride(0));
            b_ptr = scratch.data();
        }
        Value* x_ptr = reinterpret_cast<Value*>(x_base + k * X.stride(1));
        if (python_ran && (!require_unchanged(f, generation) || !check_matrix(f->M, f->N, Ap, Ai, Ax)))
            return RT_FAIL();
        // Made per column: a warning runs Python code, which may change the
        // settings.
        const LibraryControl settings(control_data);
        int status = UmfpackTraits<Int, Value>::solve(sys, matrix_indptr, matrix_indices, matrix_data, x_ptr, b_ptr,
                                                      f->numeric.get(), settings.get(), info_data);
        if (status != UMFPACK_OK) {
            if (handle_errors(status) < 0) return RT_FAIL();
            python_ran = true;
        }
    }
    Py_RETURN_NONE;
}

const rt::FuncSpec kSolveDense{"_solve_dense", "UMFFactor._solve_dense", SolveDenseArgs::kParams, nullptr, RT_HERE,
                               rt::kExtMethod | rt::kNoneForwards | rt::kOwnSelfCheck, kSolveDenseDoc};
constexpr auto kSolveDenseImpls =
    morlax::variants([]<class Int, class Value>() { return &solve_dense_impl<Int, Value>; });
const rt::FuncSpec kSolve{"solve", "UMFFactor.solve", SolveArgs::kParams, solve_impl, RT_HERE, rt::kExtMethod,
                          kSolveDoc};

}  // namespace

bool install_solve_methods() noexcept {
    return rt::type_def(&FactorType, kSolve) &&
           rt::type_def_generic(&FactorType, kSolveDense, kSolveDenseImpls);
}

}  // namespace morlax::umfpack
