"""morlax.cholmod: CholeskyFactor and cho_factor, ldl_factor, cholesky, ldl,
cho_solve, checked against the mathematics (residuals, reconstruction of
P A P', refactoring) and against NumPy and SciPy."""
import gc
import inspect
import pickle
import re
import sys
import warnings

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import morlax.cholmod as cholmod
from morlax.cholmod import (  # noqa: E402
    CholeskyFactor,
    CholmodError,
    CholmodNotPositiveDefiniteError,
    CholmodWarning,
    cho_factor,
    cho_solve,
    cholesky,
    ldl,
    ldl_factor,
)

from helpers import beyond_int32, is_permutation, outcomes_under_memory_limit, perm_matrix, rel_err
from matrices import laplacian_2d, laplacian_3d, load, shifted_laplacian_2d, with_itype

hooks = getattr(cholmod, "_testing", None)

ITYPES = [np.int32, np.int64]
DTYPES = [np.float32, np.float64, np.complex64, np.complex128]
SYSTEMS = ["A", "LDLt", "LD", "DLt", "L", "Lt", "D"]
SYMBOLIC = "Factor is symbolic. Call `factorize` before updating."


# ---- matrices --------------------------------------------------------------------


def can24():
    # A pattern: made positive definite by a dominant diagonal.
    P = load("cholmod_can___24")
    P.data[:] = -1.0
    P.setdiag(0)
    P.eliminate_zeros()
    return sp.csc_array(P + sp.diags_array(1.0 - P.sum(axis=0)))


def complex_spd(n=12, seed=0):
    rng = np.random.default_rng(seed)
    B = sp.random_array((n, n), density=0.3, rng=rng, dtype=np.complex128)
    B = B + 1j * sp.random_array((n, n), density=0.3, rng=rng)
    return sp.csc_array(B @ B.conj().T + n * sp.eye_array(n))


def tol(dtype):
    return 2e-3 if np.dtype(dtype).itemsize in (4, 8) and np.dtype(dtype) != np.float64 else 1e-9


@pytest.fixture
def A():
    return laplacian_2d(5)


# ---- construction and lifecycle ----------------------------------------------------


def test_construction_defaults(A):
    f = CholeskyFactor(A)
    assert (f.is_lower, f.sym_kind, f.rcond, f.is_numeric) == (True, "sym", -1.0, False)
    assert f.dtype == np.dtype(np.bool_) and f.itype == np.dtype(np.int32) and f.N == 25
    assert f.perm.dtype == f.colcount.dtype == np.int32 and len(f.perm) == len(f.colcount) == 25
    assert is_permutation(f.perm, 25)
    assert f.nnz == f.colcount.sum()
    assert f.perm is f.perm and f.colcount is f.colcount
    with pytest.raises(ValueError, match="read-only"):
        f.perm[0] = 1
    with pytest.raises(ValueError, match="read-only"):
        f.colcount[0] = 1
    lines = str(f).split("\n")
    assert lines[0] == "Cholesky factorization of size 25x25" and lines[6] == "  dtype:    np.bool"
    assert lines[3] == "  Triangle: lower" and len(lines) == 8
    assert repr(f) == (f"CholeskyFactor(N=25, nnz={f.nnz}, is_ll=False, is_super=False, itype=np.int32, "
                       f"dtype=np.bool, order={f.order})")


@pytest.mark.parametrize(
    "kwargs, shape, exc, text",
    [
        ({"sym_kind": "SYM"}, (3, 4), ValueError, "Unknown symmetry kind: SYM. Must be one of 'sym', 'row', 'col'."),
        ({}, (3, 4), ValueError, "Expected square matrix. Got (3, 4)."),
        ({"supernodal_mode": "fast", "order": "nope"}, (3, 3), ValueError, "Unknown factorization mode: fast."),
        ({"order": "nope"}, (3, 3), ValueError, "Unknown ordering method: nope."),
        ({"supernodal_mode": ["auto"]}, (3, 3), TypeError, "unhashable"),
    ],
)
def test_construction_errors(kwargs, shape, exc, text):
    A = sp.csc_array(np.eye(*shape) + np.eye(*shape, k=1))
    with pytest.raises(exc) as info:
        CholeskyFactor(A, **kwargs)
    assert str(info.value).startswith(text)


def test_construction_refuses_an_empty_pattern():
    with pytest.raises(CholmodNotPositiveDefiniteError, match="^Input matrix not positive definite.$"):
        CholeskyFactor(sp.csc_array((3, 3)))
    f = CholeskyFactor(sp.csc_array((0, 0)))
    assert f.N == 0


@pytest.mark.parametrize("kind, n", [("row", 3), ("col", 4)])
def test_rectangular_kinds_analyse_the_product(kind, n):
    A = sp.csc_array(np.arange(1.0, 13.0).reshape(3, 4))
    f = CholeskyFactor(A, sym_kind=kind, lower=False)
    assert f.N == n and f.sym_kind == kind and "Triangle: upper" in str(f)


@pytest.mark.parametrize(
    "order, name, identity",
    [(None, "natural", True), ("natural", "natural", True), ("postordered", "postordered", False),
     ("amd", "amd", False), ("metis", "metis", False), ("nesdis", "nesdis", False), ("colamd", "colamd", False),
     ("default", None, False), ("best", None, False),
     # No permutation can be given: the analysis falls back to AMD and says so.
     ("given", "amd", False)],
)
def test_orderings(A, order, name, identity):
    f = CholeskyFactor(A, order=order)
    assert f.order == name if name else f.order in {"natural", "amd", "metis", "nesdis", "colamd", "postordered"}
    assert is_permutation(f.perm, 25)
    if identity:
        assert list(f.perm) == list(range(25))
    f.factorize(A)
    b = np.arange(25.0)
    assert rel_err(A @ f.solve(b), b) < 1e-12


@pytest.mark.needs_hooks
@pytest.mark.parametrize(
    "order, nmethods, ordering, postorder",
    [("default", 0, None, None), ("best", 9, None, None), (None, 1, 0, 0), ("natural", 1, 0, 0),
     ("amd", 1, 2, 1), ("metis", 1, 3, 1), ("nesdis", 1, 4, 1), ("colamd", 1, 5, 1), ("postordered", 1, 0, 1),
     ("given", 1, 1, 0)],
)
def test_ordering_settings(A, order, nmethods, ordering, postorder):
    defaults = hooks["common_settings"](CholeskyFactor(A))
    settings = hooks["common_settings"](CholeskyFactor(A, order=order))
    assert settings["nmethods"] == nmethods
    assert settings["ordering"] == (defaults["ordering"] if ordering is None else ordering)
    assert settings["postorder"] == (defaults["postorder"] if postorder is None else postorder)


@pytest.mark.needs_hooks
def test_supernodal_modes_and_final_settings(A):
    for mode, code in [("auto", 1), ("simplicial", 0), ("supernodal", 2), (None, 1)]:
        assert hooks["common_settings"](CholeskyFactor(A, supernodal_mode=mode))["supernodal"] == code
    f = CholeskyFactor(A)
    for ldl_kind in (True, False):
        f.factorize(A, ldl=ldl_kind)
        settings = hooks["common_settings"](f)
        assert settings["final_ll"] == (not ldl_kind)
        assert (settings["final_asis"], settings["final_super"], settings["final_pack"], settings["final_monotonic"],
                settings["final_resymbol"], settings["quick_return_if_not_posdef"]) == (0, 0, 1, 1, 1, 1)
    assert hooks["common_settings"](f.copy()) == hooks["common_settings"](f)


def test_objects_without_a_factor_raise():
    bare = CholeskyFactor.__new__(CholeskyFactor)
    for name in ["N", "perm", "colcount", "dtype", "is_ll", "factor", "L"]:
        with pytest.raises(ValueError, match="The factor pointer is NULL."):
            getattr(bare, name)
    with pytest.raises(ValueError, match="The factor pointer is NULL."):
        bare.copy()
    with pytest.raises((ValueError, AssertionError)):
        bare.factorize(sp.eye_array(2, format="csc"))
    with pytest.raises(ValueError, match="The factor pointer is NULL."):
        bare.solve(np.ones(2))
    del bare
    gc.collect()


def test_second_init_is_refused(A):
    f = CholeskyFactor(A)
    with pytest.raises(RuntimeError, match="already initialized"):
        f.__init__(A)
    assert f.N == 25
    # A construction that failed before the analysis may be retried.
    g = CholeskyFactor.__new__(CholeskyFactor)
    with pytest.raises(ValueError):
        g.__init__(A, sym_kind="bad")
    g.__init__(A)
    assert g.N == 25


def test_pickling_and_copying_are_refused(A):
    f = cho_factor(A)
    text = "self._Common,self._cm,self._factor cannot be converted to a Python object for pickling"
    with pytest.raises(TypeError, match=f"^{text}$".replace(".", r"\.")):
        pickle.dumps(f)
    import copy

    with pytest.raises(TypeError):
        copy.copy(f)


