"""morlax.cholmod: a CholeskyFactor whose analysis is supernodal keeps that
analysis and factors every matrix on the analysed pattern from it, so a
refactorization answers exactly as a fresh factorization of the same matrix
does (the same supernodal kernels, the same L to the last bit) whatever was
done to the factor before: other values, kinds, shifts, updates, row changes,
re-analysis, a change of kind, a failed factorization, a copy.  A
refactorization that fails fails as a fresh one does, whatever the factor
held before and wherever the library runs out of memory, and leaves the
object symbolic; a matrix refused for its order changes nothing."""
import gc
import re

import numpy as np
import pytest
import scipy.sparse as sp

import morlax.cholmod as cholmod
from morlax.cholmod import CholeskyFactor, CholmodNotPositiveDefiniteError

from helpers import rel_err
from matrices import laplacian_2d, laplacian_3d, shifted_laplacian_2d, with_itype

hooks = getattr(cholmod, "_testing", None)

ITYPES = [np.int32, np.int64]
DTYPES = [np.float32, np.float64, np.complex64, np.complex128]
SUPERNODAL = {"supernodal_mode": "supernodal"}


def tol(dtype):
    return 1e-3 if np.dtype(dtype) in (np.float32, np.complex64) else 1e-10


def other_values(A, seed=1):
    """A Hermitian positive definite matrix on A's pattern (itself Hermitian
    and diagonally dominant) with other values: the off-diagonal part scaled
    by 1.3, the diagonal grown to match, and a random positive diagonal added."""
    n = A.shape[0]
    off = A - sp.diags_array(A.diagonal())
    grown = 0.3 * abs(off).sum(axis=1) + np.random.default_rng(seed).uniform(0.5, 1.5, n)
    B = A + 0.3 * off + sp.diags_array(grown)
    assert B.nnz == A.nnz
    return with_itype(B, A.indptr.dtype, A.dtype)


def wide(itype, dtype, seed=2):
    """A 30 x 40 matrix of full row rank: A A^H is positive definite, A^H A
    only once shifted."""
    rng = np.random.default_rng(seed)
    M = sp.random_array((30, 40), density=0.2, rng=rng) + sp.eye_array(30, 40)
    if np.dtype(dtype).kind == "c":
        M = M + 1j * sp.random_array((30, 40), density=0.2, rng=rng)
    return with_itype(M, itype, dtype)


# The kinds of factor, each with the matrix it is made for and the options
# that make it: 'sym' from either triangle, A A^H ('row') and A^H A ('col'),
# whose analysed pattern is A's.
KINDS = {
    "sym-lower": lambda itype, dtype: (shifted_laplacian_2d(9, itype, dtype), {"lower": True}),
    "sym-upper": lambda itype, dtype: (shifted_laplacian_2d(9, itype, dtype), {"lower": False}),
    "row": lambda itype, dtype: (wide(itype, dtype), {"sym_kind": "row"}),
    "col": lambda itype, dtype: (wide(itype, dtype), {"sym_kind": "col"}),
}


def factored_product(A, kind, beta):
    """The matrix a factor of this kind factorizes, as a dense array."""
    M = A.toarray()
    if kind == "row":
        M = M @ M.conj().T
    elif kind == "col":
        M = M.conj().T @ M
    return M + beta * np.eye(M.shape[0])


def assert_same_factor(f, fresh):
    """f holds exactly the factor that `fresh` holds, in the state a
    factorization leaves."""
    assert (f.is_numeric, f.is_super, f.is_ll, f.dtype, f.itype) == (True, False, fresh.is_ll, fresh.dtype,
                                                                      fresh.itype)
    assert np.array_equal(f.perm, fresh.perm) and f.rcond == fresh.rcond
    F, G = f.factor, fresh.factor
    assert np.array_equal(F.indptr, G.indptr) and np.array_equal(F.indices, G.indices)
    assert np.array_equal(F.data, G.data)


