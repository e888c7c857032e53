"""morlax.umfpack: UMFFactor, umf_factor and umf_solve against the mathematics and SciPy."""
import pickle
import subprocess
import sys
import warnings

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as sla

import morlax.umfpack as umfpack
from morlax.umfpack import UMFControl, UMFFactor, umf_factor, umf_solve  # noqa: E402

from helpers import STACKING_SHIFTS, check_solve_with_shifted_stacking, is_permutation, rel_err
from matrices import laplacian_2d, load, with_itype
from native_tracebacks import entry_fault

INDEX_TYPES = [np.int32, np.int64]
VALUE_TYPES = [np.float64, np.complex128]


def random_matrix(n, m=None, dtype=np.float64, itype=np.int32, density=0.15, seed=0):
    """A well-conditioned unsymmetric sparse matrix (complex: non-Hermitian)."""
    m = n if m is None else m
    rng = np.random.default_rng(seed)
    A = sp.random_array((n, m), density=density, rng=rng, format="csc")
    if dtype == np.complex128:
        A = A + 1j * sp.random_array((n, m), density=density, rng=rng, format="csc")
    A = A + 4 * sp.eye_array(n, m, format="csc")
    return with_itype(A.astype(dtype), itype)


def system(A, trans):
    return {"N": A, "T": A.T, "H": A.conj().T}[trans]


def permuted_scaled(A, f):
    """P R A Q from the factor's permutations and scale factors, dense."""
    return (f.rscale[:, None] * A.toarray())[f.perm_r][:, f.perm_c]


# ---------------------------------------------------------------------------
# Solving: residuals, peers


@pytest.mark.parametrize("itype", INDEX_TYPES)
@pytest.mark.parametrize("dtype", VALUE_TYPES)
@pytest.mark.parametrize("trans", ["N", "T", "H"])
def test_dense_solve_residuals(itype, dtype, trans):
    A = random_matrix(40, dtype=dtype, itype=itype)
    rng = np.random.default_rng(1)
    B = rng.standard_normal((40, 3)).astype(dtype)
    if dtype == np.complex128:
        B = B + 1j * rng.standard_normal((40, 3))
    f = umf_factor(A)
    assert f.itype == np.dtype(itype) and f.dtype == np.dtype(dtype)
    X = f.solve(B, trans=trans)
    assert X.dtype == dtype and X.shape == B.shape
    np.testing.assert_allclose(system(A, trans) @ X, B, atol=1e-12)
    x = umf_solve(A, B[:, 0], trans=trans)
    assert x.shape == (40,)
    np.testing.assert_allclose(x, X[:, 0], atol=1e-13)


def test_transposes_differ_for_complex_non_hermitian():
    A = random_matrix(20, dtype=np.complex128, seed=5)
    b = np.arange(20.0)
    f = umf_factor(A)
    assert not np.allclose(f.solve(b, trans="T"), f.solve(b, trans="H"))
    Ar = random_matrix(20, seed=5)
    fr = umf_factor(Ar)
    np.testing.assert_allclose(fr.solve(b, trans="T"), fr.solve(b, trans="H"))


@pytest.mark.parametrize("name", ["west0067", "impcol_a", "young1c", "arrowc"])
@pytest.mark.parametrize("itype", INDEX_TYPES)
def test_agrees_with_scipy_spsolve(name, itype):
    A = load(name, itype)
    rng = np.random.default_rng(2)
    b = rng.standard_normal(A.shape[0])
    x = umf_solve(A, b)
    expected = sla.spsolve(sp.csc_array(A, dtype=A.dtype), b.astype(A.dtype))
    np.testing.assert_allclose(x, expected, rtol=1e-6, atol=1e-9 * np.abs(expected).max())
    np.testing.assert_allclose(A @ x, b, atol=1e-8 * np.abs(b).max() * sla.norm(A, 1))


@pytest.mark.parametrize("itype", INDEX_TYPES)
def test_sparse_rhs_in_batches(itype):
    A = random_matrix(30, itype=np.int32)
    B = with_itype(sp.random_array((30, 250), density=0.05, rng=3, format="csc"), itype)
    f = umf_factor(A)
    X = f.solve(B, rhs_batch_size=100)
    assert isinstance(X, sp.csc_array) and X.shape == (30, 250) and X.dtype == np.float64
    assert X.indptr.dtype == np.int32 and X.indices.dtype == np.int32
    np.testing.assert_allclose((A @ X).toarray(), B.toarray(), atol=1e-12)
    np.testing.assert_allclose(f.solve(B, rhs_batch_size=1000).toarray(), X.toarray())
    dense = f.solve(B.toarray())
    np.testing.assert_allclose(X.toarray(), dense, atol=1e-14)


def test_sparse_rhs_one_dimensional_and_one_column():
    A = random_matrix(12)
    f = umf_factor(A)
    b = np.arange(12.0)
    x = f.solve(sp.csc_array(b[:, None]))
    assert x.shape == (12, 1)
    np.testing.assert_allclose(x.toarray()[:, 0], f.solve(b))
    x1 = f.solve(sp.coo_array(b))
    assert x1.ndim == 1
    np.testing.assert_allclose(x1.toarray(), f.solve(b))


@pytest.mark.parametrize("itype", INDEX_TYPES)
def test_sparse_rhs_without_columns(itype):
    f = umf_factor(random_matrix(6, dtype=np.complex128, itype=itype))
    X = f.solve(sp.csc_array((6, 0)))
    assert isinstance(X, sp.csc_array) and X.shape == (6, 0)
    assert X.dtype == np.complex128 and X.indptr.dtype == itype and X.indices.dtype == itype


@pytest.mark.parametrize("array, position, shift", STACKING_SHIFTS)
def test_sparse_rhs_narrows_the_stacked_indices_only_when_they_fit(array, position, shift):
    A, X = random_matrix(12), np.arange(24.0).reshape(12, 2)
    solve = lambda: umf_factor(A).solve(sp.csc_array(A @ X), rhs_batch_size=1)  # noqa: E731
    check_solve_with_shifted_stacking(umfpack, solve, X, array, position, shift)


def test_dense_layouts_give_the_same_solution():
    A = random_matrix(25)
    f = umf_factor(A)
    B = np.random.default_rng(4).standard_normal((25, 4))
    X = f.solve(np.asfortranarray(B))
    assert X.flags.f_contiguous
    np.testing.assert_allclose(f.solve(np.ascontiguousarray(B)), X)
    np.testing.assert_allclose(f.solve(B[:, ::-1]), X[:, ::-1])
    readonly = np.asfortranarray(B)
    readonly.flags.writeable = False
    np.testing.assert_allclose(f.solve(readonly), X)
    assert f.solve(B[:, :1]).shape == (25, 1)
    empty = f.solve(np.empty((25, 0)))
    assert empty.shape == (25, 0) and empty.flags.f_contiguous


# ---------------------------------------------------------------------------
# Iterative refinement reads the matrix the factorization was made from


def other_values(A, seed=7):
    """A's pattern with other values, still well conditioned."""
    rng = np.random.default_rng(seed)
    B = A.copy()
    B.data = rng.uniform(-1.0, 1.0, B.data.size).astype(B.dtype)
    B.data[B.indices == np.repeat(np.arange(B.shape[1]), np.diff(B.indptr))] = 4.0
    return B


def same_column_counts(n, dtype, per_column=3, seed=0):
    """Two well-conditioned n-by-n matrices with `per_column` entries in every
    column, on different rows: the row indices of either fit the other's indptr."""
    rng = np.random.default_rng(seed)
    indptr = np.arange(0, n * per_column + 1, per_column, dtype=np.int32)

    def one():
        rows = [np.sort(np.r_[j, rng.choice(np.delete(np.arange(n), j), per_column - 1, replace=False)])
                for j in range(n)]
        indices = np.concatenate(rows).astype(np.int32)
        data = rng.uniform(-1.0, 1.0, indices.size).astype(dtype)
        data[indices == np.repeat(np.arange(n), per_column)] = 4.0
        return sp.csc_array((data, indices, indptr.copy()), shape=(n, n))

    return one(), one()


def residuals(A, X, B, trans):
    """The relative residual of each column of X in op(A) X = B."""
    X, B = (M.toarray() if sp.issparse(M) else M for M in (X, B))
    return np.linalg.norm(system(A, trans) @ X - B, axis=0) / np.linalg.norm(B, axis=0)