def test_copy_is_independent(A):
    f = cho_factor(A, lower=True)
    g = f.copy()
    assert type(g) is CholeskyFactor and g is not f
    assert (g.rcond, g.sym_kind, g.is_lower, g.is_ll) == (f.rcond, f.sym_kind, f.is_lower, f.is_ll)
    b = np.arange(25.0)
    x = f.solve(b)
    g.factorize(2 * A)
    g.update(sp.csc_array(np.ones((25, 1))))
    assert np.array_equal(f.solve(b), x)
    assert rel_err(g.solve(b), np.linalg.solve((2 * A).toarray() + 1, b)) < 1e-10


# ---- numeric factorization and solves ----------------------------------------------


@pytest.mark.parametrize("itype", ITYPES)
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("ldl_kind", [False, True])
@pytest.mark.parametrize("mode", ["simplicial", "supernodal"])
def test_factors_reconstruct_and_all_systems_solve(itype, dtype, ldl_kind, mode):
    base = complex_spd(15) if np.dtype(dtype).kind == "c" else laplacian_2d(4) + 0.1 * sp.eye_array(16)
    A = with_itype(base, itype, dtype)
    f = CholeskyFactor(A, order="amd", supernodal_mode=mode)
    assert f.factorize(A, ldl=ldl_kind) is f
    assert (f.is_numeric, f.is_ll, f.dtype, f.itype) == (True, not ldl_kind, np.dtype(dtype), np.dtype(itype))
    n = f.N
    L, D = f.L, f.D
    assert L.dtype == D.dtype == dtype
    P = perm_matrix(f.perm)
    PAPt = P @ A @ P.T
    assert rel_err(L @ D @ L.conj().T, PAPt) < tol(dtype)
    assert f.is_ll == (not ldl_kind)  # reading the factors keeps the kind
    rng = np.random.default_rng(2)
    b = rng.standard_normal((n, 2)).astype(dtype)
    if np.dtype(dtype).kind == "c":
        b = b + 1j * rng.standard_normal((n, 2)).astype(dtype)
    Lh = L.conj().T
    if f.is_ll:
        D = sp.eye_array(n, dtype=dtype)  # the D systems of an LL' factor use the identity
    matrices = {"A": A, "LDLt": L @ D @ Lh, "LD": L @ D, "DLt": D @ Lh, "L": L, "Lt": Lh, "D": D}
    for system in SYSTEMS:
        x = f.solve(b, system=system)
        assert x.dtype == dtype and x.shape == (n, 2) and x.flags.f_contiguous
        assert rel_err(matrices[system] @ x, b) < tol(dtype), system


@pytest.mark.parametrize("dtype", DTYPES)
def test_dense_and_sparse_right_hand_sides(A, dtype):
    A = with_itype(A, dtype=dtype)
    f = cho_factor(A)
    b = np.arange(25.0).astype(dtype)
    b_before = b.copy()
    x1 = f.solve(b)
    assert x1.shape == (25,) and rel_err(A @ x1, b) < tol(dtype)
    assert f.solve(b[:, None]).shape == (25, 1)
    assert np.array_equal(b, b_before)
    B = sp.random_array((25, 3), density=0.3, rng=1, format="coo").astype(dtype)
    X = f.solve(B)
    assert type(X) is sp.csc_array and X.shape == (25, 3) and X.dtype == dtype
    assert rel_err(X, f.solve(B.toarray())) < tol(dtype)
    x_col = f.solve(sp.coo_array(b))
    assert x_col.shape == (25,) and rel_err(x_col.toarray(), x1) < tol(dtype)


@pytest.mark.parametrize(
    "make",
    [laplacian_2d.__name__, laplacian_3d.__name__, "can24", "pts5ldd03"],
)
@pytest.mark.parametrize("order", ["default", "metis", "nesdis"])
def test_agrees_with_scipy_spsolve(make, order):
    A = {"laplacian_2d": lambda: laplacian_2d(12), "laplacian_3d": lambda: laplacian_3d(6), "can24": can24,
         "pts5ldd03": lambda: load("cholmod_pts5ldd03")}[make]()
    b = np.random.default_rng(3).standard_normal(A.shape[0])
    expected = spla.spsolve(A, b)
    for factor in (cho_factor, ldl_factor):
        x = factor(A, order=order).solve(b)
        assert rel_err(x, expected) < 1e-9
    assert rel_err(cho_solve(A, b), expected) < 1e-9


@pytest.mark.parametrize("mode", ["simplicial", "supernodal"])
@pytest.mark.parametrize("itype", [np.int32, np.int64])
def test_factorize_with_entries_outside_the_analysed_pattern(mode, itype):
    # The supernodal numeric step would drop the new corner entries silently.
    A = laplacian_2d(40)
    B = A.tolil()
    B[0, A.shape[0] - 1] = B[A.shape[0] - 1, 0] = 0.5
    A, B = with_itype(A, itype), with_itype(sp.csc_array(B), itype)
    b = np.ones(A.shape[0])
    for f in (CholeskyFactor(A, supernodal_mode=mode), CholeskyFactor(A, supernodal_mode=mode).copy()):
        x = f.factorize(B).solve(b)
        assert rel_err(B @ x, b) < 1e-12
        assert rel_err(f.factorize(A).solve(b), spla.spsolve(A, b)) < 1e-12


def dense_indefinite(dtype=np.float64, n=100):
    """diag(4, ..., 4, -4) + 0.01 (Hermitian, 0.01j above the diagonal, for
    complex types): nonsingular and indefinite, and dense enough that the
    default analysis is supernodal."""
    M = np.diag([4.0] * (n - 1) + [-4.0]) + 0.01
    if np.dtype(dtype).kind == "c":
        M = M + 0.01j * (np.triu(np.ones((n, n)), 1) - np.tril(np.ones((n, n)), -1))
    return with_itype(sp.csc_array(M), dtype=dtype)


def reference_solution(A, b):
    """SciPy's solution in double precision (SuperLU: no BLAS threads)."""
    wide = np.complex128 if np.dtype(A.dtype).kind == "c" else np.float64
    return spla.spsolve(sp.csc_array(A, dtype=wide), b.astype(wide))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("mode", ["auto", "supernodal", "simplicial"])
def test_ldl_factors_indefinite_matrices_whatever_the_analysis(dtype, mode):
    # CHOLMOD's supernodal numeric factorization is LL' only: an LDL' request
    # must not depend on the analysis being simplicial.
    A = dense_indefinite(dtype)
    assert CholeskyFactor(A, supernodal_mode=mode).is_super is (mode != "simplicial")
    b = np.arange(1.0, 101.0).astype(dtype)
    expected = reference_solution(A, b)
    refused_first = CholeskyFactor(A, supernodal_mode=mode)
    with pytest.raises(CholmodNotPositiveDefiniteError):
        refused_first.factorize(A)  # LL'
    factors = [ldl_factor(A, supernodal_mode=mode), CholeskyFactor(A, supernodal_mode=mode).factorize(A, ldl=True),
               CholeskyFactor(A, supernodal_mode=mode).copy().factorize(A, ldl=True),
               refused_first.factorize(A, ldl=True)]
    for f in factors:
        assert (f.is_numeric, f.is_ll, f.is_super, f.dtype) == (True, False, False, np.dtype(dtype))
        assert f.order == "amd" and f.N == 100
        assert rel_err(f.solve(b), expected) < tol(dtype)
        P = perm_matrix(f.perm)
        assert rel_err(f.L @ f.D @ f.L.conj().T, P @ A @ P.T) < tol(dtype)
        assert np.count_nonzero(f.D.diagonal().real < 0) == 1
        # Refactorizations of either kind, and copies, answer as a fresh factor would.
        with pytest.raises(CholmodNotPositiveDefiniteError):
            f.copy().factorize(A, ldl=False)
        assert rel_err(f.copy().factorize(2 * A).solve(b), expected / 2) < tol(dtype)
        shifted = with_itype(A + 5 * sp.eye_array(100), dtype=dtype)
        assert rel_err(f.factorize(shifted, ldl=False).solve(b), reference_solution(shifted, b)) < tol(dtype)
        assert f.is_ll is True
    L, D, p = ldl(A, supernodal_mode=mode)
    P = perm_matrix(p)
    assert rel_err(L @ D @ L.conj().T, P @ A @ P.T) < tol(dtype)


@pytest.mark.parametrize("itype", ITYPES)
def test_ldl_of_a_large_indefinite_laplacian(itype):
    A = with_itype(laplacian_2d(100) - 0.01 * sp.eye_array(10_000), itype)
    assert CholeskyFactor(A).is_super  # the analysis "auto" chooses
    b = np.random.default_rng(7).standard_normal(10_000)
    f = ldl_factor(A)
    x = f.solve(b)
    assert rel_err(A @ x, b) < 1e-8 and rel_err(x, spla.spsolve(A, b)) < 1e-8
    assert np.count_nonzero(f.D.diagonal() < 0) > 0


def test_complex_hermitian_matrix_from_file():
    A = load("cholmod_c")
    b = np.array([1.0, 2j, 3.0])
    x = cho_solve(A, b)
    assert x.dtype == np.complex128 and rel_err(A @ x, b) < 1e-12
    sign, logabs = cho_factor(A).slogdet()
    expected = np.linalg.slogdet(A.toarray())
    assert np.isclose(sign, expected[0]) and np.isclose(logabs, expected[1])


