"""Column orderings: morlax.colamd (COLAMD, SYMAMD) and morlax.ccolamd (CCOLAMD, CSYMAMD).

Both modules are tested from one table: `lib` runs every test against each.
Orderings are checked against what they are for: a permutation that lowers
the fill of the Cholesky factor of A'A (column orderings, which is also the
fill of R in A Q = Q R) or of P A P' (symmetric orderings), and, with
constraint sets, columns that come out set by set.
"""
import dataclasses
import doctest
import math
import pickle
import subprocess
import sys
import traceback
from types import SimpleNamespace

import numpy as np
import pytest
import scipy.sparse as sp

import morlax.ccolamd
import morlax.colamd

from helpers import WIDE_FORMS, is_permutation, start_up_without_validator
from matrices import half_arrow, load


def _lib(module, prefix, unsym, sym, constrained):
    return SimpleNamespace(
        module=module,
        prefix=prefix,
        constrained=constrained,
        unsym=getattr(module, unsym),
        sym=getattr(module, sym),
        unsym_kernel=getattr(module, "_" + unsym),
        sym_kernel=getattr(module, "_" + sym),
        driver=getattr(module, f"_{unsym}_base"),
        defaults=getattr(module, f"{unsym}_get_defaults"),
        Stats=getattr(module, f"{prefix}Stats"),
        Error=getattr(module, f"{prefix}Error"),
        ValueError=getattr(module, f"{prefix}ValueError"),
        MemoryError=getattr(module, f"{prefix}MemoryError"),
        InternalError=getattr(module, f"{prefix}InternalError"),
        unsym_name=unsym,
        sym_name=sym,
    )


COLAMD = _lib(morlax.colamd, "COLAMD", "colamd", "symamd", False)
CCOLAMD = _lib(morlax.ccolamd, "CCOLAMD", "ccolamd", "csymamd", True)


@pytest.fixture(params=[COLAMD, CCOLAMD], ids=["colamd", "ccolamd"])
def lib(request):
    return request.param


def pattern(A):
    return sp.csc_array((A != 0).astype(np.float64))


def symmetric_pattern(A):
    P = pattern(A)
    return sp.csc_array(((P + P.T) != 0).astype(np.float64))


def cholesky_nnz(S):
    """Entries of the Cholesky factor L (diagonal included) of a symmetric pattern.

    Column j of L holds the entries of S below the diagonal in column j and
    the patterns of its children in the elimination tree, less j itself.
    """
    S = sp.csc_array(S)
    n = S.shape[0]
    below = [None] * n
    children = [[] for _ in range(n)]
    total = 0
    for j in range(n):
        rows = {int(i) for i in S.indices[S.indptr[j] : S.indptr[j + 1]] if i > j}
        for child in children[j]:
            rows |= below[child]
            below[child] = None
        rows.discard(j)
        below[j] = rows
        if rows:
            children[min(rows)].append(j)
        total += len(rows) + 1
    return total


def permute(S, p):
    return sp.csc_array(S[p][:, p])


def default_knobs(lib):
    """The knobs array a driver makes when no setting is given."""
    knobs = np.zeros(20)
    values = lib.defaults()
    knobs[:3] = values["dense_row_thresh"], values["dense_col_thresh"], values["aggressive"]
    knobs[3] = values.get("opt_lu") == "lu"
    return knobs


def unsym_args(lib, A, constraints=None):
    """Arguments of the unsymmetric kernel for a canonical CSC array."""
    M, N = A.shape
    itype = A.indptr.dtype
    args = [M, N, A.indptr.copy(), A.indices.copy(), np.zeros(N + 1, itype), default_knobs(lib),
            np.zeros(20, itype)]
    if lib.constrained:
        args.append(constraints)
    return args


def sym_args(lib, A, constraints=None):
    N = A.shape[1]
    itype = A.indptr.dtype
    args = [N, A.indptr.copy(), A.indices.copy(), np.zeros(N + 1, itype), default_knobs(lib),
            np.zeros(20, itype)]
    if lib.constrained:
        args.append(constraints)
    else:
        args.insert(0, N)
    return args



def tb_names(excinfo):
    return [frame.name for frame in traceback.extract_tb(excinfo.tb)]


# ---------------------------------------------------------------------------
# Orderings on real matrices


COLUMN_CASES = ["west0067", "impcol_a", "ash219", "lp_share1b"]
SYMMETRIC_CASES = ["cholmod_can___24", "bfwa62", "cholmod_pts5ldd03", "west0067"]


@pytest.mark.parametrize("itype", [np.int32, np.int64])
@pytest.mark.parametrize("name", COLUMN_CASES)
def test_column_ordering_reduces_fill_of_ata(lib, name, itype):
    A = load(name, itype)
    q, stats = lib.unsym(A, return_info=True)
    assert q.dtype == itype and is_permutation(q, A.shape[1])
    assert stats.status == 0 and type(stats) is lib.Stats
    B = pattern(A).T @ pattern(A)
    assert cholesky_nnz(permute(B, q)) < 0.75 * cholesky_nnz(B)
    # The index width changes the entry point, not the answer.
    other = np.int64 if itype is np.int32 else np.int32
    assert np.array_equal(lib.unsym(load(name, other)), q)


@pytest.mark.parametrize("name", ["west0067", "impcol_a"])
def test_lu_fill_matches_superlu_own_column_ordering(lib, name):
    # SciPy's SuperLU carries its own COLAMD: LU with our column order and
    # no reordering of its own should fill about as little as with its order.
    from scipy.sparse.linalg import splu

    def lu_nnz(M, permc_spec="NATURAL"):
        lu = splu(sp.csc_matrix(M), permc_spec=permc_spec)
        return lu.L.nnz + lu.U.nnz

    A = load(name)
    q = lib.unsym(A, **({"opt_lu": "lu"} if lib.constrained else {}))
    ours, natural, peer = lu_nnz(A[:, q]), lu_nnz(A), lu_nnz(A, "COLAMD")
    assert ours < 0.8 * natural
    assert ours < 1.1 * peer


@pytest.mark.parametrize("itype", [np.int32, np.int64])
@pytest.mark.parametrize("name", SYMMETRIC_CASES)
def test_symmetric_ordering_reduces_fill_of_l(lib, name, itype):
    S = symmetric_pattern(load(name))
    S.indptr, S.indices = S.indptr.astype(itype), S.indices.astype(itype)
    p, stats = lib.sym(S, return_info=True)
    assert p.dtype == itype and is_permutation(p, S.shape[0])
    assert stats.status == 0
    assert cholesky_nnz(permute(S, p)) < 0.8 * cholesky_nnz(S)