@pytest.mark.parametrize("trans", ["N", "T", "H"])
@pytest.mark.parametrize("changed", ["values", "pattern"])
@pytest.mark.parametrize("dtype", VALUE_TYPES)
def test_solve_after_the_matrix_changed_in_place_solves_the_factored_one(trans, changed, dtype):
    # The factor keeps the caller's arrays to refactor them later; the
    # library's refinement must not read them, changed, against the old LU.
    A, other = same_column_counts(30, dtype)
    factored = A.copy()
    f = umf_factor(A)
    g = f.copy()
    if changed == "values":
        A.data[:] = other_values(A).data
    else:
        A.indices[:] = other.indices
        A.data[:] = other.data
    B = np.random.default_rng(3).standard_normal((30, 3)).astype(dtype)
    for F in (f, g):
        for b in (B, np.asfortranarray(B), sp.csc_array(B)):
            X = F.solve(b, trans=trans, rhs_batch_size=2)
            assert residuals(factored, X, B, trans).max() < 1e-12
    if changed == "values":
        # A refactorization without argument takes the changed values.
        changed_matrix = A.copy()
        f.factorize()
        assert residuals(changed_matrix, f.solve(B, trans=trans), B, trans).max() < 1e-12
        assert residuals(factored, g.solve(B, trans=trans), B, trans).max() < 1e-12


@pytest.mark.parametrize("trans", ["N", "T", "H"])
@pytest.mark.parametrize("itype, dtype", [(np.int32, np.float64), (np.int64, np.complex128)])
def test_refactorization_between_the_batches_of_a_sparse_solve(trans, itype, dtype):
    # Python code run between two batches refactors the factor with other
    # values of the same pattern: each batch is solved, refinement included,
    # with the matrix of the factorization it meets.
    A = random_matrix(30, dtype=dtype, itype=itype)
    other = other_values(A)

    class Refactoring(UMFFactor):
        batches = 0

        def _solve_dense(self, *args):
            self.batches += 1
            if self.batches == 2:
                self.factorize(other)
            return super()._solve_dense(*args)

    B = np.random.default_rng(5).standard_normal((30, 4)).astype(dtype)
    X = Refactoring(A).factorize().solve(sp.csc_array(B), trans=trans, rhs_batch_size=1)
    assert residuals(A, X[:, :1], B[:, :1], trans).max() < 1e-12
    assert residuals(other, X[:, 1:], B[:, 1:], trans).max() < 1e-12


def test_integer_b_is_cast():
    A = random_matrix(8)
    f = umf_factor(A)
    np.testing.assert_allclose(f.solve(np.arange(8)), f.solve(np.arange(8.0)))


@pytest.mark.parametrize("make, kwargs, exc, text", [
    (lambda f: f, {"trans": "n"}, ValueError, "Invalid value for trans: n. Expected one of ['N', 'T', 'H']"),
    (lambda f: f, {"trans": 1}, ValueError, "Invalid value for trans: 1. Expected one of ['N', 'T', 'H']"),
    (lambda f: f, {"trans": None}, ValueError, "Invalid value for trans: None. Expected one of ['N', 'T', 'H']"),
    (lambda f: f, {"trans": []}, TypeError, None),
    (lambda f: f, {"b": [1.0] * 5}, ValueError, "b must be an ndarray or sparse matrix."),
    (lambda f: f, {"b": np.float64(1.0)}, ValueError, "b must be an ndarray or sparse matrix."),
    (lambda f: f, {"b": np.ones(())}, ValueError, "b must be a 1D or 2D array."),
    (lambda f: f, {"b": np.ones((5, 1, 1))}, ValueError, "b must be a 1D or 2D array."),
    (lambda f: f, {"b": np.ones(4)}, ValueError, "Right-hand side b must have the same number of rows as A."),
    (lambda f: f, {"b": np.ones(5, complex)}, TypeError,
     "Cannot safely cast b.dtype=dtype('complex128') to self.dtype=dtype('float64')."),
    (lambda f: f, {"rhs_batch_size": 2.5}, TypeError, None),
    (lambda f: f, {"b": sp.csc_array(np.ones((5, 3))), "rhs_batch_size": 0}, ValueError, None),
    (lambda f: f, {"b": sp.csc_array(np.ones((5, 3))), "rhs_batch_size": -1}, ValueError, None),
])
def test_solve_argument_errors(make, kwargs, exc, text):
    f = umf_factor(random_matrix(5))
    kwargs = {"b": np.ones(5), **kwargs}
    b = kwargs.pop("b")
    with pytest.raises(exc) as info:
        make(f).solve(b, **kwargs)
    if text:
        assert str(info.value) == text
    if text and text.startswith("Invalid value for trans"):
        assert isinstance(info.value.__context__, KeyError)


def test_solve_rhs_batch_size_zero_with_dense_b_is_ignored():
    A = random_matrix(5)
    f = umf_factor(A)
    x = f.solve(np.ones(5), rhs_batch_size=0)
    np.testing.assert_array_equal(x, f.solve(np.ones(5)))
    np.testing.assert_allclose(A @ x, np.ones(5))


def test_solve_checks_come_in_order():
    A = random_matrix(5)
    f = UMFFactor(A)
    with pytest.raises(umfpack.UMFPACKError, match="^Factor is symbolic. Call `UMFFactor.factorize` before solving.$"):
        f.solve([1, 2], trans="bogus")
    rect = umf_factor(random_matrix(3, 5))
    with pytest.raises(ValueError, match=r"^Matrix must be square to use the solve method\.  "
                                         r"Got shape \(self\._M=3, self\._N=5\)\.$"):
        rect.solve("not an array", trans="bogus")
    empty = UMFFactor(sp.csc_array((0, 3)))
    with pytest.raises(ValueError, match="must be square"):
        empty.solve(np.ones(0))


@pytest.mark.parametrize("b", [np.ones(0), np.ones((0, 3)), sp.csc_array((0, 3)), np.ma.masked_array(np.ones((0, 3))),
                               np.matrix(np.ones((0, 3)))])
def test_empty_factor_solve(b):
    f = UMFFactor(sp.csc_array((0, 0)))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        x = f.solve(b)
    assert type(x) is (type(b) if sp.issparse(b) else np.ndarray)
    assert x.shape == b.shape and x.dtype == np.float64


@pytest.mark.parametrize("b", [
    np.ma.masked_array(np.arange(1.0, 6.0), mask=[1, 0, 1, 0, 0]),
    np.ma.masked_array(np.arange(10.0).reshape(5, 2), mask=np.eye(5, 2)),
    np.matrix(np.arange(10.0).reshape(5, 2)),
    np.matrix(np.arange(5.0)).T,
], ids=["masked-1d", "masked-2d", "matrix", "matrix-column"])
@pytest.mark.parametrize("solve", [lambda A, b: umf_factor(A).solve(b), lambda A, b: umf_solve(A, b)],
                         ids=["solve", "umf_solve"])
def test_subclass_b_gives_a_plain_solution_of_its_values(b, solve):
    # A mask or a matrix product would not describe x: x is a plain array
    # solving for the values b holds.
    A = random_matrix(5)
    x = solve(A, b)
    assert type(x) is np.ndarray and x.shape == b.shape
    np.testing.assert_allclose(A @ x, np.asarray(b))


def test_condition_check():
    singular = with_itype(sp.csc_array(np.array([[1.0, 2.0], [2.0, 4.0]])), np.int32)
    with pytest.warns(umfpack.UMFPACKSingularMatrixWarning, match=r"Matrix is singular\. \(code 1\)"):
        f = umf_factor(singular)
    with pytest.raises(umfpack.UMFPACKSingularMatrixError,
                       match=r"^Matrix is indefinite or singular to working precision\.$"):
        f.solve(np.ones(2))
    nearly = sp.csc_array(np.array([[1.0, 1.0], [1.0, np.nextafter(1.0, 2.0)]]))
    f = umf_factor(nearly)
    assert f.info.rcond < 2 * np.finfo(float).eps
    with pytest.warns(umfpack.UMFPACKSingularMatrixWarning) as record:
        f.solve(np.ones(2))
    assert len(record) == 1
    assert str(record[0].message) == (
        f"Matrix is nearly singular.  Results may be inaccurate (rcond={f.info.rcond:.2e}).")