@pytest.mark.parametrize("kind", ["row", "col"])
@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_row_and_col_kinds_factor_the_products(kind, dtype):
    rng = np.random.default_rng(4)
    M = sp.csc_array(rng.standard_normal((6, 9)) + (1j * rng.standard_normal((6, 9)) if dtype == np.complex128 else 0))
    product = M @ M.conj().T if kind == "row" else M.conj().T @ M
    if kind == "col":
        product = product + sp.eye_array(9)  # A' A of a wide matrix is singular
        f = CholeskyFactor(M, sym_kind="col").factorize(M, beta=1.0)
    else:
        f = CholeskyFactor(M, sym_kind="row").factorize(M)
    b = np.arange(f.N, dtype=dtype)
    assert rel_err(product @ f.solve(b), b) < 1e-9


def test_factorize_options(A):
    f = CholeskyFactor(A)
    assert f.factorize(A, ldl=True).is_ll is False
    assert f.factorize(2 * A).is_ll is False  # ldl None keeps a numeric factor's kind
    b = np.ones(25)
    assert rel_err((2 * A) @ f.solve(b), b) < 1e-12
    f.factorize(A, None, 2)  # beta: A + 2 I
    assert rel_err((A + 2 * sp.eye_array(25)) @ f.solve(b), b) < 1e-12
    for bad in [1, 0, np.True_]:
        with pytest.raises(ValueError, match="^ldl must be a boolean value.$"):
            f.factorize(A, ldl=bad)
    for bad in [None, "1", 1j]:
        with pytest.raises(TypeError):
            f.factorize("not a matrix", beta=bad)
    assert list(inspect.signature(CholeskyFactor.factorize).parameters) == ["self", "A", "ldl", "beta"]
    assert CholeskyFactor.factorize.__defaults__ == (None, 0.0)


def test_factorize_keeps_its_settings_in_the_common(A):
    f = CholeskyFactor(A, supernodal_mode="supernodal")
    f.factorize(A)
    # The factor is left simplicial, packed and monotonic whatever the mode.
    assert f.is_super is False


def test_failed_factorization_leaves_no_factor_to_solve_with(A):
    f = CholeskyFactor(A)
    indefinite = A - 5 * sp.eye_array(25)
    with pytest.raises(CholmodNotPositiveDefiniteError) as info:
        f.factorize(indefinite)
    assert " Failed at column " in str(info.value) and str(info.value).endswith(".")
    assert isinstance(info.value, CholmodError)
    assert f.rcond == -1.0 and f.is_numeric is False
    for call in [lambda: f.solve(np.ones(25)), lambda: f.update(sp.csc_array(np.ones((25, 1)))), f.logdet,
                 lambda: f.rowdel(0), lambda: f.change_factor("LL")]:
        with pytest.raises(CholmodError, match=SYMBOLIC):
            call()
    with pytest.raises(ValueError, match="The factor has no numerical values."):
        f.factor
    # A later factorization that succeeds restores everything.
    b = np.ones(25)
    assert rel_err(A @ f.factorize(A).solve(b), b) < 1e-12
    g = cho_factor(A)
    rcond = g.rcond
    with pytest.raises(CholmodNotPositiveDefiniteError):
        g.factorize(indefinite)
    assert g.rcond == rcond and not g.is_numeric


def diagonal(values, itype=np.int32):
    return with_itype(sp.diags_array(np.asarray(values, dtype=float)), itype)


@pytest.mark.parametrize(
    "call, column",
    [
        (lambda: CholeskyFactor(diagonal([1, 1, -1, 1, 1]), order="natural").factorize(diagonal([1, 1, -1, 1, 1])), 2),
        (lambda: cho_factor(diagonal([1, 1, -1, 1, 1], np.int64), order="natural"), 2),
        (lambda: cholesky(diagonal([-1, -1, -1])), 0),
        (lambda: ldl(diagonal([1, 0, 1, 1]), order="natural"), 1),
        (lambda: cho_factor(diagonal([3, 2, 1]), beta=-1.5, order="natural"), 2),
    ],
    ids=["factorize", "int64", "cholesky", "ldl-zero-pivot", "shifted"],
)
def test_failed_factorization_names_the_failing_column(call, column):
    with pytest.raises(CholmodNotPositiveDefiniteError) as info:
        call()
    assert str(info.value) == f"Input matrix is not positive definite. (code 1) Failed at column {column}."


@pytest.mark.parametrize("order", ["natural", "amd", "metis"])
def test_failing_column_counts_in_the_permuted_order(order):
    # A negative diagonal at unknown 37 of a 100-unknown Laplacian: the
    # factorization stops at the column where 37 stands in P A P'.
    A = sp.lil_array(laplacian_2d(10).astype(float))
    A[37, 37] = -5.0
    A = sp.csc_array(A)
    f = CholeskyFactor(A, order=order)
    with pytest.raises(CholmodNotPositiveDefiniteError) as info:
        f.factorize(A)
    column = int(np.flatnonzero(f.perm == 37)[0])
    assert str(info.value).endswith(f" Failed at column {column}.")
    assert (column == 37) is (order == "natural")


def test_nnz_and_colcount_are_the_analysis_counts(A):
    f = cho_factor(A, order="amd")
    counts = f.colcount.copy()
    assert f.nnz == counts.sum() == f.factor.nnz
    C = sp.csc_array(np.ones((25, 1)))
    p = f.perm
    row = sp.csc_array(A[p][:, p[[3]]])  # row and column 3 of P A P' back in place
    wider = sp.csc_array(A + 0.01 * np.ones((25, 25)))  # entries outside the analysed pattern
    for change in (lambda: f.update(C), lambda: f.downdate(C), lambda: f.resymbol(A, is_permuted=False),
                   lambda: f.factorize(A, ldl=True).rowdel(3), lambda: f.rowadd(3, row),
                   lambda: f.factorize(wider)):
        change()
        np.testing.assert_array_equal(f.colcount, counts)
        assert f.nnz == counts.sum()
    assert f.factor.nnz > f.nnz  # what L holds now
    f.factorize(A).update(C)
    assert f.factor.nnz > f.nnz


@pytest.mark.needs_hooks
def test_small_diagonal_warning_names_no_column():
    # The factorization succeeds: CHOLMOD's `minor` is then n, not a column.
    A = sp.csc_array(sp.diags_array([4.0, 1e-12, 4.0]))
    F = CholeskyFactor(A, order="natural")
    hooks["set_dbound"](F, 1e-6)
    with pytest.warns(cholmod.CholmodSmallDiagonalWarning) as record:
        F.factorize(A, ldl=True)
    assert [str(w.message) for w in record] == [
        "A diagonal entry is very small, which may lead to numerical instability. (code 2)"]


@pytest.mark.parametrize("itype", ITYPES)
def test_the_library_prints_nothing(A, itype, capfd):
    """Statuses reach the caller as exceptions and warnings only, never as
    text the library writes to the process's standard output or error."""
    A = with_itype(A, itype)
    f = cho_factor(A)
    copied = f.copy()
    failing = [
        lambda: f.factorize(-A),  # not positive definite: a library warning
        lambda: copied.factorize(with_itype(sp.eye_array(3), itype)),  # wrong size: a library error
        lambda: cho_factor(A).rowdel(0).rowadd(0, with_itype(sp.csc_array(np.ones((25, 2))), itype)),
        lambda: cholesky(with_itype(A - 10 * sp.eye_array(25), itype)),
    ]
    for call in failing:
        try:
            call()
        except (CholmodError, ValueError):
            pass
    out, err = capfd.readouterr()
    assert (out, err) == ("", "")


@pytest.mark.parametrize("itype", ITYPES)
def test_later_matrices_of_the_other_index_width_are_converted(A, itype):
    other = np.int64 if itype == np.int32 else np.int32
    f = CholeskyFactor(with_itype(A, itype))
    f.factorize(with_itype(A, other))
    b = np.arange(25.0)
    assert rel_err(A @ f.solve(b), b) < 1e-12
    B = with_itype(sp.csc_array(b[:, None]), other)
    assert rel_err(f.solve(B).toarray()[:, 0], f.solve(b)) < 1e-12
    C = with_itype(sp.csc_array(np.ones((25, 1))), other)
    f.update(C)
    assert rel_err((A + C @ C.T) @ f.solve(b), b) < 1e-10
    f.rowdel(3)
    f.rowadd(3, with_itype(sp.csc_array(np.eye(25)[:, [3]]), other))


