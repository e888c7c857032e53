"""morlax.klu: factorization, refactorization, solves and extraction with KLU."""
import copy
import dataclasses
import pickle
import warnings

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import morlax.klu as klu
import morlax.utils
from morlax.klu import KLUControl, KLUError, KLUFactor, KLUSingularMatrixWarning, klu_factor, klu_solve

from helpers import (STACKING_SHIFTS, beyond_int32, check_solve_with_shifted_stacking, is_permutation,
                     outcomes_under_memory_limit, rel_err)
from matrices import load, with_itype

REAL = ["west0067", "bfwa62", "b1_ss", "arrow", "impcol_a"]
COMPLEX = ["arrowc", "ctina", "young1c"]


def example(itype=np.int32):
    rows = [0, 1, 2, 3, 4, 5, 6, 3, 6, 1, 6, 0, 2, 5, 7, 4, 7, 0, 1, 3, 7, 5, 6]
    cols = [0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 6, 6, 7, 7]
    vals = np.ones(23)
    vals[:7] = np.arange(1.0, 8.0)
    return with_itype(sp.csc_array((vals, (rows, cols)), shape=(8, 8)), itype)


def backward_error(A, x, b):
    """Normwise backward error of x as a solution of A x = b (column by column at most)."""
    A = sp.csc_array(A)
    r = np.asarray(A @ x) - b
    norm_a = abs(A).sum(axis=1).max()
    return np.abs(r).max() / (norm_a * np.abs(x).max() + np.abs(b).max())


MATRICES = [(name, itype) for name in REAL + COMPLEX for itype in (np.int32, np.int64)]


@pytest.fixture(params=MATRICES, ids=lambda p: f"{p[0]}-{np.dtype(p[1])}")
def matrix(request):
    name, itype = request.param
    return load(name, itype)


def rhs(A, shape, seed=0):
    rng = np.random.default_rng(seed)
    b = rng.standard_normal(shape)
    if A.dtype.kind == "c":
        b = b + 1j * rng.standard_normal(shape)
    return b


# ---- solves against the mathematics and a peer --------------------------------------


def test_factor_types_follow_the_matrix(matrix):
    f = klu_factor(matrix)
    assert f.itype == matrix.indptr.dtype and f.dtype == matrix.dtype
    assert f.is_numeric and f.shape == matrix.shape
    assert f.nnz == f.lnz + f.unz


def test_dense_solves_have_small_residuals_and_agree_with_splu(matrix):
    A = matrix
    n = A.shape[0]
    f = klu_factor(A)
    lu = spla.splu(A.astype(A.dtype))
    b1, b2 = rhs(A, n), rhs(A, (n, 3), seed=1)
    tol = 1e-10 if A.shape[0] != 207 else 1e-6  # impcol_a is ill conditioned
    x1 = f.solve(b1)
    assert x1.shape == (n,) and x1.dtype == A.dtype
    assert backward_error(A, x1, b1) < 1e-14
    assert rel_err(x1, lu.solve(b1)) < tol
    x2 = f.solve(b2)
    assert x2.shape == (n, 3)
    assert backward_error(A, x2, b2) < 1e-14
    assert rel_err(x2, lu.solve(b2)) < tol


def test_transposed_solves_use_the_plain_transpose(matrix):
    A = matrix
    n = A.shape[0]
    f = klu_factor(A)
    b1, b2 = rhs(A, n), rhs(A, (4, n), seed=2)
    x1 = f.solve(b1, transpose=True)
    assert backward_error(A.T, x1, b1) < 1e-14
    x2 = f.solve(b2, transpose=True)
    assert x2.shape == (4, n)
    assert backward_error(A.T, x2.T, b2.T) < 1e-14
    assert rel_err(x1, spla.splu(A).solve(b1, trans="T")) < (1e-10 if n != 207 else 1e-6)


@pytest.mark.parametrize("transpose", [False, True])
@pytest.mark.parametrize("batch", [1, 2, 100])
def test_sparse_solves_match_dense_solves(matrix, transpose, batch):
    A = matrix
    n = A.shape[0]
    f = klu_factor(A)
    B = sp.random_array((n, 5), density=0.3, rng=3, dtype=np.float64).tocsc()
    B = with_itype(B, np.int32)
    Bt = B.T.tocsr() if transpose else B
    x = f.solve(Bt, transpose=transpose, rhs_batch_size=batch)
    assert sp.issparse(x) and x.dtype == A.dtype
    assert x.shape == Bt.shape
    np.testing.assert_allclose(x.toarray(), f.solve(Bt.toarray(), transpose=transpose), rtol=1e-12, atol=1e-12)
    if not transpose:
        assert x.format == "csc"
        assert x.indptr.dtype == f.itype and x.indices.dtype == f.itype


def test_sparse_solve_one_dimensional_and_zero_columns():
    A = example(np.int64)
    f = klu_factor(A)
    b = sp.csc_array(A @ np.arange(8.0)[:, None])[:, 0]
    x = f.solve(b)
    assert x.shape == (8,) and np.allclose(x.toarray(), np.arange(8.0))
    # No right-hand sides at all: an empty result of the right kind.
    for transpose, shape in [(False, (8, 0)), (True, (0, 8))]:
        empty = sp.csc_array((8, 0)) if not transpose else sp.csr_array((0, 8))
        x = f.solve(empty, transpose=transpose)
        assert sp.issparse(x) and x.shape == shape and x.dtype == np.float64
        assert x.indptr.dtype == np.int64
    # Exact zeros of the solution are not stored.
    zero_col = sp.csc_array((8, 2))
    assert f.solve(zero_col).nnz == 0


@pytest.mark.parametrize("array, position, shift", STACKING_SHIFTS)
def test_sparse_solve_narrows_the_stacked_indices_only_when_they_fit(array, position, shift):
    A, X = example(), np.arange(16.0).reshape(8, 2)
    solve = lambda: klu_factor(A).solve(sp.csc_array(A @ X), rhs_batch_size=1)  # noqa: E731
    check_solve_with_shifted_stacking(klu, solve, X, array, position, shift)


def test_solve_leaves_b_alone_and_casts_safely():
    A = example()
    f = klu_factor(A)
    b = np.asarray(A @ np.arange(8.0)).copy()
    before = b.copy()
    assert np.allclose(f.solve(b), np.arange(8.0))
    assert np.array_equal(b, before)
    assert np.allclose(f.solve(b.astype(np.int64)), f.solve(b.astype(np.int64).astype(float)))
    assert f.solve(np.ones(8, dtype=bool)).dtype == np.float64
    fc = klu_factor(A.astype(np.complex128))
    assert fc.solve(b).dtype == np.complex128
    with pytest.raises(TypeError, match=r"Cannot safely cast b.dtype=dtype\('complex128'\) to "
                                        r"self.dtype=dtype\('float64'\)\."):
        f.solve(b.astype(complex))