def test_rcond_is_the_pivot_ratio_not_a_condition_estimate():
    # I minus the strict upper triangle of ones has condition 60 * 2**59 in
    # the 1-norm (its inverse holds powers of 2, so the figure is exact); the
    # ratio of its (row-scaled) pivots is 1/60, and a solve gives no warning.
    n = 60
    U = np.eye(n) - np.triu(np.ones((n, n)), 1)
    f = umf_factor(with_itype(sp.csc_array(U), np.int32))
    pivots = abs(f.U.diagonal())
    assert f.info.rcond == pytest.approx(pivots.min() / pivots.max(), rel=1e-14)
    assert f.info.rcond > 1e-2 and np.linalg.cond(U, 1) > 1e19
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        f.solve(np.ones(n))


def test_umf_solve_reissues_only_the_last_warning():
    nearly = sp.csc_array(np.array([[1.0, 1.0], [1.0, np.nextafter(1.0, 2.0)]]))
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        umf_solve(nearly, np.ones(2))
    assert len(record) == 1 and record[0].category is umfpack.UMFPACKSingularMatrixWarning
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        umf_solve(random_matrix(4), np.ones(4))
    assert record == []
    with warnings.catch_warnings():
        warnings.simplefilter("error", umfpack.UMFPACKSingularMatrixWarning)
        with pytest.raises(umfpack.UMFPACKSingularMatrixWarning):
            umf_solve(nearly, np.ones(2))


def test_one_call_functions_and_settings():
    A = random_matrix(10)
    c = UMFControl(strategy="symmetric")
    f = umf_factor(A, control=c, strategy="unsymmetric", bogus=1)
    assert f.control is c and f.info.strategy_used == "symmetric"
    f = umf_factor(A, strategy="unsymmetric")
    assert f.control.strategy == "unsymmetric" and f.is_numeric
    assert umf_factor(A).control.strategy == "auto"
    with pytest.raises(KeyError, match="Invalid control parameter: bogus"):
        umf_solve(A, np.ones(10), bogus=1)
    with pytest.raises(TypeError):
        umf_solve(A, np.ones(10), rhs_batch_size=2.5, bogus=1)
    with pytest.raises(TypeError):
        umf_solve(A, np.ones(10), "T")
    with pytest.raises(TypeError, match=r"umf_factor\(\) takes exactly 1 positional argument \(2 given\)"):
        umf_factor(A, c)
    x = umf_solve(A, np.ones(10), control=c, ir_steps="ignored")
    np.testing.assert_allclose(A @ x, np.ones(10))


# ---------------------------------------------------------------------------
# Factors and determinant


@pytest.mark.parametrize("itype", INDEX_TYPES)
@pytest.mark.parametrize("dtype", VALUE_TYPES)
@pytest.mark.parametrize("shape", [(30, 30), (3, 5), (5, 3), (12, 40), (40, 12)])
def test_factors_reproduce_PRAQ(itype, dtype, shape):
    A = random_matrix(*shape, dtype=dtype, itype=itype, density=0.3)
    f = umf_factor(A)
    L, U, p, q, r = f
    M, N = shape
    K = min(M, N)
    assert isinstance(L, sp.csr_array) and L.shape == (M, K) and L.dtype == dtype
    assert isinstance(U, sp.csc_array) and U.shape == (K, N) and U.dtype == dtype
    assert p.dtype == itype and q.dtype == itype and r.dtype == np.float64
    assert is_permutation(p, M) and is_permutation(q, N)
    np.testing.assert_allclose((L @ U).toarray(), permuted_scaled(A, f), atol=1e-13)
    assert sp.tril(L).nnz == L.nnz and sp.triu(U).nnz == U.nnz


def test_factors_of_rectangular_data_matrix():
    A = load("ash219")
    f = umf_factor(A)
    L, U, p, q, r = f
    assert L.shape == (219, 85) and U.shape == (85, 85)
    np.testing.assert_allclose((L @ U).toarray(), permuted_scaled(A, f), atol=1e-12)


@pytest.mark.parametrize("dtype", VALUE_TYPES)
def test_factors_when_scale_factors_are_divisors(dtype):
    # Row sums below the library's reciprocal threshold make it divide.
    A = random_matrix(20, dtype=dtype, seed=7)
    A = (sp.diags_array(np.r_[np.full(10, 1e-14), np.ones(10)]) @ A).tocsc()
    A = with_itype(A, np.int32)
    f = umf_factor(A)
    assert f.info.rsmin < 1e-12 and f.info.was_scaled == "sum"
    if dtype == np.float64:
        np.testing.assert_allclose(f.rscale, 1 / abs(A).sum(axis=1), rtol=1e-12)
    np.testing.assert_allclose((f.L @ f.U).toarray(), permuted_scaled(A, f), atol=1e-12)


def test_factors_without_scaling():
    A = random_matrix(10)
    f = umf_factor(A, row_scale="none")
    np.testing.assert_array_equal(f.rscale, np.ones(10))
    np.testing.assert_allclose((f.L @ f.U).toarray(), permuted_scaled(A, f), atol=1e-13)


def test_factor_cache():
    A = random_matrix(10)
    f = UMFFactor(A)
    with pytest.raises(umfpack.UMFPACKError,
                       match=r"^Numeric factorization not present\. Run `UMFFactor\.factorize\(A\)` first\.$"):
        f.U
    f.factorize()
    r = f.rscale  # fills all five
    L = f.L
    assert f.L is L and f.rscale is r
    f.factorize(A * 2)
    assert f.L is not L
    np.testing.assert_allclose((f.L @ f.U).toarray(), permuted_scaled(A * 2, f), atol=1e-13)


def test_iteration_is_a_generator():
    f = umf_factor(random_matrix(6))
    it = iter(f)
    assert it.__name__ == "__iter__" and it.__qualname__ == "UMFFactor.__iter__"
    with pytest.raises(TypeError, match="can't send non-None value to a just-started generator"):
        it.send(1)
    assert [type(v) for v in f] == [sp.csr_array, sp.csc_array, np.ndarray, np.ndarray, np.ndarray]
    with pytest.raises(umfpack.UMFPACKError):
        list(UMFFactor(random_matrix(6)))


@pytest.mark.parametrize("itype", INDEX_TYPES)
@pytest.mark.parametrize("dtype", VALUE_TYPES)
def test_slogdet_matches_numpy(itype, dtype):
    A = random_matrix(30, dtype=dtype, itype=itype, seed=3)
    sign, logabsdet = umf_factor(A).slogdet()
    expected_sign, expected_logabsdet = np.linalg.slogdet(A.toarray())
    assert type(sign) is np.dtype(dtype).type and type(logabsdet) is np.float64
    np.testing.assert_allclose(sign, expected_sign, rtol=1e-12)
    np.testing.assert_allclose(logabsdet, expected_logabsdet, rtol=1e-12)


def test_slogdet_special_cases():
    minus_eight = sp.csc_array(np.diag([2.0, -2.0, 2.0]))
    sign, logabsdet = umf_factor(minus_eight).slogdet()
    assert sign == -1.0 and logabsdet == pytest.approx(np.log(8.0))
    assert umf_factor(load("young1c")).slogdet()[1] == pytest.approx(np.linalg.slogdet(load("young1c").toarray())[1])
    sign, logabsdet = UMFFactor(sp.csc_array((0, 0), dtype=complex)).slogdet()
    assert sign == 1 and logabsdet == 0 and type(sign) is np.complex128
    with pytest.raises(ValueError, match=r"^Matrix must be square\.$"):
        UMFFactor(sp.csc_array((0, 3))).slogdet()
    with pytest.raises(ValueError, match=r"^Numeric factorization not present\. Cannot compute determinant\.$"):
        UMFFactor(random_matrix(4)).slogdet()
    with pytest.warns(umfpack.UMFPACKSingularMatrixWarning):
        f = umf_factor(sp.csc_array(np.array([[1.0, 2.0], [2.0, 4.0]])))
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)  # no division warning from the logarithm
        sign, logabsdet = f.slogdet()
    assert sign == 0 and logabsdet == -np.inf