@pytest.mark.parametrize("factor_dtype", DTYPES)
@pytest.mark.parametrize("matrix_dtype", DTYPES)
@pytest.mark.parametrize("mode", ["simplicial", "supernodal"])
def test_refactorizing_with_another_value_type(A, factor_dtype, matrix_dtype, mode):
    """A numeric factor keeps its value type: a matrix that converts to it
    exactly is converted (as update does); any other is refused before the
    factor is touched."""
    f = CholeskyFactor(A, supernodal_mode=mode).factorize(with_itype(A, dtype=factor_dtype))
    b = np.arange(1.0, 26.0).astype(factor_dtype)
    x = f.solve(b)
    B = with_itype(2 * A + sp.eye_array(25), dtype=matrix_dtype)
    if np.can_cast(matrix_dtype, factor_dtype):
        assert f.factorize(B) is f
        assert f.dtype == factor_dtype and rel_err(B @ f.solve(b), b) < tol(factor_dtype)
        return
    text = (f"Cannot safely cast A.dtype=dtype('{np.dtype(matrix_dtype).name}') to "
            f"self.dtype=dtype('{np.dtype(factor_dtype).name}').")
    with pytest.raises(TypeError) as info:
        f.factorize(B)
    assert str(info.value) == text
    assert f.is_numeric and f.dtype == factor_dtype and rel_err(f.solve(b), x) == 0
    # A symbolic factor takes the value type of its first factorization.
    g = CholeskyFactor(A, supernodal_mode=mode).factorize(B)
    assert g.dtype == matrix_dtype and rel_err(B @ g.solve(B.diagonal()), B.diagonal()) < tol(matrix_dtype)


# ---- solve: checks and condition ----------------------------------------------------


@pytest.mark.parametrize(
    "b, system, exc, text",
    [
        ([1.0] * 25, "A", ValueError, "b must be an ndarray or sparse matrix."),
        (np.ones((25, 1, 1)), "A", ValueError, "b must be a 1D or 2D array."),
        (np.ones(26), "A", ValueError, "Right-hand side b must have the same number of rows as L."),
        (np.ones(25, np.complex128), "A", TypeError,
         "Cannot safely cast b.dtype=dtype('complex128') to self.dtype=dtype('float64')."),
        (np.ones(25), "X", ValueError, "Unknown factorization mode: X. Must be one of {"),
        (np.ones(25), ["A"], TypeError, "unhashable"),
    ],
)
def test_solve_errors(A, b, system, exc, text):
    f = cho_factor(A)
    with pytest.raises(exc) as info:
        f.solve(b, system=system)
    assert str(info.value).startswith(text)


def test_solve_casts_and_layouts(A):
    f = cho_factor(A)
    x = f.solve(np.arange(25))  # int64 casts safely to float64
    assert x.dtype == np.float64 and rel_err(A @ x, np.arange(25.0)) < 1e-12
    g = cho_factor(A.astype(np.float32))
    with pytest.raises(TypeError, match="Cannot safely cast b.dtype=dtype\\('int64'\\)"):
        g.solve(np.arange(25))
    readonly = np.asfortranarray(np.ones((25, 2)))
    readonly.flags.writeable = False
    with pytest.raises(ValueError):
        f.solve(readonly)
    assert f.solve(readonly.astype(np.float32)).shape == (25, 2)
    assert f.solve(np.ones((2, 25)).T).shape == (25, 2)  # C-ordered view, copied to column-major


def test_solve_on_symbolic_factor_is_refused_first(A):
    with pytest.raises(CholmodError, match=SYMBOLIC):
        CholeskyFactor(A).solve("not even an array")


def test_solve_dense_dispatch(A):
    f = cho_factor(A)
    assert list(CholeskyFactor._solve_dense.__signatures__) == ["float", "double", "float complex", "double complex"]
    assert CholeskyFactor._solve_dense.__doc__ == "Solve the system A x = b with a dense right-hand side."
    x = f._solve_dense(np.ones((25, 1), order="F"), 0)
    assert rel_err(A @ x, np.ones((25, 1))) < 1e-12
    with pytest.raises(TypeError, match="No matching signature found"):
        f._solve_dense(np.ones((25, 1), np.int64, order="F"), 0)
    with pytest.raises(TypeError, match="No matching signature found"):
        f._solve_dense(np.ones(25), 0)
    with pytest.raises(TypeError, match="dtype of the factor"):
        f._solve_dense(np.ones((25, 1), np.float32, order="F"), 0)


def test_empty_factor_solves_without_the_library():
    f = cho_factor(sp.csc_array((0, 0)))
    x = f.solve(np.zeros((0, 2)))
    assert type(x) is np.ndarray and x.shape == (0, 2)
    assert f.slogdet() == (1.0, 0.0) and f.inv().shape == (0, 0)
    assert type(f.solve(sp.coo_array((0, 3)))) is sp.coo_array


def masked(b):
    return np.ma.MaskedArray(b, mask=np.arange(b.size).reshape(b.shape) % 3 == 0)


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")  # numpy.matrix
@pytest.mark.parametrize("n", [25, 0])
@pytest.mark.parametrize(
    "make_b",
    [masked, lambda b: np.matrix(b.reshape(-1, 1)), lambda b: masked(b.reshape(-1, 1).astype(np.float32))],
    ids=["masked", "matrix", "masked-cast"],
)
def test_solutions_are_plain_arrays_whatever_b_is(n, make_b):
    """x never takes b's subclass: a mask would hide part of the answer and a
    matrix would turn `*` into a matrix product."""
    A = laplacian_2d(5) if n else sp.csc_array((0, 0))
    values = np.arange(1.0, n + 1.0)
    b = make_b(values)
    for x in [cho_factor(A).solve(b), cho_solve(A, b)]:
        assert type(x) is np.ndarray and x.shape == np.shape(b) and x.dtype == np.float64
        assert n == 0 or np.allclose(A @ x.reshape(n, -1), np.asarray(b).reshape(n, -1))


def test_right_hand_sides_without_columns_or_entries(A):
    f = cho_factor(A)
    assert f.solve(np.zeros((25, 0))).shape == (25, 0)
    assert f.solve(sp.csc_array((25, 0))).shape == (25, 0)
    X = f.solve(sp.csc_array((25, 2)))
    assert X.shape == (25, 2) and X.nnz == 0


def test_int32_factor_refuses_dense_right_hand_sides_beyond_32_bit_arithmetic_before_copying_them():
    """The library's 32-bit variant refuses a dense b past 2**31 - 1 entries,
    but b not already column-major was first copied (16 GiB: under the 6
    GiB limit here, a MemoryError).  Now it is refused before, in the
    library's words and saying what lifts the limit, whether b would have
    been cast or laid out anew.  At the limit, or with int64 indices, b goes
    on to its copy."""
    setup = """
import morlax.cholmod as cholmod
def factor(n, itype=np.int32):
    return cholmod.cho_factor(with_itype(sp.eye_array(n), itype))
def b(rows, cols, dtype=np.float64):
    return np.broadcast_to(np.ones((1, 1), dtype), (rows, cols))  # owns one value
"""
    refusal = "CholmodOverflowError: CHOLMOD encountered an integer overflow. " + beyond_int32(
        "b with 2 rows and 1073741824 columns")
    cases = [
        ("factor(1).solve(b(1, 2**31 - 1))", "MemoryError"),
        ("factor(2).solve(b(2, 2**30))", refusal),
        ("factor(2).solve(b(2, 2**30, np.float32), system='L')", refusal),
        ("cholmod.cho_solve(with_itype(sp.eye_array(2)), b(2, 2**30))", refusal),
        ("factor(2, np.int64).solve(b(2, 2**30))", "MemoryError"),
    ]
    assert outcomes_under_memory_limit(setup, [call for call, _ in cases]) == [outcome for _, outcome in cases]


def test_condition_check_before_solving():
    eps = np.finfo(np.float64).eps
    f = cho_factor(sp.diags_array([1.0, 1e-20]).tocsc())
    assert f.rcond < 2 * eps
    with pytest.warns(CholmodWarning, match=r"^Matrix is nearly singular\.  Results may be inaccurate \(rcond="):
        x = f.solve(np.ones(2))
    assert np.allclose(x, [1.0, 1e20])
    g = ldl_factor(sp.diags_array([1.0, 2.0, 3.0]).tocsc(), order=None)
    g.downdate(sp.csc_array(np.array([[1.0], [0.0], [0.0]])))  # D[0] becomes 0; rcond stays
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert g.rcond > 0.3


# ---- updates, downdates, row changes, re-analysis -----------------------------------


@pytest.mark.parametrize("itype", ITYPES)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_update_and_downdate_agree_with_refactoring(itype, dtype):
    A = with_itype(laplacian_2d(5), itype, dtype)
    rng = np.random.default_rng(5)
    C = with_itype(sp.random_array((25, 3), density=0.2, rng=rng), itype, dtype)
    f = cho_factor(A, order="amd")
    assert list(f.perm) != list(range(25))
    b = np.arange(25.0).astype(dtype)
    x0 = f.solve(b)
    rcond = f.rcond
    assert f.update(C) is f
    assert rel_err(f.solve(b), cho_factor(A + C @ C.T).solve(b)) < tol(dtype)
    assert f.downdate(C) is f
    assert rel_err(f.solve(b), x0) < tol(dtype)
    assert f.rcond == rcond


def test_one_dimensional_update_equals_one_column(A):
    c = sp.csc_array(np.arange(25.0)[:, None] / 10)
    f, g = cho_factor(A), cho_factor(A)
    f.update(c)
    g.update(sp.coo_array(np.arange(25.0) / 10))
    assert rel_err(f.L, g.L) < 1e-12