@pytest.mark.parametrize("b, transpose, error, text", [
    ([1.0] * 8, False, ValueError, "b must be an ndarray or sparse matrix."),
    (np.float64(1.0), False, ValueError, "b must be an ndarray or sparse matrix."),
    (np.ones((8, 1, 1)), False, ValueError, "b must be a 1D or 2D array."),
    (np.array(1.0), False, ValueError, "b must be a 1D or 2D array."),
    (np.ones(7), False, ValueError,
     "Right-hand side b must have compatible shape with A. Got b.shape=(7,), but A.shape=(8, 8) (transpose=False)."),
    (np.ones((8, 3)), 1, ValueError,
     "Right-hand side b must have compatible shape with A. Got b.shape=(8, 3), but A.shape=(8, 8) (transpose=True)."),
])
def test_solve_rejects_bad_right_hand_sides(b, transpose, error, text):
    f = klu_factor(example())
    with pytest.raises(error) as info:
        f.solve(b, transpose=transpose)
    assert str(info.value) == text


def test_solve_batch_size_is_checked_only_where_it_matters():
    f = klu_factor(example())
    b = np.ones(8)
    for batch in (0, -3):
        f.solve(b, rhs_batch_size=batch)
        with pytest.raises(ValueError, match=r"^rhs_batch_size must be a positive integer\.$"):
            f.solve(sp.csc_array(np.ones((8, 2))), rhs_batch_size=batch)
    with pytest.raises(TypeError):
        f.solve(b, rhs_batch_size=2.5)


def test_int32_factor_refuses_right_hand_sides_beyond_32_bit_arithmetic_before_copying_them():
    """An int32 factor's library addresses all of a dense b, and a batch of
    a sparse one, in 32-bit arithmetic.  b past 2**31 - 1 entries was first
    copied into x (16 GiB: under the 6 GiB limit here, a MemoryError) and the
    batch buffer made, and only then refused, as an x too short; now it is
    refused first.  At the limit, or with int64 indices, b goes on (its
    solution then fails the limit)."""
    setup = """
import morlax.klu as klu
def factor(n, itype=np.int32):
    A = with_itype(sp.eye_array(n), itype)
    return klu.KLUFactor(A).factorize(A)
def b(rows, cols):
    return np.broadcast_to(np.ones((1, 1)), (rows, cols))  # owns one value
"""
    cases = [
        ("factor(1).solve(b(1, 2**31 - 1))", "MemoryError"),
        ("factor(2).solve(b(2, 2**30))", "KLUOverflowError: " + beyond_int32("b with 2 rows and 1073741824 columns")),
        ("factor(2).solve(b(2**30, 2), transpose=True)",
         "KLUOverflowError: " + beyond_int32("b with 1073741824 rows and 2 columns")),
        ("klu.klu_solve(with_itype(sp.eye_array(2)), b(2, 2**30))",
         "KLUOverflowError: " + beyond_int32("b with 2 rows and 1073741824 columns")),
        ("factor(2, np.int64).solve(b(2, 2**30))", "MemoryError"),
        ("factor(2**16).solve(sp.csc_array((2**16, 2**15)), rhs_batch_size=2**15)",
         "KLUOverflowError: " + beyond_int32("A batch of 32768 right-hand sides with 65536 rows",
                                             "a smaller rhs_batch_size or ")),
    ]
    assert outcomes_under_memory_limit(setup, [call for call, _ in cases]) == [outcome for _, outcome in cases]


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
def test_1d_and_2d_shapes_are_kept():
    A = example()
    f = klu_factor(A)
    assert f.solve(np.ones((8, 1))).shape == (8, 1)
    assert f.solve(np.ones(8), transpose=True).shape == (8,)
    assert f.solve(np.ones((1, 8)), transpose=True).shape == (1, 8)
    assert f.solve(np.ones((8, 0))).shape == (8, 0)
    assert f.solve(np.ones((0, 8)), transpose=True).shape == (0, 8)
    B = np.arange(24.0).reshape(8, 3)[::-1, ::2]  # neither C- nor column-major
    np.testing.assert_allclose(A @ f.solve(B), B, atol=1e-12)


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
@pytest.mark.parametrize("make", [
    np.matrix,
    lambda a: np.ma.array(a, mask=np.arange(a.size).reshape(a.shape) % 3 == 0),
    lambda a: np.asarray(a).view(type("Sub", (np.ndarray,), {})),
], ids=["matrix", "masked", "subclass"])
@pytest.mark.parametrize("transpose", [False, True])
def test_solutions_are_plain_arrays_whatever_b_is(make, transpose):
    A = example()
    f = klu_factor(A)
    values = np.arange(1.0, 17.0).reshape(8, 2)
    if transpose:
        values = values.T
    x = f.solve(make(values), transpose=transpose)
    # b's values, mask or not; x is an ndarray of its own, so sums and
    # products mean what they do for arrays.
    assert type(x) is np.ndarray and x.shape == values.shape
    expected = f.solve(values.copy(), transpose=transpose)
    np.testing.assert_array_equal(x, expected)
    assert x.sum() == expected.sum()
    assert type(f.solve(make(np.ones((8, 1))))) is np.ndarray


# ---- factorization and refactorization ---------------------------------------------------


def test_refactorization_gives_a_fresh_factorizations_solution(matrix):
    A = matrix
    f = klu_factor(A)
    B = A.copy()
    rng = np.random.default_rng(5)
    B.data = B.data * (1.0 + 0.1 * rng.random(B.nnz))
    assert f.factorize(B) is f
    b = rhs(A, A.shape[0])
    fresh = klu_factor(B)
    assert rel_err(f.solve(b), fresh.solve(b)) < (1e-12 if A.shape[0] != 207 else 1e-7)
    assert backward_error(B, f.solve(b), b) < 1e-14


def test_refactorization_meeting_a_zero_pivot_factors_afresh():
    A = with_itype(sp.csc_array(np.array([[4.0, 1.0, 0.0], [1.0, 4.0, 1.0], [0.0, 1.0, 4.0]])), np.int32)
    f = klu_factor(A, btf=False, scale="none", ordering="COLAMD")
    B = A.copy()
    B.data[0] = 0.0  # the first pivot of the old order is now zero
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        f.factorize(B)
    b = np.array([1.0, 2.0, 3.0])
    np.testing.assert_allclose(B @ f.solve(b), b, rtol=1e-12)
    L, U, p, q, r, F, _ = f
    np.testing.assert_allclose((L @ U + F).toarray(), r[:, None] * B[p][:, q].toarray(), atol=1e-14)


# Refactorization reuses the pivot order only while partial pivoting with the
# factor's tolerance would have accepted every pivot of it.

TINY_OLD_PIVOTS = (np.array([[1.0, 1e-3, 0.0], [1e-3, 1.0, 1.0], [0.0, 1.0, 2.0]]),
                   np.array([[1e-14, 1.0, 0.0], [1.0, 1e-14, 1.0], [0.0, 1.0, 2.0]]))