class NumPy1Sign:
    """numpy, but with NumPy 1.x's sign of a complex number: the sign of its
    real part (of its imaginary part where the real part is 0)."""

    def __getattr__(self, name):
        return getattr(np, name)

    @staticmethod
    def sign(x):
        x = np.asarray(x)
        if x.dtype.kind != "c":
            return np.sign(x)[()]
        return np.where(x.real != 0, np.sign(x.real), np.sign(x.imag)).astype(x.dtype)[()]


@pytest.mark.parametrize("numpy_sign", ["numpy", "numpy-1.x"])
@pytest.mark.parametrize(
    "A",
    [
        sp.csc_array(np.diag([1 + 1j, 1])),  # phase e^{i pi/4}, where 1.x's sign says 1
        sp.csc_array(np.diag([-2j, 1, 3])),  # -1j, where 1.x's sign says -1
        sp.csc_array(np.array([[0, 1 - 1j], [2 + 1j, 0]])),
        random_matrix(12, dtype=np.complex128, seed=7),
        sp.csc_array(np.array([[1j, 2j], [2j, 4j]])),  # singular: sign 0
        sp.csc_array(np.diag([-2.0, 3.0])),
    ],
    ids=["1+1j", "-2j", "off-diagonal", "random", "singular", "real"],
)
def test_slogdet_sign_is_the_determinants_phase_on_any_numpy(monkeypatch, numpy_sign, A):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", umfpack.UMFPACKSingularMatrixWarning)
        f = umf_factor(A)
    if numpy_sign == "numpy-1.x":
        monkeypatch.setattr(umfpack, "np", NumPy1Sign())
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)  # no 0/0 for a singular matrix
        sign, logabsdet = f.slogdet()
    expected_sign, expected_logabsdet = np.linalg.slogdet(A.toarray())  # right on every NumPy
    assert type(sign) is A.dtype.type and type(logabsdet) is np.float64
    np.testing.assert_allclose(sign, expected_sign, rtol=1e-14, atol=1e-15)
    np.testing.assert_allclose(logabsdet, expected_logabsdet, rtol=1e-12)


# ---------------------------------------------------------------------------
# Construction, state, properties


def test_construction_and_properties():
    A = random_matrix(8)
    c = UMFControl()
    f = UMFFactor(A, control=c)
    assert f.control is c and not f.is_numeric and f.shape == (8, 8)
    assert f.lnz is None and f.unz is None and f.nnz is None and f.nz_udiag is None
    assert repr(f).startswith("<UMFFactor symbolic factor of dtype 'float64' with 'int32' indices:\n")
    assert f.factorize() is f and f.is_numeric
    assert f.nnz == f.lnz + f.unz and f.nz_udiag == 8
    assert str(f) == repr(f) == (
        "<UMFFactor numeric factor of dtype 'float64' with 'int32' indices:\n"
        f"    L: (8, 8) with {f.lnz} stored elements\n    U: (8, 8) with {f.unz} stored elements>")
    f.control = None
    del f.control
    assert f.control is None
    with pytest.raises(TypeError, match=r"^Cannot convert int to morlax\.umfpack\.UMFControl$"):
        f.control = 5
    with pytest.raises(TypeError, match=r"^Cannot convert int to morlax\.umfpack\.UMFControl$"):
        UMFFactor(A, 5)
    for name in ("info", "itype", "dtype", "L", "shape"):
        with pytest.raises(AttributeError):
            setattr(f, name, None)
    # Without a settings record the library's defaults apply.
    np.testing.assert_allclose(A @ f.solve(np.ones(8)), np.ones(8))


def test_settings_changed_later_apply():
    A = random_matrix(8)
    c = UMFControl()
    f = UMFFactor(A, c)
    c.strategy = "symmetric"
    f2 = UMFFactor(A, c)
    assert f2.info.strategy_used == "symmetric"
    assert f.control.strategy == "symmetric"


def bordered_grid(itype):
    """The 5-point Laplacian of a 20-by-20 grid (n = 400) with its first five
    rows and columns full, 10 on the diagonal: five dense rows and columns at
    the default thresholds."""
    A = sp.lil_array(laplacian_2d(20))
    A[:5, :] = 1.0
    A[:, :5] = 1.0
    A.setdiag(10.0)
    return with_itype(A, itype)


# UMFPACK turns its dense thresholds into counts of its index type (more than
# t * 16 * sqrt(n) entries for a dense row or column, t * sqrt(n) for AMD's);
# a count past the type would make every row or column dense.  A threshold
# whose count fits and one past the type ask for the same: none is dense.
@pytest.mark.parametrize("itype, name, strategy, fits, past, dense", [
    (np.int32, "dense_col", "unsymmetric", 1e6, 1e7, "ndense_col"),
    (np.int32, "dense_col", "unsymmetric", 1e6, np.inf, "ndense_col"),
    (np.int32, "dense_row", "unsymmetric", 1e6, 1e7, "ndense_row"),
    (np.int32, "amd_dense", "symmetric", 1e8, 1e9, "symmetric_ndense"),
    (np.int64, "dense_col", "unsymmetric", 1e6, 1e17, "ndense_col"),
    (np.int64, "dense_row", "unsymmetric", 1e6, 1e30, "ndense_row"),
    (np.int64, "amd_dense", "symmetric", 1e17, 1e30, "symmetric_ndense"),
])
def test_dense_thresholds_past_the_index_type(itype, name, strategy, fits, past, dense):
    A = bordered_grid(itype)

    def factored(threshold):
        c = UMFControl(strategy=strategy, **{name: threshold})
        f = UMFFactor(A, c).factorize()
        assert getattr(c, name) == threshold  # the record keeps the value given
        i = f.info
        return getattr(i, dense), f.nnz, i.ndense_row, i.ndense_col, i.symmetric_ndense

    expected = factored(fits)
    assert expected[0] == 0
    assert factored(past) == expected


# UMFPACK converts its integer settings, and the first front a negative
# front_alloc_init asks for (-front_alloc_init entries), to its own integer
# type, where a value past the range has no defined result: a block size past
# int32 became the smallest (2), a number of refinement steps past it none,
# a front past the index type the default one.  A value past the range and a
# large one that fits ask for the same, for both index types (the record's
# own report converts to int32 whatever the factor's).
@pytest.mark.parametrize("itype", [np.int32, np.int64])
@pytest.mark.parametrize("name, past, fits", [
    ("blas3_block_size", 3e9, 1e9),
    ("blas3_block_size", 1e30, 1e9),
    ("ir_steps", 3e9, 1e9),
    ("ir_steps", 1e30, 1e9),
    ("front_alloc_init", -1e30, -1e9),
    ("front_alloc_init", -np.inf, -1e9),
])
def test_integer_settings_past_their_range(itype, name, past, fits, capfd):
    # Nearly singular, so that the solve refines.
    A = sp.random_array((60, 60), density=0.1, rng=np.random.default_rng(0), format="csc")
    A = with_itype(A + 1e-9 * sp.eye_array(60, format="csc"), itype)
    b = np.ones(60)
    # The lines of the reports that show the setting.
    shown = {"blas3_block_size": "block size", "ir_steps": "refinement steps"}.get(name)

    def outcome(value):
        c = UMFControl(**{name: value})
        f = UMFFactor(A, c).factorize()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            x = f.solve(b)
        assert getattr(c, name) == value  # the record keeps the value given
        capfd.readouterr()
        f.report_symbolic()
        used = [line for line in capfd.readouterr().out.splitlines() if shown and shown in line]
        c.report()
        listed = [line for line in capfd.readouterr().out.splitlines() if shown and shown in line]
        if shown:
            assert len(listed) == 1 and int(listed[0].split()[-1]) >= fits
        i = f.info
        return i.ir_attempted, i.ir_taken, i.variable_peak, i.numeric_realloc, i.max_front_size, x.tobytes(), used

    expected = outcome(fits)
    if name == "ir_steps":
        assert expected[0] >= 1
    if name == "blas3_block_size":
        assert any(line.split()[-1] == "64" for line in expected[-1])  # the library's largest block
    assert outcome(past) == expected


