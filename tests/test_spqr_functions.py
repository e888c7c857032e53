"""morlax.spqr module functions: the one-shot QR `spqr` in its four modes,
`spqr_factor`, `spqr_solve`, and multiplication by a Q in Householder form
(`spqr_qmult` and its kernels `_qmult`)."""
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

import morlax.spqr as spqr_mod
from morlax.spqr import SPQRFactor, spqr, spqr_factor, spqr_qmult, spqr_solve

from helpers import is_permutation
from matrices import with_itype
from spqr_matrices import matrix, rhs, tridiagonal

VARIANTS = [(np.float64, np.int32), (np.float64, np.int64), (np.complex128, np.int32), (np.complex128, np.int64)]
VARIANT_IDS = ["di", "dl", "zi", "zl"]
SHAPES = [(7, 4), (5, 5), (4, 7)]
SHAPE_IDS = ["tall", "square", "wide"]
HOUSE_ERROR = ("house must be a tuple of (H, tau, v) representing the Householder vectors, coefficients, and "
               "permutation. Got ")


def columns(E, n):
    return np.arange(n) if E is None else E


# ---- spqr --------------------------------------------------------------------------


@pytest.mark.parametrize("dtype, itype", VARIANTS, ids=VARIANT_IDS)
@pytest.mark.parametrize("shape", SHAPES, ids=SHAPE_IDS)
def test_full_mode(dtype, itype, shape):
    A = matrix(*shape, dtype, itype, seed=2)
    m, n = shape
    Q, R, E = spqr(A)
    assert Q.format == "csc" and R.format == "csc" and Q.shape == (m, m) and R.shape == (m, n)
    assert E.dtype == np.dtype(itype) and is_permutation(E, n)
    assert Q.dtype == np.dtype(dtype) and R.dtype == np.dtype(dtype)
    Qd, Rd = Q.toarray(), R.toarray()
    np.testing.assert_allclose(Qd.conj().T @ Qd, np.eye(m), atol=1e-12)
    np.testing.assert_allclose(np.tril(Rd, -1), 0)
    np.testing.assert_allclose(Qd @ Rd, A.toarray()[:, E], atol=1e-12)


@pytest.mark.parametrize("dtype, itype", VARIANTS, ids=VARIANT_IDS)
@pytest.mark.parametrize("shape", SHAPES, ids=SHAPE_IDS)
def test_economic_mode(dtype, itype, shape):
    A = matrix(*shape, dtype, itype, seed=3)
    m, n = shape
    k = min(m, n)
    Q, R, E = spqr(A, mode="economic")
    assert Q.shape == (m, k) and R.shape == (k, n)
    Qd = Q.toarray()
    np.testing.assert_allclose(Qd.conj().T @ Qd, np.eye(k), atol=1e-12)
    np.testing.assert_allclose(Qd @ R.toarray(), A.toarray()[:, E], atol=1e-12)


@pytest.mark.parametrize("dtype, itype", VARIANTS, ids=VARIANT_IDS)
@pytest.mark.parametrize("shape", SHAPES, ids=SHAPE_IDS)
def test_r_mode(dtype, itype, shape):
    A = matrix(*shape, dtype, itype, seed=4)
    result = spqr(A, mode="r")
    assert isinstance(result, tuple) and len(result) == 2
    R, E = result
    assert R.shape == A.shape
    # R'R = (AE)'(AE): the R of the full mode up to row signs.
    AE = A.toarray()[:, E]
    Rd = R.toarray()
    np.testing.assert_allclose(Rd.conj().T @ Rd, AE.conj().T @ AE, atol=1e-11)
    np.testing.assert_allclose(np.abs(Rd), np.abs(spqr(A)[1].toarray()), atol=1e-12)


@pytest.mark.parametrize("dtype, itype", VARIANTS, ids=VARIANT_IDS)
@pytest.mark.parametrize("shape", SHAPES, ids=SHAPE_IDS)
def test_householder_mode_reconstructs(dtype, itype, shape):
    A = matrix(*shape, dtype, itype, seed=5)
    m, n = shape
    house, R, E = spqr(A, mode="householder")
    assert isinstance(house, spqr_mod.SPQRHouseholder)
    H, tau, perm = house
    assert H.format == "csc" and H.shape[0] == m and tau.shape == (H.shape[1],)
    assert perm.dtype == np.dtype(itype) and is_permutation(perm, m)
    assert R.shape == (m, n)
    Q = spqr_qmult(house, np.eye(m, dtype=dtype))
    np.testing.assert_allclose(Q.conj().T @ Q, np.eye(m), atol=1e-12)
    np.testing.assert_allclose(Q @ R.toarray(), A.toarray()[:, E], atol=1e-12)
    # The Q of the full mode is the same matrix, up to signs and the choice
    # of the columns that complete it to a square matrix.
    k = min(m, n)
    np.testing.assert_allclose(np.abs(Q[:, :k]), np.abs(spqr(A)[0].toarray()[:, :k]), atol=1e-12)


def test_householder_with_one_vector():
    A = with_itype(np.array([[3.0], [4.0]]))
    house, R, E = spqr(A, mode="householder")
    assert house.tau.ndim == 0
    Q = spqr_qmult(house, np.eye(2))
    np.testing.assert_allclose(Q @ R.toarray(), A.toarray(), atol=1e-14)


def test_identity_permutation_is_none():
    A = matrix(6, 4)
    Q, R, E = spqr(A, order="fixed")
    assert E is None
    np.testing.assert_allclose(Q.toarray() @ R.toarray(), A.toarray(), atol=1e-12)


@pytest.mark.parametrize("order", [None, "default", "amd", "colamd", "metis", "natural", "best", "bestamd",
                                   "cholmod"])