@pytest.mark.parametrize("itype", [np.int32, np.int64])
@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_refactorization_whose_old_pivots_became_tiny_factors_afresh(itype, dtype):
    # Same pattern, condition number 3.6: the old order pivots on 1e-14.
    scale = 1.0 if dtype == np.float64 else 1.0 - 0.5j
    A0, A1 = (with_itype(sp.csc_array(scale * M), itype, dtype) for M in TINY_OLD_PIVOTS)
    b = np.array([1.0, 2.0, 3.0], dtype=dtype)
    f = klu_factor(A0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a well-conditioned matrix: nothing to warn about
        assert f.factorize(A1) is f
        x = f.solve(b)
    assert rel_err(x, np.linalg.solve(A1.toarray(), b)) < 5e-16
    # It is the fresh factorization of A1, pivots and all.
    fresh = klu_factor(A1)
    np.testing.assert_array_equal(f.perm_r, fresh.perm_r)
    for name in ("L", "U", "F"):
        assert abs(getattr(f, name) - getattr(fresh, name)).max() == 0
    np.testing.assert_array_equal(x, fresh.solve(b))


def test_refactorization_keeps_a_pivot_order_that_stays_valid():
    # A0 pivots off the diagonal; A1 would pivot on it afresh, yet the old
    # pivots stay well within the tolerance and are kept.
    A0 = with_itype(sp.csc_array(np.array([[1e-5, 1.0], [1.0, 1.0]])))
    A1 = with_itype(sp.csc_array(np.array([[0.5, 1.0], [1.0, 3.0]])))
    f = klu_factor(A0)
    kept = f.perm_r.copy()
    f.factorize(A1)
    np.testing.assert_array_equal(f.perm_r, kept)
    assert (klu_factor(A1).perm_r != kept).any()
    b = np.array([1.0, -2.0])
    np.testing.assert_allclose(f.solve(b), np.linalg.solve(A1.toarray(), b), rtol=1e-15)
    # With tol=1 every pivot must be the largest of its column: the same
    # refactorization then factors afresh.
    g = klu_factor(A0, tol=1.0)
    g.factorize(A1)
    np.testing.assert_array_equal(g.perm_r, klu_factor(A1, tol=1.0).perm_r)


@pytest.mark.parametrize("itype", [np.int32, np.int64])
@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_random_refactorization_life_cycles_match_fresh_factorizations(itype, dtype):
    # Each cycle factors a diagonally dominant matrix, whose pivots lie on
    # the diagonal, then refactors with new values of its pattern that make
    # about half of those pivots tiny (and sometimes leave them alone).
    rng = np.random.default_rng(11)
    checked = 0
    for _ in range(30):
        n = int(rng.integers(4, 40))
        P = with_itype(sp.random_array((n, n), density=min(1.0, 3.0 / n), rng=rng) + sp.eye_array(n), itype, dtype)
        on_diagonal = P.indices == np.repeat(np.arange(n), np.diff(P.indptr))

        def values(tiny):
            v = rng.standard_normal(P.nnz)
            if np.dtype(dtype).kind == "c":
                v = v + 1j * rng.standard_normal(P.nnz)
            v[on_diagonal] *= np.where(rng.random(n) < tiny, 1e-10, float(n))
            return v

        A = P.copy()
        A.data = values(0.0)
        f = klu_factor(A)
        for tiny in (0.5, 0.0, 0.5, 0.5):
            B = P.copy()
            B.data = values(tiny)
            D = B.toarray()
            cond = np.linalg.cond(D)
            if cond > 1e8:
                continue
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", KLUSingularMatrixWarning)  # a nearly singular B
                f.factorize(B)
                x_true = rng.standard_normal(n)
                b = D @ x_true
                x, x_fresh = f.solve(b), klu_factor(B).solve(b)
            error, fresh_error = rel_err(x, x_true), rel_err(x_fresh, x_true)
            # Every multiplier within 1/tol (tol = 0.001), as partial pivoting
            # keeps them; the accuracy that buys, against the fresh factor's.
            assert abs(f.L).max() <= 1000 * (1 + 1e-12)
            assert error <= max(1e-13 * cond, 10 * fresh_error), (n, cond, error, fresh_error)
            assert backward_error(B, x, b) < 1e-11
            checked += 1
    assert checked > 50


def test_larger_refactorization_with_tiny_old_pivots_stays_accurate():
    # A tridiagonal chain of 1000 unknowns: first with a strong diagonal, then
    # with a diagonal of 1e-14 (condition number about 640).  The old order
    # lost 12 digits here.
    n = 1000
    off = np.ones(n - 1)
    A0 = with_itype(sp.diags_array([1e-3 * off, np.ones(n), 1e-3 * off], offsets=[-1, 0, 1]))
    A1 = with_itype(sp.diags_array([off, 1e-14 * np.ones(n), off], offsets=[-1, 0, 1]))
    x_true = np.random.default_rng(3).standard_normal(n)
    b = A1 @ x_true
    f = klu_factor(A0)
    f.factorize(A1)
    assert rel_err(f.solve(b), x_true) < 3e-15
    assert backward_error(A1, f.solve(b), b) < 1e-15


@pytest.mark.needs_hooks
@pytest.mark.parametrize("itype", [np.int32, np.int64])
@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_packed_factor_storage_reads_as_extraction_gives_it(itype, dtype):
    # The pivot test reads L's multipliers straight from the numeric object's
    # packed storage; read the same way, they must be L as extraction gives it
    # (less its unit diagonal), on matrices with blocks of every size.
    rng = np.random.default_rng(4)
    matrices = [load(name, itype).astype(dtype) for name in REAL + COMPLEX
                if np.dtype(dtype).kind == "c" or name in REAL]
    for _ in range(40):
        n = int(rng.integers(1, 60))
        M = sp.random_array((n, n), density=float(rng.uniform(0.02, 0.3)), rng=rng) + sp.eye_array(n)
        if rng.random() < 0.5:
            M = sp.triu(M, k=-int(rng.integers(0, 3)))  # many blocks
        matrices.append(with_itype(M, itype, dtype))
    for A in matrices:
        A = with_itype(A, itype, dtype)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", KLUSingularMatrixWarning)
            f = klu_factor(A)
            for _ in range(2):  # the factorization, then a refactorization
                if not f.is_numeric:
                    break
                Lp, Li, Lx = klu._testing["packed_l"](f)
                packed = sp.csc_array((Lx, Li, Lp), shape=A.shape)
                assert packed.dtype == A.dtype and packed.nnz == f.lnz - A.shape[0]
                assert (packed + sp.eye_array(A.shape[0]) != f.L).nnz == 0
                B = A.copy()
                B.data = B.data * (1 + rng.random(B.nnz))
                f.factorize(B)


# ---- singular and empty matrices ---------------------------------------------------------


def test_singular_factorization_warns_once():
    S = with_itype(sp.csc_array(np.array([[1.0, 1.0], [1.0, 1.0]])))
    A = with_itype(sp.csc_array(np.array([[1.0, 1.0], [1.0, 2.0]])))
    text = "The matrix is singular. (code 1)"
    f = KLUFactor(S)
    # The first factorization, a later one of the same factor, and a
    # refactorization that meets the zero pivot.
    g = klu_factor(A)
    for call in (lambda: klu_factor(S), lambda: f.factorize(S), lambda: f.factorize(S),
                 lambda: g.factorize(S)):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            call()
        assert [str(w.message) for w in caught] == [text]
    for factor in (f, g):
        assert not factor.is_numeric
        assert factor.info.rcond == 0.0 and factor.info.rgrowth == 0.0
        with pytest.raises(KLUError, match=r"^Matrix is indefinite or singular to working precision\. "
                                           r"Failed on column 1\.$"):
            factor.solve(np.ones(2))
    # The factor recovers with the next nonsingular matrix.
    g.factorize(A)
    np.testing.assert_allclose(A @ g.solve(np.ones(2)), np.ones(2))


@pytest.mark.parametrize("itype", [np.int32, np.int64])
@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_empty_matrix_factors_and_solves_to_empty_solutions(itype, dtype):
    A = with_itype(sp.csc_array((0, 0)), itype, dtype)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        f = KLUFactor(A)
        assert (f.shape, f.itype, f.dtype, f.is_numeric, f.nblocks, f.lnz, f.nnz) == (
            (0, 0), np.dtype(itype), np.dtype(dtype), False, 0, None, None)
        assert repr(f).startswith("<KLUFactor symbolic factor")
        with pytest.raises(KLUError, match="Numeric factorization not present"):
            f.solve(np.zeros(0))
        with pytest.raises(KLUError, match="Numeric factorization not present"):
            f.L
        assert f.factorize(A) is f
        assert (f.is_numeric, f.nblocks, f.lnz, f.unz, f.nzoff, f.nnz) == (True, 0, 0, 0, 0, 0)
        info = f.info
        assert (info.nblocks, info.lnz, info.unz, info.nzoff, info.noffdiag, info.flops) == (0, 0, 0, 0, 0, 0)
        assert (info.rcond, info.rgrowth, info.singular_col) == (1.0, 1.0, 0)
        # Solutions of b's shape and the factor's type, dense and sparse.
        for b, transpose in [(np.zeros(0), False), (np.zeros((0, 3)), False), (np.zeros((3, 0)), True),
                             (np.zeros(0), True), (np.zeros((0, 0)), False)]:
            x = f.solve(b, transpose=transpose)
            assert type(x) is np.ndarray and x.shape == b.shape and x.dtype == dtype
            assert klu_solve(A, b, transpose=transpose).shape == b.shape
        x = f.solve(sp.csc_array((0, 2)))
        assert sp.issparse(x) and x.shape == (0, 2) and x.dtype == dtype and x.indptr.dtype == itype
        with pytest.raises(ValueError, match="compatible shape"):
            f.solve(np.ones(1))
        with pytest.raises(ValueError, match="compatible shape"):
            klu_solve(A, np.ones((1, 2)))
        # Extraction: empty factors, permutations and scale factors, one block boundary.
        L, U, p, q, r, F, blocks = f
        for M in (L, U, F):
            assert M.shape == (0, 0) and M.nnz == 0 and M.dtype == dtype and M.indptr.dtype == itype
        for v in (p, q, blocks):
            assert v.dtype == itype
        assert p.size == q.size == r.size == 0 and r.dtype == np.float64 and blocks.tolist() == [0]
        # A copy, a refactorization and the module functions behave alike.
        g = f.copy()
        assert g.is_numeric and g.info.lnz == 0 and g.solve(np.zeros(0)).shape == (0,)
        assert g.factorize(A) is g and g.is_numeric
        assert KLUFactor(A).copy().is_numeric is False
        assert klu_factor(A).is_numeric
        # The private kernels accept what fits.
        f._solve(3, np.zeros(0, dtype=dtype))
        f._factorize(A.indptr, A.indices, A.data)
        f._refactorize(A.indptr, A.indices, A.data)
        f._rgrowth(A.indptr, A.indices, A.data)
        assert f.is_numeric and f.solve(np.zeros(0)).shape == (0,)
    # A factor of another order analyses afresh.
    f.__init__(example())
    f.factorize(example())
    np.testing.assert_allclose(example() @ f.solve(np.ones(8)), np.ones(8))


def drop_entries(A, which):
    """A with the stored entries `which` removed (as when values become zero)."""
    B = A.copy()
    B.data[which] = 0
    B.eliminate_zeros()
    return with_itype(B, A.indptr.dtype)


def check_factors(f, A, tol=1e-12):
    L, U, p, q, r, F, _ = f
    assert F.nnz == f.nzoff == f.info.nzoff and L.nnz == f.lnz and U.nnz == f.unz
    rhs_ = r[:, None] * A[p][:, q].toarray()
    assert np.abs((L @ U + F).toarray() - rhs_).max() <= tol * max(1.0, np.abs(rhs_).max())


@pytest.mark.parametrize("itype, dtype", [(np.int32, np.float64), (np.int64, np.complex128)])
def test_matrices_with_fewer_entries_than_analysed_factor_and_refactor(itype, dtype):
    # Upper block triangular: every off-diagonal entry lies in the part the
    # block triangular form keeps apart, whose values a refactorization reads
    # in the order of the matrix it was factored from.
    T = np.array([[2.0, 1.0, 5.0, 0.0], [0.0, 3.0, 7.0, 1.0], [0.0, 0.0, 4.0, 2.0], [0.0, 0.0, 0.0, 5.0]])
    cases = [with_itype(sp.csc_array(T.astype(dtype)), itype), load("west0067", itype).astype(dtype)]
    for A in cases:
        A = with_itype(A, itype)
        rng = np.random.default_rng(7)
        f = klu_factor(A)
        b = rhs(A, A.shape[0])
        offdiag = np.flatnonzero(A.indices != np.repeat(np.arange(A.shape[0]), np.diff(A.indptr)))
        subsets = [drop_entries(A, offdiag[:1]), drop_entries(A, offdiag[1:3]), drop_entries(A, offdiag[:1])]
        for B in subsets + [A] + subsets[::-1]:
            B = B.copy()
            B.data = B.data * (1.0 + rng.random(B.nnz))  # new values each time
            assert f.factorize(B) is f
            D = B.toarray()
            tol = 1e-14 * np.linalg.cond(D)
            x = f.solve(b)
            assert backward_error(B, x, b) < 1e-12
            assert rel_err(x, np.linalg.solve(D, b)) < tol
            assert rel_err(x, spla.splu(sp.csc_array(B)).solve(b)) < tol
            assert rel_err(f.solve(b, transpose=True), np.linalg.solve(D.T, b)) < tol
            check_factors(f, B)
            # A copy refactors the same way.
            g = f.copy()
            g.factorize(B)
            assert backward_error(B, g.solve(b), b) < 1e-12
        # The private kernels accept the same matrices.
        B = subsets[1]
        f._factorize(B.indptr, B.indices, B.data)
        B.data = B.data * (1.0 + 1e-3 * rng.random(B.nnz))
        f._refactorize(B.indptr, B.indices, B.data)
        f._rgrowth(B.indptr, B.indices, B.data)
        assert backward_error(B, f.solve(b), b) < 1e-12
        # An entry missing and another one added is still another pattern.
        C = B.toarray()
        C[np.nonzero(A.toarray() == 0)[0][0], np.nonzero(A.toarray() == 0)[1][0]] = 1.0
        with pytest.raises(ValueError, match="nonzero pattern"):
            f.factorize(with_itype(sp.csc_array(C), itype))


def test_another_pattern_is_refused_before_the_library_runs():
    A = example()
    f = klu_factor(A)
    B = A.copy()
    B.indices = B.indices.copy()
    other = with_itype(sp.csc_array(A.toarray() + np.eye(8, k=3)), np.int32)
    with pytest.raises(ValueError, match="nonzero pattern of the input matrix does not match"):
        f.factorize(other)
    # Direct calls of the private kernels are checked the same way.
    for name in ("_factorize", "_refactorize", "_rgrowth"):
        with pytest.raises(ValueError, match="nonzero pattern"):
            getattr(f, name)(other.indptr, other.indices, other.data)
        with pytest.raises(ValueError, match="nonzero pattern"):
            getattr(f, name)(A.indptr, A.indices, A.data[:5].copy())
    np.testing.assert_allclose(A @ f.solve(np.ones(8)), np.ones(8))


@pytest.mark.parametrize("other, text", [
    (lambda: example()[:7, :7],
     "The shape of the input matrix does not match the one used for symbolic factorization. "
     "Expected (8, 8), got (7, 7)."),
    (lambda: example(np.int64),
     "The integer size of the input matrix does not match the one used for symbolic factorization. "
     "Expected 'int32', got 'int64'."),
    (lambda: example().astype(np.complex128),
     "The data type of the input matrix does not match the one used for symbolic factorization. "
     "Expected 'float64', got 'complex128'."),
])
def test_factorize_checks_the_matrix_against_the_analysis(other, text):
    f = KLUFactor(example())
    with pytest.raises(ValueError) as info:
        f.factorize(other())
    assert str(info.value) == text
    assert not f.is_numeric


def test_singular_matrix_warns_then_solve_raises():
    A = load("Ragusa16")
    f = KLUFactor(A)
    with pytest.warns(KLUSingularMatrixWarning, match=r"^The matrix is singular\. \(code 1\)$"):
        f.factorize(A)
    assert not f.is_numeric and f.lnz is None
    # The factorization found the matrix singular: solves say so and where.
    column = f.info.singular_col
    assert f.info.rcond == 0.0 and 0 <= column < 24
    text = f"Matrix is indefinite or singular to working precision. Failed on column {column}."
    for solve in (lambda: f.solve(np.ones(24)), lambda: klu_solve(A, np.ones(24)),
                  lambda: f.solve(sp.csc_array(np.ones((24, 2))))):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with pytest.raises(KLUError) as info:
                solve()
        assert str(info.value) == text
    # Without any factorization the request is to make one, and nothing warns.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(KLUError, match=r"^Numeric factorization not present\. Run `KLUFactor\.factorize\(A\)` first\.$"):
            KLUFactor(A).solve(np.ones(24))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(KLUSingularMatrixWarning):
            KLUFactor(A).factorize(A)


def test_nearly_singular_matrix_warns_on_each_solve():
    A = with_itype(sp.csc_array(np.diag([1.0, 1e-20])), np.int32)
    f = klu_factor(A, scale="none")
    for _ in range(2):
        with pytest.warns(KLUSingularMatrixWarning, match=r"Matrix is nearly singular\.  Results may be inaccurate "
                                                          r"\(rcond=1\.00e-20\)\."):
            f.solve(np.ones(2))


def test_rcond_is_the_pivot_ratio_not_a_condition_estimate():
    # I minus the strict upper triangle of ones has condition 60 * 2**59 in
    # the 1-norm (its inverse holds powers of 2, so the figure is exact), yet
    # its pivots are all 1: the ratio is 1 and a solve gives no warning.
    n = 60
    U = np.eye(n) - np.triu(np.ones((n, n)), 1)
    f = klu_factor(with_itype(sp.csc_array(U), np.int32))
    assert f.info.rcond == 1.0 and np.linalg.cond(U, 1) > 1e19
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        f.solve(np.ones(n))
    rng = np.random.default_rng(3)
    A = with_itype(sp.random_array((30, 30), density=0.2, rng=rng) + 0.5 * sp.eye_array(30), np.int32)
    f = klu_factor(A)
    pivots = abs(f.U.diagonal())
    assert f.info.rcond == pytest.approx(pivots.min() / pivots.max(), rel=1e-14)


@pytest.mark.parametrize("dense", [
    np.diag([1.0, np.inf]),
    np.array([[4.0, 1.0, 0.0], [1.0, np.nan, 1.0], [0.0, 1.0, 4.0]]),
], ids=["inf-pivot", "nan-entry"])
def test_zero_condition_estimate_without_a_failed_column_names_none(dense):
    # No pivot failed (the library reports column N): the text names no column.
    n = len(dense)
    A = with_itype(sp.csc_array(dense), np.int32)
    with pytest.warns(KLUSingularMatrixWarning):
        f = klu_factor(A, scale="none")
    assert f.is_numeric and f.info.rcond == 0.0 and f.info.singular_col == n
    with pytest.raises(KLUError) as info:
        f.solve(np.ones(n))
    assert str(info.value) == "Matrix is indefinite or singular to working precision."
    # The argument checks come first.
    with pytest.raises(ValueError):
        f.solve(np.ones(n + 1))


# ---- extraction ------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["west0067", "arrowc", "bfwa62"])
@pytest.mark.parametrize("itype", [np.int32, np.int64])
def test_extracted_factors_reconstruct_the_scaled_permuted_matrix(name, itype):
    A = load(name, itype)
    f = klu_factor(A)
    L, U, p, q, r, F, R = f
    n = A.shape[0]
    for M, count in ((L, f.lnz), (U, f.unz), (F, f.nzoff)):
        assert M.shape == (n, n) and M.nnz == count and M.dtype == A.dtype
    for M in (L, U):
        for j in range(n):  # row indices ascend in every column
            col = M.indices[M.indptr[j]:M.indptr[j + 1]]
            assert np.all(np.diff(col) > 0)
    for arr in (p, q, R):
        assert arr.dtype == itype
    assert r.dtype == np.float64 and len(r) == n and len(R) == f.nblocks + 1
    assert is_permutation(p, n) and is_permutation(q, n)
    lhs = (L @ U + F).toarray()
    rhs_ = r[:, None] * A[p][:, q].toarray()
    assert np.abs(lhs - rhs_).max() < 1e-12 * max(1.0, np.abs(rhs_).max())
    assert np.allclose(np.tril(L.toarray()), L.toarray()) and np.allclose(np.triu(U.toarray()), U.toarray())


def test_pieces_are_cached_until_the_next_factorization():
    A = example()
    f = KLUFactor(A)
    for name in ("L", "U", "F", "perm_r", "perm_c", "rscale", "rblocks"):
        with pytest.raises(KLUError, match="Numeric factorization not present. Run `KLUFactor.factorize\\(A\\)` first."):
            getattr(f, name)
    f.factorize(A)
    R = f.rblocks
    L = f.L
    assert f.L is L and f.rblocks is R
    old = L.toarray()
    B = A.copy()
    B.data = B.data * 2
    f.factorize(B)
    assert f.L is not L
    np.testing.assert_array_equal(L.toarray(), old)
    pieces = list(f)
    assert [x is y for x, y in zip(pieces, (f.L, f.U, f.perm_r, f.perm_c, f.rscale, f.F, f.rblocks))] == [True] * 7


def test_private_extract_routines_refuse_what_would_not_fit():
    A = example()
    f = klu_factor(A)
    n, lnz, unz, nzoff, nb = 8, f.lnz, f.unz, f.nzoff, f.nblocks
    i32 = lambda k: np.empty(k, np.int32)
    d = lambda k: np.empty(k)
    good = [i32(n + 1), i32(lnz), d(lnz), i32(n + 1), i32(unz), d(unz), i32(n + 1), i32(nzoff), d(nzoff),
            i32(n), i32(n), d(n), i32(nb + 1)]
    f._extract(*good)
    short = list(good)
    short[1] = i32(lnz - 1)
    with pytest.raises(ValueError, match="Li must have at least"):
        f._extract(*short)
    wide = [a.astype(np.int64) if a.dtype == np.int32 else a for a in good]
    with pytest.raises(ValueError, match="index type"):
        f._extract(*wide)
    with pytest.raises(ValueError, match="_z_extract is for complex factors"):
        f._z_extract(*good[:3], d(lnz), *good[3:6], d(unz), *good[6:9], d(nzoff), *good[9:])
    with pytest.raises(TypeError, match="^Expected at least 14 arguments, got 3$"):
        f._extract(good[0], good[1])
    with pytest.raises(TypeError, match="^Expected at least 17 arguments, got 3$"):
        f._z_extract(good[0], good[1])
    with pytest.raises(TypeError, match=r"takes exactly 13 positional arguments \(12 given\)"):
        f._extract(*good[:12])
    with pytest.raises(TypeError, match="Argument 'Li' must not be None"):
        f._extract(good[0], None, *good[2:])
    with pytest.raises(KLUError, match="Numeric factorization not present"):
        KLUFactor(A)._extract(*good)


@pytest.mark.parametrize("complex_factor, first, second", [
    (False, "Lp", "Up"), (False, "Li", "Ui"), (False, "Lx", "Rs"), (False, "Q", "R"), (False, "Fp", "P"),
    (True, "Lx", "Lz"), (True, "Uz", "Rs"),
])
def test_private_extract_routines_refuse_outputs_laid_over_one_another(complex_factor, first, second):
    A = example()
    f = klu_factor(A.astype(complex) if complex_factor else A)
    n, lnz, unz, nzoff, nb = 8, f.lnz, f.unz, f.nzoff, f.nblocks
    sizes = {"Lp": n + 1, "Li": lnz, "Lx": lnz, "Lz": lnz, "Up": n + 1, "Ui": unz, "Ux": unz, "Uz": unz,
             "Fp": n + 1, "Fi": nzoff, "Fx": nzoff, "Fz": nzoff, "P": n, "Q": n, "Rs": n, "R": nb + 1}
    if not complex_factor:
        sizes = {k: v for k, v in sizes.items() if not k.endswith("z")}
    kind = lambda name: np.float64 if name[-1] in "xzs" else np.int32  # noqa: E731
    # The second output starts on the last entry of the first (aligned).
    shared = np.zeros((sizes[first] + sizes[second]) * 8, np.uint8)
    outputs = {name: np.zeros(k, kind(name)) for name, k in sizes.items()}
    outputs[first] = shared[: sizes[first] * np.dtype(kind(first)).itemsize].view(kind(first))
    item = np.dtype(kind(second)).itemsize
    start = (outputs[first].nbytes - 4) // item * item
    outputs[second] = shared[start:start + sizes[second] * item].view(kind(second))
    extract = f._z_extract if complex_factor else f._extract
    with pytest.raises(ValueError, match=f"^{first} and {second} must not share memory\\.$"):
        extract(*outputs.values())
    extract(*(np.zeros(k, kind(name)) for name, k in sizes.items()))


# ---- direct calls of the private kernels -------------------------------------------------


def test_private_solve_kernels_check_length_and_kind():
    A = example()
    f = klu_factor(A)
    x = np.asarray(A @ np.arange(8.0)).copy()
    f._solve(1, x)
    np.testing.assert_allclose(x, np.arange(8.0), atol=1e-12)
    with pytest.raises(ValueError, match="at least N \\* K"):
        f._solve(2, np.ones(8))
    with pytest.raises(ValueError, match="dtype float64"):
        f._solve(1, np.ones(8, dtype=complex))
    with pytest.raises(OverflowError, match="can't convert negative value to size_t"):
        f._tsolve(-1, np.ones(8))
    with pytest.raises(TypeError, match="Argument 'x' must not be None"):
        f._solve(1, None)
    with pytest.raises(TypeError, match="^Expected at least 3 arguments, got 2$"):
        f._solve(1)
    with pytest.raises(TypeError, match="No matching signature found"):
        f._solve(1, np.ones(8, dtype=np.float32))


def test_private_routines_refuse_another_index_width_or_value_kind():
    A = example()
    f = klu_factor(A)
    A64 = example(np.int64)
    with pytest.raises(ValueError, match="index type"):
        f._factorize(A64.indptr, A64.indices, A64.data)
    with pytest.raises(ValueError, match="value type"):
        f._refactorize(A.indptr, A.indices, A.data.astype(complex))
    with pytest.raises(ValueError, match="index type"):
        f._init_symbolic(8, A64.indptr, A64.indices, A64.data)
    with pytest.raises(TypeError, match="Argument 'indices' must not be None"):
        f._init_symbolic(8, A.indptr, None, A.data)
    with pytest.raises(ValueError, match="indptr must have N \\+ 1 entries"):
        f._init_symbolic(9, A.indptr, A.indices, A.data)
    bad = A.indices.copy()
    bad[0] = 99
    with pytest.raises(ValueError, match="row indices"):
        f._init_symbolic(8, A.indptr, bad, A.data)
    assert np.allclose(A @ f.solve(np.ones(8)), np.ones(8))


def test_direct_factorize_replaces_the_numeric_object():
    A = example()
    f = klu_factor(A)
    B = A.copy()
    B.data = B.data * 3
    f._factorize(B.indptr, B.indices, B.data)
    f._rgrowth(B.indptr, B.indices, B.data)
    np.testing.assert_allclose(B @ f.solve(np.ones(8)), np.ones(8))
    # A fresh analysis drops the numeric factorization made under the old one.
    f._init_symbolic(8, A.indptr, A.indices, A.data)
    assert not f.is_numeric
    f.factorize(A)
    np.testing.assert_allclose(A @ f.solve(np.ones(8)), np.ones(8))
    # ... also for another order: the factor then describes that matrix.
    C = example()[:5, :5].tocsc()
    C = with_itype(C + sp.eye_array(5, format="csc"), np.int32)
    f._init_symbolic(5, C.indptr, C.indices, C.data)
    assert f.shape == (5, 5)
    f.factorize(C)
    np.testing.assert_allclose(C @ f.solve(np.ones(5)), np.ones(5))
    L, U, p, q, r, F, _ = f
    np.testing.assert_allclose((L @ U + F).toarray(), r[:, None] * C[p][:, q].toarray(), atol=1e-14)


def test_uninitialised_factor_raises_instead_of_crashing():
    g = KLUFactor.__new__(KLUFactor)
    A = example()
    calls = [
        lambda: g.solve(np.ones(0)),
        lambda: g.L,
        lambda: g._solve(1, np.ones(2)),
        lambda: g._tsolve(0, np.ones(2)),
        lambda: g._factorize(A.indptr, A.indices, A.data),
        lambda: g._refactorize(A.indptr, A.indices, A.data),
        lambda: g._rgrowth(A.indptr, A.indices, A.data),
        lambda: g._init_symbolic(8, A.indptr, A.indices, A.data),
    ]
    for call in calls:
        with pytest.raises(KLUError):
            call()
    with pytest.raises((AssertionError, KLUError)):
        g.copy()
    with pytest.raises((AssertionError, ValueError)):
        g.factorize(A)
    assert g.info.lnz is None and not g.is_numeric and g.shape == (0, 0)
    assert repr(g).startswith("<KLUFactor symbolic factor of dtype 'None' with 'None' indices:")


def test_second_init_starts_afresh():
    A, A64 = example(), example(np.int64).astype(np.complex128)
    f = klu_factor(A)
    L = f.L
    f.__init__(A64)
    assert f.itype == np.int64 and f.dtype == np.complex128 and not f.is_numeric
    f.factorize(A64)
    assert f.L is not L
    np.testing.assert_allclose(A64 @ f.solve(np.ones(8)), np.ones(8))


# ---- copy ------------------------------------------------------------------------------


@pytest.mark.parametrize("name, itype", [("west0067", np.int32), ("arrowc", np.int64), ("bfwa62", np.int64)])
def test_copy_is_independent(name, itype):
    A = load(name, itype)
    f = klu_factor(A)
    f.info
    L = f.L
    g = f.copy()
    assert g.dtype is f.dtype and g.itype is f.itype and g.is_numeric
    # The copy's own allocations count in its peak memory.
    assert dataclasses.replace(g.info, mempeak=0) == dataclasses.replace(f.info, mempeak=0)
    assert g.info is not f.info
    assert g.L is not L and (g.L != L).nnz == 0
    b = rhs(A, A.shape[0])
    np.testing.assert_array_equal(g.solve(b), f.solve(b))
    B = A.copy()
    B.data = B.data * 2
    g.factorize(B)
    np.testing.assert_allclose(f.solve(b * 2), g.solve(b * 4), rtol=1e-10)
    del f
    h = g.copy()
    del g
    np.testing.assert_allclose(B @ h.solve(b), b, rtol=1e-8, atol=1e-10)


def test_copy_of_a_symbolic_factor_and_left_over_status():
    A = example()
    f = KLUFactor(A)
    f.info  # the flop count refuses the missing numeric object
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        g = f.copy()
    assert not g.is_numeric and g.info.lnz is None
    g.factorize(A)
    np.testing.assert_allclose(A @ g.solve(np.ones(8)), np.ones(8))
    # A singular factorization leaves status 1 behind; the copy does not repeat it.
    S = load("Ragusa16")
    s = KLUFactor(S)
    with pytest.warns(KLUSingularMatrixWarning):
        s.factorize(S)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        s.copy()
    with pytest.raises(TypeError):
        f.copy(1)
    with pytest.raises(TypeError):
        f.copy(x=1)


# ---- descriptors, representation, pickling ----------------------------------------------


def test_descriptors_before_and_after_factorization():
    A = example()
    f = KLUFactor(A)
    assert (f.is_numeric, f.lnz, f.unz, f.nzoff, f.nnz) == (False, None, None, None, None)
    assert isinstance(f.nblocks, int) and f.shape == (8, 8)
    assert repr(f) == ("<KLUFactor symbolic factor of dtype 'float64' with 'int32' indices:\n"
                       "    L: (8, 8) with None stored elements\n    U: (8, 8) with None stored elements>")
    info = f.info
    assert info.lnz is None and info.nblocks == f.nblocks
    f.factorize(A)
    assert f.info is info and info.lnz == 16 and info.unz == 17
    assert str(f) == repr(f) and "numeric factor" in repr(f)
    for name in ("shape", "lnz", "L", "info"):
        with pytest.raises(AttributeError):
            setattr(f, name, 1)

    class Sub(KLUFactor):
        pass

    assert repr(Sub(A)).startswith("<Sub symbolic factor")


def test_info_reflects_the_latest_factorization():
    A = example()
    f = klu_factor(A, tol=0.5, ordering="COLAMD", scale="sum")
    info = f.info
    assert (info.tol, info.ordering, info.scale) == (0.5, "COLAMD", "sum")
    assert info.flops > 0 and info.mempeak > 0 and 0 < info.rcond <= 1 and info.singular_col == 8
    rcond = info.rcond
    B = A.copy()
    B.data[0] = 0.2  # the pivots stay valid: a refactorization
    f.factorize(B)
    f.info
    assert info.rcond != rcond


def test_factor_refuses_pickling():
    f = klu_factor(example())
    text = ("self._cm,self._l_cm,self._l_numeric,self._l_symbolic,self._numeric,self._symbolic cannot be "
            "converted to a Python object for pickling")
    for action in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError, match=r"^" + text.replace(".", r"\.") + "$"):
            action(f)