@pytest.mark.parametrize("shape", [(0, 5), (5, 0), (0, 0)])
def test_empty_matrix_needs_no_library(shape):
    A = with_itype(sp.csc_array(shape), np.int64)
    f = UMFFactor(A)
    M, N = shape
    assert f.is_numeric and f.shape == shape
    assert (f.lnz, f.unz, f.nnz, f.nz_udiag) == (0, 0, 0, 0)
    assert f.itype == np.int64 and f.dtype == np.float64
    assert repr(f) == (f"<UMFFactor numeric factor of dtype 'float64' with 'int64' indices:\n"
                       f"    L: ({M}, {min(shape)}) with 0 stored elements\n"
                       f"    U: ({min(shape)}, {N}) with 0 stored elements>")
    assert f.L.shape == (M, min(shape)) and f.U.shape == (min(shape), N)
    np.testing.assert_array_equal(f.perm_c, np.arange(N))
    assert f.perm_c.dtype == np.int64 and f.rscale.dtype == np.float64 and len(f.perm_r) == M
    assert f.factorize() is f and f.factorize(A) is f
    f.report_symbolic()
    f.report_numeric()


def test_rectangular_repr_uses_min_dimension():
    f = UMFFactor(random_matrix(3, 5))
    assert "    L: (3, 3) with None stored elements\n    U: (3, 5) with None" in repr(f)


def test_complex_int64_analysis():
    f = UMFFactor(random_matrix(6, dtype=np.complex128, itype=np.int64))
    assert f.itype == np.int64 and f.dtype == np.complex128
    assert f.info.size_of_entry == 16


def test_factorize_with_new_matrix():
    A = random_matrix(10, seed=1)
    B = A.copy()
    B.data = B.data * 3 + 1
    f = UMFFactor(A).factorize(B)
    np.testing.assert_allclose(B @ f.solve(np.ones(10)), np.ones(10))
    f.factorize()  # refactors B, not A
    np.testing.assert_allclose(B @ f.solve(np.ones(10)), np.ones(10))


@pytest.mark.parametrize("other, text", [
    (random_matrix(8, 9), "The shape of the input matrix does not match the one used for symbolic factorization. "
                          "Expected (8, 8), got (8, 9)."),
    (random_matrix(8, itype=np.int64), "The integer size of the input matrix does not match the one used for "
                                       "symbolic factorization. Expected 'int32', got 'int64'."),
    (random_matrix(8, dtype=np.complex128), "The data type of the input matrix does not match the one used for "
                                            "symbolic factorization. Expected 'float64', got 'complex128'."),
    (random_matrix(8, 9, dtype=np.complex128), "The shape of the input matrix"),
])
def test_factorize_checks_the_matrix(other, text):
    A = random_matrix(8)
    f = umf_factor(A)
    L = f.L
    with pytest.raises(ValueError) as info:
        f.factorize(other)
    assert str(info.value).startswith(text)
    assert f.is_numeric and f.L is L
    np.testing.assert_allclose(A @ f.solve(np.ones(8)), np.ones(8))


def test_factorize_with_a_matrix_its_kernel_refuses_changes_nothing():
    # A matrix whose arrays broke after SciPy cached its canonical flag passes
    # validation as it is; the kernel's structure check refuses it, and the
    # factor must go on answering for, and refactoring, the matrix it had.
    A = random_matrix(8)
    B = A.copy()
    B.data = B.data * 3 + 1
    f = umf_factor(A).factorize(B)
    broken = B.copy()
    assert broken.has_canonical_format
    broken.indices[-1] = 99
    with pytest.raises(umfpack.UMFPACKInvalidMatrixError, match="row index 99 out of range"):
        f.factorize(broken)
    assert f.is_numeric
    np.testing.assert_allclose(B @ f.solve(np.ones(8)), np.ones(8))
    f.factorize()  # refactors B, not the refused matrix
    np.testing.assert_allclose(B @ f.solve(np.ones(8)), np.ones(8))


def test_factorize_with_another_pattern_keeps_the_factor():
    A = random_matrix(8, density=0.1)
    B = random_matrix(8, density=0.4, seed=9)
    f = umf_factor(A)
    with pytest.raises(umfpack.UMFPACKDifferentPatternError):
        f.factorize(B)
    assert f.is_numeric
    f.factorize()  # refactors A, not the refused B
    np.testing.assert_allclose(A @ f.solve(np.ones(8)), np.ones(8))
    f.factorize(A)
    assert f.is_numeric


def test_factor_is_not_picklable():
    f = umf_factor(random_matrix(4))
    text = "self._numeric,self._symbolic cannot be converted to a Python object for pickling"
    for action in (pickle.dumps, lambda o: o.__reduce__(), lambda o: o.__setstate__(None)):
        with pytest.raises(TypeError, match=text):
            action(f)


# ---------------------------------------------------------------------------
# Every matrix factored has the analysed pattern: UMFPACK's numeric
# factorization notices only some other patterns, and crashes on some of the
# rest.  Each case runs in a child process (this file run as a script), so
# that a crash fails the case, not the run.

PATTERN_MESSAGE = ("Matrix has different nonzero pattern than the matrix that was usedfor the symbolic analysis. "
                   "(code -11)")


def moved_entries(n, density, seed):
    """A well-conditioned n-by-n matrix A, and B: A with the entries of about
    half its columns moved to other rows of the same columns (as many in each,
    sorted), so that its indptr is A's."""
    rng = np.random.default_rng(seed)
    dense = (rng.random((n, n)) < density) | np.eye(n, dtype=bool)
    A = sp.csc_array(np.where(dense, rng.uniform(-1.0, 1.0, (n, n)) + 4 * np.eye(n), 0.0))
    B = A.copy()
    for j in range(n):
        if rng.random() < 0.5:
            lo, hi = B.indptr[j], B.indptr[j + 1]
            B.indices[lo:hi] = np.sort(rng.choice(n, hi - lo, replace=False))
    return A, B


def lacking_entries(A):
    """A without one off-diagonal entry in every other column that has one."""
    B = A.tolil()
    for j in range(0, A.shape[1], 2):
        rows = [i for i in A.indices[A.indptr[j]:A.indptr[j + 1]] if i != j]
        if rows:
            B[rows[0], j] = 0.0
    B = sp.csc_array(B)
    B.eliminate_zeros()
    return B


def factor_state(f):
    """What a refused factorization must leave as it was: the cached factors
    themselves, the statistics and the log-determinant."""
    return [f.L, f.U, f.perm_r, f.perm_c, f.rscale], repr(list(f.info)), f.slogdet()


def refused_in_child(route, itype, dtype, n, density, seed):
    """The child's side: a factor of A is handed another pattern along
    `route`; it must refuse with the library's status text and go on
    answering for A.  Prints "refused"."""
    itype, dtype = np.dtype(itype), np.dtype(dtype)
    A, B = (with_itype(M, itype, dtype) for M in moved_entries(int(n), float(density), int(seed)))
    if route == "lacking":
        B = with_itype(lacking_entries(A), itype)
    assert not (np.array_equal(A.indptr, B.indptr) and np.array_equal(A.indices, B.indices))
    factored = A.copy()
    f = UMFFactor(A)
    if route != "in-place-before-numeric":
        f.factorize()
        if route == "copy":
            f = f.copy()  # its analysis shares the pattern
        before = factor_state(f)
    refuse = {
        "factorize": lambda: f.factorize(B),
        "copy": lambda: f.factorize(B),
        "lacking": lambda: f.factorize(B),
        "kernel": lambda: f._factorize(B.indptr, B.indices, B.data),
        "in-place": f.factorize,
        "in-place-before-numeric": f.factorize,
    }[route]
    if route.startswith("in-place"):
        A.indices[:] = B.indices
    with pytest.raises(umfpack.UMFPACKDifferentPatternError) as info:
        refuse()
    assert info.value.args == (PATTERN_MESSAGE,)
    b = np.arange(1.0, int(n) + 1).astype(dtype)
    if route == "in-place-before-numeric":
        assert not f.is_numeric and f.lnz is None
    else:
        after = factor_state(f)
        assert all(x is y for x, y in zip(before[0], after[0])) and before[1:] == after[1:]
        assert rel_err(factored @ f.solve(b), b) < 1e-12
    if route.startswith("in-place"):
        A.indices[:] = factored.indices
    # The arrays later calls refactor are still A's.
    f.factorize()
    assert rel_err(factored @ f.solve(b), b) < 1e-12
    print("refused")


