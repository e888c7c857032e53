"""morlax.btf: maximum transversal, strongly connected components, block triangular form.

Results are checked for what they mean, against SciPy's graph routines: the
matching is as large as a maximum bipartite matching, the blocks are the
strongly connected components, and the permuted matrix is block upper
triangular.
"""

import inspect
import traceback

import numpy as np
import pytest
import scipy.sparse as sp
from hypothesis import given, settings
from hypothesis import strategies as st
from scipy.sparse.csgraph import connected_components, maximum_bipartite_matching

import morlax.btf as mbtf
from morlax.btf import btf, btf_q_permutation, maxtrans, strongcomp

from helpers import start_up_without_validator
from matrices import load, with_itype

SQUARE = ["west0067", "impcol_a", "bfwa62", "arrow", "GD06_theory", "GD98_a", "GD99_cc", "Ragusa16", "two"]
SINGULAR = ["GD06_theory", "GD98_a", "GD99_cc", "Ragusa16", "two"]
RECTANGULAR = ["ash219", "lp_share1b", "lpi_itest6", "lpi_galenet"]
ITYPES = [np.int32, np.int64]


def structural_rank(A):
    return int(np.sum(maximum_bipartite_matching(sp.csr_array(A), perm_type="column") >= 0))


def pattern(A):
    """Boolean CSR pattern of the stored entries (explicit zeros count)."""
    B = sp.csr_array(A, copy=True)
    B.data = np.ones_like(B.data, dtype=bool)
    return B


def blocks_of(r):
    return [(int(r[b]), int(r[b + 1])) for b in range(len(r) - 1)]


def assert_block_upper_triangular(B, r):
    """Every stored entry of B lies in or above the diagonal block of its row."""
    n = B.shape[0]
    block = np.empty(n, dtype=np.int64)
    for b, (lo, hi) in enumerate(blocks_of(r)):
        assert lo < hi
        block[lo:hi] = b
    coo = sp.coo_array(B)
    assert np.all(block[coo.row] <= block[coo.col])


def assert_blocks_are_components(G, r, order):
    """The diagonal blocks hold exactly the strongly connected components of G."""
    ncomp, label = connected_components(pattern(G), directed=True, connection="strong")
    assert len(r) - 1 == ncomp
    for lo, hi in blocks_of(r):
        members = order[lo:hi]
        assert len(set(label[members])) == 1
        assert np.sum(label == label[members[0]]) == hi - lo


def assert_permutation(p, n):
    assert sorted(p.tolist()) == list(range(n))


def unflip(q):
    return np.where(q < 0, -q - 2, q)


def block_count(r, n):
    """btf's r: the number of blocks is the position of the first entry equal to N."""
    return int(np.flatnonzero(r == n)[0])


# ---------------------------------------------------------------------------
# Module surface