@pytest.mark.parametrize("beta", [0.0, 2.0])
@pytest.mark.parametrize("ldl", [False, True], ids=["LL", "LDL"])
@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("itype", ITYPES)
@pytest.mark.parametrize("dtype", DTYPES)
def test_refactorization_is_a_fresh_factorization(dtype, itype, kind, ldl, beta):
    A, options = KINDS[kind](itype, dtype)
    if kind == "col":
        beta = beta + 1.0  # A^H A of a wide matrix is singular
    B = other_values(A) if kind.startswith("sym") else with_itype(2.5 * A, itype, dtype)
    f = CholeskyFactor(A, **options, **SUPERNODAL).factorize(A, ldl=ldl, beta=beta)
    for M in (B, A, B):
        assert f.factorize(M, ldl=ldl, beta=beta) is f
        fresh = CholeskyFactor(A, **options, **SUPERNODAL).factorize(M, ldl=ldl, beta=beta)
        assert_same_factor(f, fresh)
        b = np.arange(1.0, f.N + 1).astype(dtype)
        x = f.solve(b)
        assert rel_err(factored_product(M, kind, beta) @ x, b) < tol(dtype)


def apply_change(change, A, f):
    """Applies `change` to the factor of A (real, supernodal analysis)."""
    n = A.shape[0]
    C = with_itype(sp.random_array((n, 2), density=0.2, rng=5, format="csc"), A.indptr.dtype)
    if change == "update":
        f.update(C)
    elif change == "downdate":
        f.update(C).downdate(C)
    elif change == "rowdel":
        f.rowdel(3)
    elif change == "rowdel-rowadd":
        f.rowdel(3).rowadd(3, with_itype(sp.csc_array(np.eye(n)[:, [3]] * 9.0), A.indptr.dtype))
    elif change == "resymbol":
        f.update(C).downdate(C).resymbol(A, is_permuted=False)
    elif change == "change-of-kind":
        f.change_factor("LDL")
    elif change == "extraction":
        f.get_factor("LDL")
    elif change == "views":
        _ = (f.factor, f.L, f.D, f.perm)
    elif change == "failed-factorization":
        with pytest.raises(CholmodNotPositiveDefiniteError):
            f.factorize(with_itype(-A, A.indptr.dtype))
    elif change == "indefinite-ldl":
        f.factorize(with_itype(A - 9.3 * sp.eye_array(n), A.indptr.dtype), ldl=True)
    elif change == "outside-pattern":
        B = A.tolil()
        B[0, n - 1] = B[n - 1, 0] = 0.5
        f.factorize(with_itype(B, A.indptr.dtype))
    else:
        raise AssertionError(change)


CHANGES = ["update", "downdate", "rowdel", "rowdel-rowadd", "resymbol", "change-of-kind", "extraction", "views",
           "failed-factorization", "indefinite-ldl", "outside-pattern"]


@pytest.mark.parametrize("itype", ITYPES)
@pytest.mark.parametrize("change", CHANGES)
def test_refactorization_after_a_change_is_a_fresh_factorization(change, itype):
    A = shifted_laplacian_2d(9, itype)
    B = other_values(A)
    f = CholeskyFactor(A, **SUPERNODAL).factorize(A)
    apply_change(change, A, f)
    # ldl None keeps the kind of a numeric factor and gives LL' otherwise.
    ldl = f.is_numeric and not f.is_ll
    f.factorize(B)
    assert_same_factor(f, CholeskyFactor(A, **SUPERNODAL).factorize(B, ldl=ldl))
    assert rel_err(B @ f.solve(np.ones(81)), np.ones(81)) < 1e-12


@pytest.mark.parametrize("itype", ITYPES)
def test_copy_refactorizes_from_its_own_analysis(itype):
    A = laplacian_3d(6, itype)
    B = other_values(A)
    # Copies of a symbolic and of a numeric factor, whose originals are gone.
    for g in (CholeskyFactor(A, **SUPERNODAL).copy(), CholeskyFactor(A, **SUPERNODAL).factorize(A, ldl=True).copy()):
        gc.collect()
        g.factorize(B)
        assert_same_factor(g, CholeskyFactor(A, **SUPERNODAL).factorize(B, ldl=not g.is_ll))
        h = g.copy()
        g.factorize(A, ldl=False)
        h.factorize(B, ldl=False)
        assert_same_factor(h, CholeskyFactor(A, **SUPERNODAL).factorize(B))
        assert_same_factor(g, CholeskyFactor(A, **SUPERNODAL).factorize(A))