def test_spqr_orderings(order):
    A = matrix(8, 6, seed=6)
    Q, R, E = spqr(A, order=order)
    np.testing.assert_allclose(Q.toarray() @ R.toarray(), A.toarray()[:, columns(E, 6)], atol=1e-12)


def test_default_order_is_code_seven():
    A = matrix(9, 6, seed=7)
    assert np.array_equal(spqr(A)[2], spqr(A, order="default")[2])


def test_rank_deficient_tolerance():
    A = matrix(6, 4, rank=2, seed=8)
    R = spqr(A, mode="r")[0].toarray()
    assert np.sum(np.abs(np.diag(R)) > 1e-10) == 2
    # tol=0 treats only columns of exactly zero remaining norm as zero: the
    # (rounded) dependent columns stay.
    Q, R0, E = spqr(A, tol=0)
    np.testing.assert_allclose(Q.toarray() @ R0.toarray(), A.toarray()[:, E], atol=1e-12)


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"mode": "qr"}, ValueError, "Invalid mode 'qr'. Expected one of ('full', 'economic', 'r', 'householder')."),
        ({"mode": "R"}, ValueError, "Invalid mode 'R'. Expected one of ('full', 'economic', 'r', 'householder')."),
        ({"order": "given"}, ValueError, None),
        ({"order": []}, TypeError, None),
        ({"tol": "x"}, TypeError, None),
    ],
)
def test_spqr_errors(kwargs, exc, text):
    with pytest.raises(exc) as info:
        spqr(matrix(4, 3), **kwargs)
    if text:
        assert str(info.value) == text
    if kwargs.get("order") == "given":
        assert str(info.value).startswith("Unknown ordering method: given. Must be one of {")
        assert isinstance(info.value.__context__, KeyError)


def test_spqr_arguments():
    with pytest.raises(TypeError, match=r"^spqr\(\) takes exactly 1 positional argument \(2 given\)$"):
        spqr(matrix(3, 3), "full")


def test_spqr_mode_compares_by_equality():
    class Mode(str):
        pass

    Q, R, E = spqr(matrix(4, 3), mode=Mode("economic"))
    assert Q.shape == (4, 3)


@pytest.mark.needs_hooks
@pytest.mark.parametrize("mode", ["full", "economic", "r", "householder"])
def test_spqr_frees_everything(mode, live):
    A = matrix(10, 6, np.complex128, seed=9)
    spqr(A, mode=mode)
    before = live()
    result = spqr(A, mode=mode)
    assert live() > before
    del result
    assert live() == before


def sparse_result_arrays(X):
    return None if X is None else (X.indptr, X.indices, X.data)


@pytest.mark.parametrize(
    "A, mode",
    [
        # An explicit Q of 40000^2 entries: its count may overflow 32-bit
        # arithmetic, although Q itself is sparse.
        (sp.vstack([sp.random_array((6, 3), density=0.8, rng=1), sp.csc_array((39994, 3))]) + sp.eye_array(40000, 3),
         "full"),
        # And of an economic Q: it is built with the 40000 columns of the
        # identity appended to A.
        (sp.vstack([sp.random_array((6, 3), density=0.8, rng=1), sp.csc_array((39994, 3))]) + sp.eye_array(40000, 3),
         "economic"),
        (tridiagonal(40000), "r"),
        (tridiagonal(40000, dtype=np.complex128), "householder"),
    ],
    ids=["full", "economic", "r", "householder"],
)
def test_spqr_with_64_bit_arithmetic_keeps_int32(A, mode):
    """spqr of an int32 matrix whose sizes may overflow 32-bit arithmetic runs
    with 64-bit indices: its results equal those of the int64 matrix, with
    int32 indices."""
    narrow, wide = spqr(with_itype(A, np.int32), mode=mode), spqr(with_itype(A, np.int64), mode=mode)
    if mode == "householder":
        narrow = (*narrow[0], *narrow[1:])
        wide = (*wide[0], *wide[1:])
    for got, expected in zip(narrow, wide):
        if sp.issparse(got):
            assert got.indices.dtype == np.int32 and got.indptr.dtype == np.int32
            for a, b in zip(sparse_result_arrays(got), sparse_result_arrays(expected)):
                np.testing.assert_array_equal(a, b)
        else:
            if got.dtype.kind == "i":
                assert got.dtype == np.int32 and expected.dtype == np.int64
            np.testing.assert_array_equal(got, expected)


# ---- spqr_factor --------------------------------------------------------------------------


@pytest.mark.parametrize("use_singletons", [False, True, None])
def test_spqr_factor_is_numeric(use_singletons):
    A = matrix(7, 5)
    F = spqr_factor(A, use_singletons=use_singletons)
    assert isinstance(F, SPQRFactor) and F.is_numeric and F.rank == 5


def test_spqr_factor_keeps_its_tolerance():
    A = matrix(7, 5, rank=3, seed=2)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        F = spqr_factor(A, tol=1e-3, order="amd")
    assert F.info.tol == 1e-3 and F.info.ordering == "amd" and F.rank == 3


def test_spqr_factor_errors():
    with pytest.raises(ValueError, match="Unknown ordering method"):
        spqr_factor(matrix(3, 3), order="bad")
    with pytest.raises(TypeError, match=r"spqr_factor\(\) takes exactly 1 positional argument \(2 given\)"):
        spqr_factor(matrix(3, 3), True)


# ---- spqr_solve -----------------------------------------------------------------------------