def refused(*case):
    """refused_in_child(*case) in a fresh interpreter."""
    run = subprocess.run([sys.executable, __file__, *map(str, case)], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0 and run.stdout.split() == ["refused"], \
        f"exit status {run.returncode}\n{run.stdout}{run.stderr[-3000:]}"


VARIANTS = [(itype, dtype) for itype in ("int32", "int64") for dtype in ("float64", "complex128")]


# moved_entries(16, 0.2, 10): UMFPACK's numeric factorization, handed B,
# crashes in all four variants.
@pytest.mark.parametrize("route, itype, dtype", [("factorize", *variant) for variant in VARIANTS] + [
    ("in-place", "int32", "float64"),
    ("in-place", "int64", "complex128"),
    ("in-place-before-numeric", "int32", "complex128"),
    ("kernel", "int64", "float64"),
    ("copy", "int32", "complex128"),
    # UMFPACK places no missing entry: a subset of the pattern is another one.
    ("lacking", "int32", "float64"),
    ("lacking", "int64", "complex128"),
])
def test_another_pattern_is_refused(route, itype, dtype):
    refused(route, itype, dtype, 16, 0.2, 10)


# Seeded random moves: handed them, UMFPACK crashed on four, refused three
# (leaving no factorization) and accepted one.
@pytest.mark.parametrize("n, density, seed", [(20, 0.3, 35), (20, 0.4, 16), (20, 0.4, 20), (24, 0.3, 7),
                                              (24, 0.4, 27), (12, 0.2, 3), (16, 0.4, 5), (30, 0.1, 8)])
def test_random_moved_entries_are_refused(n, density, seed):
    itype, dtype = VARIANTS[seed % 4]
    refused("factorize", itype, dtype, n, density, seed)


# ---------------------------------------------------------------------------
# copy()


def test_copy_is_independent_and_shares_records():
    class Sub(UMFFactor):
        pass

    A = random_matrix(10)
    f = Sub(A).factorize()
    L = f.L
    g = f.copy()
    assert type(g) is UMFFactor and g.control is f.control and g.info is f.info
    assert g.L is not L and (g.L != L).nnz == 0
    np.testing.assert_allclose(g.solve(np.ones(10)), f.solve(np.ones(10)))
    del f
    np.testing.assert_allclose(A @ g.solve(np.ones(10)), np.ones(10))


@pytest.mark.parametrize("source_fill", ["more", "less"])
def test_copy_sizes_extraction_from_its_own_factors(source_fill):
    # Source and copy share the statistics record; after one of them is
    # refactored with another amount of fill, the record's entry counts
    # belong to that one.  The other must still extract its own factors
    # (with fewer counts than its own, sizing from the record would overrun).
    A = with_itype(sp.csc_array(np.diag(np.arange(1.0, 31.0))) + sp.random_array((30, 30), density=0.5, rng=1),
                   np.int32)
    diagonal = A.copy()
    diagonal.data[:] = 0.0
    diagonal.setdiag(np.arange(1.0, 31.0))
    diagonal = with_itype(diagonal, np.int32)
    assert diagonal.nnz == A.nnz
    first, second = (A, diagonal) if source_fill == "more" else (diagonal, A)
    f = umf_factor(first, droptol=1e-300)
    g = f.copy()
    g.factorize(second)
    assert f.info.lnz == g.L.nnz != f.L.nnz
    np.testing.assert_allclose((f.L @ f.U).toarray(), permuted_scaled(first, f), atol=1e-12)
    np.testing.assert_allclose((g.L @ g.U).toarray(), permuted_scaled(second, g), atol=1e-12)


def test_copy_keeps_its_own_condition_estimate():
    A = random_matrix(6)
    nearly = A.copy()
    nearly.data[:] = 1.0
    f = umf_factor(A)
    g = f.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        g.factorize(nearly)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        np.testing.assert_allclose(A @ f.solve(np.ones(6)), np.ones(6))


@pytest.mark.parametrize("build", [
    lambda: UMFFactor(random_matrix(5)),
    lambda: UMFFactor(sp.csc_array((0, 4))),
    lambda: UMFFactor.__new__(UMFFactor),
])
def test_copy_of_partial_factors(build):
    f = build()
    g = f.copy()
    assert g.is_numeric == f.is_numeric and g.shape == f.shape
    if g.shape == (5, 5):
        g.factorize()
        assert g.is_numeric and not f.is_numeric


# ---------------------------------------------------------------------------
# Private kernels and unusual states


def test_object_without_init_raises():
    f = UMFFactor.__new__(UMFFactor)
    assert not f.is_numeric and f.shape == (0, 0) and f.info is None and f.lnz is None
    assert "symbolic factor of dtype 'None'" in repr(f)
    with pytest.raises(AssertionError, match="Symbolic factorization not present"):
        f.factorize()
    with pytest.raises(umfpack.UMFPACKError):
        f.solve(np.ones(0))
    with pytest.raises(umfpack.UMFPACKError):
        f.L
    with pytest.raises(ValueError):
        f.slogdet()
    with pytest.raises(AttributeError):
        f.report_info()
    f.control = UMFControl()
    with pytest.raises(umfpack.UMFPACKError, match="not initialized"):
        f.report_info()
    A = random_matrix(3)
    with pytest.raises(umfpack.UMFPACKError, match="not initialized"):
        f._factorize(A.indptr, A.indices, A.data)
    with pytest.raises(umfpack.UMFPACKError, match="not initialized"):
        f._init_symbolic(3, 3, A.indptr, A.indices, A.data)


def test_object_without_init_raises_under_optimize():
    code = """
import numpy as np, scipy.sparse as sp
from morlax.umfpack import UMFFactor, UMFPACKError, UMFControl
f = UMFFactor.__new__(UMFFactor)
A = sp.csc_array(np.eye(3))
for action in (f.factorize, lambda: f.solve(np.ones(0)), lambda: f.L, f.slogdet, f.report_info,
               lambda: f._factorize(A.indptr, A.indices, A.data), f.copy().factorize,
               lambda: f._dispatch_get_numeric(*[np.zeros(4, np.int32)] * 2, np.zeros(4),
                                               *[np.zeros(4, np.int32)] * 2, np.zeros(4),
                                               *[np.zeros(4, np.int32)] * 2, np.zeros(4)),
               lambda: f._slogdet(np.zeros(1), np.zeros(1))):
    try:
        action()
    except Exception as e:
        print(type(e).__name__)
"""
    run = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert len(run.stdout.split()) == 9


def test_kernels_check_shapes_and_variant():
    A = random_matrix(6)
    f = umf_factor(A)
    ip, ix, d = A.indptr, A.indices, A.data
    x = np.empty((6, 1), order="F")
    invalid = umfpack.UMFPACKInvalidMatrixError
    cases = [
        (lambda: f._init_symbolic(6, 7, ip, ix, d), invalid, "indptr must have 8 entries"),
        (lambda: f._init_symbolic(6, 0, ip, ix, d), umfpack.UMFPACKNonpositiveError, "(code -6)"),
        (lambda: f._init_symbolic(2**31, 6, ip, ix, d), OverflowError, "value too large to convert to int"),
        (lambda: f._init_symbolic(6, 6, ip[:-1], ix, d), invalid, "indptr must have 7 entries"),
        (lambda: f._init_symbolic(6, 6, ip, ix[:-1], d), invalid, "indices and data must hold"),
        (lambda: f._init_symbolic["int32_t|double"](6, 6, ip, ix, None), TypeError, "Argument 'data' must not be None"),
        (lambda: f._factorize(ip, ix, d[:-2]), invalid, "indices and data must hold"),
        (lambda: f._factorize(ip, ix + 100, d), invalid, "row index"),
        (lambda: f._factorize(ip, ix, d.astype(complex)), ValueError, "do not match the analysed matrix"),
        (lambda: f._factorize(ip.astype(np.int64), ix.astype(np.int64), d), ValueError,
         "do not match the analysed matrix"),
        (lambda: f._factorize(ip, ix, d.astype(np.float32)), TypeError, "No matching signature found"),
        (lambda: f._factorize(ip, ix), TypeError, "Expected at least 4 arguments, got 3"),
        (lambda: f._solve_dense(0, np.ones((5, 1)), ip, ix, d, x), ValueError, "must both have shape"),
        (lambda: f._solve_dense(0, np.ones((6, 2)), ip, ix, d, x), ValueError, "must both have shape"),
        (lambda: f._solve_dense(0, np.ones(6), ip, ix, d, x), ValueError, "wrong number of dimensions"),
        (lambda: f._solve_dense(0, [1.0] * 6, ip, ix, d, x), TypeError,
         "Argument 'b' has incorrect type (expected numpy.ndarray, got list)"),
        (lambda: f._solve_dense(0, np.ones((6, 1)), ip, ix, d, None), TypeError, "Argument 'x' must not be None"),
        (lambda: f._solve_dense(0, np.ones((6, 1)), ip, ix[::-1].copy(), d, x), invalid, "sorted"),
        (lambda: f._solve_dense(99, np.ones((6, 1)), ip, ix, d, x), umfpack.UMFPACKInvalidSystemError, "-13"),
        (lambda: f._dispatch_get_numeric(*[np.zeros(1, np.int32)] * 2, np.zeros(1), *[np.zeros(1, np.int32)] * 2,
                                         np.zeros(1), *[np.zeros(1, np.int32)] * 2, np.zeros(1)),
         ValueError, "too short"),
        (lambda: f._dispatch_get_numeric(None, *[np.zeros(1, np.int32)], np.zeros(1), *[np.zeros(1, np.int32)] * 2,
                                         np.zeros(1), *[np.zeros(1, np.int32)] * 2, np.zeros(1)),
         TypeError, "Argument 'Lp' must not be None"),
        (lambda: f._slogdet(np.zeros(0), np.zeros(1)), ValueError, "at least one entry"),
        (lambda: f._slogdet(np.zeros(1, complex), np.zeros(1)), ValueError, "do not match the analysed matrix"),
        (lambda: f._slogdet(None, np.zeros(1)), TypeError, "Argument 'Mx' must not be None"),
        (lambda: UMFFactor._factorize["int32_t|double"](object(), ip, ix, d), TypeError, "incorrect type"),
    ]
    for run, exc, text in cases:
        with pytest.raises(exc) as info:
            run()
        assert text in str(info.value), (text, str(info.value))
    # Nothing above disturbed the factorization.
    np.testing.assert_allclose(A @ f.solve(np.ones(6)), np.ones(6))


def over(buffer, dtype, n, offset=0):
    """n entries of dtype laid over buffer's memory from byte `offset` on."""
    return buffer.view(np.uint8)[offset:offset + n * np.dtype(dtype).itemsize].view(dtype)


@pytest.mark.parametrize("itype", INDEX_TYPES)
@pytest.mark.parametrize("dtype", VALUE_TYPES)
@pytest.mark.parametrize("laid_over", ["indices", "indptr", "data", "b", "b-last-entry"])
def test_solve_kernel_refuses_an_x_laid_over_what_it_reads(itype, dtype, laid_over):
    # The library writes x and then, refining, reads b and the matrix again:
    # an x over the row indices made it index with the solution's bytes.
    n = 40
    A = random_matrix(n, dtype=dtype, itype=itype)
    f = umf_factor(A)
    args = {"indptr": A.indptr, "indices": A.indices, "data": A.data, "b": np.ones((n, 2), dtype, order="F")}
    # The array read starts a buffer that x shares (from b's last entry on).
    name = laid_over.removesuffix("-last-entry")
    read = args[name]
    buffer = np.zeros(read.nbytes + 2 * n * 16, np.uint8)
    args[name] = over(buffer, read.dtype, read.size).reshape(read.shape, order="F")
    args[name][...] = read
    offset = read.nbytes - read.itemsize if name != laid_over else 0
    x = over(buffer, dtype, 2 * n, offset).reshape((n, 2), order="F")
    kept = {key: a.copy() for key, a in args.items()}
    with pytest.raises(ValueError, match=f"^x and {name} must not share memory\\.$"):
        f._solve_dense(0, args["b"], args["indptr"], args["indices"], args["data"], x)
    for key, a in args.items():
        np.testing.assert_array_equal(a, kept[key])
    x = np.empty((n, 2), dtype, order="F")
    f._solve_dense(0, args["b"], args["indptr"], args["indices"], args["data"], x)
    np.testing.assert_allclose(A @ x, args["b"], atol=1e-12)


def test_solve_refuses_an_x_from_the_module_np_that_is_b(monkeypatch):
    # x is made through the module's np, which may hand back b itself: the
    # library would then refine with a b it has overwritten.
    A = random_matrix(20)
    b = np.asfortranarray(np.ones((20, 2)))

    class SameArray:
        def __getattr__(self, name):
            return (lambda a, **kwargs: a) if name == "empty_like" else getattr(np, name)

    monkeypatch.setattr(umfpack, "np", SameArray())
    with pytest.raises(ValueError, match="^x and b must not share memory\\.$"):
        umf_factor(A).solve(b)
    np.testing.assert_array_equal(b, 1.0)


@pytest.mark.parametrize("first, second", [("Lj", "Ui"), ("Lp", "Up"), ("P", "Q"), ("Lx", "Rs"), ("Lx", "Ux"),
                                           ("Q", "Rs")])
def test_get_numeric_kernel_refuses_outputs_laid_over_one_another(first, second):
    A = random_matrix(30)
    f = umf_factor(A)
    n, lnz, unz = 30, f.lnz, f.unz
    sizes = {"Lp": n + 1, "Lj": lnz, "Lx": lnz, "Up": n + 1, "Ui": unz, "Ux": unz, "P": n, "Q": n, "Rs": n}
    kinds = {name: np.float64 if name in ("Lx", "Ux", "Rs") else np.int32 for name in sizes}
    outputs = {name: np.zeros(k, kinds[name]) for name, k in sizes.items()}
    # The second output starts on the last entry of the first (aligned).
    shared = np.zeros((sizes[first] + sizes[second]) * 8, np.uint8)
    outputs[first] = over(shared, kinds[first], sizes[first])
    item = np.dtype(kinds[second]).itemsize
    outputs[second] = over(shared, kinds[second], sizes[second], (outputs[first].nbytes - 4) // item * item)
    with pytest.raises(ValueError, match=f"^{first} and {second} must not share memory\\.$"):
        f._dispatch_get_numeric(*outputs.values())
    outputs = {name: np.zeros(k, kinds[name]) for name, k in sizes.items()}
    f._dispatch_get_numeric(*outputs.values())
    L = sp.csr_array((outputs["Lx"], outputs["Lj"], outputs["Lp"]), shape=(n, n))
    U = sp.csc_array((outputs["Ux"], outputs["Ui"], outputs["Up"]), shape=(n, n))
    PRAQ = (outputs["Rs"][:, None] * A.toarray())[outputs["P"]][:, outputs["Q"]]
    np.testing.assert_allclose((L @ U).toarray(), PRAQ, atol=1e-12)


def test_slogdet_kernel_refuses_a_mantissa_over_the_exponent():
    f = umf_factor(random_matrix(6, dtype=np.complex128))
    shared = np.zeros(2, complex)
    with pytest.raises(ValueError, match="^Mx and Ex must not share memory\\.$"):
        f._slogdet(shared[:1], shared.view(np.float64)[1:2])


def test_kernels_called_directly_work():
    A = random_matrix(6, dtype=np.complex128)
    f = UMFFactor(A)
    f._factorize(A.indptr, A.indices, A.data)
    x = np.empty((6, 1), complex, order="F")
    f._solve_dense(0, np.ones((6, 1), complex), A.indptr, A.indices, A.data, x)
    np.testing.assert_allclose(A @ x[:, 0], np.ones(6))
    Mx, Ex = np.empty(1, complex), np.empty(1)
    f._slogdet(Mx, Ex)
    assert np.log(abs(Mx[0])) + Ex[0] * np.log(10) == pytest.approx(np.linalg.slogdet(A.toarray())[1])


def test_second_init_replaces_the_analysis():
    f = umf_factor(random_matrix(5))
    B = random_matrix(7, dtype=np.complex128, itype=np.int64)
    f.__init__(B)
    assert f.shape == (7, 7) and f.itype == np.int64 and f.dtype == np.complex128 and not f.is_numeric
    f.factorize()
    np.testing.assert_allclose(B @ f.solve(np.ones(7)), np.ones(7))
    f.__init__(sp.csc_array((0, 2)))
    assert f.is_numeric and f.shape == (0, 2)


def stale_indices(A):
    """A validated array whose row index is then changed in place: SciPy's
    cached canonical flag still says all is well."""
    A = A.copy()
    A.sum_duplicates()
    assert A.has_canonical_format
    A.indices[1] = 10**6
    return A


class RefusingAnalysis(UMFFactor):
    def _init_symbolic(self, *args):
        if args[0] == 3:
            raise RuntimeError("refused")
        return super()._init_symbolic(*args)


@pytest.mark.parametrize("args, kwargs, error", [
    (("abc",), {}, TypeError),
    ((random_matrix(3),), {"control": 5}, TypeError),
    ((sp.csc_array((0, 3)),), {"control": 5}, TypeError),
    ((stale_indices(random_matrix(4)),), {}, umfpack.UMFPACKInvalidMatrixError),
    ((stale_indices(random_matrix(4, dtype=np.complex128, itype=np.int64)),), {}, umfpack.UMFPACKInvalidMatrixError),
    ((random_matrix(3),), {}, RuntimeError),
], ids=["not-a-matrix", "control", "empty-control", "stale-indices", "stale-indices-int64-complex", "hook"])
def test_failed_reinitialisation_leaves_the_factor_as_it_was(args, kwargs, error):
    A = random_matrix(5)
    f = RefusingAnalysis(A).factorize()
    before = (f.control, f.info, f.L, f.shape, f.itype, f.dtype, repr(f))
    with pytest.raises(error):
        f.__init__(*args, **kwargs)
    after = (f.control, f.info, f.L, f.shape, f.itype, f.dtype, repr(f))
    assert all(x is y or x == y for x, y in zip(before, after))
    np.testing.assert_allclose(A @ f.solve(np.ones(5)), np.ones(5))
    f.factorize()
    np.testing.assert_allclose(A @ f.solve(np.ones(5)), np.ones(5))


def test_reanalysis_through_init_symbolic_frees_the_old_factors():
    A = random_matrix(6)
    f = umf_factor(A)
    f._init_symbolic(6, 6, A.indptr, A.indices, A.data)
    assert not f.is_numeric
    f.factorize()
    np.testing.assert_allclose(A @ f.solve(np.ones(6)), np.ones(6))


# ---------------------------------------------------------------------------
# Reports (printed by the library through C stdio)


def test_reports(capfd):
    f = UMFFactor(random_matrix(6))
    f.control.print_level = 1
    f.report_numeric()  # no numeric object: the library complains, nothing raises
    assert "Numeric object" in capfd.readouterr().out
    f.factorize()
    for call in (f.report_info, lambda: f.report_info(2), lambda: f.report_info(print_level=None)):
        call()
    out = capfd.readouterr().out
    assert out.count("Info:") == 2
    f.report_info(0)
    assert capfd.readouterr().out == ""
    f.report_symbolic(None)
    f.report_symbolic(2)
    assert capfd.readouterr().out == ""
    f.report_symbolic(3)
    short = capfd.readouterr().out
    f.report_symbolic()
    medium = capfd.readouterr().out
    f.report_symbolic(5)
    full = capfd.readouterr().out
    assert "Symbolic object" in short and len(short) < len(medium) <= len(full)
    f.report_numeric(4.9)
    four_nine = capfd.readouterr().out
    f.report_numeric(4)
    assert capfd.readouterr().out == four_nine != ""
    assert f.report_control() is None
    assert "print level: 2" in capfd.readouterr().out
    assert f.control.print_level == 1


def test_report_level_errors_leave_settings_alone():
    f = UMFFactor(random_matrix(4))
    f.control.print_level = 2.5
    with pytest.raises(TypeError, match="an integer is required"):
        f.report_info("3")
    with pytest.raises(OverflowError):
        f.report_symbolic(2**40)
    assert f.control.print_level == 2
    f.report_symbolic(0)
    assert f.control.print_level == 2
    f.control = None
    with pytest.raises(AttributeError):
        f.report_symbolic()
    with pytest.raises(AttributeError):
        f.report_control()



def _frames(exc):
    import traceback
    return [frame for frame in traceback.extract_tb(exc.__traceback__) if frame.name.startswith("morlax.")]


@pytest.mark.parametrize("run, expected", [
    (lambda: UMFFactor(random_matrix(4)).solve(np.ones(4)), ["UMFFactor.solve"]),
    (lambda: UMFFactor(random_matrix(4)).L, ["UMFFactor.L.__get__", "UMFFactor._get_numeric"]),
    (lambda: umf_factor(random_matrix(3, 5)).slogdet(),
     ["UMFFactor.slogdet", "UMFFactor._slogdet", "_handle_errors"]),
    (lambda: umf_factor(sp.csc_array(np.array([[1.0, 2.0], [2.0, 4.0 + 1e-300]]))).solve(np.ones(2)),
     ["UMFFactor.solve", "UMFFactor._check_rcond"]),
])
def test_traceback_entries_name_the_routines(run, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(Exception) as info:
            run()
    frames = _frames(info.value)
    assert [frame.name for frame in frames] == ["morlax.umfpack." + name for name in expected]
    assert [entry_fault(frame) for frame in frames] == [""] * len(frames)


# ---------------------------------------------------------------------------
# Properties over random matrices

from hypothesis import given, settings, strategies as st  # noqa: E402


@settings(max_examples=40, deadline=None)
@given(m=st.integers(1, 12), n=st.integers(1, 12), density=st.floats(0.05, 0.6), seed=st.integers(0, 2**16),
       itype=st.sampled_from(INDEX_TYPES), dtype=st.sampled_from(VALUE_TYPES),
       strategy=st.sampled_from(["auto", "unsymmetric", "symmetric"]),
       row_scale=st.sampled_from(["none", "sum", "max"]))
def test_random_factorizations(m, n, density, seed, itype, dtype, strategy, row_scale):
    rng = np.random.default_rng(seed)
    A = sp.random_array((m, n), density=density, rng=rng, format="csc")
    if dtype == np.complex128:
        A = A + 1j * sp.random_array((m, n), density=density, rng=rng, format="csc")
    A = with_itype(A.astype(dtype), itype)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", umfpack.UMFPACKWarning)
        f = umf_factor(A, strategy=strategy, row_scale=row_scale)
        L, U, p, q, r = f
    np.testing.assert_allclose((L @ U).toarray(), permuted_scaled(A, f), atol=1e-12)
    if m == n:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", umfpack.UMFPACKWarning)
            sign, logabsdet = f.slogdet()
        expected_sign, expected_logabsdet = np.linalg.slogdet(A.toarray())
        if expected_sign != 0 and np.linalg.cond(A.toarray()) < 1e8:
            np.testing.assert_allclose(sign, expected_sign, rtol=1e-8, atol=1e-8)
            np.testing.assert_allclose(logabsdet, expected_logabsdet, rtol=1e-8, atol=1e-8)
            b = A @ np.arange(1.0, n + 1)
            x = f.solve(b)
            np.testing.assert_allclose(A @ x, b, atol=1e-8 * np.abs(b).max())


def test_factor_replaced_by_a_warning_callback_during_a_solve():
    # A singular factor makes every per-column library solve warn; the
    # warning machinery runs Python code between the columns.
    singular = with_itype(sp.csc_array(np.array([[1.0, 2.0], [2.0, 4.0]])), np.int32)
    with pytest.warns(umfpack.UMFPACKSingularMatrixWarning):
        f = umf_factor(singular)
    bigger = random_matrix(50, dtype=np.complex128, itype=np.int64)

    def replace_factor(*args, **kwargs):
        f.__init__(bigger)
        f.factorize()

    x = np.empty((2, 3), order="F")
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = replace_factor
        with pytest.raises(umfpack.UMFPACKError, match="changed by Python code"):
            f._solve_dense["int32_t|double"](0, np.ones((2, 3)), singular.indptr, singular.indices, singular.data, x)
    np.testing.assert_allclose(bigger @ f.solve(np.ones(50)), np.ones(50))


if __name__ == "__main__":
    refused_in_child(*sys.argv[1:])