@pytest.mark.parametrize("itype", ITYPES)
def test_patterns_the_analysis_does_not_hold(itype):
    A = shifted_laplacian_2d(9, itype)
    n = A.shape[0]
    b = np.ones(n)
    f = CholeskyFactor(A, **SUPERNODAL)
    # Entries missing (values that became zero and were dropped) are factored
    # from the analysis, as explicit zeros in its pattern.
    thinned = A.tolil()
    thinned[7, 8] = thinned[8, 7] = 0
    thinned = with_itype(thinned, itype)
    assert thinned.nnz == A.nnz - 2
    f.factorize(thinned)
    assert_same_factor(f, CholeskyFactor(A, **SUPERNODAL).factorize(thinned))
    # Entries outside it are factored by the simplicial method, and a matrix
    # on the pattern afterwards from the analysis again.
    wider = A.tolil()
    wider[0, n - 1] = wider[n - 1, 0] = 0.5
    wider = with_itype(wider, itype)
    assert rel_err(wider @ f.factorize(wider).solve(b), b) < 1e-12
    assert (f.is_numeric, f.is_super) == (True, False)
    f.factorize(A)
    assert_same_factor(f, CholeskyFactor(A, **SUPERNODAL).factorize(A))
    # A matrix of another order is refused.
    with pytest.raises(cholmod.CholmodError):
        f.factorize(shifted_laplacian_2d(8, itype))
    f.factorize(A)
    assert_same_factor(f, CholeskyFactor(A, **SUPERNODAL).factorize(A))


# ---- the triangle the library never reads ---------------------------------------
# For sym_kind 'sym' CHOLMOD reads one triangle: what lies in the other, the
# rest of a whole matrix or entries of a matrix that is not symmetric, neither
# changes the factor nor keeps a refactorization from the kept analysis.

def hermitian_3d(dtype, itype=np.int32):
    """A 3-D Laplacian plus 2 I; complex: -1 - 0.5j above the diagonal and its
    conjugate below.  Hermitian and diagonally dominant."""
    A = laplacian_3d(6, itype, dtype) + 2 * sp.eye_array(216)
    if np.dtype(dtype).kind == "c":
        A = A + 0.5j * (sp.triu(A, 1) - sp.tril(A, -1))
    return with_itype(A, itype, dtype)


def read_triangle(M, lower):
    return with_itype(sp.tril(M) if lower else sp.triu(M), M.indptr.dtype, M.dtype)


def with_unread_entries(M, lower):
    """M with entries in the triangle the library does not read, not mirrored
    in the other, outside M's pattern."""
    n = M.shape[0]
    E = sp.random_array((n, n), density=0.02, rng=7, dtype=M.dtype)
    return with_itype(M + (sp.triu(E, 1) if lower else sp.tril(E, -1)), M.indptr.dtype, M.dtype)


@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
@pytest.mark.parametrize("ldl", [False, True], ids=["LL", "LDL"])
@pytest.mark.parametrize("lower", [True, False], ids=["lower", "upper"])
def test_the_unread_triangle_does_not_decide_the_refactorization(lower, ldl, dtype):
    A = hermitian_3d(dtype)
    B = other_values(A)
    triangle = read_triangle(A, lower)

    def refactorized(M):
        """M factored by a factor analysed from A's read triangle and factored once."""
        f = CholeskyFactor(triangle, lower=lower, **SUPERNODAL).factorize(triangle, ldl=ldl)
        return f.factorize(M, ldl=ldl)

    for M in (A, B, with_unread_entries(B, lower), with_unread_entries(read_triangle(B, lower), lower)):
        f = refactorized(M)
        assert_same_factor(f, refactorized(read_triangle(M, lower)))
        whole = read_triangle(M, lower)
        whole = whole + whole.conj().T - sp.diags_array(whole.diagonal())
        b = np.arange(1.0, 217).astype(dtype)
        assert rel_err(whole @ f.solve(b), b) < 1e-10


def test_default_analysis_of_a_3d_problem_refactorizes_supernodally():
    A = laplacian_3d(12)
    assert CholeskyFactor(A).is_super  # the analysis "auto" chooses
    B = other_values(A)
    f = CholeskyFactor(A).factorize(A)
    for M in (B, A):
        f.factorize(M)
        assert_same_factor(f, CholeskyFactor(A).factorize(M))


@pytest.mark.needs_hooks
def test_the_kept_analysis():
    A = laplacian_3d(12)
    kept = hooks["kept_analysis"]
    assert kept(CholeskyFactor(A, supernodal_mode="simplicial")) is None
    f = CholeskyFactor(A)
    before = kept(f)
    assert (before["is_super"], before["is_numeric"]) == (True, False)
    # It stays as it was made, whatever the factor goes through, and so does
    # a copy's.
    f.factorize(A)
    for change in ["failed-factorization", "outside-pattern", "update", "change-of-kind"]:
        apply_change(change, A, f)
        assert kept(f) == {**before, "factor_bytes": kept(f)["factor_bytes"]}
        assert kept(f.copy()) == {**before, "factor_bytes": kept(f.copy())["factor_bytes"]}
    # What holding it costs: a small part of the numeric factor, and only
    # the triangle the library reads.
    held = kept(f.factorize(A))
    assert before["bytes"] < 0.15 * held["factor_bytes"]
    for lower in (True, False):
        assert kept(CholeskyFactor(A, lower=lower)) == kept(CholeskyFactor(read_triangle(A, lower), lower=lower))