def test_control_settings_reach_the_common_block():
    A = load("west0067")
    default = klu_factor(A).info
    same = klu_factor(A, control=KLUControl()).info
    assert (default.tol, default.ordering, default.scale) == (same.tol, same.ordering, same.scale)
    assert klu_factor(A, btf=False).nblocks == 1
    assert klu_factor(A, maxwork=-999.0).info.tol == default.tol
    c = KLUControl(tol=0.25)
    assert klu_factor(A, control=c, tol=0.5).info.tol == 0.25


# KLU sizes the first L and U of a block as initmem_amd times its estimate of
# nnz(L) (after COLAMD, initmem times nnz(A)) plus the block's order, in its
# integer type, and caps that at a dense triangle only afterwards: a product
# past the type has no defined conversion, and gave the smallest first
# allocation (14 to 16 reallocations here).  A huge or infinite factor asks
# for what a large one that fits asks for.
@pytest.mark.parametrize("itype", [np.int32, np.int64])
@pytest.mark.parametrize("name, ordering, past", [
    ("initmem_amd", "AMD", 1e300),
    ("initmem_amd", "AMD", np.inf),
    ("initmem", "COLAMD", 1e300),
    ("initmem", "COLAMD", np.inf),
])
def test_initial_memory_past_the_index_type(itype, name, ordering, past):
    rng = np.random.default_rng(2)
    A = sp.random_array((300, 300), density=0.02, rng=rng, format="csc")
    A = with_itype(A + sp.diags_array(rng.random(300) + 5), itype)
    b = np.arange(300.0)

    def factored(value):
        c = KLUControl(ordering=ordering, **{name: value})
        f = klu_factor(A, control=c)
        assert getattr(c, name) == value  # the record keeps the value given
        return f.info.nrealloc, f.info.mempeak, f.L.nnz, f.U.nnz, f.solve(b).tobytes()

    expected = factored(1e5)
    assert expected[0] == 0
    assert factored(past) == expected