def test_symmetric_ordering_reads_the_lower_triangle(lib):
    S = symmetric_pattern(load("bfwa62"))
    lower = sp.csc_array(sp.tril(S))
    assert np.array_equal(lib.sym(lower), lib.sym(S))


@pytest.mark.parametrize("name", ["west0067", "ash219", "lp_share1b"])
def test_ccolamd_keeps_constraint_sets_in_order(name):
    A = load(name)
    N = A.shape[1]
    sets = np.random.default_rng(7).integers(0, 4, N)
    for opt_lu in (None, "lu", "cholesky"):
        q = morlax.ccolamd.ccolamd(A, constraints=sets, opt_lu=opt_lu)
        assert q.dtype == np.int32 and is_permutation(q, N)
        assert np.all(np.diff(sets[q]) >= 0)


@pytest.mark.parametrize("name", ["cholmod_can___24", "bfwa62", "west0067"])
def test_csymamd_keeps_constraint_sets_in_order(name):
    S = symmetric_pattern(load(name))
    N = S.shape[0]
    sets = np.random.default_rng(8).integers(0, 3, N)
    p = morlax.ccolamd.csymamd(S, constraints=sets)
    assert p.dtype == np.int32 and is_permutation(p, N)
    assert np.all(np.diff(sets[p]) >= 0)


@pytest.mark.parametrize("order, shape", [
    (morlax.ccolamd.ccolamd, (40, 40)), (morlax.ccolamd.ccolamd, (5, 5)), (morlax.ccolamd.ccolamd, (1, 6)),
    (morlax.ccolamd.csymamd, (40, 40)), (morlax.ccolamd.csymamd, (5, 5)),
], ids=["ccolamd", "ccolamd-no-entries", "ccolamd-one-row", "csymamd", "csymamd-no-entries"])
def test_read_only_constraints_are_read_not_refused(order, shape):
    # The libraries only read the sets: a read-only array (a memory map opened
    # for reading, say) orders as a writable one and stays as it was.
    A = sp.random_array(shape, density=0.2, format="csc", rng=np.random.default_rng(3)) if shape != (5, 5) \
        else sp.csc_array(shape)
    if order is morlax.ccolamd.csymamd:
        A = (A + A.T).tocsc()
    sets = np.random.default_rng(4).integers(0, 3, shape[1]).astype(A.indices.dtype)
    frozen = sets.copy()
    frozen.setflags(write=False)
    p = order(A, constraints=frozen)
    assert np.array_equal(p, order(A, constraints=sets)) and np.array_equal(frozen, sets)
    assert np.all(np.diff(sets[p]) >= 0)


def test_constraints_that_fix_the_order():
    S = symmetric_pattern(load("cholmod_can___24"))
    order = np.arange(24)[::-1].copy()
    sets = np.empty(24, dtype=np.int64)
    sets[order] = np.arange(24)
    assert np.array_equal(morlax.ccolamd.csymamd(S, constraints=sets), order)
    assert np.array_equal(morlax.ccolamd.ccolamd(S, constraints=sets), order)


def test_dense_columns_are_ignored_and_ordered_last():
    # 40 x 30 with a banded pattern and one full column (12): dense only
    # when the threshold is lowered to 0 (count 16 < 40 entries).
    A = sp.lil_array((40, 30))
    for j in range(30):
        A[j, j] = A[j + 10, j] = 1
    A[:, 12] = 1
    A = sp.csc_array(A)
    q, stats = morlax.colamd.colamd(A, dense_col_thresh=0, return_info=True)
    assert (stats.N_rows_ignored, stats.N_cols_ignored) == (0, 1)
    assert q[-1] == 12
    assert morlax.colamd.colamd(A, return_info=True)[1].N_cols_ignored == 0


@pytest.mark.parametrize("thresh", [1e30, np.inf, 2.0**40])
def test_huge_thresholds_mean_nothing_is_dense(lib, thresh):
    # The library turns the threshold into an integer count; a value beyond
    # the index range must still mean "no row or column is dense".
    for itype in (np.int32, np.int64):
        A = load("west0067", itype)
        stats = lib.unsym(A, dense_row_thresh=thresh, dense_col_thresh=thresh, return_info=True)[1]
        assert (stats.N_rows_ignored, stats.N_cols_ignored) == (0, 0)
        S = symmetric_pattern(A)
        stats = lib.sym(S, dense_row_thresh=thresh, return_info=True)[1]
        assert (stats.N_rows_ignored, stats.N_cols_ignored) == (0, 0)


def full_pattern(shape, itype):
    A = sp.csc_array(np.ones(shape))
    A.indptr, A.indices = A.indptr.astype(itype), A.indices.astype(itype)
    return A


def arrow(n):
    """Diagonal plus a full first row and column: node 0 has n - 1 neighbours."""
    A = sp.lil_array((n, n))
    A.setdiag(1.0)
    A[0, :] = A[:, 0] = 1.0
    return sp.csc_array(A)


def is_dense(length, thresh, n):
    """A row or column with `length` entries against max(16, thresh * sqrt(n)), which has no upper limit."""
    return length > max(16.0, thresh * math.sqrt(n))


# From 0 to beyond every length: on 65000 x 2 a column is dense below
# 65000 / sqrt(2) = 45961.94, on 2 x 65000 a row below 65000 / sqrt(65000) = 254.95.
THRESHOLDS = [0.0, 10.0, 254.9, 255.0, 45000.0, 45961.9, 45962.0, 1e5, 2.0**31, 1e10, 3e38, np.inf]


def ordering_stats(lib, A, thresh, through, symmetric=False):
    """The stats of an ordering of A with both thresholds `thresh`, through the public function or the kernel."""
    if through == "public":
        func = lib.sym if symmetric else lib.unsym
        return func(A, dense_row_thresh=thresh, dense_col_thresh=thresh, return_info=True)[1]
    args = sym_args(lib, A) if symmetric else unsym_args(lib, A)
    knobs_at = 4 if symmetric and lib.constrained else 5
    args[knobs_at][:2] = thresh
    (lib.sym_kernel if symmetric else lib.unsym_kernel)(*args)
    return lib.Stats.from_array(args[knobs_at + 1])