# ---- failed factorizations ------------------------------------------------------
# A factorization that fails raises what a fresh factor of the same matrix
# raises and leaves the object symbolic: no numeric factor of that matrix or
# of the one before, and the condition estimate of the last one that
# succeeded.

MODES = ["simplicial", "auto", "supernodal"]


def without(A, i, j):
    """A without its entries (i, j) and (j, i), as SciPy drops values that became zero."""
    B = A.tolil()
    B[i, j] = B[j, i] = 0
    return with_itype(B, A.indptr.dtype, A.dtype)


def with_corners(A):
    """A with entries outside its pattern, in two corners."""
    n = A.shape[0]
    B = A.tolil()
    B[0, n - 1] = B[n - 1, 0] = 0.5
    return with_itype(B, A.indptr.dtype, A.dtype)


def zero_pivot(A, j):
    """A with an explicit zero at diagonal entry (j, j)."""
    B = A.copy()
    column = slice(B.indptr[j], B.indptr[j + 1])
    B.data[column][B.indices[column] == j] = 0
    return B


# The matrix a factor holds before it meets one that fails, against the
# analysed A: on A's pattern, on a thinner one, or with entries outside it.
PREVIOUS = {"same": other_values, "thinner": lambda A: without(A, 7, 8), "outside": with_corners}


def stopping_matrices(A, perm):
    """Matrices whose LL' factorization stops (at column 2, and at column 0),
    on A's pattern and outside it; the LDL' one stops at the zero pivot only."""
    n = A.shape[0]
    indefinite = with_itype(A - 7.9 * sp.eye_array(n), A.indptr.dtype, A.dtype)
    zero_first_pivot = zero_pivot(A, perm[0])
    return {"indefinite": indefinite, "indefinite-outside": with_corners(indefinite),
            "zero-pivot": zero_first_pivot, "zero-pivot-outside": with_corners(zero_first_pivot)}


def outcome(call):
    """The class and text of the CholmodError a call raises, or None."""
    try:
        call()
    except cholmod.CholmodError as error:
        return type(error), str(error)
    return None


def assert_left_symbolic(f, rcond):
    """f holds no numeric factor, and the estimate of the last one that succeeded."""
    assert (f.is_numeric, f.rcond) == (False, rcond)
    with pytest.raises(cholmod.CholmodError, match="Factor is symbolic"):
        f.solve(np.ones(f.N, f.dtype))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("itype", ITYPES)
@pytest.mark.parametrize("ldl", [False, True], ids=["LL", "LDL"])
@pytest.mark.parametrize("previous", list(PREVIOUS))
@pytest.mark.parametrize("mode", MODES)
def test_refactorization_fails_as_a_fresh_factorization(mode, previous, ldl, itype, dtype):
    A = shifted_laplacian_2d(9, itype, dtype)
    options = {"supernodal_mode": mode}
    P = PREVIOUS[previous](A)
    for name, M in stopping_matrices(A, CholeskyFactor(A, **options).perm).items():
        fresh = CholeskyFactor(A, **options)
        expected = outcome(lambda: fresh.factorize(M, ldl=ldl))
        assert (expected is None) == (ldl and name.startswith("indefinite")), (name, expected)
        f = CholeskyFactor(A, **options).factorize(P, ldl=ldl)
        rcond = f.rcond
        assert outcome(lambda: f.factorize(M, ldl=ldl)) == expected, name
        if expected is None:
            assert_same_factor(f, fresh)
            continue
        assert_left_symbolic(f, rcond)
        # The symbolic object factors again as a fresh one does.
        f.factorize(P, ldl=ldl)
        assert_same_factor(f, CholeskyFactor(A, **options).factorize(P, ldl=ldl))


def first_failing_column(M):
    """The first k whose leading (k + 1) x (k + 1) block of the dense M is
    not positive definite, by bisection (a block contains every smaller one)."""
    def definite(k):
        try:
            np.linalg.cholesky(M[:k + 1, :k + 1])
        except np.linalg.LinAlgError:
            return False
        return True

    low, high = 0, M.shape[0] - 1
    assert not definite(high)
    while low < high:
        middle = (low + high) // 2
        low, high = (middle + 1, high) if definite(middle) else (low, middle)
    return low