@pytest.mark.parametrize("dtype, itype", VARIANTS, ids=VARIANT_IDS)
@pytest.mark.parametrize("shape", SHAPES, ids=SHAPE_IDS)
def test_spqr_solve_agrees_with_lstsq(dtype, itype, shape):
    A = matrix(*shape, dtype, itype, seed=10)
    m, n = shape
    D = A.toarray()
    for b in (rhs(m, dtype=dtype), rhs(m, 3, dtype)):
        x = spqr_solve(A, b)
        assert x.shape == ((n,) if b.ndim == 1 else (n, 3)) and x.dtype == np.dtype(dtype)
        # lstsq gives the least-squares solution of a tall system and the
        # minimum-norm one of a wide system.
        np.testing.assert_allclose(x, np.linalg.lstsq(D, b, rcond=None)[0], atol=1e-12)
    B = sp.csc_array(rhs(m, 3, dtype))
    X = spqr_solve(A, B, rhs_batch_size=2)
    assert X.format == "csc" and X.shape == (n, 3)
    np.testing.assert_allclose(X.toarray(), np.linalg.lstsq(D, B.toarray(), rcond=None)[0], atol=1e-12)


def test_complex_wide_system_solves_A_not_its_conjugate():
    A = with_itype(np.array([[1 + 2j, 0, 3 - 1j], [0, 2 - 1j, 1j]]), dtype=np.complex128)
    b = np.array([1 - 1j, 2 + 0.5j])
    x = spqr_solve(A, b)
    np.testing.assert_allclose(A @ x, b, atol=1e-13)
    np.testing.assert_allclose(x, np.linalg.lstsq(A.toarray(), b, rcond=None)[0], atol=1e-13)


def test_wide_system_without_min2norm():
    A = matrix(4, 7, seed=11)
    b = rhs(4)
    x = spqr_solve(A, b, min2norm=False)
    assert x.shape == (7,)
    np.testing.assert_allclose(A @ x, b, atol=1e-12)
    x_min = spqr_solve(A, b)
    assert np.linalg.norm(x_min) <= np.linalg.norm(x) + 1e-12


@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
@pytest.mark.parametrize("min2norm", [True, False])
def test_transposed_solve_of_a_wide_system_is_least_squares(dtype, min2norm):
    """A^T of a wide A is tall: transpose=True asks for the least-squares
    solution, whatever min2norm says."""
    A = matrix(4, 7, dtype, seed=12)
    At = A.toarray().T
    b = rhs(7, dtype=dtype)
    x = spqr_solve(A, b, transpose=True, min2norm=min2norm)
    assert x.shape == (4,)
    np.testing.assert_allclose(x, np.linalg.lstsq(At, b, rcond=None)[0], atol=1e-12)
    B = sp.csc_array(rhs(7, 3, dtype))
    X = spqr_solve(A, B, transpose=True, min2norm=min2norm, rhs_batch_size=2)
    assert X.shape == (4, 3) and X.indices.dtype == np.int32
    np.testing.assert_allclose(X.toarray(), np.linalg.lstsq(At, B.toarray(), rcond=None)[0], atol=1e-12)


@pytest.mark.parametrize("transpose, rows", [(True, 4), (False, 7)])
def test_wide_system_shape_error_names_the_callers_shape(transpose, rows):
    with pytest.raises(ValueError) as info:
        spqr_solve(matrix(4, 7), np.ones(rows), transpose=transpose)
    assert str(info.value) == (f"Right-hand side b must have compatible shape with A. Got b.shape=({rows},), "
                               f"but A.shape=(4, 7) (transpose={transpose}).")


@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_transposed_solve_of_a_tall_system(dtype):
    A = matrix(7, 4, dtype, seed=12)
    b = rhs(4, dtype=dtype)
    x = spqr_solve(A, b, transpose=True)
    assert x.shape == (7,)
    np.testing.assert_allclose(x, np.linalg.lstsq(A.toarray().T, b, rcond=None)[0], atol=1e-12)


@pytest.mark.parametrize("min2norm", [True, False])
@pytest.mark.parametrize("shape", SHAPES, ids=SHAPE_IDS)
@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_transposed_spqr_solve_is_the_plain_transpose(dtype, shape, min2norm):
    """transpose=True solves A^T x = b, for complex values too: least squares
    where A^T is tall, the minimum-norm solution where it is wide, for dense
    and sparse b."""
    m, n = shape
    A = matrix(m, n, dtype, seed=14)
    AT = A.toarray().T
    B = rhs(n, 3, dtype)
    expected = np.linalg.lstsq(AT, B, rcond=None)[0]
    x = spqr_solve(A, B[:, 0], transpose=True, min2norm=min2norm)
    np.testing.assert_allclose(x, expected[:, 0], atol=1e-12)
    np.testing.assert_allclose(spqr_solve(A, B, transpose=True, min2norm=min2norm), expected, atol=1e-12)
    X = spqr_solve(A, sp.csc_array(B), transpose=True, min2norm=min2norm, rhs_batch_size=2)
    assert X.format == "csc" and X.shape == (m, 3)
    np.testing.assert_allclose(X.toarray(), expected, atol=1e-12)


MIN2NORM_NOTE = (" The minimum 2-norm solution assumes that A has full row rank: x may be neither a least-squares "
                 "nor a minimum-norm solution. Pass min2norm=False for a least-squares solution.")


@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_rank_deficient_solutions_are_the_documented_ones(dtype):
    """For a rank-deficient A, complex values get the solution real ones do:
    the minimum-norm solution of an underdetermined system with b in range
    (A x = b for a wide A, A^T x = b for a tall one), a least-squares
    solution of an overdetermined one (A^T x = b for a wide A).  The warning
    names the caller's A, also where its transpose was factored, and on the
    min2norm path what that method assumes."""
    tall = matrix(7, 4, dtype, seed=5, rank=2)
    wide = with_itype(tall.T, np.int32, dtype)
    T, W = tall.toarray(), wide.toarray()
    cases = [
        (wide, W @ rhs(7, dtype=dtype), {}, W, "min-norm", MIN2NORM_NOTE),
        (tall, T.T @ rhs(7, dtype=dtype), {"transpose": True}, T.T, "min-norm", ""),
        (wide, rhs(7, dtype=dtype), {"transpose": True}, W.T, "least squares", ""),
    ]
    for A, b, kwargs, system, kind, note in cases:
        with pytest.warns(spqr_mod.SPQRRankDeficiencyWarning) as record:
            x = spqr_solve(A, b, **kwargs)
        assert [str(w.message) for w in record] == [
            f"Matrix is rank deficient: rank=2, A.shape={A.shape}. The solution may not be unique.{note}"]
        if kind == "min-norm":
            np.testing.assert_allclose(x, np.linalg.pinv(system) @ b, atol=1e-12)
        else:
            best = np.linalg.lstsq(system, b, rcond=None)[0]
            np.testing.assert_allclose(np.linalg.norm(system @ x - b), np.linalg.norm(system @ best - b), atol=1e-12)