def test_module_namespace():
    namespace = {}
    exec("from morlax.btf import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(mbtf.__all__)
    assert mbtf.__all__ == ["maxtrans", "strongcomp", "btf", "btf_q_permutation"]
    assert mbtf.np is np
    from morlax.utils import validate_csc_input

    assert mbtf.validate_csc_input is validate_csc_input
    assert "Block Triangular Form (BTF) (:mod:`morlax.btf`)" in mbtf.__doc__


def test_start_up_failure_names_the_module_and_allows_a_retry():
    assert start_up_without_validator("morlax.btf", "m.__all__") == [
        "cannot import name validate_csc_input",
        "init morlax.btf",
        "['maxtrans', 'strongcomp', 'btf', 'btf_q_permutation']",
    ]


def test_doctest_registry_holds_the_public_docstrings():
    names = ["maxtrans", "strongcomp", "btf", "btf_q_permutation"]
    assert [key.split(" (line ")[0] for key in mbtf.__test__] == names
    for key, doc in mbtf.__test__.items():
        func = getattr(mbtf, key.split(" ")[0])
        assert doc is func.__doc__
        assert key == f"{func.__name__} (line {func.__code__.co_firstlineno})"


@pytest.mark.parametrize(
    "func, params, defaults, summary",
    [
        (maxtrans, "(A)", None, "Compute the maximum transversal of a sparse matrix."),
        (strongcomp, "(A, q=None)", (None,), "Compute the strongly connected components of a directed graph."),
        (btf, "(A)", None, "Permute the square sparse matrix into Block Triangular Form (BTF)."),
        (btf_q_permutation, "(q)", None, "Convert a raw BTF column permutation vector to a valid permutation."),
    ],
)
def test_public_function_objects(func, params, defaults, summary):
    assert str(inspect.signature(func)) == params
    assert func.__defaults__ == defaults
    assert func.__module__ == "morlax.btf"
    assert func.__doc__.splitlines()[0] == summary
    assert func.__code__.co_filename.endswith("src/morlax/btf.cpp")


@pytest.mark.parametrize(
    "name, params, qualname32",
    [
        ("_maxtrans", "(M, N, Ap, Ai, maxwork, jmatch)", "_maxtrans[int32_t[::1],int32_t[::1],int32_t[::1]]"),
        (
            "_strongcomp",
            "(N, Ap, Ai, q, p, r)",
            "_strongcomp[int32_t[::1],int32_t[::1],int32_t[::1],int32_t[::1],int32_t[::1]]",
        ),
        (
            "_btf",
            "(N, Ap, Ai, maxwork, p, q, r)",
            "_btf[int32_t[::1],int32_t[::1],int32_t[::1],int32_t[::1],int32_t[::1]]",
        ),
    ],
)
def test_kernel_dispatchers(name, params, qualname32):
    kernel = getattr(mbtf, name)
    assert sorted(kernel.__signatures__) == ["int32_t", "int64_t"]
    assert kernel.__doc__ is None and kernel.__defaults__ == ()
    assert str(inspect.signature(kernel)) == params
    assert kernel.__signatures__["int32_t"].__qualname__ == qualname32
    assert kernel.__signatures__["int64_t"].__qualname__ == qualname32.replace("int32_t", "int64_t")
    for variant in kernel.__signatures__.values():
        assert variant.__defaults__ == ()


@pytest.mark.parametrize(
    "func, args, text",
    [
        (maxtrans, (), "maxtrans() takes exactly 1 positional argument (0 given)"),
        (maxtrans, (1, 2), "maxtrans() takes exactly 1 positional argument (2 given)"),
        (strongcomp, (), "strongcomp() takes at least 1 positional argument (0 given)"),
        (strongcomp, (1, 2, 3), "strongcomp() takes at most 2 positional arguments (3 given)"),
        (btf, (1, 2), "btf() takes exactly 1 positional argument (2 given)"),
        (btf_q_permutation, (), "btf_q_permutation() takes exactly 1 positional argument (0 given)"),
        (mbtf._maxtrans, (1, 2), "Expected at least 6 arguments, got 2"),
        (mbtf._strongcomp, (1,), "Expected at least 6 arguments, got 1"),
        (mbtf._btf, (), "Expected at least 7 arguments, got 0"),
    ],
)
def test_argument_count_errors(func, args, text):
    with pytest.raises(TypeError) as exc:
        func(*args)
    assert str(exc.value) == text


# ---------------------------------------------------------------------------
# maxtrans


def assert_valid_matching(A, jmatch):
    m, n = A.shape
    assert jmatch.shape == (m,)
    assert jmatch.dtype == A.indptr.dtype
    matched = np.flatnonzero(jmatch >= 0)
    assert np.all(jmatch[jmatch < 0] == -1)
    cols = jmatch[matched]
    assert np.all(cols < n)
    assert len(np.unique(cols)) == len(cols), "a column is matched twice"
    assert np.all(pattern(A).toarray()[matched, cols]), "a matched pair is not a stored entry"


@pytest.mark.parametrize("itype", ITYPES)
@pytest.mark.parametrize("name", SQUARE + RECTANGULAR)
def test_maxtrans_is_a_maximum_matching(name, itype):
    A = load(name, itype)
    jmatch = maxtrans(A)
    assert_valid_matching(A, jmatch)
    assert np.sum(jmatch >= 0) == structural_rank(A)
    # A wide or tall matrix seen the other way round has the same rank.
    assert np.sum(maxtrans(with_itype(A.T, itype)) >= 0) == structural_rank(A)


def test_maxtrans_gives_a_zero_free_diagonal():
    A = load("west0067")
    jmatch = maxtrans(A)
    assert_permutation(jmatch, 67)
    assert np.all(pattern(A[:, jmatch]).diagonal())


def test_maxtrans_reads_the_pattern_only():
    # Explicit zeros are entries; the values never matter.
    A = sp.csc_array((np.zeros(3), ([0, 1, 2], [2, 0, 1])), shape=(3, 3))
    assert maxtrans(A).tolist() == [2, 0, 1]


def test_maxtrans_accepts_dense_and_other_formats():
    dense = np.array([[0, 1.0], [1.0, 1.0], [0, 0]])
    assert_valid_matching(sp.csc_array(dense, dtype=float), maxtrans(dense))
    assert np.sum(maxtrans(sp.coo_array(dense)) >= 0) == 2


@pytest.mark.parametrize("itype", ITYPES)
@pytest.mark.parametrize(
    "shape, expected",
    [((0, 5), []), ((5, 0), []), ((0, 0), []), ((4, 3), [-1, -1, -1, -1])],
)
def test_maxtrans_trivial_shapes(shape, expected, itype):
    A = with_itype(sp.csc_array(shape), itype)
    jmatch = maxtrans(A)
    assert jmatch.tolist() == expected
    assert jmatch.dtype == itype


def test_maxtrans_refuses_what_validation_refuses():
    with pytest.raises(ValueError):
        maxtrans(np.zeros(3))


# ---------------------------------------------------------------------------
# strongcomp


@pytest.mark.parametrize("itype", ITYPES)
@pytest.mark.parametrize("name", SQUARE)
def test_strongcomp_blocks_are_the_strong_components(name, itype):
    A = load(name, itype)
    p, r = strongcomp(A)
    n = A.shape[0]
    assert p.dtype == itype and r.dtype == itype
    assert_permutation(p, n)
    assert r[0] == 0 and r[-1] == n
    assert_block_upper_triangular(A[p][:, p], r)
    assert_blocks_are_components(A, r, p)


@pytest.mark.parametrize("itype", ITYPES)
@pytest.mark.parametrize("name", ["west0067", "impcol_a", "bfwa62"])
def test_strongcomp_after_a_column_permutation(name, itype):
    A = load(name, itype)
    qin = maxtrans(A)  # structurally nonsingular: a column permutation
    q_arg = qin.copy()
    p, q, r = strongcomp(A, q_arg)
    assert q is q_arg, "a C-contiguous array of the index dtype is rewritten in place"
    assert_permutation(p, A.shape[0])
    assert_permutation(q, A.shape[0])
    assert_block_upper_triangular(A[p][:, q], r)
    assert_blocks_are_components(A[:, qin], r, np.argsort(qin)[q])


@pytest.mark.parametrize("name", SINGULAR)
def test_strongcomp_keeps_the_flags_of_a_flipped_permutation(name):
    A = load(name)
    _, qraw, _ = btf(A)
    p, q, r = strongcomp(A, qraw.copy())
    assert np.array_equal(np.sort(q[q < 0]), np.sort(qraw[qraw < 0])), "flags are preserved"
    assert_permutation(unflip(q), A.shape[0])
    assert_block_upper_triangular(A[p][:, unflip(q)], r)


def test_strongcomp_two_strongly_connected_blocks():
    cycle3 = sp.csc_array(([1.0, 1, 1], ([1, 2, 0], [0, 1, 2])), shape=(3, 3))
    cycle2 = sp.csc_array(([1.0, 1], ([1, 0], [0, 1])), shape=(2, 2))
    A = sp.block_diag((cycle3, cycle2), format="csc")
    p, r = strongcomp(A)
    assert r.tolist() in ([0, 3, 5], [0, 2, 5])
    first = r[1]
    assert set(p[:first].tolist()) in ({0, 1, 2}, {3, 4})


def test_strongcomp_with_a_list_leaves_the_list_alone():
    A = load("west0067")
    qin = maxtrans(A).tolist()
    saved = list(qin)
    p, q, r = strongcomp(A, qin)
    assert qin == saved
    assert isinstance(q, np.ndarray) and q.dtype == np.int32
    assert_block_upper_triangular(A[p][:, q], r)


def test_strongcomp_converts_q_to_the_index_dtype():
    A = load("west0067", np.int64)
    qin = maxtrans(A).astype(np.int32)
    p, q, r = strongcomp(A, qin)
    assert q is not qin and q.dtype == np.int64
    assert np.array_equal(qin, maxtrans(A)), "the caller's array of another dtype is not touched"


@pytest.mark.parametrize("itype", ITYPES)
def test_strongcomp_trivial_shapes(itype):
    empty = with_itype(sp.csc_array((0, 0)), itype)
    p, r = strongcomp(empty)
    assert p.tolist() == [] and r.tolist() == [0] and p.dtype == r.dtype == itype
    p, q, r = strongcomp(empty, [])
    assert (p.tolist(), q.tolist(), r.tolist()) == ([], [], [0]) and q.dtype == itype

    zeros = with_itype(sp.csc_array((3, 3)), itype)
    p, r = strongcomp(zeros)
    assert p.tolist() == [0, 1, 2] and r.tolist() == [0, 1, 2, 3] and p.dtype == r.dtype == itype
    # One block per column, in order: the given q comes back as it is, its
    # flipped column included, and A[p][:, q] is block upper triangular.
    qin = np.array([2, -2, 1])
    p, q, r = strongcomp(zeros, qin)
    assert q.tolist() == [2, -2, 1] and q.dtype == itype and qin.tolist() == [2, -2, 1]
    own = np.array([2, 0, 1], dtype=itype)
    assert strongcomp(zeros, own)[1] is own


@pytest.mark.parametrize(
    "n, q, error, text",
    [
        (0, [0], ValueError, "qin must have the same lengthas the number of columns in A."),
        (3, [0, 1], ValueError, "qin must have the same lengthas the number of columns in A."),
        (3, [None] * 3, TypeError, "qin must be an integer array."),
        (3, [0, 1, 0], ValueError, "qin must be a permutation of 0 .. N-1"),
        (3, [0, 1, -2], ValueError, "qin must be a permutation of 0 .. N-1"),  # -2 is column 0 flipped
    ],
)
def test_strongcomp_trivial_shapes_check_q_as_the_kernel(n, q, error, text):
    # No entry to order by, but a wrong q is as wrong as on the main path.
    with pytest.raises(error, match=text.replace(".", r"\.")):
        strongcomp(sp.csc_array((n, n)), q)


@pytest.mark.parametrize(
    "q, error, text",
    [
        (np.arange(66), ValueError, "qin must have the same lengthas the number of columns in A."),
        ([None] * 67, TypeError, "qin must be an integer array."),
        ([2**70] * 67, OverflowError, "too large"),  # NumPy's own conversion errors pass through
        (np.zeros((67, 1), dtype=np.int32), ValueError, "Buffer has wrong number of dimensions"),
        # Not a permutation once unflipped: the library would index with these.
        (np.r_[np.arange(66), 67], ValueError, "qin must be a permutation of 0 .. N-1"),
        (np.r_[np.arange(66), 0], ValueError, "qin must be a permutation of 0 .. N-1"),
        (np.r_[np.arange(66), -1], ValueError, "qin must be a permutation of 0 .. N-1"),
        (np.r_[np.arange(66), -2], ValueError, "qin must be a permutation of 0 .. N-1"),  # -2 is column 0 again
        (np.r_[np.arange(66), -(10**6)], ValueError, "qin must be a permutation of 0 .. N-1"),
        (np.r_[np.arange(66), np.iinfo(np.int32).min].astype(np.int32), ValueError, "qin must be a permutation"),
        (np.r_[np.arange(66), np.iinfo(np.int32).max].astype(np.int32), ValueError, "qin must be a permutation"),
    ],
)
def test_strongcomp_refuses_bad_q(q, error, text):
    A = load("west0067")
    before = np.array(q, copy=True) if not isinstance(q, list) else None
    with pytest.raises(error, match=text.replace(".", r"\.").replace("(", r"\(")) as exc:
        strongcomp(A, q)
    if before is not None:
        assert np.array_equal(q, before), "nothing is written before the checks pass"
    if error is TypeError:
        assert isinstance(exc.value.__context__, TypeError)


@pytest.mark.parametrize("form", ["list", "int64-array", "numpy-scalars"])
@pytest.mark.parametrize("itype", ITYPES)
@pytest.mark.parametrize("entry", [2**32 + 3, -(2**32) - 5], ids=["column", "flipped"])
@pytest.mark.parametrize("entries", [True, False], ids=["main", "shortcut"])
def test_strongcomp_q_beyond_int32_is_no_permutation(form, itype, entry, entries):
    # A cast to int32 would wrap the entry to column 3 (or its flip), which
    # completes the permutation.
    A = load("west0067", itype) if entries else with_itype(sp.csc_array((67, 67)), itype)
    q = np.arange(67, dtype=np.int64)
    q[3] = entry
    q_in = {"list": q.tolist(), "int64-array": q, "numpy-scalars": list(q)}[form]
    with pytest.raises(ValueError, match=r"^qin must be a permutation of 0 \.\. N-1"):
        strongcomp(A, q=q_in)


def test_strongcomp_refuses_a_read_only_q():
    A = load("west0067")
    q = maxtrans(A)
    q.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        strongcomp(A, q)


def test_strongcomp_error_traceback_names_both_routines():
    with pytest.raises(ValueError) as exc:
        strongcomp(load("west0067"), np.zeros(67, dtype=np.int32))
    names = [frame.name for frame in traceback.extract_tb(exc.value.__traceback__)]
    assert names[-2:] == ["morlax.btf.strongcomp", "morlax.btf._strongcomp"]
    assert all(frame.filename == "src/morlax/btf.cpp" for frame in traceback.extract_tb(exc.value.__traceback__)[-2:])


def test_strongcomp_accepts_a_flipped_permutation():
    A = load("west0067")
    q = np.arange(67, dtype=np.int32)
    q[[3, 10]] = -np.array([3, 10]) - 2
    p, q_out, r = strongcomp(A, q)
    assert q_out is q
    assert sorted(q[q < 0].tolist()) == [-12, -5]
    assert_block_upper_triangular(A[p][:, unflip(q)], r)


def test_strongcomp_refuses_a_rectangular_matrix():
    with pytest.raises(ValueError):
        strongcomp(load("ash219"))


# ---------------------------------------------------------------------------
# btf


@pytest.mark.parametrize("itype", ITYPES)
@pytest.mark.parametrize("name", SQUARE)
def test_btf_block_upper_triangular_form(name, itype):
    A = load(name, itype)
    n = A.shape[0]
    p, q, r = btf(A)
    assert p.dtype == q.dtype == r.dtype == itype
    assert len(r) == n + 1
    nblocks = block_count(r, n)
    assert r[0] == 0
    starts = r[: nblocks + 1]
    assert np.all(np.diff(starts) > 0)
    qq = unflip(q)
    assert_permutation(p, n)
    assert_permutation(qq, n)
    B = A[p][:, qq]
    assert_block_upper_triangular(B, starts)
    # Structural rank, and which diagonal entries are structurally nonzero.
    assert np.sum(q >= 0) == structural_rank(A)
    diagonal = pattern(B).diagonal()
    assert np.all(diagonal[q >= 0])
    assert np.sum(diagonal) >= np.sum(q >= 0)
    # The blocks are the strong components of the permuted matrix's graph.
    assert_blocks_are_components(B, starts, np.arange(n))


@pytest.mark.parametrize("itype", ITYPES)
def test_btf_trivial_shapes(itype):
    p, q, r = btf(with_itype(sp.csc_array((0, 0)), itype))
    assert (p.tolist(), q.tolist(), r.tolist()) == ([], [], [0])
    p, q, r = btf(with_itype(sp.csc_array((3, 3)), itype))
    assert (p.tolist(), q.tolist(), r.tolist()) == ([0, 1, 2], [-2, -3, -4], [0, 1, 2, 3])
    assert p.dtype == q.dtype == r.dtype == itype
    assert btf_q_permutation(q).tolist() == [0, 1, 2]


def test_btf_refuses_a_rectangular_matrix():
    with pytest.raises(ValueError):
        btf(load("lp_share1b"))


def test_btf_nonsingular_q_passes_through_unflip_unchanged():
    _, q, _ = btf(load("west0067"))
    assert np.all(q >= 0)
    saved = q.copy()
    assert btf_q_permutation(q) is q
    assert np.array_equal(q, saved)


@st.composite
def random_patterns(draw, square):
    m = draw(st.integers(1, 12))
    n = m if square else draw(st.integers(1, 12))
    cells = draw(st.sets(st.tuples(st.integers(0, m - 1), st.integers(0, n - 1)), max_size=m * n))
    rows = [i for i, _ in cells]
    cols = [j for _, j in cells]
    itype = draw(st.sampled_from(ITYPES))
    return with_itype(sp.csc_array((np.ones(len(cells)), (rows, cols)), shape=(m, n)), itype)


@settings(max_examples=150, deadline=None)
@given(random_patterns(square=False))
def test_maxtrans_on_random_patterns(A):
    jmatch = maxtrans(A)
    assert_valid_matching(A, jmatch)
    assert np.sum(jmatch >= 0) == structural_rank(A)


@settings(max_examples=150, deadline=None)
@given(random_patterns(square=True))
def test_strongcomp_and_btf_on_random_patterns(A):
    n = A.shape[0]
    p, r = strongcomp(A)
    assert_permutation(p, n)
    assert_block_upper_triangular(A[p][:, p], r)
    assert_blocks_are_components(A, r, p)

    p, q, r = btf(A)
    starts = r[: block_count(r, n) + 1]
    qq = unflip(q)
    assert_permutation(p, n)
    assert_permutation(qq, n)
    assert_block_upper_triangular(A[p][:, qq], starts)
    assert np.sum(q >= 0) == structural_rank(A)
    assert np.all(pattern(A[p][:, qq]).diagonal()[q >= 0])
    assert_blocks_are_components(A[p][:, qq], starts, np.arange(n))


# ---------------------------------------------------------------------------
# btf_q_permutation


@pytest.mark.parametrize(
    "q, expected",
    [
        (np.array([0, 1, 2, -5, 10, 6, 5, 7, 8, 4, 9], dtype=np.int32), [0, 1, 2, 3, 10, 6, 5, 7, 8, 4, 9]),
        (np.array([-2, -3, -4], dtype=np.int64), [0, 1, 2]),
        (np.array([-1, 3]), [-1, 3]),  # -1 is never a flip and stays
        (np.array([], dtype=np.int32), []),
    ],
)
def test_btf_q_permutation_unflips_in_place(q, expected):
    dtype = q.dtype
    out = btf_q_permutation(q)
    assert out is q and out.dtype == dtype
    assert out.tolist() == expected


def test_btf_q_permutation_of_a_list_is_a_new_array():
    q = [-2, 0]
    out = btf_q_permutation(q)
    assert out.tolist() == [0, 0] and out.dtype == np.array(0).dtype
    assert q == [-2, 0]


@pytest.mark.parametrize("q", [np.zeros((2, 2), dtype=np.int32), 5])
def test_btf_q_permutation_wants_one_dimension(q):
    with pytest.raises(ValueError, match=r"^Input must be a 1D array\.$"):
        btf_q_permutation(q)


def test_btf_q_permutation_read_only_array():
    q = np.array([-2, 0])
    q.flags.writeable = False
    with pytest.raises(ValueError):
        btf_q_permutation(q)


# ---------------------------------------------------------------------------
# The private kernels, called directly: every length and index is checked
# before the library can read or write out of bounds.


def kernel_args(itype=np.int32):
    A = load("west0067", itype)
    return A, A.indptr.copy(), A.indices.copy()


def zeros(n, itype=np.int32):
    return np.zeros(n, dtype=itype)


@pytest.mark.parametrize("itype", ITYPES)
def test_kernels_called_directly_agree_with_the_functions(itype):
    A, Ap, Ai = kernel_args(itype)
    n = A.shape[0]
    jmatch = zeros(n, itype)
    assert mbtf._maxtrans(n, n, Ap, Ai, 0.0, jmatch) is None
    assert np.array_equal(jmatch, maxtrans(A))
    p, r = zeros(n, itype), zeros(n + 1, itype)
    nblocks = mbtf._strongcomp(n, Ap, Ai, None, p, r)
    assert type(nblocks) is int
    p_ref, r_ref = strongcomp(A)
    assert np.array_equal(p, p_ref) and np.array_equal(r[: nblocks + 1], r_ref)
    p, q, r = zeros(n, itype), zeros(n, itype), zeros(n + 1, itype)
    assert mbtf._btf(n, Ap, Ai, 0.0, p, q, r) is None
    for mine, ref in zip((p, q, r), btf(A)):
        assert np.array_equal(mine, ref)


@pytest.mark.parametrize("itype", ITYPES)
def test_kernels_on_empty_and_rectangular_patterns(itype):
    ptr0, none = zeros(1, itype), zeros(0, itype)
    assert mbtf._maxtrans(0, 0, ptr0, none, 0.0, zeros(0, itype)) is None
    assert mbtf._strongcomp(0, ptr0, none, None, zeros(0, itype), zeros(1, itype)) == 0
    assert mbtf._btf(0, ptr0, none, 0.0, zeros(0, itype), zeros(0, itype), zeros(1, itype)) is None
    jmatch = zeros(4, itype)
    mbtf._maxtrans(4, 0, ptr0, none, 0.0, jmatch)
    assert jmatch.tolist() == [-1] * 4
    A = load("ash219", itype)
    jmatch = zeros(219, itype)
    mbtf._maxtrans(219, 85, A.indptr, A.indices, 0.0, jmatch)
    assert np.array_equal(jmatch, maxtrans(A))


GUARD = -7


@pytest.fixture
def guarded_work(monkeypatch):
    """The module's `np`, whose zeros hands out the head of a longer array
    ending in guard entries: whatever the library writes past the entries a
    kernel asked for lands in the guard.  Yields the (whole, count) pairs."""
    handed_out = []

    class Guarded:
        def __getattr__(self, name):
            return getattr(np, name)

        def zeros(self, count, dtype=float):
            whole = np.full(count + 4, GUARD, dtype)
            whole[:count] = 0
            handed_out.append((whole, count))
            return whole[:count]

    monkeypatch.setattr(mbtf, "np", Guarded())
    return handed_out


def kernel_call(kernel, rows, n, diagonal, itype):
    """A kernel's arguments for an n-column pattern: no entries, or a zero-free diagonal."""
    Ap = np.arange(n + 1, dtype=itype) if diagonal else zeros(n + 1, itype)
    Ai = np.arange(n, dtype=itype) if diagonal else zeros(0, itype)
    if kernel == "_maxtrans":
        return (rows, n, Ap, Ai, 0.0, zeros(rows, itype))
    if kernel == "_strongcomp":
        return (n, Ap, Ai, None, zeros(n, itype), zeros(n + 1, itype))
    return (n, Ap, Ai, 0.0, zeros(n, itype), zeros(n, itype), zeros(n + 1, itype))


@pytest.mark.parametrize("itype", ITYPES)
@pytest.mark.parametrize("n, diagonal", [(0, False), (1, False), (1, True), (2, False), (2, True)])
@pytest.mark.parametrize("kernel, extra_rows", [("_maxtrans", 0), ("_maxtrans", 3), ("_strongcomp", 0), ("_btf", 0)])
def test_kernels_give_the_library_all_the_work_it_writes(guarded_work, kernel, extra_rows, n, diagonal, itype):
    # The library writes its work array's first entry even for N = 0 (a
    # work array of 4N or 5N entries then has none).
    getattr(mbtf, kernel)(*kernel_call(kernel, n + extra_rows, n, diagonal, itype))
    assert guarded_work, "the kernel makes its work array through np"
    for whole, count in guarded_work:
        assert whole[count:].tolist() == [GUARD] * 4, f"written past the {count} entries of the work array"


def test_kernel_dispatch_errors():
    A, Ap, Ai = kernel_args()
    n = A.shape[0]
    with pytest.raises(TypeError, match="^No matching signature found$"):
        mbtf._maxtrans(n, n, Ap.astype(np.int16), Ai, 0.0, zeros(n))
    with pytest.raises(TypeError, match="^No matching signature found$"):
        mbtf._btf(n, Ap.astype(np.float64), Ai, 0.0, zeros(n), zeros(n), zeros(n + 1))
    with pytest.raises(TypeError, match="^No matching signature found$"):
        mbtf._strongcomp(n, Ap.astype(np.uint32), Ai, None, zeros(n), zeros(n + 1))
    with pytest.raises(ValueError, match="^Buffer dtype mismatch, expected 'int32_t' but got"):
        mbtf._maxtrans(n, n, Ap, Ai, 0.0, zeros(n, np.int64))
    with pytest.raises(ValueError, match="^Buffer not C contiguous"):
        mbtf._btf(n, Ap, Ai, 0.0, zeros(2 * n)[::2], zeros(n), zeros(n + 1))


def test_kernel_error_traceback_names_the_kernel():
    A, Ap, Ai = kernel_args()
    with pytest.raises(ValueError) as exc:
        mbtf._maxtrans(67, 67, Ap, Ai, 0.0, zeros(3))
    names = [frame.name for frame in traceback.extract_tb(exc.value.__traceback__)]
    assert names[-1] == "morlax.btf._maxtrans"


N = 67


def bad_kernel_calls():
    """(id, kernel, args, error, text) for inputs the library must never see."""
    A, Ap, Ai = kernel_args()
    decreasing = Ap.copy()
    decreasing[5], decreasing[6] = decreasing[6], decreasing[5]
    past_end = Ap.copy()
    past_end[-1] += 1
    nonzero_start = Ap.copy()
    nonzero_start[0] = 1
    negative_start = Ap.copy()
    negative_start[0] = -1
    big_row = Ai.copy()
    big_row[7] = N
    negative_row = Ai.copy()
    negative_row[0] = -1
    shared = zeros(2 * N + 1)
    cases = []
    for name, kernel, make in [
        # Outputs are sized for the true N, whatever `n` claims.
        ("maxtrans", mbtf._maxtrans, lambda ap, ai, n=N, m=N, out=None: (m, n, ap, ai, 0.0, zeros(N) if out is None else out)),
        ("strongcomp", mbtf._strongcomp, lambda ap, ai, n=N, m=None, out=None: (n, ap, ai, None, zeros(N) if out is None else out, zeros(N + 1))),
        ("btf", mbtf._btf, lambda ap, ai, n=N, m=None, out=None: (n, ap, ai, 0.0, zeros(N) if out is None else out, zeros(N), zeros(N + 1))),
    ]:
        cases += [
            (f"{name}-Ap-short", kernel, make(Ap[:-1], Ai), ValueError, r"Ap must have N \+ 1"),
            (f"{name}-N-too-big", kernel, make(Ap, Ai, n=N + 1), ValueError, r"Ap must have N \+ 1"),
            (f"{name}-N-negative", kernel, make(Ap[:1], Ai, n=-1, m=0), ValueError, "must be non-negative"),
            (f"{name}-Ap-decreasing", kernel, make(decreasing, Ai), ValueError, "Ap must be non-decreasing"),
            (f"{name}-Ap-past-Ai", kernel, make(past_end, Ai), ValueError, "exceeds the"),
            (f"{name}-Ap-start", kernel, make(nonzero_start, Ai), ValueError, r"Ap\[0\] must be 0"),
            (f"{name}-Ap-negative", kernel, make(negative_start, Ai), ValueError, r"Ap\[0\] must be 0"),
            (f"{name}-row-too-big", kernel, make(Ap, big_row), ValueError, "row index 67 outside"),
            (f"{name}-row-negative", kernel, make(Ap, negative_row), ValueError, "row index -1 outside"),
            # None decides no variant.
            (f"{name}-Ap-None", kernel, make(None, Ai), TypeError, "Function call with ambiguous argument types"),
            (f"{name}-Ai-None", kernel, make(Ap, None), TypeError, "Argument 'Ai' must not be None"),
            (f"{name}-N-beyond-int32", kernel, make(Ap, Ai, n=2**31), ValueError, "too large for the index type"),
            (f"{name}-N-float", kernel, make(Ap, Ai, n=67.0), TypeError, "integer"),
            (f"{name}-output-is-Ap", kernel, make(Ap, Ai, out=Ap[:N], m=N), ValueError, "must not share memory"),
        ]
    cases += [
        ("maxtrans-M-too-small", mbtf._maxtrans, (10, N, Ap, Ai, 0.0, zeros(10)), ValueError, "row index"),
        ("maxtrans-jmatch-short", mbtf._maxtrans, (N, N, Ap, Ai, 0.0, zeros(N - 1)), ValueError, "jmatch must have M"),
        ("maxtrans-jmatch-None", mbtf._maxtrans, (N, N, Ap, Ai, 0.0, None), TypeError, "'jmatch' must not be None"),
        ("maxtrans-M-beyond-int32", mbtf._maxtrans, (2**31, N, Ap, Ai, 0.0, zeros(N)), ValueError, "M = 2147483648"),
        ("strongcomp-p-short", mbtf._strongcomp, (N, Ap, Ai, None, zeros(N - 1), zeros(N + 1)), ValueError, "p must have N"),
        ("strongcomp-r-short", mbtf._strongcomp, (N, Ap, Ai, None, zeros(N), zeros(N)), ValueError, r"r must have N \+ 1"),
        ("strongcomp-p-None", mbtf._strongcomp, (N, Ap, Ai, None, None, zeros(N + 1)), TypeError, "'p' must not be None"),
        ("strongcomp-r-None", mbtf._strongcomp, (N, Ap, Ai, None, zeros(N), None), TypeError, "'r' must not be None"),
        ("strongcomp-q-short", mbtf._strongcomp, (N, Ap, Ai, zeros(N - 1), zeros(N), zeros(N + 1)), ValueError, "qin must have the same length"),
        ("strongcomp-q-not-perm", mbtf._strongcomp, (N, Ap, Ai, zeros(N), zeros(N), zeros(N + 1)), ValueError, "qin must be a permutation"),
        ("strongcomp-p-r-shared", mbtf._strongcomp, (N, Ap, Ai, None, shared[:N], shared[N - 1 : 2 * N]), ValueError, "p and r must not share memory"),
        ("btf-q-short", mbtf._btf, (N, Ap, Ai, 0.0, zeros(N), zeros(N - 1), zeros(N + 1)), ValueError, "q must have N"),
        ("btf-r-long", mbtf._btf, (N, Ap, Ai, 0.0, zeros(N), zeros(N), zeros(N + 2)), ValueError, r"r must have N \+ 1"),
        ("btf-q-None", mbtf._btf, (N, Ap, Ai, 0.0, zeros(N), None, zeros(N + 1)), TypeError, "'q' must not be None"),
        ("btf-p-q-shared", mbtf._btf, (N, Ap, Ai, 0.0, shared[:N], shared[N : 2 * N], zeros(N + 1)), ValueError, None),
        ("btf-p-q-same", mbtf._btf, (N, Ap, Ai, 0.0, shared[:N], shared[:N], zeros(N + 1)), ValueError, "p and q must not share memory"),
    ]
    return cases


@pytest.mark.parametrize(
    "kernel, args, error, text", [c[1:] for c in bad_kernel_calls()], ids=[c[0] for c in bad_kernel_calls()]
)
def test_kernels_refuse_bad_arguments(kernel, args, error, text):
    outputs = [a for a in args if isinstance(a, np.ndarray)]
    saved = [a.copy() for a in outputs]
    if text is None:
        # Adjacent but disjoint outputs are fine.
        kernel(*args)
        return
    with pytest.raises(error, match=text):
        kernel(*args)
    for a, before in zip(outputs, saved):
        assert np.array_equal(a, before), "nothing is written before the checks pass"


def test_kernel_int64_accepts_sizes_beyond_int32_in_principle():
    # The size check is per index type: 2**31 only fails the length check in int64.
    A, Ap, Ai = kernel_args(np.int64)
    with pytest.raises(ValueError, match="Ap must have N \\+ 1"):
        mbtf._btf(2**31, Ap, Ai, 0.0, zeros(N, np.int64), zeros(N, np.int64), zeros(N + 1, np.int64))


def test_kernels_accept_a_work_limit():
    A, Ap, Ai = kernel_args()
    jmatch = zeros(N)
    mbtf._maxtrans(N, N, Ap, Ai, 1.0, jmatch)
    assert_valid_matching(A, jmatch)
    p, q, r = zeros(N), zeros(N), zeros(N + 1)
    mbtf._btf(N, Ap, Ai, 1.0, p, q, r)
    assert_permutation(p, N)
    assert_permutation(unflip(q), N)