@pytest.mark.parametrize("shift", [1.0, 2.5, 4.0, 5.5])
def test_the_failing_column_is_the_same_for_every_method(shift):
    # In the natural order the column counts in M itself.  A refactorization
    # of a matrix outside the analysed pattern runs the simplicial method; a
    # fresh factor of that matrix's own analysis the supernodal one.
    A = laplacian_3d(5)
    M = with_itype(with_corners(A) - shift * sp.eye_array(A.shape[0]))
    column = first_failing_column(M.toarray())
    expected = (CholmodNotPositiveDefiniteError,
                f"Input matrix is not positive definite. (code 1) Failed at column {column}.")
    f = CholeskyFactor(A, supernodal_mode="supernodal", order="natural").factorize(A)
    assert outcome(lambda: f.factorize(M)) == expected
    for mode in ["supernodal", "simplicial"]:
        assert outcome(lambda: CholeskyFactor(M, supernodal_mode=mode, order="natural").factorize(M)) == expected


INVALID = -4  # CHOLMOD's status for a call it refuses


@pytest.mark.needs_hooks
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("kind", list(KINDS))
def test_the_factor_changes_state_by_calls_the_library_accepts(kind, mode):
    A, options = KINDS[kind](np.int64, np.complex128)
    beta = 1.0 if kind == "col" else 0.0
    reported = hooks["library_errors"]
    f = CholeskyFactor(A, **options, supernodal_mode=mode)
    reported(f)
    f.factorize(A, beta=beta).factorize(A, ldl=True, beta=beta)
    with pytest.raises(CholmodNotPositiveDefiniteError):
        f.factorize(A, ldl=False, beta=-1000.0)
    f.factorize(A, beta=beta).change_factor().change_factor()
    f.get_factor("LDL"), f.get_factor("LL")
    assert [status for status, _ in reported(f) if status < 0] == []


# Refactorizations under allocations that fail: (options, the matrix
# analysed and factored before, the matrix refactored, ldl).
def _grid():
    return with_itype(laplacian_3d(5) + sp.eye_array(125))


FAILING_ALLOCATION_CASES = {
    "kept-analysis-LL": lambda: ({"supernodal_mode": "supernodal"}, _grid(), 2 * _grid(), False),
    "kept-analysis-LDL": lambda: ({"supernodal_mode": "supernodal"}, _grid(), 2 * _grid(), True),
    # The supernodal LL' attempt fails; the simplicial LDL' one follows.
    "kept-analysis-indefinite-LDL":
        lambda: ({"supernodal_mode": "supernodal"}, _grid(), with_itype(_grid() - 4.0 * sp.eye_array(125)), True),
    "kept-analysis-not-positive-definite": lambda: ({"supernodal_mode": "supernodal"}, _grid(), -_grid(), False),
    "outside-pattern": lambda: ({"supernodal_mode": "supernodal"}, _grid(), with_corners(_grid()), False),
    "simplicial": lambda: ({"supernodal_mode": "simplicial"}, _grid(), 2 * _grid(), True),
    "col": lambda: ({"sym_kind": "col", "supernodal_mode": "supernodal"}, wide(np.int64, np.complex128),
                    2 * wide(np.int64, np.complex128), False),
}


@pytest.mark.needs_hooks
@pytest.mark.parametrize("case", list(FAILING_ALLOCATION_CASES))
def test_refactorization_at_each_failing_allocation(case, live, allocations_failing_after):
    options, A, M, ldl = FAILING_ALLOCATION_CASES[case]()
    beta = 1.0 if options.get("sym_kind") == "col" else 0.0
    fresh = CholeskyFactor(A, **options)
    expected = outcome(lambda: fresh.factorize(M, ldl=ldl, beta=beta))
    baseline = live()
    failures = 0
    for k in range(1000):
        f = CholeskyFactor(A, **options).factorize(A, ldl=ldl, beta=beta)
        rcond = f.rcond
        hooks["library_errors"](f)
        with allocations_failing_after(k) as budget:
            got = outcome(lambda: f.factorize(M, ldl=ldl, beta=beta))
        # Memory may run out; no call is refused on the way out.
        assert INVALID not in [status for status, _ in hooks["library_errors"](f)], k
        if budget.requested <= k:  # no allocation failed
            assert got == expected
        if got is None:
            assert_same_factor(f, fresh)
        else:
            assert got == expected or got[0] is cholmod.CholmodOutOfMemoryError, (k, got)
            assert_left_symbolic(f, rcond)
            failures += got != expected
        del f
        assert live() == baseline, k
        if budget.requested <= k:
            break
    # Each allocation of the refactorization failed once, and most of them
    # failed it.
    assert k == budget.requested and failures > k // 2