def test_min2norm_warning_says_what_the_method_assumes():
    """A wide rank-deficient A with b outside its range: the default path's
    x is not a least-squares solution, and its warning says so and points to
    min2norm=False, whose x is one."""
    A = sp.csc_array(np.array([[1.0, 2.0, 0.0], [2.0, 4.0, 0.0]]))
    b = np.array([1.0, 0.0])
    best = np.linalg.norm(A @ np.linalg.lstsq(A.toarray(), b, rcond=None)[0] - b)
    opening = "Matrix is rank deficient: rank=1, A.shape=(2, 3). The solution may not be unique."
    for min2norm, note in [(True, MIN2NORM_NOTE), (False, "")]:
        with pytest.warns(spqr_mod.SPQRRankDeficiencyWarning) as record:
            x = spqr_solve(A, b, min2norm=min2norm)
        assert [str(w.message) for w in record] == [opening + note]
        residual = np.linalg.norm(A @ x - b)
        assert residual > best + 0.5 if min2norm else residual == pytest.approx(best, abs=1e-12)


def test_spqr_solve_rank_deficient_warns():
    A = matrix(6, 4, rank=3, seed=13)
    b = rhs(6)
    with pytest.warns(spqr_mod.SPQRRankDeficiencyWarning, match=r"rank=3, A.shape=\(6, 4\)"):
        x = spqr_solve(A, b)
    x_ref = np.linalg.lstsq(A.toarray(), b, rcond=None)[0]
    np.testing.assert_allclose(np.linalg.norm(A @ x - b), np.linalg.norm(A @ x_ref - b), atol=1e-12)


def test_spqr_solve_vector_shapes():
    A = matrix(6, 4)
    b = rhs(6)
    assert spqr_solve(A, b).shape == (4,)
    assert spqr_solve(A, b[:, None]).shape == (4, 1)