@pytest.mark.parametrize("through", ["public", "kernel"])
@pytest.mark.parametrize("itype", [np.int32, np.int64])
@pytest.mark.parametrize("shape", [(65000, 2), (2, 65000)], ids=["tall", "wide"])
@pytest.mark.parametrize("thresh", THRESHOLDS)
def test_dense_thresholds_keep_their_meaning_up_to_infinity(lib, thresh, shape, itype, through):
    # Every row and column of a full matrix has the same length.  The public
    # functions store the threshold in single precision, the kernels take it
    # as it is; a threshold beyond every length leaves every row and column in.
    M, N = shape
    stored = float(np.float32(thresh)) if through == "public" else thresh
    stats = ordering_stats(lib, full_pattern(shape, itype), thresh, through)
    if M > N:
        expected = N if is_dense(M, stored, min(M, N)) else 0
        assert stats.N_cols_ignored == expected
    else:
        expected = M if is_dense(N, stored, N) else 0
        assert stats.N_rows_ignored == expected
    if not expected:
        assert (stats.N_rows_ignored, stats.N_cols_ignored) == (0, 0)


@pytest.mark.parametrize("through", ["public", "kernel"])
@pytest.mark.parametrize("thresh", [0.0, 10.0, 44.0, 45.0, 1e5, 2.0**31, 1e10, 3e38, np.inf])
def test_symmetric_dense_threshold_keeps_its_meaning_up_to_infinity(lib, thresh, through):
    # The row threshold alone counts: node 0 of the arrow, with 1999
    # neighbours, is dense below 1999 / sqrt(1999) = 44.7.
    stats = ordering_stats(lib, arrow(2000), thresh, through, symmetric=True)
    assert stats.N_cols_ignored == (1 if is_dense(1999, thresh, 1999) else 0)


# A negative threshold asks that only completely dense rows and columns be
# dense.  The public functions store it at single precision, where one
# smaller in size than about 7e-46 rounds to -0.0, which the libraries read
# as zero (the 16-entry rule); amd, which keeps the double, orders as -1.
@pytest.mark.parametrize("symmetric", [False, True], ids=["unsym", "sym"])
@pytest.mark.parametrize("itype", [np.int32, np.int64])
def test_tiny_negative_threshold_stays_negative(lib, symmetric, itype):
    A = half_arrow(100, itype)

    def ordering(thresh):
        if symmetric:
            p, stats = lib.sym(A, dense_row_thresh=thresh, return_info=True)
        else:
            p, stats = lib.unsym(A, dense_row_thresh=thresh, dense_col_thresh=thresh, return_info=True)
        return p.tolist(), stats

    assert ordering(0.0) != ordering(-1.0)
    assert ordering(-1e-46) == ordering(-1.0)


def test_values_are_never_read(lib):
    A = load("west0067")
    B = A.copy()
    B.data = np.random.default_rng(3).standard_normal(B.nnz) * 1e8
    assert np.array_equal(lib.unsym(A), lib.unsym(B))
    C = sp.csc_array(A, dtype=np.complex128) * 1j
    assert np.array_equal(lib.unsym(A), lib.unsym(C))


def test_dense_and_unsorted_inputs_are_accepted(lib):
    A = load("west0067")
    assert np.array_equal(lib.unsym(A.toarray()), lib.unsym(A))
    coo = A.tocoo()
    shuffled = np.random.default_rng(1).permutation(A.nnz)
    B = sp.coo_array((coo.data[shuffled], (coo.row[shuffled], coo.col[shuffled])), shape=A.shape)
    assert np.array_equal(lib.unsym(B), lib.unsym(A))


# ---------------------------------------------------------------------------
# Driver: shortcuts, results, settings


SHORTCUTS = [
    # shape, entries, symmetric?, expected
    ((0, 5), [], False, list(range(5))),
    ((5, 0), [], False, []),
    ((0, 0), [], True, []),
    ((4, 6), [], False, list(range(6))),
    ((5, 5), [], True, list(range(5))),
    ((1, 4), [(0, 1), (0, 3)], False, list(range(4))),
    ((6, 1), [(2, 0), (4, 0)], False, [0]),
    ((1, 1), [(0, 0)], True, [0]),
]


def shortcut_matrix(shape, entries, itype):
    rows = [r for r, _ in entries]
    cols = [c for _, c in entries]
    A = sp.csc_array((np.ones(len(entries)), (rows, cols)), shape=shape)
    A.indptr, A.indices = A.indptr.astype(itype), A.indices.astype(itype)
    return A


@pytest.mark.parametrize("itype", [np.int32, np.int64])
@pytest.mark.parametrize("shape, entries, symmetric, expected", SHORTCUTS)
def test_trivial_shapes_answer_without_the_library(lib, shape, entries, symmetric, expected, itype):
    A = shortcut_matrix(shape, entries, itype)
    func = lib.sym if symmetric else lib.unsym
    # Settings are not examined on these paths, and no record comes back.
    result = func(A, dense_row_thresh="bad", aggressive=None, return_info=True)
    assert isinstance(result, np.ndarray) and result.dtype == itype
    assert result.tolist() == expected