# ---- module functions -------------------------------------------------------------------


def test_klu_solve_matches_the_object_interface():
    A = load("bfwa62")
    b = rhs(A, (62, 2))
    np.testing.assert_array_equal(klu_solve(A, b), KLUFactor(A).factorize(A).solve(b))
    x = klu_solve(A, sp.csc_array(b), rhs_batch_size=1)
    assert sp.issparse(x) and np.allclose(x.toarray(), klu_solve(A, b))
    np.testing.assert_allclose(klu_solve(A, b.T, transpose=1), klu_solve(A, b.T, transpose=True))


def test_klu_solve_issues_only_the_last_warning(monkeypatch):
    A = with_itype(sp.csc_array(np.diag([1.0, 1e-20])), np.int32)
    original = klu.validate_csc_input

    def noisy(*args, **kwargs):
        warnings.warn("validated", UserWarning)
        return original(*args, **kwargs)

    # Warnings of the construction and factorization are captured; the
    # solve's later one is the only one shown.
    monkeypatch.setattr(klu, "validate_csc_input", noisy)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        klu_solve(A, np.ones(2), scale="none")
    assert [w.category for w in caught] == [KLUSingularMatrixWarning]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        klu_solve(example(), np.ones(8))
    assert [str(w.message) for w in caught] == ["validated"]
    monkeypatch.undo()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        klu_solve(A, np.ones(2), scale="none")
    assert [str(w.message) for w in caught] == [
        "Matrix is nearly singular.  Results may be inaccurate (rcond=1.00e-20)."]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        klu_solve(example(), np.ones(8))
    assert caught == []
    S = load("Ragusa16")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(KLUError):
            klu_solve(S, np.ones(24))
    assert caught == []