def test_update_checks(A):
    f = cho_factor(A)
    cached = f.L
    for C, text in [(np.ones((25, 1)), "Update matrix C is type <class 'numpy.ndarray'>. Expected a 1D or 2D sparse array."),
                    ([1.0] * 25, "Update matrix C is type <class 'list'>. Expected a 1D or 2D sparse array."),
                    (sp.csc_array(np.ones((26, 1))), "Update matrix C must have the same number of rows as L.")]:
        with pytest.raises(ValueError) as info:
            f.update(C)
        assert str(info.value) == text
    assert f.L is cached  # checks come before the cache is dropped
    with pytest.raises(ValueError, match=r"^Update matrix C is type <class 'numpy.ndarray'>\.Expected"):
        f.rowadd(0, np.ones((25, 1)))
    with pytest.raises(CholmodError, match=SYMBOLIC):
        CholeskyFactor(A).update("anything")
    if sys.flags.optimize == 0:
        with pytest.raises(AssertionError):
            f._update(sp.csc_array(np.ones((25, 1))), updown="sideways")
    assert CholeskyFactor._update.__defaults__ == ("up",)


def deleted_row_2(n=5):
    """A complex Hermitian positive definite matrix whose row and column 2 are the identity's."""
    D = complex_spd(n).toarray()
    D[2, :] = D[:, 2] = 0
    D[2, 2] = 1
    return sp.csc_array(D)


# CHOLMOD changes real factors only; each method's docstring says so.
@pytest.mark.parametrize("method, call, text", [
    ("update", lambda f: f.update(sp.csc_array(np.ones((5, 1), np.complex128))), "Update or downdate failed."),
    ("downdate", lambda f: f.downdate(sp.csc_array(np.full((5, 1), 0.1, np.complex128))),
     "Update or downdate failed."),
    ("rowdel", lambda f: f.rowdel(2), "cholmod_rowdel failed."),
    ("rowadd", lambda f: f.rowadd(2, sp.csc_array(np.eye(5, 1, -2, np.complex128))), "cholmod_rowadd failed."),
], ids=["update", "downdate", "rowdel", "rowadd"])
@pytest.mark.parametrize("dtype", [np.complex128, np.complex64])
def test_complex_updates_are_refused_by_the_library(method, call, text, dtype):
    f = cho_factor(deleted_row_2().astype(dtype), order="natural")
    with pytest.raises(CholmodError, match=f"^{re.escape(text)}$"):
        call(f)
    assert "real factors only: on a complex factor the call fails with CholmodError." in " ".join(
        getattr(CholeskyFactor, method).__doc__.split())


def test_row_delete_and_add_agree_with_refactoring(A):
    b = np.arange(1.0, 26.0)
    k = 7
    f = cho_factor(A, order="natural")
    assert f.rowdel(k) is f
    deleted = A.tolil()
    deleted[k, :] = 0
    deleted[:, k] = 0
    deleted[k, k] = 1
    deleted = sp.csc_array(deleted)
    assert rel_err(deleted @ f.solve(b), b) < 1e-12
    column = sp.csc_array(A[:, [k]])
    assert f.rowadd(k, column) is f
    assert rel_err(A @ f.solve(b), b) < 1e-12
    # Without the natural ordering, k addresses P A P'.
    g = cho_factor(A, order="amd")
    g.rowdel(k)
    p = g.perm
    expected = A.tolil()
    expected[p[k], :] = 0
    expected[:, p[k]] = 0
    expected[p[k], p[k]] = 1
    assert rel_err(sp.csc_array(expected) @ g.solve(b), b) < 1e-12


NOT_DELETED = ("Row k={k} has not been deleted: rowadd needs row and column k of the factor to be those of the "
               "identity, as rowdel leaves them.")


@pytest.mark.parametrize("ldl_kind", [False, True])
@pytest.mark.parametrize("itype", ITYPES)
def test_rowadd_refuses_a_row_that_was_not_deleted(A, ldl_kind, itype):
    A = with_itype(A, itype)
    b = np.arange(1.0, 26.0)
    f = CholeskyFactor(A).factorize(A, ldl=ldl_kind)
    form = (f.is_ll, f.is_super)
    for k in (0, 7, 24):  # 24: the last column of L holds its diagonal alone
        with pytest.raises(ValueError) as info:
            f.rowadd(k, with_itype(sp.csc_array(A[:, [k]]), itype))
        assert str(info.value) == NOT_DELETED.format(k=k)
    # Refused before the library saw it: the factor is as it was.
    assert (f.is_ll, f.is_super) == form and rel_err(A @ f.solve(b), b) < 1e-12
    f.rowdel(3)
    with pytest.raises(ValueError, match=r"^Row k=4 has not been deleted"):
        f.rowadd(4, with_itype(sp.csc_array(A[:, [4]]), itype))


@pytest.mark.parametrize("ldl_kind", [False, True])
def test_rowadd_accepts_a_factor_whose_row_is_already_the_identity(A, ldl_kind):
    """Row k need not come from rowdel: a factorized identity row is as good."""
    k = 7
    deleted = A.tolil()
    deleted[k, :] = 0
    deleted[:, k] = 0
    deleted[k, k] = 1
    deleted = sp.csc_array(deleted)
    f = CholeskyFactor(deleted, order="natural").factorize(deleted, ldl=ldl_kind)
    f.rowadd(k, sp.csc_array(A[:, [k]]))
    b = np.arange(1.0, 26.0)
    assert rel_err(A @ f.solve(b), b) < 1e-12


@pytest.mark.parametrize("k", [25, -1])
def test_row_index_checks(A, k):
    f = cho_factor(A)
    text = f"Row index k={k} is out of bounds for matrix of size 25."
    with pytest.raises(IndexError, match=f"^{text}$".replace(".", r"\.")):
        f.rowdel(k)
    with pytest.raises(IndexError, match=f"^{text}$".replace(".", r"\.")):
        f.rowadd(k, "not sparse")
    with pytest.raises(CholmodError, match=SYMBOLIC):
        CholeskyFactor(A).rowdel(k)


def test_rowadd_with_two_columns_is_refused_by_the_library(A):
    f = cho_factor(A)
    f.rowdel(2)
    with pytest.raises(CholmodError, match="^cholmod_rowadd failed.$"):
        f.rowadd(2, sp.csc_array(np.ones((25, 2))))


def test_resymbol_prunes_after_downdates(A):
    C = sp.csc_array(np.ones((25, 1)))
    f = cho_factor(A, order="amd")
    nnz_before = f.factor.nnz
    f.update(C)
    f.downdate(C)
    grown = f.factor.nnz
    assert grown > nnz_before
    b = np.arange(25.0)
    x = f.solve(b)
    rcond = f.rcond
    assert f.resymbol(A, is_permuted=False) is f
    assert f.factor.nnz <= grown and f.rcond == rcond
    assert rel_err(f.solve(b), x) < 1e-10
    P = perm_matrix(f.perm)
    g = cho_factor(A, order="amd")
    g.update(C)
    g.downdate(C)
    g.resymbol(with_itype(P @ A @ P.T, np.int32))
    assert g.factor.nnz <= grown and rel_err(g.solve(b), x) < 1e-10


def test_resymbol_checks(A):
    f = cho_factor(A)
    with pytest.raises(CholmodError, match=SYMBOLIC):
        CholeskyFactor(A).resymbol("invalid")
    with pytest.raises(ValueError, match="^Input matrix A must have the same number of rows as L.$"):
        f.resymbol(sp.eye_array(24, format="csc"))
    with pytest.raises(ValueError) as info:
        f.resymbol(with_itype(A, np.int64))
    assert str(info.value) == ("A and factor must have the same integer type. Got A.indptr.dtype=dtype('int64'), "
                               "but self._use_int32=True.")
    g = cho_factor(with_itype(A, np.int64))
    with pytest.raises(ValueError, match=r"dtype\('int32'\), but self._use_int32=False\.$"):
        g.resymbol(A)
    cached = f.L
    with pytest.raises(CholmodNotPositiveDefiniteError, match="^Input matrix not positive definite.$"):
        f.resymbol(sp.csc_array((25, 25)))
    assert f.L is cached
    empty = cho_factor(sp.csc_array((0, 0)))
    assert empty.resymbol(sp.csc_array((0, 0))) is empty


def test_resymbol_reads_only_the_pattern(A):
    f, g = cho_factor(A), cho_factor(A)
    f.resymbol(A)
    g.resymbol(A * 7 + 1e-3 * (A != 0))
    assert rel_err(f.L, g.L) == 0


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("mode", ["simplicial", "supernodal"])
@pytest.mark.parametrize("lower", [False, True])
def test_resymbol_reads_the_triangle_the_factor_reads(dtype, mode, lower):
    # One triangle stored alone is valid input: the re-analysis must read the
    # one the factorization read, or it prunes entries L needs.
    A = shifted_laplacian_2d(6, dtype=dtype)
    triangle = lambda M: with_itype(sp.tril(M) if lower else sp.triu(M), dtype=dtype)  # noqa: E731
    T = triangle(A)
    f = CholeskyFactor(T, lower=lower, supernodal_mode=mode).factorize(T)
    P = perm_matrix(f.perm)
    b = np.arange(1.0, 37.0).astype(dtype)
    for M, is_permuted in [(T, False), (triangle(P @ A @ P.T), True)]:
        g = f.copy()
        assert g.resymbol(M, is_permuted=is_permuted) is g
        assert g.factor.nnz <= f.factor.nnz
        assert rel_err(A @ g.solve(b), b) < tol(dtype), is_permuted