@pytest.mark.parametrize("itype", [np.int32, np.int64])
@pytest.mark.parametrize("shape, entries, symmetric, expected", SHORTCUTS)
def test_trivial_shapes_keep_constraint_sets_in_order(shape, entries, symmetric, expected, itype):
    # The columns come out stably by set, as on the main path: set 0 first.
    A = shortcut_matrix(shape, entries, itype)
    n = shape[1]
    sets = [(n - 1 - j) // 2 for j in range(n)]
    func = morlax.ccolamd.csymamd if symmetric else morlax.ccolamd.ccolamd
    result = func(A, constraints=sets, dense_row_thresh="bad", return_info=True)
    assert isinstance(result, np.ndarray) and result.dtype == itype
    assert result.tolist() == np.argsort(sets, kind="stable").tolist()
    assert np.all(np.diff(np.asarray(sets, dtype=int)[result]) >= 0)


SHORTCUT_CONSTRAINT_FAULTS = [
    # constraints for N columns, exception, message
    ("length", lambda n: [0] * (n + 1), ValueError, r"^Constraints must have the same length as the matrix size\.$"),
    ("type", lambda n: [None] * n, TypeError, r"^Constraints must be an array of integers\.$"),
    ("too-large", lambda n: [n] * n, morlax.ccolamd.CCOLAMDValueError, r"^Constraints must lie in the range \[0, N-1\]"),
    ("negative", lambda n: [-1] * n, morlax.ccolamd.CCOLAMDValueError, r"^Constraints must lie in the range \[0, N-1\]"),
]


@pytest.mark.parametrize(
    "shape, entries, symmetric, constraints, exc, message",
    [
        pytest.param(shape, entries, symmetric, make, exc, message, id=f"{shape}-{fault}")
        for shape, entries, symmetric, _ in SHORTCUTS
        for fault, make, exc, message in SHORTCUT_CONSTRAINT_FAULTS
        if make(shape[1])  # a matrix without columns has no set to get wrong
    ],
)
def test_trivial_shapes_check_constraints_as_the_main_path(shape, entries, symmetric, constraints, exc, message):
    A = shortcut_matrix(shape, entries, np.int32)
    func = morlax.ccolamd.csymamd if symmetric else morlax.ccolamd.ccolamd
    with pytest.raises(exc, match=message):
        func(A, constraints=constraints(shape[1]))


def test_one_row_shortcut_is_for_column_orderings_only(lib):
    # 1 x N: the column ordering answers arange(N) without examining any
    # setting; the symmetric ordering refuses a matrix that is not square.
    A = sp.csc_array(np.array([[0.0, 1.0, 1.0]]))
    assert lib.unsym(A, dense_row_thresh=float("nan")).tolist() == [0, 1, 2]
    with pytest.raises(ValueError, match=r"^matrix must be square, got shape 1x3$"):
        lib.sym(A, dense_row_thresh=float("nan"))


@pytest.mark.parametrize("shape", [(3, 5), (5, 3), (0, 4), (4, 0), (1, 2), (40, 39)])
@pytest.mark.parametrize("entries", ["full", "none"])
def test_symmetric_orderings_refuse_a_matrix_that_is_not_square(lib, shape, entries):
    # As amd and btf do: the rows of A are its columns' neighbours.
    A = sp.csc_array(np.ones(shape) if entries == "full" else shape)
    message = rf"^matrix must be square, got shape {shape[0]}x{shape[1]}$"
    with pytest.raises(ValueError, match=message):
        lib.sym(A)
    if lib.constrained:
        with pytest.raises(ValueError, match=message):
            lib.sym(A, constraints=np.zeros(shape[1], np.int32))


def test_result_is_a_view_of_the_workspace(lib):
    q = lib.unsym(load("west0067"))
    assert q.base is not None and q.base.shape == (68,)


def test_public_functions_forward_by_keyword(lib, monkeypatch):
    calls = []

    def fake_driver(A, **kwargs):
        calls.append((A, kwargs))
        return "result"

    monkeypatch.setattr(lib.module, lib.driver.__name__, fake_driver)
    assert lib.unsym("A", return_info=1) == "result"
    assert lib.sym("B") == "result"
    (a1, k1), (a2, k2) = calls
    assert a1 == "A" and k1["is_symmetric"] is False and k1["return_info"] == 1
    assert a2 == "B" and k2["is_symmetric"] is True
    if lib.constrained:
        assert list(k1) == ["constraints", "is_symmetric", "dense_row_thresh", "dense_col_thresh", "aggressive",
                            "opt_lu", "return_info"]
        assert k2["opt_lu"] is None
    else:
        assert list(k1) == ["is_symmetric", "dense_row_thresh", "dense_col_thresh", "aggressive", "return_info"]


@pytest.fixture
def knobs_seen(lib, monkeypatch):
    """Records the knobs array every kernel call receives."""
    seen = []
    for name in (lib.unsym_kernel.__name__, lib.sym_kernel.__name__):
        real = getattr(lib.module, name)
        position = 4 if name == "_csymamd" else 5

        def spy(*args, real=real, position=position):
            seen.append(args[position].copy())
            return real(*args)

        monkeypatch.setattr(lib.module, name, spy)
    return seen


KNOB_CASES = [
    # keyword arguments, {knob entry: stored value}
    (dict(dense_row_thresh=0.1), {0: 0.10000000149011612}),
    (dict(dense_col_thresh=10), {1: 10.0}),
    (dict(dense_row_thresh=-3.5, dense_col_thresh=True), {0: -3.5, 1: 1.0}),
    (dict(dense_row_thresh=1e39), {0: np.inf}),
    (dict(dense_col_thresh=-1e39), {1: -np.inf}),
    (dict(dense_row_thresh=np.float32(0.3)), {0: float(np.float32(0.3))}),
    (dict(aggressive=False), {2: 0.0}),
    (dict(aggressive=[1]), {2: 1.0}),
    (dict(aggressive=0), {2: 0.0}),
]


@pytest.mark.parametrize("kwargs, stored", KNOB_CASES)
def test_settings_reach_the_knobs(lib, knobs_seen, kwargs, stored):
    A = load("west0067")
    defaults = default_knobs(lib)
    lib.unsym(A, **kwargs)
    lib.sym(symmetric_pattern(A), **kwargs)
    for knobs in knobs_seen:
        expected = defaults.copy()
        for entry, value in stored.items():
            expected[entry] = value
        np.testing.assert_array_equal(knobs[:4], expected[:4])


@pytest.mark.parametrize("opt_lu, stored", [(None, 0.0), ("lu", 1.0), ("cholesky", 0.0)])
@pytest.mark.parametrize("lib", [CCOLAMD], ids=["ccolamd"])
def test_opt_lu_reaches_the_knobs(lib, knobs_seen, opt_lu, stored):
    A = load("west0067")
    morlax.ccolamd.ccolamd(A, opt_lu=opt_lu)
    morlax.ccolamd.csymamd(symmetric_pattern(A))
    assert knobs_seen[0][3] == stored
    assert knobs_seen[1][3] == 0.0  # csymamd keeps the library default


DRIVER_ERRORS = [
    # kwargs, exception, message fragment
    (dict(dense_row_thresh="x"), TypeError, "must be real number"),
    (dict(dense_col_thresh=None, dense_row_thresh=float("nan")), ValueError, "dense_row_thresh must not be NaN."),
    (dict(dense_col_thresh=float("nan")), ValueError, "dense_col_thresh must not be NaN."),
    (dict(aggressive=np.array([1, 2])), ValueError, "truth value of an array"),
    (dict(return_info=np.array([1, 2])), ValueError, "truth value of an array"),
]


@pytest.mark.parametrize("kwargs, exc, fragment", DRIVER_ERRORS)
def test_invalid_settings(lib, kwargs, exc, fragment):
    with pytest.raises(exc, match=fragment):
        lib.unsym(load("west0067"), **kwargs)


CCOLAMD_ERRORS = [
    (dict(opt_lu="LU"), ValueError, r"^opt_lu must be either 'lu' or 'cholesky'\.$"),
    (dict(opt_lu=1), ValueError, r"^opt_lu must be either 'lu' or 'cholesky'\.$"),
    # opt_lu is examined before the constraints.
    (dict(opt_lu="x", constraints="x"), ValueError, "opt_lu must be"),
    (dict(constraints=[0, None]), TypeError, r"^Constraints must be an array of integers\.$"),
    (dict(constraints=np.arange(66)), ValueError,
     r"^Constraints must have the same length as the matrix size\.$"),
    (dict(constraints=np.zeros((67, 1), int)), ValueError, "wrong number of dimensions"),
    (dict(constraints=np.full(67, 67)), morlax.ccolamd.CCOLAMDValueError, r"range \[0, N-1\] = \[0, 66\]"),
    (dict(constraints=np.r_[np.zeros(66, int), -1]), morlax.ccolamd.CCOLAMDValueError,
     r"column 66 has constraint -1"),
]


@pytest.mark.parametrize(
    "name, kwargs, exc, pattern_",
    [(name, *case) for name in ("ccolamd", "csymamd") for case in CCOLAMD_ERRORS
     if not (name == "csymamd" and "opt_lu" in case[0])],
)
def test_invalid_ccolamd_settings(name, kwargs, exc, pattern_):
    A = load("west0067")
    if name == "csymamd":
        A = symmetric_pattern(A)
    with pytest.raises(exc, match=pattern_):
        getattr(morlax.ccolamd, name)(A, **kwargs)


@pytest.mark.parametrize("form", WIDE_FORMS)
@pytest.mark.parametrize("itype", [np.int32, np.int64])
@pytest.mark.parametrize("symmetric", [False, True], ids=["ccolamd", "csymamd"])
@pytest.mark.parametrize("entries", [True, False], ids=["main", "shortcut"])
def test_constraints_beyond_int32_are_out_of_range(form, itype, symmetric, entries):
    # Refused like any set beyond N-1, whatever the index type of A, with
    # the value as given.
    A = symmetric_pattern(load("west0067")) if entries else sp.csc_array((67, 67))
    A.indptr, A.indices = A.indptr.astype(itype), A.indices.astype(itype)
    sets = np.zeros(67, np.int64)
    sets[3] = 2**32 + 2
    func = morlax.ccolamd.csymamd if symmetric else morlax.ccolamd.ccolamd
    with pytest.raises(morlax.ccolamd.CCOLAMDValueError) as info:
        func(A, constraints=WIDE_FORMS[form](sets))
    assert str(info.value) == (
        "Constraints must lie in the range [0, N-1] = [0, 66]; column 3 has constraint 4294967298."
    )


def test_constraints_type_error_keeps_its_context():
    with pytest.raises(TypeError) as excinfo:
        morlax.ccolamd.ccolamd(load("west0067"), constraints=[{}] * 67)
    assert isinstance(excinfo.value.__context__, TypeError)
    assert excinfo.value.__cause__ is None


def test_constraints_are_cast_like_numpy_casts():
    A = sp.csc_array(np.array([[1.0, 1.0], [1.0, 0.0], [0.0, 1.0]]))
    assert morlax.ccolamd.ccolamd(A, constraints=[0.7, 1.2]).tolist() == [0, 1]
    assert morlax.ccolamd.ccolamd(A, constraints=[True, False]).tolist() == [1, 0]


def test_validation_errors_pass_through(lib):
    with pytest.raises(ValueError, match="2-D"):
        lib.sym(np.ones((2, 2, 2)))
    with pytest.raises(TypeError):
        lib.unsym(np.array([["a"]], dtype=object))


# ---------------------------------------------------------------------------
# Statistics records and defaults


def test_stats_record_from_array(lib):
    record = lib.Stats.from_array(np.zeros(20, dtype=np.int64))
    assert [type(getattr(record, f.name)) for f in dataclasses.fields(record)] == [int] * 7
    record = lib.Stats.from_array([0, 0, 0, 0, -1, -1, 0])
    assert repr(record) == (f"{lib.prefix}Stats(N_rows_ignored=0, N_cols_ignored=0, Ncmpa=0, status=0, "
                            "info1=-1, info2=-1, info3=0)")
    assert lib.Stats.from_array([1.9] * 7) == lib.Stats(*[1] * 7)
    assert lib.Stats.from_array(stats=tuple(range(10))).info3 == 6
    with pytest.raises(IndexError):
        lib.Stats.from_array([1, 2, 3, 4, 5, 6])
    with pytest.raises(TypeError, match=r"^from_array\(\) takes exactly 2 positional arguments \(1 given\)$"):
        lib.Stats.from_array()


def test_stats_record_is_a_frozen_dataclass(lib):
    a = lib.Stats.from_array(range(7))
    b = lib.Stats.from_array(np.arange(7, dtype=np.int32))
    assert a == b and hash(a) == hash(b)
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.status = 1
    assert pickle.loads(pickle.dumps(a)) == a
    assert lib.Stats.__match_args__ == ("N_rows_ignored", "N_cols_ignored", "Ncmpa", "status", "info1", "info2",
                                        "info3")
    assert [f.type for f in dataclasses.fields(lib.Stats)] == ["int"] * 7
    assert lib.Stats.from_array.__annotations__ == {"stats": "'np.ndarray'", "return": f"'{lib.prefix}Stats'"}
    assert lib.Stats.__module__ == lib.module.__name__
    assert lib.Stats.__doc__.startswith(f"Information statistics returned by the {lib.prefix} algorithm.")

    class Sub(lib.Stats):
        pass

    assert type(Sub.from_array(range(7))) is Sub


def test_records_of_the_two_modules_differ():
    assert morlax.colamd.COLAMDStats(*range(7)) != morlax.ccolamd.CCOLAMDStats(*range(7))


def test_get_defaults(lib):
    d = lib.defaults()
    expected = {"dense_row_thresh": 10.0, "dense_col_thresh": 10.0, "aggressive": 1.0}
    if lib.constrained:
        expected["opt_lu"] = "cholesky"
    assert d == expected and list(d) == list(expected)
    assert type(d["aggressive"]) is np.float64
    d["aggressive"] = 0
    assert lib.defaults()["aggressive"] == 1.0
    name = lib.defaults.__name__
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes no arguments \(1 given\)$"):
        lib.defaults(1)
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes no keyword arguments$"):
        lib.defaults(x=1)


# ---------------------------------------------------------------------------
# Kernels called directly


def test_kernels_order_in_place_and_leave_inputs_alone(lib):
    for itype in (np.int32, np.int64):
        A = load("west0067", itype)
        args = unsym_args(lib, A)
        Ap, Ai = args[2].copy(), args[3].copy()
        assert lib.unsym_kernel(*args) is None
        assert np.array_equal(args[2], Ap) and np.array_equal(args[3], Ai)
        assert np.array_equal(args[4][:67], lib.unsym(A))
        S = symmetric_pattern(A)
        S.indptr, S.indices = S.indptr.astype(itype), S.indices.astype(itype)
        args = sym_args(lib, S)
        assert lib.sym_kernel(*args) is None
        perm = args[3] if lib.constrained else args[4]
        assert np.array_equal(perm[:67], lib.sym(S))


def test_kernels_dispatch_on_ap(lib):
    A = load("west0067")
    args = unsym_args(lib, A)
    names = ["M", "N", "Ap", "Ai", "perm", "knobs", "stats"]
    lib.unsym_kernel(**dict(zip(names, args)))
    assert sorted(lib.unsym_kernel.__signatures__) == ["int32_t", "int64_t"]
    assert lib.unsym_kernel["int64_t"].__qualname__.startswith(f"_{lib.unsym_name}[int64_t[::1],")
    with pytest.raises(TypeError, match=r"^Expected at least 7 arguments, got 2$"):
        lib.unsym_kernel(1, 2)
    with pytest.raises(TypeError, match=rf"^Expected at least {6 if lib.constrained else 7} arguments, got 1$"):
        lib.sym_kernel(1)
    args[2] = args[2].astype(np.float64)
    with pytest.raises(TypeError, match="^No matching signature found$"):
        lib.unsym_kernel(*args)
    args[2] = A.indptr.astype(np.int64)
    with pytest.raises(ValueError, match="^Buffer dtype mismatch, expected 'int64_t'"):
        lib.unsym_kernel(*args)


def test_symamd_ignores_m():
    S = symmetric_pattern(load("bfwa62"))
    orderings = set()
    for M in (62, 0, -5, 2**40):
        args = sym_args(COLAMD, S)
        args[0] = M
        morlax.colamd._symamd(*args)
        orderings.add(tuple(args[4][:62]))
    assert len(orderings) == 1


def test_kernels_refuse_sizes_beyond_the_index_type(lib):
    args = unsym_args(lib, load("west0067", np.int64))
    args[1] = 2**63 - 1
    with pytest.raises(ValueError, match=r"Ap and perm must have N \+ 1 entries"):
        lib.unsym_kernel(*args)
    args = unsym_args(lib, load("west0067"))
    args[0] = 2**31
    with pytest.raises(ValueError, match="must fit in the index type"):
        lib.unsym_kernel(*args)


def test_constraints_default_to_none():
    A = load("west0067")
    with_none, without = unsym_args(CCOLAMD, A), unsym_args(CCOLAMD, A)[:-1]
    morlax.ccolamd._ccolamd(*with_none)
    morlax.ccolamd._ccolamd(*without)
    assert np.array_equal(with_none[4], without[4])
    args = sym_args(CCOLAMD, symmetric_pattern(A))
    morlax.ccolamd._csymamd(*args[:-1])
    assert morlax.ccolamd._csymamd.__defaults__ == (None,)
    assert morlax.ccolamd._ccolamd["int64_t"].__defaults__ == (None,)


def _set(args, index, value):
    args = list(args)
    args[index] = value
    return args


KERNEL_ERRORS = [
    # what to change (in the unsymmetric kernel's argument list), exception, message
    ("Ap=None", TypeError, r"^Argument 'Ap' must not be None$"),
    ("Ai=None", TypeError, r"^Argument 'Ai' must not be None$"),
    ("perm=None", TypeError, r"^Argument 'perm' must not be None$"),
    ("knobs=None", TypeError, r"^Argument 'knobs' must not be None$"),
    ("stats=None", TypeError, r"^Argument 'stats' must not be None$"),
    ("short knobs", ValueError, "knobs and stats must have at least 20 entries"),
    ("short stats", ValueError, "knobs and stats must have at least 20 entries"),
    ("NaN knob", ValueError, "must not be NaN"),
    ("short Ap", ValueError, r"Ap and perm must have N \+ 1 entries"),
    ("short perm", ValueError, r"Ap and perm must have N \+ 1 entries"),
    ("short Ai", ValueError, r"Ai must have at least Ap\[N\] entries"),
    ("jumping Ap", ValueError, r"Ai must have at least Ap\[N\] entries"),
    ("huge N", ValueError, "must fit in the index type"),
    ("float N", TypeError, "cannot be interpreted as an integer"),
    ("read-only Ai", ValueError, "read-only"),
    ("2-D knobs", ValueError, r"^Buffer has wrong number of dimensions \(expected 1, got 2\)$"),
    ("strided perm", ValueError, r"^Buffer not C contiguous\.$"),
]


def _break(change, args):
    index = {"M": 0, "N": 1, "Ap": 2, "Ai": 3, "perm": 4, "knobs": 5, "stats": 6}
    if change.endswith("=None"):
        return _set(args, index[change[:-5]], None)
    Ap = args[2]
    return {
        "short knobs": lambda: _set(args, 5, np.full(19, 10.0)),
        "short stats": lambda: _set(args, 6, np.zeros(19, Ap.dtype)),
        "NaN knob": lambda: _set(args, 5, np.r_[np.nan, np.full(19, 10.0)]),
        "short Ap": lambda: _set(_set(args, 2, Ap[:-1].copy()), 4, np.zeros(len(Ap) - 1, Ap.dtype)),
        "short perm": lambda: _set(args, 4, np.zeros(len(Ap) - 1, Ap.dtype)),
        "short Ai": lambda: _set(args, 3, args[3][:-1].copy()),
        "jumping Ap": lambda: _set(args, 2, np.r_[0, len(args[3]) + 100, Ap[2:]].astype(Ap.dtype)),
        "huge N": lambda: _set(args, 1, 2**31),
        "float N": lambda: _set(args, 1, 3.0),
        "read-only Ai": lambda: _set(args, 3, np.frombuffer(args[3].tobytes(), Ap.dtype)),
        "2-D knobs": lambda: _set(args, 5, np.full((20, 1), 10.0)),
        "strided perm": lambda: _set(args, 4, np.zeros(2 * len(Ap), Ap.dtype)[::2]),
    }[change]()


@pytest.mark.parametrize("change, exc, message", KERNEL_ERRORS)
@pytest.mark.parametrize("symmetric", [False, True], ids=["unsym", "sym"])
def test_kernels_refuse_inconsistent_arguments_before_the_library(lib, symmetric, change, exc, message):
    A = load("west0067")
    args = _break(change, unsym_args(lib, A)[:7])
    if symmetric:
        # The symmetric kernels read the same arrays; _csymamd has no M.
        args = args[1:] if lib.constrained else args
        kernel = lib.sym_kernel
    else:
        kernel = lib.unsym_kernel
    if change == "Ap=None":
        # None fits both variants of the dispatcher; the variant refuses it.
        with pytest.raises(TypeError, match="^Function call with ambiguous argument types$"):
            kernel(*args)
        kernel = kernel["int32_t"]
    stats = args[-1]
    before = None if stats is None else np.array(stats, copy=True)
    with pytest.raises(exc, match=message):
        kernel(*args)
    if before is not None:
        assert np.array_equal(stats, before)


def test_kernel_perm_copy_follows_view_copy_rules():
    A = load("west0067")
    args = unsym_args(COLAMD, A)
    args[4] = np.zeros(len(args[2]) + 1, np.int32)
    with pytest.raises(ValueError, match="^got differing extents in dimension 0"):
        morlax.colamd._colamd(*args)
    assert not args[4].any() and not args[6].any()


def test_kernel_work_length_errors():
    A = load("west0067")
    args = unsym_args(COLAMD, A)
    args[0] = -1
    with pytest.raises(ValueError, match=r"^Recommended Alen is zero: one of \{A\.nnz, M, N\} is erroneous\.$"):
        morlax.colamd._colamd(*args)


def test_kernel_constraint_errors():
    A = load("west0067")
    args = unsym_args(CCOLAMD, A, np.zeros(68, np.int32))
    with pytest.raises(ValueError, match=r"^Constraints must have the same length as the matrix size\.$"):
        morlax.ccolamd._ccolamd(*args)
    args[-1] = np.full(67, 70, np.int32)
    with pytest.raises(morlax.ccolamd.CCOLAMDValueError, match="Constraints must lie in the range"):
        morlax.ccolamd._ccolamd(*args)
    sargs = sym_args(CCOLAMD, symmetric_pattern(A), np.zeros(66, np.int32))
    with pytest.raises(ValueError, match="Constraints must have the same length"):
        morlax.ccolamd._csymamd(*sargs)
    assert not args[4].any() and not args[6].any()


LIBRARY_STATUSES = [
    # change to a valid symmetric-kernel call, status, text
    ("N=-1", -4, "ncol is negative"),
    ("Ap[0]=1", -6, "p[0] is nonzero"),
    ("decreasing Ap", -8, "column has a negative number of entries"),
    ("row out of range", -9, "row index out of bounds"),
]


@pytest.mark.parametrize("change, status, text", LIBRARY_STATUSES)
def test_library_failures_become_value_errors(lib, change, status, text):
    A = symmetric_pattern(load("cholmod_can___24"))
    args = sym_args(lib, A)
    n_at = 0 if lib.constrained else 1
    Ap, Ai = args[n_at + 1], args[n_at + 2]
    if change == "N=-1":
        args[n_at] = -1
    elif change == "Ap[0]=1":
        Ap[0] = 1
    elif change == "decreasing Ap":
        Ap[5] = Ap[4] - 1
    else:
        Ai[3] = 24
    with pytest.raises(lib.ValueError) as excinfo:
        lib.sym_kernel(*args)
    assert str(excinfo.value) == f"{lib.prefix} returned an error:{text}."
    assert excinfo.value.args == (str(excinfo.value),)
    assert isinstance(excinfo.value, ValueError) and isinstance(excinfo.value, lib.Error)
    assert args[-1 if not lib.constrained else -2][3] == status
    names = tb_names(excinfo)
    assert names[-2:] == [f"{lib.module.__name__}._{lib.sym_name}", f"{lib.module.__name__}._handle_errors"]


STATUS_TABLE = [
    # status, exception attribute of lib, message after the library name
    (-1, "ValueError", " returned an error:A is a null pointer."),
    (-2, "ValueError", " returned an error:p is a null pointer."),
    (-3, "ValueError", " returned an error:nrow is negative."),
    (-4, "ValueError", " returned an error:ncol is negative."),
    (-5, "ValueError", " returned an error:nnz is negative."),
    (-6, "ValueError", " returned an error:p[0] is nonzero."),
    (-7, "ValueError", " returned an error:A is too small."),
    (-8, "ValueError", " returned an error:column has a negative number of entries."),
    (-9, "ValueError", " returned an error:row index out of bounds."),
    (-10, "MemoryError", " ran out of memory."),
    (-999, "InternalError", " encountered an internal error."),
]


@pytest.mark.needs_hooks
@pytest.mark.parametrize("status, cls, message", STATUS_TABLE)
def test_status_translation(lib, status, cls, message):
    handle_errors = lib.module._testing["handle_errors"]
    with pytest.raises(getattr(lib, cls)) as excinfo:
        handle_errors(0, status)
    assert excinfo.value.args == (lib.prefix + message,)
    assert isinstance(excinfo.value, lib.Error)
    assert f"{lib.module.__name__}._handle_errors" in tb_names(excinfo)


@pytest.mark.needs_hooks
def test_status_translation_edges(lib):
    handle_errors = lib.module._testing["handle_errors"]
    assert handle_errors(1, 0) is None
    with pytest.raises(KeyError) as excinfo:
        handle_errors(0, -11)
    assert excinfo.value.args == (-11,)
    # A failure whose status says OK is still a failure the table cannot name.
    with pytest.raises(lib.ValueError, match=r"returned an error:ok\.$"):
        handle_errors(0, 0)
    if not sys.flags.optimize:
        with pytest.raises(AssertionError, match=rf"^{lib.prefix} returned OK but status is not {lib.prefix}_OK\.$"):
            handle_errors(1, 1)


def test_unsymmetric_library_failure(lib):
    A = load("ash219")
    args = unsym_args(lib, A)
    args[3][5] = 500  # row index beyond M
    with pytest.raises(lib.ValueError, match=rf"^{lib.prefix} returned an error:row index out of bounds\.$"):
        lib.unsym_kernel(*args)
    record = lib.Stats.from_array(args[6])
    assert (record.status, record.info3) == (-9, 219)


def test_unsorted_input_trips_the_assertion(lib):
    A = sp.csc_array(np.array([[1.0, 1.0], [1.0, 1.0], [0.0, 1.0]]))
    args = unsym_args(lib, A)
    args[3][:2] = args[3][1::-1].copy()
    if sys.flags.optimize:
        pytest.skip("assertions are off")
    with pytest.raises(AssertionError, match=rf"^{lib.prefix} returned OK but status is not {lib.prefix}_OK\.$"):
        lib.unsym_kernel(*args)
    assert args[6][3] == 1


def test_unsorted_input_is_ordered_under_optimisation():
    code = """
import numpy as np, morlax.colamd as m, morlax.ccolamd as c
for mod, k in ((m, m._colamd), (c, c._ccolamd)):
    stats = np.zeros(20, np.int32); perm = np.zeros(3, np.int32)
    k(3, 2, np.array([0, 2, 5], np.int32), np.array([1, 0, 0, 1, 2], np.int32), perm,
      np.full(20, 10.0), stats)
    print(stats[3], sorted(perm[:2].tolist()))
"""
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split("\n")[:2] == ["1 [0, 1]", "1 [0, 1]"]


def test_tracebacks_name_the_functions(lib):
    with pytest.raises(ValueError) as excinfo:
        if lib.constrained:
            lib.unsym(load("west0067"), constraints=np.full(67, 99))
        else:
            lib.unsym(load("west0067"), dense_row_thresh=float("nan"))
    names = tb_names(excinfo)
    prefix = lib.module.__name__
    expected = [f"{prefix}.{lib.unsym_name}", f"{prefix}._{lib.unsym_name}_base"]
    if lib.constrained:
        expected.append(f"{prefix}._{lib.unsym_name}")
    assert [n for n in names if n.startswith(prefix)] == expected


# ---------------------------------------------------------------------------
# Module surface


def test_module_surface(lib):
    m = lib.module
    p = lib.prefix
    assert m.__all__ == [f"{p}Error", f"{p}ValueError", f"{p}MemoryError", f"{p}InternalError", f"{p}Stats",
                         lib.unsym_name, lib.sym_name, lib.defaults.__name__]
    assert lib.ValueError.__mro__ == (lib.ValueError, lib.Error, ValueError, Exception, BaseException, object)
    assert lib.MemoryError.__mro__[1:3] == (lib.Error, MemoryError)
    assert lib.InternalError.__mro__[1:3] == (lib.Error, RuntimeError)
    assert lib.Error.__bases__ == (Exception,)
    assert lib.Error.__doc__ == f"Base class for {p} errors."
    assert lib.MemoryError.__doc__ == f"Raised when {p} runs out of memory."
    assert set(vars(lib.InternalError)) <= {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__"}
    assert m.__test__ == {}
    assert not hasattr(m, "_STATUS_MESSAGES") and not hasattr(m, "_handle_errors")
    assert m.np is np and m.validate_csc_input.__module__ == "morlax.utils"
    lines = m.__doc__.split("\n")
    assert lines[0] == "" and lines[1] == lines[3] == "=" * len(lines[2])
    kind = "Constrained Column" if lib.constrained else "Column"
    assert lines[2] == f"{kind} Approximate Minimum Degree ({p}) Ordering (:mod:`{m.__name__}`)"
    for fragment in (f".. currentmodule:: {m.__name__}", f".. _{lib.unsym_name}-interface:",
                     f".. _{lib.unsym_name}-exceptions:", f"{p}Stats - Dataclass containing statistics about the "
                     "ordering.", f"{lib.sym_name} - Function to compute the column ordering of a symmetric sparse "
                     "matrix."):
        assert fragment in m.__doc__


def test_star_import_and_start_up_failure(lib):
    namespace = {}
    exec(f"from {lib.module.__name__} import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(lib.module.__all__)
    assert start_up_without_validator(lib.module.__name__, "m.__all__[-1]") == [
        "cannot import name validate_csc_input", f"init {lib.module.__name__}", lib.defaults.__name__]


def test_function_signatures(lib):
    import inspect

    assert lib.driver.__defaults__ is None
    assert lib.unsym_kernel.__defaults__ == ((None,) if lib.constrained else ())
    assert lib.sym_kernel["int32_t"].__defaults__ == ((None,) if lib.constrained else ())
    if lib.constrained:
        assert lib.unsym.__defaults__ == (None, None, None, None, None, False)
        assert lib.sym.__defaults__ == (None, None, None, None, False)
        assert list(lib.driver.__kwdefaults__) == ["constraints", "is_symmetric", "dense_row_thresh",
                                                   "dense_col_thresh", "aggressive", "opt_lu", "return_info"]
        assert str(inspect.signature(lib.sym_kernel)) == "(N, Ap, Ai, perm, knobs, stats, constraints=None)"
    else:
        assert lib.unsym.__defaults__ == lib.sym.__defaults__ == (None, None, None, False)
        assert lib.driver.__kwdefaults__ == {"is_symmetric": False, "dense_row_thresh": None,
                                             "dense_col_thresh": None, "aggressive": None, "return_info": False}
        assert str(inspect.signature(lib.sym_kernel)) == "(M, N, Ap, Ai, perm, knobs, stats)"
    with pytest.raises(TypeError, match=rf"^{lib.driver.__name__}\(\) takes exactly 1 positional argument \(2 given\)$"):
        lib.driver(load("west0067"), True)
    with pytest.raises(TypeError, match="at most"):
        lib.unsym(1, 2, 3, 4, 5, 6, 7, 8)
    sig = f"{lib.sym_kernel.__name__}[" + ",".join(["int32_t[::1]"] * (5 if lib.constrained else 4)) + "]"
    assert lib.sym_kernel["int32_t"].__qualname__ == sig


def test_docstrings(lib):
    for func, other in ((lib.unsym, lib.sym), (lib.sym, lib.unsym)):
        doc = func.__doc__
        assert doc.startswith("\nCompute the column approximate minimum degree ordering of\n")
        assert f"Adapted from the {lib.prefix} documentation [#{func.__name__}_c]_:" in doc
        assert "{" + "intro}" not in doc and "{see_also}" not in doc and "{example}" not in doc
        assert doc.count("opt_lu :") == (1 if lib.constrained and func is lib.unsym else 0)
        see_also = doc.split("See Also\n--------\n")[1].splitlines()[0]
        assert see_also.startswith(other.__name__ + ", ~morlax.")
    assert lib.sym.__doc__.splitlines()[2] == "a sparse symmetric matrix."
    template = getattr(lib.module, f"_{lib.prefix}_DOC_TEMPLATE")
    assert "{intro}" in template and "{example}" in template


def test_docstring_examples_run(lib):
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    for func in (lib.unsym, lib.sym):
        for test in doctest.DocTestFinder().find(func.__doc__, func.__name__, globs={}):
            runner.run(test)
    assert runner.summarize(verbose=False).failed == 0