@pytest.mark.parametrize("call, error, text", [
    (lambda A: klu_factor(A, control={}), TypeError,
     "Argument 'control' has incorrect type (expected morlax.klu.KLUControl, got dict)"),
    (lambda A: klu_factor(A, KLUControl()), TypeError, "klu_factor() takes exactly 1 positional argument (2 given)"),
    (lambda A: klu_solve(A), TypeError, "klu_solve() takes exactly 2 positional arguments (1 given)"),
    (lambda A: klu_solve(A, np.ones(8), rhs_batch_size=2.5), TypeError, None),
    (lambda A: klu_factor(A, foo=1), KeyError, None),
    (lambda A: klu_solve(A, np.ones(8), control="x"), TypeError, None),
    (lambda A: KLUFactor(A, "x"), TypeError,
     "Argument 'control' has incorrect type (expected morlax.klu.KLUControl, got str)"),
])
def test_module_function_argument_errors(call, error, text):
    with pytest.raises(error) as info:
        call(example())
    if text:
        assert str(info.value) == text


def test_klu_factor_accepts_keywords_and_subclass_controls():
    A = example()

    class MyControl(KLUControl):
        pass

    assert klu_factor(A=A).is_numeric
    assert klu_factor(A, control=MyControl(tol=0.3)).info.tol == 0.3
    assert klu_solve(A, np.ones(8), rhs_batch_size=True).shape == (8,)