def random_rectangular(shape, dtype, seed=6):
    rng = np.random.default_rng(seed)
    M = sp.random_array(shape, density=0.2, rng=rng)
    if np.dtype(dtype).kind == "c":
        M = M + 1j * sp.random_array(shape, density=0.2, rng=rng)
    return with_itype(M, dtype=dtype)


@pytest.mark.parametrize("kind", ["row", "col"])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", [(20, 20), (12, 30), (30, 12)])
def test_resymbol_of_row_and_col_factors_reads_their_product(kind, dtype, shape):
    M = random_rectangular(shape, dtype)
    f = CholeskyFactor(M, sym_kind=kind).factorize(M, beta=1.0)
    product = (M @ M.conj().T if kind == "row" else M.conj().T @ M) + sp.eye_array(f.N)
    p = f.perm
    permuted = M[p, :] if kind == "row" else M[:, p]  # P M for A A', M P' for A' A
    b = np.arange(1.0, f.N + 1).astype(dtype)
    for X, is_permuted in [(M, False), (with_itype(permuted, dtype=dtype), True)]:
        g = f.copy()
        assert g.resymbol(X, is_permuted=is_permuted) is g
        assert g.factor.nnz <= f.factor.nnz
        assert rel_err(product @ g.solve(b), b) < tol(dtype), is_permuted


def test_resymbol_checks_the_shape_of_each_kind():
    M = random_rectangular((12, 30), np.float64)
    rows = CholeskyFactor(M, sym_kind="row").factorize(M, beta=1.0)
    cols = CholeskyFactor(M, sym_kind="col").factorize(M, beta=1.0)
    assert rows.resymbol(M[:, :7]) is rows  # A A' of any number of columns
    assert cols.resymbol(M[:5, :]) is cols
    with pytest.raises(ValueError, match="^Input matrix A must have the same number of rows as L.$"):
        rows.resymbol(M.T)
    with pytest.raises(ValueError, match="^Input matrix A must have the same number of columns as L.$"):
        cols.resymbol(M.T)
    with pytest.raises(CholmodNotPositiveDefiniteError, match="^Input matrix not positive definite.$"):
        cols.resymbol(sp.csc_array((12, 30)))


# ---- change of kind, extraction, views -----------------------------------------------


def test_change_factor_toggles(A):
    f = cho_factor(A)
    b = np.ones(25)
    x = f.solve(b)
    assert f.change_factor() is f and f.is_ll is False
    assert rel_err(f.solve(b), x) < 1e-12
    assert f.change_factor() is f and f.is_ll is True
    assert f.change_factor("LL").is_ll is True
    for bad in ["ll", 1]:
        with pytest.raises(ValueError, match="^kind must be 'LL' or 'LDL'.$"):
            f.change_factor(bad)
        with pytest.raises(ValueError, match="^kind must be 'LL' or 'LDL'.$"):
            f.get_factor(bad)
    assert CholeskyFactor.change_factor.__defaults__ == (None,)
    assert CholeskyFactor.get_factor.__defaults__ == (None, None)


@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_get_factor_forms_and_triangles(dtype):
    A = with_itype(complex_spd(8) if dtype == np.complex128 else laplacian_2d(3), dtype=dtype)
    f = cho_factor(A, lower=False)
    R = f.get_factor()
    assert sp.issparse(R) and R.format == "csr" and rel_err(R, f.get_factor(lower=True).conj().T) == 0
    L = f.get_factor(lower=True)
    assert L.format == "csc" and rel_err(sp.tril(L), L) == 0
    assert rel_err(f.get_factor(lower=0), R) == 0
    Lu, D = f.get_factor("LDL")
    assert f.is_ll is False and D.format == "dia"
    assert np.all(Lu.diagonal() == 1)
    P = perm_matrix(f.perm)
    assert rel_err(Lu.conj().T @ D @ Lu, P @ A @ P.T) < 1e-12
    assert len(f.get_factor()) == 2  # the factor is LDL' now


def test_ldl_of_indefinite_matrix_keeps_negative_pivots():
    A = sp.csc_array(np.array([[1.0, 2.0], [2.0, 1.0]]))
    L, D = ldl(A, order=None)
    assert np.allclose(D.diagonal(), [1.0, -3.0]) and np.allclose(L.diagonal(), 1)


def indefinite(dtype=np.float64, itype=np.int32, n=6):
    """Hermitian and nonsingular, with one negative pivot in any order."""
    off = 0.5 + (0.5j if np.dtype(dtype).kind == "c" else 0)
    D = np.diag(np.arange(1.0, n + 1)) + np.diag(np.full(n - 1, off), 1) + np.diag(np.full(n - 1, np.conj(off)), -1)
    D[2, 2] = -3.0
    return with_itype(sp.csc_array(D), itype, dtype)


@pytest.mark.parametrize("itype", ITYPES)
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("convert", [lambda f: f.change_factor("LL"), lambda f: f.change_factor(),
                                     lambda f: f.get_factor("LL")],
                         ids=["change_factor-LL", "change_factor-toggle", "get_factor-LL"])
def test_failed_conversion_to_ll_keeps_the_ldl_factor(itype, dtype, convert):
    B = indefinite(dtype, itype)
    b = np.arange(1.0, 7.0).astype(dtype)
    f = ldl_factor(B)
    rcond = f.rcond
    L, D = f.get_factor("LDL", lower=True)
    with pytest.raises(CholmodNotPositiveDefiniteError):
        convert(f)
    # The LDL' factor is intact: the object says so, and it answers rightly.
    assert f.is_numeric and f.is_ll is False and f.rcond == rcond
    assert rel_err(B @ f.solve(b), b) < tol(dtype)
    L_after, D_after = f.get_factor("LDL", lower=True)
    assert rel_err(L_after, L) == 0 and rel_err(D_after, D) == 0


def test_get_perm_is_a_writable_copy(A):
    f = cho_factor(A)
    p = f.get_perm()
    p[0] = -1
    assert f.perm[0] != -1 and p.flags.writeable


def test_factor_property_is_a_readonly_copy_that_survives_changes(A):
    f = CholeskyFactor(A, supernodal_mode="supernodal")
    with pytest.raises(ValueError, match="The factor has no numerical values."):
        f.factor
    f.factorize(A)
    F = f.factor
    assert F is f.factor and F.shape == (25, 25) and rel_err(sp.tril(F), F) == 0
    with pytest.raises(ValueError, match="read-only"):
        F.data[0] = 1.0
    before = F.copy()
    f.update(sp.csc_array(np.ones((25, 1))))
    assert f.factor is not F
    assert rel_err(F, before) == 0  # the old copy still holds the old factor
    g = cho_factor(A, lower=False)
    assert rel_err(sp.tril(g.factor), g.factor) == 0  # lower triangular whatever is_lower says


def test_cached_views(A):
    f = CholeskyFactor(A)
    perm, colcount = f.perm, f.colcount
    f.factorize(A)
    assert f.perm is not perm and f.colcount is colcount
    assert f.L is f.L and f.R is f.R and f.D is f.D
    assert rel_err(f.R, f.L.T) == 0
    assert rel_err(f.D, sp.eye_array(25)) == 0 and f.D.dtype == np.float64
    f._clear_cache()
    assert f.colcount is colcount
    g = ldl_factor(A)
    L, D = g.L, g.D
    assert np.all(L.diagonal() == 1) and rel_err(L @ D @ L.T, perm_matrix(g.perm) @ A @ perm_matrix(g.perm).T) < 1e-12


def deleted_row(M, f, k):
    """M with row and column p[k] those of the identity: what rowdel(k) leaves."""
    M = M.toarray()
    q = f.perm[k]
    M[q, :] = M[:, q] = 0
    M[q, q] = 1
    return sp.csc_array(M)


C_UPDATE = sp.csc_array(np.r_[np.ones(10), np.zeros(15)][:, None])

# Each change of the factor: what runs before the views are read, the change
# itself, and the matrix the factor holds afterwards.  Updates and row
# changes are for real factors only (CHOLMOD refuses complex ones).
VIEW_CHANGES = [
    ("get_factor-other-kind", None, lambda f, A: (f.get_factor("LDL" if f.is_ll else "LL"), A)[1], False),
    ("change_factor", None, lambda f, A: f.change_factor() and A, False),
    ("factorize-new-values", None, lambda f, A: f.factorize(2 * A) and 2 * A, False),
    ("factorize-other-kind", None, lambda f, A: f.factorize(A, ldl=f.is_ll) and A, False),
    ("update", None, lambda f, A: f.update(C_UPDATE) and A + C_UPDATE @ C_UPDATE.T, True),
    ("downdate", lambda f: f.update(C_UPDATE), lambda f, A: f.downdate(C_UPDATE) and A, True),
    ("rowdel", None, lambda f, A: f.rowdel(3) and deleted_row(A, f, 3), True),
    ("rowadd", lambda f: f.rowdel(3),
     lambda f, A: f.rowadd(3, sp.csc_array(A.toarray()[f.perm][:, [f.perm[3]]])) and A, True),
    ("resymbol", lambda f: f.update(C_UPDATE).downdate(C_UPDATE),
     lambda f, A: f.resymbol(A, is_permuted=False) and A, True),
]