@pytest.mark.parametrize(
    "args, kwargs, exc, text",
    [
        ((np.ones(5),), {"rhs_batch_size": 2.5}, TypeError, None),
        (([1.0] * 5,), {}, ValueError, "b must be an ndarray or sparse matrix."),
        ((np.ones(4),), {}, ValueError, "Right-hand side b must have compatible shape with A. Got b.shape=(4,), "
                                        "but A.shape=(5, 3) (transpose=False)."),
        ((), {}, TypeError, r"spqr_solve() takes exactly 2 positional arguments (1 given)"),
    ],
)
def test_spqr_solve_errors(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        spqr_solve(matrix(5, 3), *args, **kwargs)
    if text:
        assert str(info.value) == text


# ---- spqr_qmult -------------------------------------------------------------------------------


@pytest.fixture(params=VARIANTS, ids=VARIANT_IDS)
def householder(request):
    dtype, itype = request.param
    A = matrix(6, 4, dtype, itype, seed=14)
    house, R, E = spqr(A, mode="householder")
    Q = spqr(A)[0].toarray()
    # Q from the Householder form, for the references below.
    Qh = spqr_qmult(house, np.eye(6, dtype=dtype))
    np.testing.assert_allclose(np.abs(Qh[:, :4]), np.abs(Q[:, :4]), atol=1e-12)
    return house, Qh, dtype


def test_spqr_qmult_methods(householder):
    house, Q, dtype = householder
    X = rhs(6, 3, dtype)
    QH = Q.conj().T
    np.testing.assert_allclose(spqr_qmult(house, X), Q @ X, atol=1e-12)
    np.testing.assert_allclose(spqr_qmult(house, X, "QTX"), QH @ X, atol=1e-12)
    np.testing.assert_allclose(spqr_qmult(house, X.T, "XQ"), X.T @ Q, atol=1e-12)
    np.testing.assert_allclose(spqr_qmult(house, X.T, method="XQT"), X.T @ QH, atol=1e-12)
    np.testing.assert_allclose(spqr_qmult(house, spqr_qmult(house, X, "QTX"), "QX"), X, atol=1e-12)
    Y = spqr_qmult(house, sp.csc_array(X), "QTX")
    assert Y.format == "csc" and Y.shape == (6, 3)
    np.testing.assert_allclose(Y.toarray(), QH @ X, atol=1e-12)
    assert spqr_qmult(tuple(house), X).flags.f_contiguous
    np.testing.assert_allclose(spqr_qmult(list(house), X), Q @ X, atol=1e-12)


def test_spqr_qmult_vectors(householder):
    house, Q, dtype = householder
    x = rhs(6, dtype=dtype)
    for method, expected in [("QX", Q @ x), ("QTX", Q.conj().T @ x), ("XQ", x @ Q), ("XQT", x @ Q.conj().T)]:
        y = spqr_qmult(house, x, method)
        assert y.shape == (6,)
        np.testing.assert_allclose(y, expected, atol=1e-12)
    np.testing.assert_allclose(spqr_qmult(house, spqr_qmult(house, x), "QTX"), x, atol=1e-12)


def test_spqr_qmult_sparse_of_other_index_width():
    A = matrix(6, 4, itype=np.int64, seed=15)
    house = spqr(A, mode="householder")[0]
    X = with_itype(rhs(6, 2), np.int32)
    np.testing.assert_allclose(spqr_qmult(house, X).toarray(), spqr_qmult(house, X.toarray()), atol=1e-13)


def test_spqr_qmult_real_sparse_with_complex_house():
    house = spqr(matrix(6, 4, np.complex128, seed=16), mode="householder")[0]
    X = rhs(6, 2)
    np.testing.assert_allclose(spqr_qmult(house, sp.csc_array(X)).toarray(), spqr_qmult(house, X.astype(complex)),
                               atol=1e-13)


def test_spqr_qmult_operand_may_share_memory_with_the_householder_form(householder):
    """The library reads the Householder form and X and writes only a product
    it allocates itself, so an X laid over the coefficients is safe."""
    house, Q, dtype = householder
    H, tau, v = house
    buffer = np.concatenate([tau, np.zeros(6 - tau.size, dtype)])
    X = buffer.reshape(6, 1, order="F")
    assert np.shares_memory(X, buffer[:tau.size])
    expected = Q @ X
    np.testing.assert_allclose(spqr_qmult((H, buffer[:tau.size], v), X), expected, atol=1e-12)
    np.testing.assert_array_equal(buffer[:tau.size], tau)


def test_spqr_qmult_accepts_a_column_tau():
    house = spqr(matrix(6, 4, seed=17), mode="householder")[0]
    H, tau, v = house
    X = rhs(6, 2)
    np.testing.assert_allclose(spqr_qmult((H, tau[:, None], v), X), spqr_qmult(house, X))


def bad_houses():
    house = spqr(matrix(6, 4, seed=18), mode="householder")[0]
    H, tau, v = house
    swapped = v.copy()
    swapped[0] = swapped[1]
    return [
        ((H, tau), "values to unpack"),
        ((H, tau, v, v), "too many values"),
        ((H, tau.astype(np.float32), v), "tau dtype mismatch"),
        ((H, tau[:-1], v), "tau shape mismatch"),
        ((H, tau, v.astype(np.int64)), "v dtype mismatch"),
        ((H, tau, v[:, None]), "v shape mismatch"),
        ((H, tau, v[:-1]), "v shape mismatch"),
        ((H, tau, swapped), "v is not a permutation"),
        ((H, tau, v + 1), "v is not a permutation"),
        ((np.ones(3), tau, v), "2-D"),
    ]


@pytest.mark.parametrize("index", range(10))
def test_spqr_qmult_refuses_bad_houses(index):
    house, cause = bad_houses()[index]
    with pytest.raises(ValueError) as info:
        spqr_qmult(house, np.ones((6, 1)))
    assert str(info.value) == f"{HOUSE_ERROR}{house}."
    assert isinstance(info.value.__context__, Exception) and cause in str(info.value.__context__)


@pytest.mark.parametrize(
    "X, method, exc, text",
    [
        (np.ones((6, 1, 1)), "bad", ValueError, "X must be a 1D or 2D array."),
        (np.ones((6, 1)), "qx", ValueError, "Invalid method 'qx'. Expected one of ['QX', 'QTX', 'XQ', 'XQT']."),
        (np.ones((6, 1)), None, ValueError, "Invalid method 'None'. Expected one of ['QX', 'QTX', 'XQ', 'XQT']."),
        (np.ones((6, 1)), 1, TypeError, "Expected str, got int"),
        (np.ones((3, 6)), "QX", ValueError, "Input X must have compatible shape with Q. Expected 6, got 3."),
        (np.ones((6, 3)), "XQ", ValueError, "Input X must have compatible shape with Q. Expected 6, got 3."),
        (np.ones(5), "XQ", ValueError, "Input X must have compatible shape with Q. Expected 6, got 5."),
        ([[1, 2]] * 6, "QX", ValueError, "Buffer dtype mismatch"),
        (np.ones((6, 2), np.float32), "QX", ValueError, "Buffer dtype mismatch"),
        ([[1.0], [1.0, 2.0]], "QX", ValueError, "X must be an ndarray or sparse matrix."),
    ],
)
def test_spqr_qmult_errors(X, method, exc, text):
    house = spqr(matrix(6, 4, seed=19), mode="householder")[0]
    with pytest.raises(exc) as info:
        spqr_qmult(house, X, method)
    assert str(info.value).startswith(text)


class _FailingArray:
    """Array-like whose conversion to an array raises `error`."""

    def __init__(self, error):
        self.error = error

    def __array__(self, dtype=None, copy=None):
        raise self.error


@pytest.mark.parametrize(
    "error, passes",
    [
        (MemoryError("no room for X"), True),
        (RuntimeError("the source of X is closed"), True),
        # What NumPy raises for something that cannot be an array.
        (TypeError("not an array"), False),
        (ValueError("inhomogeneous shape"), False),
    ],
    ids=["memory", "runtime", "type", "value"],
)
def test_spqr_qmult_lets_a_failed_conversion_of_x_say_why(error, passes):
    """Only a conversion that fails as NumPy fails for a non-array becomes
    "X must be an ndarray or sparse matrix."; running out of memory, or an
    error of X's own, reaches the caller as it was raised."""
    house = spqr(matrix(6, 4, seed=19), mode="householder")[0]
    with pytest.raises(Exception) as info:
        spqr_qmult(house, _FailingArray(error))
    if passes:
        assert info.value is error
    else:
        assert type(info.value) is ValueError and str(info.value) == "X must be an ndarray or sparse matrix."
        assert info.value.__context__ is error


def test_spqr_qmult_object_x_is_refused():
    house = spqr(matrix(6, 4, seed=19), mode="householder")[0]
    with pytest.raises(ValueError):
        spqr_qmult(house, [[object()]] * 6)


# ---- _qmult ---------------------------------------------------------------------------------


@pytest.fixture
def real_house():
    house = spqr(matrix(6, 4, seed=20), mode="householder")[0]
    H, tau, v = house
    return H, np.asfortranarray(tau.reshape(1, -1)), v


def test_qmult_kernel_dispatch(real_house):
    H, tau, v = real_house
    X = np.asfortranarray(rhs(6, 2))
    expected = spqr_qmult((H, tau, v), X)
    np.testing.assert_allclose(spqr_mod._qmult(1, H, tau, v, X), expected)
    np.testing.assert_allclose(spqr_mod._qmult(method=1, H=H, tau=tau, v=v, X=X), expected)
    np.testing.assert_allclose(spqr_mod._qmult["double|int32_t"](1, H, tau, v, X), expected)
    assert spqr_mod._qmult.__signatures__.keys() == {"double|int32_t", "double|int64_t", "double complex|int32_t",
                                                      "double complex|int64_t"}
    assert spqr_mod._qmult["double|int64_t"].__qualname__ == "_qmult[double[::1, :],int64_t[::1]]"
    assert spqr_mod._qmult.__doc__ == "Dispatch the correct typed qmult function."
    with pytest.raises(TypeError, match="^No matching signature found$"):
        spqr_mod._qmult(1, H, tau.astype(np.int64), v, X)
    with pytest.raises(TypeError, match=r"^Expected at least 5 arguments, got 2$"):
        spqr_mod._qmult(1, H)


@pytest.mark.parametrize(
    "change, exc, text",
    [
        ({"tau": None}, TypeError, "Function call with ambiguous argument types"),
        ({"X": np.ones((6, 2), np.float32)}, ValueError, "Buffer dtype mismatch"),
        ({"X": np.ones((6, 2))}, ValueError, "Buffer not fortran contiguous."),
        ({"X": np.ones((6, 2), np.complex128, order="F")}, ValueError, "Buffer dtype mismatch"),
        ({"tau": np.ones((1, 3), order="F")}, ValueError, "tau must have shape (1, 4), got (1, 3)."),
        ({"v": np.arange(5, dtype=np.int32)}, ValueError, "v must have 6 entries"),
        ({"v": np.zeros(6, dtype=np.int32)}, ValueError, "v must be a permutation of the rows of H."),
        ({"v": np.arange(1, 7, dtype=np.int32)}, ValueError, "v must be a permutation of the rows of H."),
        ({"v": np.arange(6, dtype=np.int64)}, ValueError, "H must have the value type of tau and the index type"),
        ({"tau": np.ones((1, 4), np.complex128, order="F")}, ValueError, "H must have the value type of tau"),
        ({"X": np.ones((5, 2), order="F")}, ValueError, "Input X must have compatible shape with Q."),
        ({"method": 7}, ValueError, "Invalid method code 7."),
        ({"H": np.ones(3)}, AttributeError, "'numpy.ndarray' object has no attribute 'indptr'"),
        ({"H": np.ones((6, 4))}, AttributeError, "'numpy.ndarray' object has no attribute 'indptr'"),
    ],
)
def test_qmult_kernel_checks(real_house, change, exc, text):
    H, tau, v = real_house
    args = {"method": 1, "H": H, "tau": tau, "v": v, "X": np.asfortranarray(np.ones((6, 2)))}
    args.update(change)
    with pytest.raises(exc) as info:
        spqr_mod._qmult(**args)
    assert str(info.value).startswith(text)


class CscLike:
    """Not a SciPy array: only the four attributes the kernel reads."""

    def __init__(self, A):
        self.shape, self.indptr, self.indices, self.data = A.shape, A.indptr, A.indices, A.data


@pytest.mark.parametrize("sparse", [False, True])
def test_qmult_kernel_takes_any_object_with_csc_attributes(real_house, sparse):
    H, tau, v = real_house
    X = np.asfortranarray(rhs(6, 2))
    X = sp.csc_array(X) if sparse else X
    Y = spqr_mod._qmult(1, CscLike(H), tau, v, X)
    expected = spqr_mod._qmult(1, H, tau, v, X)
    np.testing.assert_allclose(Y.toarray() if sparse else Y, expected.toarray() if sparse else expected)
    # The arrays are checked as they are: a broken pattern is refused.
    broken = CscLike(H)
    broken.indices = H.indices.copy()
    broken.indices[0] = 10**6
    with pytest.raises(ValueError, match="describe a (canonical )?CSC matrix"):
        spqr_mod._qmult(1, broken, tau, v, X)


def test_qmult_kernel_variant_refuses_none(real_house):
    H, tau, v = real_house
    X = np.asfortranarray(np.ones((6, 2)))
    kernel = spqr_mod._qmult["double|int32_t"]
    with pytest.raises(TypeError, match="^Argument 'tau' must not be None$"):
        kernel(1, H, None, v, X)
    with pytest.raises(TypeError, match="^Argument 'v' must not be None$"):
        kernel(1, H, tau, None, X)


@pytest.mark.parametrize("sparse", [False, True])
def test_qmult_kernel_empty_house(sparse):
    H = sp.csc_array((0, 0))
    H.indptr = H.indptr.astype(np.int32)
    H.indices = H.indices.astype(np.int32)
    X = sp.csc_array((0, 2)) if sparse else np.zeros((0, 2), order="F")
    with pytest.raises(IndexError, match=r"^Out of bounds on buffer access \(axis 0\)$"):
        spqr_mod._qmult(1, H, np.zeros((1, 0), order="F"), np.zeros(0, np.int32), X)
    with pytest.raises(IndexError):
        spqr_qmult((H, np.zeros(0), np.zeros(0, np.int32)), X)


@pytest.mark.needs_hooks
def test_householder_multiplication_frees_everything(real_house, live):
    H, tau, v = real_house
    X = np.asfortranarray(rhs(6, 3))
    spqr_qmult((H, tau, v), X)
    before = live()
    for method in ("QX", "QTX", "XQ", "XQT"):
        operand = X if method in ("QX", "QTX") else np.asfortranarray(X.T)
        spqr_qmult((H, tau, v), operand, method)
        spqr_qmult((H, tau, v), sp.csc_array(operand), method)
    assert live() == before


# ---- Householder vectors a caller builds ---------------------------------------------------


def householder_form(columns, m=6, dtype=np.float64, itype=np.int32, seed=0):
    """(H, tau, v) with m rows: column j of H holds the entries columns[j], a
    {row: value} dict (explicit zeros kept); random coefficients and row
    permutation."""
    rng = np.random.default_rng(seed)
    rows = [i for column in columns for i in column]
    cols = [j for j, column in enumerate(columns) for _ in column]
    values = np.array([x for column in columns for x in column.values()], dtype=dtype)
    H = with_itype(sp.coo_array((values, (rows, cols)), shape=(m, len(columns))), itype, dtype)
    tau = rng.uniform(0.5, 1.5, len(columns)).astype(dtype)
    if np.dtype(dtype).kind == "c":
        tau += 0.5j * rng.standard_normal(len(columns))
    return H, tau, rng.permutation(m).astype(itype)


def householder_q(H, tau, v):
    """The Q of (H, tau, v): the product of the reflections I - tau_j h_j h_j^H
    of H's columns, its rows in the order v gives."""
    m = H.shape[0]
    Q = np.eye(m, dtype=H.dtype)
    for j in range(H.shape[1]):
        h = H[:, [j]].toarray()
        Q = Q @ (np.eye(m) - tau[j] * (h @ h.conj().T))
    return Q[v, :]


# What the library applies as given: columns in any order of their leading
# rows, more columns than rows, columns of the leading 1 alone, none at all.
UNUSUAL_HOUSES = {
    "leading-rows-decrease": [{3: 1, 4: 0.5, 5: -0.2}, {1: 1, 2: 0.3, 5: 0.7}, {0: 1, 4: -0.4}],
    "more-columns-than-rows": [{0: 1, 1: 0.5}, {1: 1, 2: 0.2}, {2: 1, 3: -0.3}, {3: 1, 4: 0.4}, {4: 1, 5: 0.1},
                               {5: 1}, {2: 1, 4: 0.6}, {3: 1, 5: -0.5}],
    "leading-entries-alone": [{0: 1}, {5: 1}, {2: 1}],
    "no-columns": [],
}
# What it cannot: an empty column (it read past H's arrays and wrote through
# the value, or handed the BLAS an empty panel and returned uninitialised
# memory), and a column whose first entry is not its leading 1 (taken as 1
# whatever it holds).
BROKEN_HOUSES = {
    "last-column-empty": ([{0: 1, 1: 0.5}, {1: 1, 2: 0.3}, {}], "column 2 of H is empty"),
    "first-column-empty": ([{}, {1: 1, 2: 0.3}], "column 0 of H is empty"),
    "all-columns-empty": ([{}, {}, {}, {}], "column 0 of H is empty"),
    "leading-two": ([{0: 1, 1: 0.5}, {1: 2, 2: 0.3}], "column 1 of H starts with another value"),
    "leading-zero-stored": ([{0: 1, 1: 0.5}, {2: 0, 3: 1, 4: 0.5}], "column 1 of H starts with another value"),
    "leading-minus-one": ([{4: -1, 5: 0.5}], "column 0 of H starts with another value"),
}
PRODUCTS = {"QX": lambda Q, X: Q @ X, "QTX": lambda Q, X: Q.conj().T @ X,
            "XQ": lambda Q, X: X.T @ Q, "XQT": lambda Q, X: X.T @ Q.conj().T}


@pytest.mark.parametrize("dtype, itype", VARIANTS, ids=VARIANT_IDS)
@pytest.mark.parametrize("name", UNUSUAL_HOUSES)
def test_householder_vectors_in_any_valid_pattern(name, dtype, itype):
    house = householder_form(UNUSUAL_HOUSES[name], dtype=dtype, itype=itype)
    Q = householder_q(*house)
    X = rhs(6, 3, dtype)
    for method, product in PRODUCTS.items():
        operand = X if method in ("QX", "QTX") else X.T
        np.testing.assert_allclose(spqr_qmult(house, operand, method), product(Q, X), atol=1e-13)
        Y = spqr_qmult(house, sp.csc_array(operand), method)
        np.testing.assert_allclose(Y.toarray(), product(Q, X), atol=1e-13)


@pytest.mark.parametrize("dtype, itype", VARIANTS, ids=VARIANT_IDS)
@pytest.mark.parametrize("name", BROKEN_HOUSES)
def test_householder_vectors_must_start_with_their_leading_one(name, dtype, itype):
    columns, fault = BROKEN_HOUSES[name]
    H, tau, v = householder_form(columns, dtype=dtype, itype=itype)
    tau_row = np.asfortranarray(tau.reshape(1, -1))
    X = rhs(6, 3, dtype)
    for method, code in (("QX", 1), ("QTX", 0), ("XQ", 3), ("XQT", 2)):
        operand = np.asfortranarray(X if code <= 1 else X.T)
        for call in (lambda: spqr_qmult((H, tau, v), operand, method),
                     lambda: spqr_qmult((H, tau, v), sp.csc_array(operand), method),
                     lambda: spqr_mod._qmult(code, H, tau_row, v, operand)):
            with pytest.raises(ValueError) as info:
                call()
            assert fault in str(info.value)


# ---- arrays changed in place after validation ---------------------------------------------


def stale(A, row=None, swap=False):
    """A validated CSC array whose index arrays are then changed in place:
    scipy keeps its cached canonical flag, so only the native check sees it."""
    A = A.copy()
    assert A.has_canonical_format
    spqr_mod.validate_csc_input(A)
    if swap:
        A.indices[[0, 1]] = A.indices[[1, 0]]
    else:
        A.indices[1] = row
    return A


STALE_CASES = [{"row": 10**6}, {"row": -1}, {"swap": True}]


@pytest.mark.parametrize("case", STALE_CASES)
@pytest.mark.parametrize(
    "call",
    [
        lambda A: spqr(A),
        lambda A: spqr(A, mode="householder"),
        lambda A: SPQRFactor(A),
        lambda A: spqr_factor(matrix(6, 4)).factorize(A),
        lambda A: spqr_factor(matrix(6, 4)).qmult(A, "QTX"),
        lambda A: spqr_factor(A, use_singletons=True),
    ],
    ids=["spqr", "householder", "SPQRFactor", "factorize", "qmult", "spqr_factor"],
)
def test_stale_canonical_arrays_are_refused(call, case):
    A = stale(matrix(6, 4), **case)
    if case.get("swap"):  # rows out of order alone: answered as the canonical matrix
        call(A)
        return
    with pytest.raises(ValueError, match="do not describe a (canonical )?CSC matrix"):
        call(A)


@pytest.mark.parametrize("case", STALE_CASES)
def test_stale_wide_matrix_is_refused_before_it_is_transposed(case):
    A = stale(matrix(4, 6), **case)
    if case.get("swap"):  # rows out of order alone: answered as the canonical matrix
        np.testing.assert_allclose(spqr_solve(A, np.ones(4)), spqr_solve(A.toarray(), np.ones(4)))
        return
    with pytest.raises(ValueError, match="describe a (canonical )?CSC matrix"):
        spqr_solve(A, np.ones(4))


@pytest.mark.parametrize("case", STALE_CASES)
def test_stale_householder_vectors_are_refused(case):
    house = spqr(matrix(6, 4, seed=21), mode="householder")[0]
    H = stale(house.H, **case)
    if case.get("swap"):  # the public function reads the canonical vectors, as the twin; the kernel refuses
        def outcome(H):
            try:
                return spqr_qmult((H, house.tau, house.perm), np.ones(6))
            except ValueError as e:
                return str(e)

        got, want = outcome(H), outcome(sp.csc_array(H.toarray()))
        assert got == want if isinstance(want, str) else np.allclose(got, want)
    else:
        with pytest.raises(ValueError, match="describe a (canonical )?CSC matrix"):
            spqr_qmult((H, house.tau, house.perm), np.ones(6))
    with pytest.raises(ValueError, match="describe a (canonical )?CSC matrix"):
        spqr_mod._qmult(1, H, np.asfortranarray(house.tau.reshape(1, -1)), house.perm, np.ones((6, 1), order="F"))


# ---- tracebacks and random matrices --------------------------------------------------------


@pytest.mark.parametrize(
    "call, names",
    [
        (lambda: spqr(matrix(3, 3), mode="x"), ["morlax.spqr.spqr"]),
        (lambda: spqr_solve(matrix(3, 3), np.ones(2)), ["morlax.spqr.SPQRFactor.solve", "morlax.spqr.spqr_solve"]),
        (lambda: spqr_qmult((1, 2), np.ones(2)), ["morlax.spqr.spqr_qmult"]),
        (lambda: SPQRFactor(matrix(3, 3), order="x"), ["morlax.spqr.SPQRFactor.__init__"]),
        (lambda: spqr_factor(matrix(3, 3)).qmult(np.ones(3), "x"),
         ["morlax.spqr._qmult_int_from_str", "morlax.spqr.SPQRFactor.qmult"]),
    ],
)
def test_traceback_entries(call, names):
    with pytest.raises(Exception) as info:
        call()
    entries = [entry.name for entry in info.traceback][-len(names):]
    assert entries == names[::-1]


hypothesis = pytest.importorskip("hypothesis")
st = hypothesis.strategies


@hypothesis.settings(max_examples=60, deadline=None)
@hypothesis.given(
    m=st.integers(1, 9), n=st.integers(1, 9), density=st.floats(0.0, 1.0), seed=st.integers(0, 2**16),
    complex_values=st.booleans(), wide_index=st.booleans(),
)
def test_random_matrices(m, n, density, seed, complex_values, wide_index):
    rng = np.random.default_rng(seed)
    D = np.where(rng.random((m, n)) < density, rng.standard_normal((m, n)), 0.0)
    dtype = np.complex128 if complex_values else np.float64
    if complex_values:
        D = D + 1j * np.where(D != 0, rng.standard_normal((m, n)), 0.0)
    A = with_itype(D, np.int64 if wide_index else np.int32, dtype)
    Q, R, E = spqr(A)
    E = columns(E, n)
    np.testing.assert_allclose(Q.toarray() @ R.toarray(), D[:, E], atol=1e-10)
    house, R2, E2 = spqr(A, mode="householder")
    np.testing.assert_allclose(spqr_qmult(house, R2.toarray()), D[:, columns(E2, n)], atol=1e-10)
    b = rng.standard_normal(m).astype(dtype)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", spqr_mod.SPQRRankDeficiencyWarning)
        F = SPQRFactor(A, use_singletons=True)
        x = F.solve(b)
        G = F.copy()
        np.testing.assert_array_equal(G.solve(b), x)
    # A least-squares solution: its residual is orthogonal to the columns of A.
    residual = D @ x - b
    scale = max(1.0, np.abs(D).max() * np.abs(x).max(), np.abs(b).max())
    np.testing.assert_allclose(D.conj().T @ residual, 0, atol=1e-9 * scale * max(m, n))