# ---- refused matrices --------------------------------------------------------------
# A matrix refused for what it is changes nothing: the factor, its views, its
# condition estimate and the settings of its common stay as they were.

# For each kind of factor (N = 81 for 'sym', 30 for 'row', 40 for 'col'),
# matrices of another order and the end of the refusal's message.
OTHER_ORDERS = {
    "sym-lower": [((64, 64), "same shape as L: expected (81, 81), got (64, 64)."),
                  ((81, 80), "same shape as L: expected (81, 81), got (81, 80)."),
                  ((82, 81), "same shape as L: expected (81, 81), got (82, 81).")],
    "sym-upper": [((82, 82), "same shape as L: expected (81, 81), got (82, 82).")],
    "row": [((29, 40), "same number of rows as L: expected 30, got 29."),
            ((40, 30), "same number of rows as L: expected 30, got 40.")],
    "col": [((30, 39), "same number of columns as L: expected 40, got 39."),
            ((40, 30), "same number of columns as L: expected 40, got 30.")],
}


def of_shape(shape, itype, dtype):
    """A matrix of that shape with an entry on each diagonal position."""
    return with_itype(sp.eye_array(*shape) + sp.random_array(shape, density=0.1, rng=3), itype, dtype)


def factor_state(f):
    return (f.is_numeric, f.is_ll, f.is_super, f.rcond, f.dtype, f.factor.toarray().tobytes())


@pytest.mark.parametrize("mode", ["simplicial", "supernodal"])
@pytest.mark.parametrize("kind", list(OTHER_ORDERS))
def test_a_matrix_of_another_order_changes_nothing(kind, mode):
    itype, dtype = np.int64, np.complex128
    A, options = KINDS[kind](itype, dtype)
    f = CholeskyFactor(A, **options, supernodal_mode=mode).factorize(A, ldl=True, beta=1.0)
    before, views = factor_state(f), (f.L, f.D, f.perm)
    settings = hooks["common_settings"](f) if hooks else None
    for shape, text in OTHER_ORDERS[kind]:
        with pytest.raises(cholmod.CholmodInvalidInputError, match=f"^Input matrix A must have the {re.escape(text)}$"):
            f.factorize(of_shape(shape, itype, dtype), ldl=False)
        assert factor_state(f) == before
        assert all(new is old for new, old in zip((f.L, f.D, f.perm), views))
        if hooks:
            assert hooks["common_settings"](f) == settings
    b = np.arange(1.0, f.N + 1).astype(dtype)
    assert rel_err(factored_product(A, kind, 1.0) @ f.solve(b), b) < 1e-10
    # A symbolic factor refuses it the same way, and factors A afterwards.
    g = CholeskyFactor(A, **options, supernodal_mode=mode)
    with pytest.raises(cholmod.CholmodInvalidInputError, match=re.escape(OTHER_ORDERS[kind][0][1])):
        g.factorize(of_shape(OTHER_ORDERS[kind][0][0], itype, dtype))
    assert not g.is_numeric
    assert_same_factor(g.factorize(A, ldl=True, beta=1.0), f)


def test_a_matrix_that_becomes_one_of_another_order_mid_call_changes_nothing():
    # The subclass's _clear_cache, which factorize calls after its checks,
    # makes the matrix being factored a smaller one.
    class Shrinking(CholeskyFactor):
        shrink = None

        def _clear_cache(self):
            shrink, self.shrink = self.shrink, None
            if shrink is not None:
                shrink()
            return super()._clear_cache()

    A = shifted_laplacian_2d(9)
    f = Shrinking(A).factorize(A)
    before = factor_state(f)
    B, small = other_values(A), shifted_laplacian_2d(8)

    def shrink():
        B.indptr, B.indices, B.data, B._shape = small.indptr, small.indices, small.data, small.shape

    f.shrink = shrink
    with pytest.raises(cholmod.CholmodInvalidInputError, match=re.escape("expected (81, 81), got (64, 64).")):
        f.factorize(B)
    assert factor_state(f) == before