@pytest.mark.parametrize("mode", ["simplicial", "supernodal"])
@pytest.mark.parametrize("start", ["LL", "LDL"])
@pytest.mark.parametrize("change, dtype", [
    pytest.param(change, dtype, id=f"{change[0]}-{np.dtype(dtype).name}")
    for change in VIEW_CHANGES for dtype in DTYPES if not (change[3] and np.dtype(dtype).kind == "c")])
def test_views_read_before_a_change_show_the_factor_after_it(change, dtype, mode, start):
    _, prepare, apply, _ = change
    A = with_itype(laplacian_2d(5) + sp.eye_array(25), dtype=dtype)
    f = CholeskyFactor(A, supernodal_mode=mode).factorize(A, ldl=start == "LDL")
    if prepare:
        prepare(f)
    _ = (f.L, f.R, f.D, f.factor)  # every view cached in the old form
    M = with_itype(apply(f, A), dtype=dtype)
    L, R, D, F = f.L, f.R, f.D, f.factor
    P = perm_matrix(f.perm)
    assert rel_err(L @ D @ L.conj().T, P @ M @ P.T) < tol(dtype)
    assert rel_err(R, L.conj().T) == 0
    if f.is_ll:
        assert rel_err(D, sp.eye_array(25)) == 0 and rel_err(F, L) == 0
    else:
        assert np.all(L.diagonal() == 1) and rel_err(F, sp.tril(L, -1) + D) == 0
    assert F.nnz == f.copy().factor.nnz  # the storage as it is now (resymbol prunes it)


# ---- determinants and inverse ---------------------------------------------------------


@pytest.mark.parametrize("dtype", DTYPES)
def test_determinants_agree_with_numpy(dtype):
    A = with_itype(complex_spd(6) if np.dtype(dtype).kind == "c" else laplacian_2d(3), dtype=dtype)
    dense = A.toarray().astype(np.complex128 if np.dtype(dtype).kind == "c" else np.float64)
    sign, logabs = np.linalg.slogdet(dense)
    for factor in (cho_factor, ldl_factor):
        f = factor(A)
        s, l = f.slogdet()
        # In the factor's precision on every NumPy (1.x took 2 * a float32
        # scalar to float64).
        assert type(s) is type(f.logdet()) is type(f.det()) is np.dtype(dtype).type
        assert np.isclose(s, sign) and np.isclose(l, logabs, rtol=1e-5)
        assert np.isclose(f.logdet(), logabs, rtol=1e-5)
        assert np.isclose(f.det(), np.linalg.det(dense), rtol=1e-4)


def test_slogdet_of_indefinite_and_singular_ldl_factors():
    A = sp.csc_array(np.array([[1.0, 2.0], [2.0, 1.0]]))
    f = ldl_factor(A, order=None)
    sign, logabs = f.slogdet()
    assert sign == -1.0 and np.isclose(logabs, np.log(3.0)) and np.isclose(f.det(), -3.0)
    with pytest.warns(RuntimeWarning):
        assert np.isnan(f.logdet())
    g = ldl_factor(sp.diags_array([1.0, 2.0, 3.0]).tocsc(), order=None)
    g.downdate(sp.csc_array(np.array([[1.0], [0.0], [0.0]])))
    assert g.slogdet() == (0.0, -np.inf) and g.det() == 0.0


def test_determinants_need_a_numeric_factor(A):
    with pytest.raises(CholmodError, match=SYMBOLIC):
        CholeskyFactor(A).slogdet()


@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_inverse(dtype):
    A = with_itype(complex_spd(7) if dtype == np.complex128 else laplacian_2d(3), dtype=dtype)
    inverse = cho_factor(A).inv()
    assert type(inverse) is sp.csc_array and inverse.dtype == dtype
    assert rel_err(inverse @ A, sp.eye_array(A.shape[0])) < 1e-12


# ---- module functions --------------------------------------------------------------


def test_cholesky_and_ldl_functions(A):
    R, p = cholesky(A)
    P = perm_matrix(p)
    assert R.format == "csr" and rel_err(R.T @ R, P @ A @ P.T) < 1e-12
    L, p = cholesky(A, lower=True)
    assert L.format == "csc" and rel_err(L @ L.T, perm_matrix(p) @ A @ perm_matrix(p).T) < 1e-12
    R = cholesky(A, order=None)
    assert sp.issparse(R) and rel_err(R.T @ R, A) < 1e-12
    R, p = cholesky(A, order="natural")
    assert list(p) == list(range(25))
    L, D, p = ldl(A)
    assert np.all(L.diagonal() == 1) and rel_err(L @ D @ L.T, perm_matrix(p) @ A @ perm_matrix(p).T) < 1e-12
    U, D, p = ldl(A, lower=False)
    assert rel_err(sp.triu(U), U) == 0
    assert len(ldl(A, order=None)) == 2
    R = cholesky(A, 2.0, order=None)
    assert rel_err(R.T @ R, A + 2 * sp.eye_array(25)) < 1e-12


def test_factor_functions(A):
    assert cho_factor(A).is_lower is False and ldl_factor(A).is_lower is True
    assert CholeskyFactor(A).is_lower is True
    f = cho_factor(A, 2.0)
    b = np.ones(25)
    assert f.is_ll and rel_err((A + 2 * sp.eye_array(25)) @ f.solve(b), b) < 1e-12
    assert ldl_factor(A).is_ll is False
    x = cho_solve(A, b)
    assert x.shape == (25,) and rel_err(A @ x, b) < 1e-12
    assert type(cho_solve(A, sp.csc_array(b[:, None]))) is sp.csc_array
    for func in (cho_factor, ldl_factor, cholesky, ldl):
        assert func.__defaults__ == (0.0,)
        assert func.__kwdefaults__ == {"lower": func in (ldl_factor, ldl), "order": "default", "sym_kind": None,
                                       "supernodal_mode": None}
    assert cho_solve.__defaults__ is None and cho_solve.__kwdefaults__ == {"lower": False, "order": "default"}
    with pytest.raises(TypeError):
        cho_solve(A)


def test_docstrings_filled_at_start_up():
    doc = cho_factor.__doc__
    assert "#cho_factor_h" in doc and "cholesky, ldl, ldl_factor" in doc
    assert not any(f"{{{name}}}" in doc for name in ["intro", "returns", "see_also", "doc_tag", "example"])
    chol = cholesky.__doc__
    assert "R : csc_array" in chol and "p : ndarray" in chol and "D : dia_array" not in chol
    ldl_doc = ldl.__doc__
    assert ldl_doc.index("R : csc_array") < ldl_doc.index("D : dia_array") < ldl_doc.index("p : ndarray")
    assert "update_c" in CholeskyFactor.update.__doc__ and "A + C C^H" in CholeskyFactor.update.__doc__
    assert "downdate_c" in CholeskyFactor.downdate.__doc__ and "A - C C^H" in CholeskyFactor.downdate.__doc__
    assert CholeskyFactor.rowadd.__doc__.startswith("Add a row to a sparse LDL factorization.")
    assert CholeskyFactor.rowdel.__doc__.startswith("Delete a row from a sparse LDL factorization.")
    assert CholeskyFactor.resymbol.__doc__.startswith("Recompute the symbolic Cholesky factorization")


def test_docstrings_say_which_triangle_is_read(A):
    """An unsymmetric A (boundary rows replaced by identity rows) is factored
    as the symmetric matrix of one triangle: every entry point says which."""
    for func in (cho_factor, cholesky, ldl_factor, ldl, cho_solve, CholeskyFactor):
        assert "The other triangle is never read" in func.__doc__, func
    assert "``cho_factor`` and ``cholesky`` read the upper triangle" in cholesky.__doc__
    assert "``ldl_factor`` and ``ldl`` the lower one" in ldl.__doc__
    assert "By default the upper triangle" in cho_solve.__doc__
    # What they describe: boundary row 0 replaced by the identity's.
    B = A.tolil()
    B[0, :] = 0
    B[0, 0] = 1
    B = sp.csc_array(B)
    b = np.arange(1.0, 26.0)
    upper = sp.triu(B) + sp.triu(B, 1).T
    assert rel_err(upper @ cho_solve(B, b), b) < 1e-12 and rel_err(B @ cho_solve(B, b), b) > 1e-3
    lower = sp.tril(B) + sp.tril(B, -1).T
    assert rel_err(lower @ ldl_factor(B).solve(b), b) < 1e-12


def raises_section(doc):
    """The exception and warning names of a docstring's Raises section."""
    lines = doc.splitlines()
    start = lines.index("Raises") + 2
    assert set(lines[start - 1]) == {"-"}
    names = []
    for line, after in zip(lines[start:], lines[start + 1:] + [""]):
        if after and set(after) == {"-"}:
            break  # the next section's title
        if line and not line.startswith(" "):
            names += [name.strip() for name in line.split(",")]
    return names