def test_hooks_go_through_the_object():
    calls = []

    class Traced(KLUFactor):
        def _check_input_matrix(self, A, itype):
            calls.append("check")
            return super()._check_input_matrix(A, itype)

        def _refactorize(self, indptr, indices, data):
            calls.append("refactorize")
            return super()._refactorize(indptr, indices, data)

        def _solve(self, K, x):
            calls.append(("solve", K))
            return super()._solve(K, x)

    A = example()
    f = Traced(A)
    f.factorize(A)
    f.factorize(A)
    x = f.solve(np.ones((8, 3)))
    np.testing.assert_allclose(A @ x, np.ones((8, 3)))
    assert calls == ["check", "check", "refactorize", ("solve", 3)]
    assert isinstance(f.copy(), KLUFactor)


def test_sparse_matrix_right_hand_sides_give_csc_arrays():
    A = example()
    f = klu_factor(A)
    b = sp.coo_matrix(np.eye(8)[:, :3])
    x = f.solve(b)
    assert isinstance(x, sp.csc_array)
    np.testing.assert_allclose(x.toarray(), f.solve(np.eye(8)[:, :3]), atol=1e-14)
    xi = f.solve(sp.csc_array(np.eye(8, dtype=np.int64)))
    assert xi.dtype == np.float64


def test_failed_analysis_leaves_a_releasable_factor(monkeypatch):
    # The library refuses a column with a repeated row, which validation
    # would have summed; here it passes unvalidated.
    repeated = sp.csc_array((np.ones(3), np.array([0, 0, 1], np.int32), np.array([0, 2, 3], np.int32)), shape=(2, 2))
    monkeypatch.setattr(klu, "validate_csc_input", lambda A, **kw: (repeated, True, np.dtype(np.int32)))
    # Its canonical copy would sum the repeated row: the library gets it as it is.
    monkeypatch.setattr(morlax.utils, "_canonical_copy", lambda A: A)
    f = KLUFactor.__new__(KLUFactor)
    with pytest.raises(klu.KLUInvalidError, match=r"An invalid input was provided to KLU\. \(code -3\)"):
        f.__init__(repeated)
    monkeypatch.undo()
    assert f.itype is None and f.dtype is None and not f.is_numeric
    del f
    A = example()
    A.data.flags.writeable = False  # the library receives the caller's own buffers
    with pytest.raises(ValueError, match="read-only"):
        KLUFactor(A)