def outcome(call):
    """The class of the exception, or else of the one warning, that call raises."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            call()
        except Exception as e:  # noqa: BLE001
            return type(e).__name__
    assert len(caught) == 1, caught
    return caught[0].category.__name__


NEARLY_SINGULAR = sp.csc_array(sp.diags_array([1.0, 1e-30]))
SINGULAR = sp.csc_array(np.ones((2, 2)))  # LDL' with a zero pivot
# 25 rows and more than 2**31 - 1 entries in all, owning 25 values: refused
# before anything of its size is made.
TOO_MANY_COLUMNS = np.broadcast_to(np.ones((25, 1)), (25, 2**31 // 25 + 1))


@pytest.mark.parametrize("solve, calls", [
    ("CholeskyFactor.solve", [
        lambda A: CholeskyFactor(A).solve(np.ones(25)),  # symbolic
        lambda A: cho_factor(A).solve(np.ones(24)),
        lambda A: cho_factor(A).solve(np.ones(25, np.complex128)),
        lambda A: ldl_factor(SINGULAR).solve(np.ones(2)),
        lambda A: cho_factor(NEARLY_SINGULAR).solve(np.ones(2)),
        lambda A: cho_factor(A).solve(TOO_MANY_COLUMNS),
    ]),
    ("cho_solve", [
        lambda A: cho_solve(-A, np.ones(25)),
        lambda A: cho_solve(A, np.ones(24)),
        lambda A: cho_solve("A", np.ones(25)),
        lambda A: cho_solve(NEARLY_SINGULAR, np.ones(2)),
        lambda A: cho_solve(A, TOO_MANY_COLUMNS),
    ]),
])
def test_solve_docstrings_name_what_they_raise(A, solve, calls):
    doc = (CholeskyFactor.solve if solve == "CholeskyFactor.solve" else cho_solve).__doc__
    listed = raises_section(doc)
    assert len(set(listed)) == len(listed)
    assert set(listed) == {outcome(lambda: call(A)) for call in calls}


@pytest.mark.parametrize("example", ["_cholesky_example", "_ldl_example"])
def test_template_examples_run(example):
    import doctest

    test = doctest.DocTestParser().get_doctest(getattr(cholmod, example), {}, example, None, 0)
    runner = doctest.DocTestRunner()
    runner.run(test)
    assert runner.failures == 0


# ---- ownership ----------------------------------------------------------------------


@pytest.mark.needs_hooks
def test_everything_is_freed_exactly_once(A, live):
    before = live()
    f = CholeskyFactor(A)
    f.factorize(A)
    x = f.solve(np.ones(25))
    X = f.solve(sp.csc_array(np.ones((25, 2))))
    g = f.copy()
    g.update(sp.csc_array(np.ones((25, 1))))
    _ = (f.L, f.R, f.D, f.factor, f.perm, f.colcount, f.inv(), g.slogdet(), cholesky(A), ldl(A))
    assert live() > before
    del f, g, _
    # The solutions keep CHOLMOD's memory alive after the factor object died.
    assert rel_err(A @ x, np.ones(25)) < 1e-12 and rel_err(A @ X, np.ones((25, 2))) < 1e-12
    del x, X
    assert live() == before
    with pytest.raises(CholmodNotPositiveDefiniteError):
        cho_factor(A - 10 * sp.eye_array(25))
    assert live() == before


def test_subclasses_and_their_overrides(A):
    calls = []

    class Traced(CholeskyFactor):
        def _clear_cache(self):
            calls.append("clear")
            return super()._clear_cache()

    for _ in range(3):
        f = Traced(A, order="natural")
        f.factorize(A)
        assert calls and type(f.copy()) is CholeskyFactor
        assert f.get_factor().shape == (25, 25)
        del f
        gc.collect()


def test_overrides_cannot_lead_a_bare_object_to_the_library(A):
    """Hooks that claim a factor is ready do not stand in for the factor."""

    class Liar(CholeskyFactor):
        def _require_factorized(self):
            pass

        is_numeric = True
        is_ll = True
        N = 25

    bare = Liar.__new__(Liar)
    C = sp.csc_array(np.ones((25, 1)))
    calls = [lambda: bare.solve(np.ones(25)), lambda: bare.update(C), lambda: bare.rowadd(0, C),
             lambda: bare.rowdel(0), lambda: bare.resymbol(A), lambda: bare.change_factor("LL"),
             lambda: bare.factorize(A), bare.copy, bare.get_factor]
    for call in calls:
        with pytest.raises((ValueError, AssertionError), match="NULL|not been initialized"):
            call()


# ---- one factor, many threads ----------------------------------------------------------


def test_every_method_on_one_factor_from_many_threads():
    """Threads run every method on one shared factor while the GIL changes
    hands as often as it can: each call ends in a result or a clean error,
    and the factor still works afterwards."""
    import os
    import random
    import threading

    # The long leak run (scripts/test-leaks) also lengthens this one.
    rounds = 2000 if int(os.environ.get("MORLAX_LEAK_ITERATIONS", "0")) >= 1000 else 150
    A = laplacian_2d(4)
    n = A.shape[0]
    matrices = [A, 2 * A, -A, with_itype(A, np.int64, np.complex128), with_itype(A, np.int32, np.float32)]
    C = sp.csc_array(np.eye(n, 1) * 0.5)
    F = cholmod.CholeskyFactor(A, supernodal_mode="supernodal")
    b = np.linspace(1.0, 2.0, n)
    operations = [
        lambda r: F.factorize(matrices[r.randrange(len(matrices))], ldl=r.random() < 0.5),
        lambda r: F.solve(b, system=r.choice(SYSTEMS)),
        lambda r: F.solve(sp.csc_array(b.reshape(n, 1))),
        lambda r: F.change_factor(r.choice(["LL", "LDL", None])),
        lambda r: (F.L, F.D, F.R, F.factor, F.perm, F.colcount, F.nnz, repr(F)),
        lambda r: (F.logdet(), F.slogdet(), F.get_factor(kind=r.choice(["LL", "LDL"]), lower=False)),
        lambda r: F.copy().solve(b),
        lambda r: (F.update(C), F.downdate(C)),
        lambda r: F.rowdel(r.randrange(n)),
        lambda r: F.rowadd(r.randrange(n), sp.csc_array(np.eye(n, 1))),
        lambda r: F.resymbol(A, is_permuted=r.random() < 0.5),
        lambda r: F.__init__(A),
        lambda r: F.inv(),
    ]
    expected = (CholmodError, ValueError, TypeError, IndexError, RuntimeError, ArithmeticError)
    failures = []

    def worker(seed):
        rng = random.Random(seed)
        for _ in range(rounds):
            try:
                operations[rng.randrange(len(operations))](rng)
            except expected:
                pass
            except BaseException as exc:  # reported below
                failures.append(repr(exc))

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
    finally:
        sys.setswitchinterval(old)
    assert failures == []
    # A numeric factor keeps its value type, and refactorizes in it.
    dtype = F.dtype if F.is_numeric else np.float64
    B = with_itype(A, dtype=dtype)
    assert rel_err(B @ F.factorize(B, ldl=False).solve(b.astype(dtype)), b) < tol(dtype)


# ---- random matrices ------------------------------------------------------------------

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given, settings, strategies as st  # noqa: E402


@settings(max_examples=60, deadline=None)
@given(
    n=st.integers(1, 30),
    density=st.floats(0.0, 0.4),
    rank=st.integers(1, 3),
    seed=st.integers(0, 2**32 - 1),
    ldl_kind=st.booleans(),
    order=st.sampled_from(["default", "amd", "metis", "nesdis", "colamd", "natural", None]),
    mode=st.sampled_from(["auto", "simplicial", "supernodal"]),
)
def test_random_spd_matrices_against_dense_algebra(n, density, rank, seed, ldl_kind, order, mode):
    rng = np.random.default_rng(seed)
    B = sp.random_array((n, n), density=density, rng=rng)
    A = sp.csc_array(B @ B.T + sp.eye_array(n))
    dense = A.toarray()
    f = CholeskyFactor(A, order=order, supernodal_mode=mode).factorize(A, ldl=ldl_kind)
    b = rng.standard_normal(n)
    assert rel_err(f.solve(b), np.linalg.solve(dense, b)) < 1e-8
    sign, logabs = f.slogdet()
    assert sign == 1.0 and np.isclose(logabs, np.linalg.slogdet(dense)[1])
    C = sp.random_array((n, rank), density=0.5, rng=rng, format="csc")
    f.update(C)
    assert rel_err(f.solve(b), np.linalg.solve(dense + (C @ C.T).toarray(), b)) < 1e-8
    f.downdate(C)
    assert rel_err(f.solve(b), np.linalg.solve(dense, b)) < 1e-8
    k = int(rng.integers(n))
    f.rowdel(k)
    p = f.perm
    deleted = dense.copy()
    deleted[p[k], :] = deleted[:, p[k]] = 0
    deleted[p[k], p[k]] = 1
    assert rel_err(f.solve(b), np.linalg.solve(deleted, b)) < 1e-8
