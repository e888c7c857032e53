"""morlax.cholmod symbolic analysis and graph partitioning.

symbfact, etree, bisect, nesdis, metis and SeparatorTree are checked for what
their results mean: the pattern of L against elimination on the graph and
against NumPy's dense Cholesky factor, the tree against that pattern, the
bisection against the edges of the graph, and the orderings by the fill they
save on real matrices.
"""

import ctypes
import inspect
import pickle
import re

import numpy as np
import pytest
import scipy.sparse as sp

import morlax.cholmod as mc
from morlax.cholmod import CholmodError, SeparatorTree, bisect, etree, metis, nesdis, symbfact

from helpers import is_permutation, outcomes_under_memory_limit
from matrices import docstring_example, load, with_itype

ITYPES = [np.int32, np.int64]


def symmetric(name, itype=np.int32):
    """The pattern of |A| + |A|' + I as a float64 matrix (both triangles stored)."""
    A = abs(load(name))
    return with_itype(A + A.T + sp.eye_array(A.shape[0]), itype)


def bool_dense(A):
    return sp.csc_array(A).toarray() != 0


def eliminate(S):
    """Pattern of L for the symmetric boolean pattern S, by elimination on its graph."""
    n = S.shape[0]
    adj = [set(np.flatnonzero(S[:, j])) - {j} for j in range(n)]
    L = np.eye(n, dtype=bool)
    for k in range(n):
        later = sorted(i for i in adj[k] if i > k)
        L[later, k] = True
        for i in later:
            adj[i].update(later)
            adj[i].discard(i)
    return L


def numeric_pattern(S, seed=0):
    """Pattern of NumPy's Cholesky factor of an SPD matrix with the pattern S."""
    rng = np.random.default_rng(seed)
    W = np.triu(S * rng.uniform(0.5, 1.0, S.shape), 1)
    W = W + W.T
    M = W + np.diag(W.sum(axis=1) + 1.0)
    return np.linalg.cholesky(M) != 0


def analysed_pattern(A, kind):
    """The symmetric pattern of the matrix that `kind` analyses."""
    P = bool_dense(A).astype(int)
    if kind == "row":
        return (P @ P.T) != 0
    if kind == "col":
        return (P.T @ P) != 0
    tri = np.triu(P) if kind == "sym" else np.tril(P)
    return (tri + tri.T + np.eye(P.shape[0], dtype=int)) != 0


def assert_postorder(parent, post):
    n = len(parent)
    assert is_permutation(post, n)
    position = np.empty(n, dtype=int)
    position[post] = np.arange(n)
    for j, p in enumerate(parent):
        if p != -1:
            assert position[j] < position[p]


def tree_height(parent):
    depth = {}

    def level(j):
        if j not in depth:
            depth[j] = 0 if parent[j] == -1 else level(int(parent[j])) + 1
        return depth[j]

    return 1 + max(level(j) for j in range(len(parent)))


def fill(A, p=None, kind=None):
    """Entries of L for A (or its permutation by p), as symbfact counts them."""
    A = sp.csc_array(A)
    if p is not None:
        A = {None: lambda: A[p][:, p], "row": lambda: A[p, :], "col": lambda: A[:, p]}[kind]()
    return int(symbfact(sp.csc_array(A), kind=kind).count.sum())


# ---------------------------------------------------------------------------
# symbfact and etree


def test_docstring_example_values():
    A = docstring_example(diagonal=11.0)
    count, h, parent, post, L = symbfact(A, return_factor=True, lower=True)
    assert count.tolist() == [3, 3, 4, 3, 3, 4, 4, 3, 3, 2, 1]
    assert h == 6
    assert parent.tolist() == [5, 2, 7, 5, 7, 6, 8, 9, 9, 10, -1]
    assert post.tolist() == [1, 2, 4, 7, 0, 3, 5, 6, 8, 9, 10]
    assert L.nnz == 33 and L.dtype == np.bool_ and L.data.all()
    assert np.array_equal(L.toarray(), numeric_pattern(bool_dense(A)))
    assert np.array_equal(np.count_nonzero(L.toarray(), axis=0), count)
    t_parent, t_post = etree(A, return_post=True)
    assert t_parent.tolist() == parent.tolist() and t_post.tolist() == post.tolist()


SYMMETRIC = ["cholmod_can___24", "LFAT5", "bfwa62", "GD06_theory", "cholmod_pts5ldd03"]


@pytest.mark.parametrize("itype", ITYPES)
@pytest.mark.parametrize("name", SYMMETRIC)
def test_symbfact_matches_factor_of_spd_matrix(name, itype):
    A = symmetric(name, itype)
    result = symbfact(A, return_factor=True, lower=True)
    assert type(result).__name__ == "SymbolicCholFactor"
    expected = numeric_pattern(bool_dense(A))
    assert np.array_equal(eliminate(bool_dense(A)), expected)
    assert np.array_equal(result.L.toarray(), expected)
    assert np.array_equal(result.count, expected.sum(axis=0))
    for field in (result.count, result.parent, result.post):
        assert field.dtype == itype
    # L(i, j) below the diagonal makes the tree parent of j the first such i.
    first_below = [int(np.flatnonzero(expected[j + 1 :, j])[0]) + j + 1 if expected[j + 1 :, j].any() else -1
                   for j in range(A.shape[0])]
    assert result.parent.tolist() == first_below
    assert result.h == tree_height(result.parent)
    assert_postorder(result.parent, result.post)
    upper = symbfact(A, return_factor=True).L
    assert np.array_equal(upper.toarray(), expected.T)


# (matrix, kind): unsymmetric and rectangular inputs for every analysed matrix.
KIND_CASES = [
    ("west0067", "sym"),
    ("west0067", "lo"),
    ("impcol_a", "lo"),
    ("west0067", "row"),
    ("ash219", "row"),
    ("ash219", "col"),
    ("lpi_itest6", "row"),
    ("lpi_itest6", "col"),
    ("lp_share1b", "col"),
]


@pytest.mark.parametrize("itype", ITYPES)
@pytest.mark.parametrize("name, kind", KIND_CASES)
def test_every_kind_analyses_its_matrix(name, kind, itype):
    A = load(name, itype)
    S = analysed_pattern(A, kind)
    result = symbfact(A, kind=kind, return_factor=True, lower=True)
    expected = eliminate(S)
    assert result.L.shape == S.shape
    assert np.array_equal(result.L.toarray(), expected)
    assert np.array_equal(result.count, expected.sum(axis=0))
    assert result.h == tree_height(result.parent)
    assert_postorder(result.parent, result.post)
    parent, post = etree(A, kind=kind, return_post=True)
    assert np.array_equal(parent, result.parent) and np.array_equal(post, result.post)
    assert parent.dtype == itype and post.dtype == itype


@pytest.mark.parametrize("name, kind", [("cholmod_pts5ldd03", "sym"), ("bfwa62", "sym"), ("ash219", "row"),
                                        ("ash219", "col"), ("lp_share1b", "row")])
def test_symbfact_agrees_with_the_numeric_factor(name, kind):
    A = symmetric(name) if kind == "sym" else load(name)
    if kind == "sym":  # diagonally dominant, so positive definite
        A = sp.csc_array(A + sp.diags_array(np.asarray(A.sum(axis=0)).ravel() + 1))
    factor = mc.CholeskyFactor(A, order="natural", supernodal_mode="simplicial", sym_kind=kind)
    factor.factorize(A, beta=0.0 if kind == "sym" else 1.0)
    result = symbfact(A, kind=kind, return_factor=True, lower=True)
    assert np.array_equal(factor.colcount, result.count)
    assert (sp.csc_array(factor.L != 0) != result.L).nnz == 0


@pytest.mark.parametrize("func", [symbfact, etree])
def test_lo_is_sym_of_the_transpose(func):
    A = load("west0067")
    lo = func(A, kind="lo")
    sym = func(sp.csc_array(A.T), kind="sym")
    for a, b in zip(lo if func is symbfact else [lo], sym if func is symbfact else [sym]):
        if isinstance(a, np.ndarray):
            assert np.array_equal(a, b)
        else:
            assert a == b


def test_none_kind_is_sym_and_flags_take_truth_values():
    A = load("west0067")
    default = symbfact(A, return_factor=None, lower=None)
    sym = symbfact(A, kind="sym")
    assert default.L is None and sym.L is None
    assert all(np.array_equal(a, b) for a, b in zip(default[:4:2], sym[:4:2]))
    assert np.array_equal(etree(A, kind=None), etree(A, kind="sym"))
    assert isinstance(etree(A, return_post=0), np.ndarray)


class _NoTruth:
    def __init__(self, name):
        self.name = name

    def __bool__(self):
        raise ZeroDivisionError(self.name)


def test_a_failed_flag_conversion_is_reported_as_it_is():
    # The second flag is not converted while the first one's error is pending
    # (that turned the error into a SystemError).
    with pytest.raises(ZeroDivisionError, match="^lower$") as caught:
        symbfact(load("west0067"), lower=_NoTruth("lower"), return_factor=_NoTruth("return_factor"))
    assert caught.value.__context__ is None


@pytest.mark.parametrize("dtype", [np.float32, np.complex64, np.complex128])
def test_values_are_never_read(dtype):
    A = symmetric("bfwa62")
    B = sp.csc_array((np.full(A.nnz, 1 + 1j if np.iscomplexobj(dtype(0)) else 1).astype(dtype),
                      A.indices, A.indptr), shape=A.shape)
    ref = symbfact(A, return_factor=True)
    got = symbfact(B, return_factor=True)
    assert np.array_equal(got.count, ref.count) and np.array_equal(got.parent, ref.parent)
    assert (got.L != ref.L).nnz == 0
    assert np.array_equal(bisect(B), bisect(A))


def test_explicit_zeros_are_entries():
    # An arrow whose entries are all stored zeros: not entry-free, one chain.
    n = 5
    rows = np.r_[np.arange(n), np.full(n - 1, n - 1)]
    cols = np.r_[np.arange(n), np.arange(n - 1)]
    A = sp.csc_array((np.zeros(len(rows)), (rows, cols)), shape=(n, n))
    A = sp.csc_array((np.zeros(2 * n - 1), A.indices, A.indptr), shape=(n, n))
    A.sum_duplicates()
    assert A.nnz == 2 * n - 1
    result = symbfact(A, kind="lo")
    assert result.parent.tolist() == [4, 4, 4, 4, -1]
    assert result.count.tolist() == [2, 2, 2, 2, 1]


def test_int32_pattern_of_l_beyond_32_bit_arithmetic_is_refused_before_it_is_allocated():
    """With node 0 joined to every other of 65536 nodes (3n - 2 entries), L
    is dense: 2**31 + 2**15 entries, counted in 64 bits.  With int32 indices
    the pattern was allocated at that size (8 GiB: under the 6 GiB limit
    here, CholmodOutOfMemoryError; with the memory, a minute's work that
    ended in its guard's CholmodError).  Now it is refused before; the counts
    alone still come back, and int64 indices lift the limit."""
    setup = """
import morlax.cholmod as cholmod
n = 2**16
nodes, hub = np.arange(n), np.zeros(n - 1, int)
star = with_itype(sp.coo_array((np.ones(3 * n - 2), (np.r_[nodes, hub, nodes[1:]], np.r_[nodes, nodes[1:], hub]))))
def counts_only():
    assert cholmod.symbfact(star).count.sum(dtype=np.int64) == 2**31 + 2**15
"""
    refusal = ("CholmodOverflowError: CHOLMOD encountered an integer overflow. The pattern of L has 2147516416 "
               "entries, more than 32-bit index arithmetic can address; pass a matrix with 64-bit index arrays "
               "(int64 indptr and indices).")
    cases = [
        ("cholmod.symbfact(star, return_factor=True)", refusal),
        ("cholmod.symbfact(star, kind='col', lower=True, return_factor=True)", refusal),
        ("counts_only()", "returned"),
        ("cholmod.symbfact(with_itype(star, np.int64), return_factor=True)",
         "CholmodOutOfMemoryError: CHOLMOD ran out of memory. (code -2)"),
    ]
    assert outcomes_under_memory_limit(setup, [call for call, _ in cases]) == [outcome for _, outcome in cases]


@pytest.mark.parametrize("return_factor", [False, True])
def test_symbfact_results_pickle(return_factor):
    result = symbfact(docstring_example(diagonal=11.0), return_factor=return_factor)
    assert type(result).__module__ == "morlax.cholmod"
    back = pickle.loads(pickle.dumps(result))
    assert type(back) is type(result) and back.h == result.h
    for a, b in zip(back[:4:2] + back[3:4], result[:4:2] + result[3:4]):
        assert np.array_equal(a, b) and a.dtype == b.dtype
    assert (back.L is None) if not return_factor else (back.L != result.L).nnz == 0


# ---------------------------------------------------------------------------
# Degenerate inputs, answered without CHOLMOD: the empty result for a matrix
# without columns (for "row", also without rows), and for a matrix without
# entries the structure of the identity.


def empty(shape, itype, dtype=np.float64):
    return sp.csc_array((np.zeros(0, dtype), np.zeros(0, itype), np.zeros(shape[1] + 1, itype)), shape=shape)


# (shape, kind, order of the analysed matrix, 0 for the empty result)
DEGENERATE = [
    ((0, 0), "sym", 0),
    ((0, 0), "row", 0),
    ((0, 0), "col", 0),
    ((0, 4), "row", 0),
    ((0, 4), "col", 4),
    ((4, 0), "col", 0),
    ((4, 0), "row", 4),  # no columns, but A A' has order 4
    ((5, 5), "sym", 5),
    ((5, 5), "lo", 5),
    ((3, 5), "row", 3),
    ((3, 5), "col", 5),
]


@pytest.mark.parametrize("itype, dtype", [(np.int32, np.float64), (np.int64, np.complex128)])
@pytest.mark.parametrize("shape, kind, n", DEGENERATE)
def test_degenerate_inputs(shape, kind, n, itype, dtype):
    A = empty(shape, itype, dtype)
    result = symbfact(A, kind=kind, return_factor=True)
    assert type(result) is tuple and len(result) == 5
    count, h, parent, post, L = result
    assert count.tolist() == [0] * n and h == (1 if n else 0)
    assert parent.tolist() == [-1] * n and post.tolist() == list(range(n))
    assert all(a.dtype == itype for a in (count, parent, post))
    assert L.dtype == dtype
    if n:  # the identity of the analysed order
        assert L.shape == (n, n) and np.array_equal(L.toarray(), np.eye(n))
    else:  # a copy of the input
        assert L.shape == shape and L is not A and L.nnz == 0
    short = symbfact(A, kind=kind)
    assert type(short) is tuple and len(short) == 4 and short[1] == h

    parent_only = etree(A, kind=kind)
    parent2, post2 = etree(A, kind=kind, return_post=True)
    assert parent_only.tolist() == [-1] * n and post2.tolist() == list(range(n)) and post2 is not parent2
    assert parent_only.dtype == itype and post2.dtype == itype

    if kind == "lo":
        return
    s = bisect(A, kind=kind)
    assert s.dtype == itype and len(s) == n
    p = metis(A, kind=kind)
    assert p.tolist() == list(range(n)) and p.dtype == itype
    p, tree = nesdis(A, kind=kind, return_separator=True)
    assert p.tolist() == list(range(n)) and p.dtype == itype
    assert tree.cp.tolist() == [-1] and tree.cmember.tolist() == [0] * n
    assert tree.cp.dtype == itype and tree.cmember.dtype == itype
    assert repr(tree) == f"SeparatorTree(components=1, nodes={n})"


@pytest.mark.parametrize("n, expected", [(1, [2]), (2, [0, 2]), (3, [0, 1, 2]), (4, [0, 0, 1, 2]),
                                         (5, [0, 0, 1, 1, 2])])
def test_bisect_without_entries(n, expected):
    assert bisect(empty((n, n), np.int32)).tolist() == expected


# ---------------------------------------------------------------------------
# Front-end errors: kind first, then shape.

ALL = [symbfact, etree, bisect, nesdis, metis]
PARTITIONERS = [bisect, nesdis, metis]


@pytest.mark.parametrize("func", ALL)
@pytest.mark.parametrize("kind, text", [("SYM", "SYM"), (3, "3"), ("", "")])
def test_unknown_kind(func, kind, text):
    with pytest.raises(ValueError, match=f"^Unknown factorization kind: {text}$"):
        func(load("ash219"), kind=kind)  # the kind is reported before the shape


@pytest.mark.parametrize("func", PARTITIONERS)
def test_partitioners_refuse_lo(func):
    with pytest.raises(ValueError, match="^Unknown factorization kind: lo$"):
        func(load("west0067"), kind="lo")


@pytest.mark.parametrize("func", ALL)
@pytest.mark.parametrize("shape", [(3, 5), (4, 0), (0, 4)])
def test_square_check(func, shape):
    with pytest.raises(ValueError, match=re.escape(f"Input matrix A must be square, got shape {shape}.")):
        func(empty(shape, np.int32))


@pytest.mark.parametrize("func", ALL)
def test_signatures(func):
    params = inspect.signature(func).parameters
    assert list(params)[0] == "A"
    assert params["A"].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in list(params.values())[1:])
    assert func.__defaults__ is None and func.__kwdefaults__["kind"] is None
    with pytest.raises(TypeError):
        func(load("west0067"), "sym")


@pytest.mark.parametrize("func", ALL)
@pytest.mark.parametrize("damage", ["short indptr", "pointer past indices", "wrong index width"])
def test_arrays_are_checked_before_cholmod_reads_them(monkeypatch, func, damage):
    # The validator is looked up at call time; whatever it returns, CHOLMOD
    # never reads arrays that do not hold the matrix it is told about.
    A = symmetric("cholmod_can___24")
    use_int32 = True
    if damage == "short indptr":
        A.indptr = A.indptr[:-3]
    elif damage == "pointer past indices":
        A.indices = A.indices[:-5]
    else:
        use_int32 = False
    monkeypatch.setattr(mc, "validate_csc_input", lambda M, **kw: (A, use_int32, np.int32))
    with pytest.raises(ValueError):
        func(A)


def test_doctest_registry_names_the_analysis_functions():
    keys = list(mc.__test__)
    assert keys == [f"{f.__name__} (line {f.__code__.co_firstlineno})" for f in ALL]
    assert all(mc.__test__[k] is f.__doc__ for k, f in zip(keys, ALL))


def test_validation_errors_pass_through():
    with pytest.raises(ValueError):
        symbfact(np.zeros((2, 2, 2)))


# ---------------------------------------------------------------------------
# bisect


def graph_edges(A, kind):
    """Off-diagonal edges of the graph bisect partitions."""
    P = bool_dense(A).astype(int)
    if kind == "sym":
        G = np.tril(P, -1)
    else:
        G = (P @ P.T) if kind == "row" else (P.T @ P)
        G = np.tril(G, -1)
    return np.argwhere(G != 0)


@pytest.mark.parametrize("itype", ITYPES)
@pytest.mark.parametrize("name, kind", [("young1c", "sym"), ("cholmod_pts5ldd03", "sym"), ("GD06_theory", "sym"),
                                        ("ash219", "row"), ("ash219", "col"), ("lp_share1b", "col")])
def test_bisect_separates_the_graph(name, kind, itype):
    A = symmetric(name, itype) if kind == "sym" else load(name, itype)
    s = bisect(A, kind=kind)
    n = A.shape[1] if kind == "col" else A.shape[0]
    assert s.dtype == itype and s.shape == (n,)
    assert set(s.tolist()) == {0, 1, 2}
    edges = graph_edges(A, kind)
    parts = s[edges]
    assert not np.any((parts[:, 0] + parts[:, 1] == 1) & (parts[:, 0] != parts[:, 1]))
    assert min(np.sum(s == 0), np.sum(s == 1)) > n // 5  # a bisection, not a peeling


def test_bisect_reads_the_lower_triangle():
    A = sp.csc_array(sp.triu(symmetric("GD06_theory")))
    s = bisect(A)  # a graph without edges: any split is a separation
    assert len(s) == A.shape[0] and set(s.tolist()) <= {0, 1, 2}
    lower = sp.csc_array(A.T)
    edges = graph_edges(lower, "sym")
    parts = bisect(lower)[edges]
    assert not np.any((parts[:, 0] != parts[:, 1]) & (parts.max(axis=1) < 2))


# ---------------------------------------------------------------------------
# nesdis and metis


FILL_CASES = [
    ("young1c", None),
    ("cholmod_pts5ldd03", None),
    ("GD06_theory", None),
    ("impcol_a", None),
    ("ash219", "row"),
    ("lp_e226", "row"),
    ("lp_share1b", "col"),
]


@pytest.mark.parametrize("order", [nesdis, metis])
@pytest.mark.parametrize("name, kind", FILL_CASES)
def test_orderings_reduce_fill(order, name, kind):
    A = symmetric(name) if kind is None else load(name)
    p = order(A, kind=kind)
    n = A.shape[1] if kind == "col" else A.shape[0]
    assert is_permutation(p, n)
    assert fill(A, p, kind) < 0.7 * fill(A, kind=kind)


@pytest.mark.parametrize("itype", ITYPES)
def test_nesdis_separator_tree(itype):
    A = symmetric("young1c", itype)
    p, tree = nesdis(A, return_separator=True, nd_small=20)
    cp, cmember = tree.cp, tree.cmember
    assert p.dtype == cp.dtype == cmember.dtype == itype
    C = len(cp)
    assert 1 < C <= A.shape[0] and len(cmember) == A.shape[0]
    assert np.sum(cp == -1) >= 1
    assert all(c < parent < C for c, parent in enumerate(cp) if parent != -1)
    assert cmember.min() == 0 and cmember.max() == C - 1
    # Each component is ordered before its parent: the ordering walks the
    # components in increasing number.
    assert np.all(np.diff(cmember[p]) >= 0)
    # A separator splits its subtree: no edge joins nodes of two sibling components.
    edges = graph_edges(A, "sym")
    a, b = cmember[edges[:, 0]], cmember[edges[:, 1]]
    for x, y in zip(a, b):
        if x != y:
            assert _is_ancestor(cp, x, y) or _is_ancestor(cp, y, x)


def _is_ancestor(cp, ancestor, c):
    while c != -1:
        if c == ancestor:
            return True
        c = cp[c]
    return False


def test_nesdis_settings():
    A = symmetric("young1c")
    _, tree = nesdis(A, return_separator=True)
    _, small = nesdis(A, return_separator=True, nd_small=4, nd_components=True, nd_oksep=0.9, nd_camd=2)
    assert len(small.cp) > len(tree.cp)
    _, whole = nesdis(A, return_separator=True, nd_small=10**6)
    assert len(whole.cp) == 1
    p = nesdis(A, nd_camd=0, return_separator=False)
    assert isinstance(p, np.ndarray) and is_permutation(p, A.shape[0])
    p_row = nesdis(load("ash219"), kind="row", nd_small=10, nd_camd=1)
    assert is_permutation(p_row, 219)


@pytest.mark.parametrize("setting, value, error, text", [
    ("nd_small", -1, OverflowError, "can't convert negative value to size_t"),
    ("nd_small", 2.5, TypeError, None),
    ("nd_components", 2**40, OverflowError, "value too large to convert to int"),
    ("nd_camd", "1", TypeError, None),
    ("nd_oksep", "x", TypeError, None),
])
def test_nesdis_setting_errors(setting, value, error, text):
    with pytest.raises(error, match=None if text is None else re.escape(text)):
        nesdis(symbfact_input(), **{setting: value})


@pytest.mark.parametrize("itype, largest", [(np.int32, 2**31 - 1), (np.int64, 2**63 - 1)])
def test_nd_small_beyond_what_the_library_reads_is_refused(itype, largest):
    # CHOLMOD reads nd_small in the index type of the graph, and prune in a
    # 32-bit integer: a larger value wrapped and split the graph down to its
    # smallest parts, the opposite of what it asks for.
    A = symmetric("young1c", itype)
    _, whole = nesdis(A, return_separator=True, nd_small=largest)
    assert len(whole.cp) == 1
    for value in [largest + 1, 2**63, 2**64 - 1]:
        with pytest.raises(OverflowError, match=f"^nd_small must be at most {largest}, got {value}.$"):
            nesdis(A, nd_small=value)
    _, tree = nesdis(A, return_separator=True, nd_small=4)
    assert len(tree.cp) > 1 and len(tree.prune(nd_small=2**31 - 1).cp) == 1
    for value in [2**31, 2**32 + 4, 2**63 - 1]:
        with pytest.raises(OverflowError, match=f"^nd_small must be at most 2147483647, got {value}.$"):
            tree.prune(nd_small=value)
        with pytest.raises(OverflowError, match="^nd_small must be at most 2147483647"):
            tree._prune(tree.cp, tree.cmember, 1.0, value)
    with pytest.raises(OverflowError, match="^can't convert negative value to size_t$"):
        tree.prune(nd_small=-1)


def symbfact_input():
    return symmetric("cholmod_can___24")


def test_metis_orders_rectangular_graphs():
    A = load("lpi_itest6")[:3, :4]
    A = sp.csc_array(A + sp.csc_array((np.ones(3), (range(3), range(3))), shape=(3, 4)))
    assert sorted(metis(A, kind="row").tolist()) == [0, 1, 2]
    assert sorted(metis(A, kind="col").tolist()) == [0, 1, 2, 3]


# ---------------------------------------------------------------------------
# SeparatorTree


def test_separator_tree_class():
    assert [k for k in vars(SeparatorTree) if not k.startswith("__") or k in ("__init__", "__repr__")] == [
        "__init__", "cp", "cmember", "__repr__", "prune", "_prune"]
    cp = np.array([-1], dtype=np.int32)
    cmember = np.zeros(11, dtype=np.int32)
    tree = SeparatorTree(cp, cmember)
    assert repr(tree) == "SeparatorTree(components=1, nodes=11)"
    assert tree.cp is cp and tree.cmember is cmember
    with pytest.raises(AttributeError):
        tree.cp = cp
    listed = SeparatorTree([2, 2, -1], [0, 1, 2, 2])
    assert listed.cp.dtype == np.array([0]).dtype
    assert listed.prune().cp.dtype == listed.cp.dtype
    assert SeparatorTree.prune.__qualname__ == "SeparatorTree.prune"
    assert SeparatorTree.prune.__kwdefaults__ == {"nd_oksep": None, "nd_small": None}


@pytest.mark.parametrize("itype", ITYPES)
def test_prune_collapses_a_copy(itype):
    A = symmetric("young1c", itype)
    _, tree = nesdis(A, return_separator=True, nd_small=4)
    cp_before, cmember_before = tree.cp.copy(), tree.cmember.copy()
    pruned = tree.prune(nd_small=100)
    assert np.array_equal(tree.cp, cp_before) and np.array_equal(tree.cmember, cmember_before)
    assert pruned.cp.dtype == pruned.cmember.dtype == itype
    assert 1 <= len(pruned.cp) < len(tree.cp) and len(pruned.cmember) == len(tree.cmember)
    # Collapsing merges whole subtrees: nodes that shared a component still do.
    merged = {}
    for old, new in zip(tree.cmember, pruned.cmember):
        assert merged.setdefault(old, new) == new
    default = tree.prune()
    explicit = tree.prune(nd_oksep=1.0, nd_small=200)
    assert np.array_equal(default.cp, explicit.cp) and np.array_equal(default.cmember, explicit.cmember)
    same = pruned.prune(nd_small=100)
    assert same is not pruned and same.cp is not pruned.cp
    assert np.array_equal(same.cp, pruned.cp) and np.array_equal(same.cmember, pruned.cmember)


def test_prune_uses_the_instance_prune():
    class Recording(SeparatorTree):
        def _prune(self, cp, cmember, nd_oksep, nd_small):
            return ("called", nd_oksep, nd_small)

    assert Recording([-1], [0]).prune() == ("called", 1.0, 200)


@pytest.mark.parametrize("cp, cmember, error, text", [
    (np.array([-1], np.int64), np.zeros(3, np.int32), ValueError, None),
    (np.array([-1.0]), np.zeros(3), TypeError, "No matching signature found"),
    (np.array([0], np.uint32), np.zeros(3, np.uint32), TypeError, "No matching signature found"),
    (np.array([[-1]], np.int32), np.zeros(3, np.int32), TypeError, "No matching signature found"),
    # Trees CHOLMOD would index out of bounds or walk in a cycle: refused.
    (np.array([1, 0], np.int32), np.array([0, 1], np.int32), ValueError, r"cp\[1\] = 0"),
    (np.array([5, -1], np.int32), np.array([0, 1], np.int32), ValueError, r"cp\[0\] = 5"),
    (np.array([1, -1], np.int32), np.array([0, 2, 1], np.int32), ValueError, r"cmember\[1\] = 2"),
    (np.array([1, -1], np.int64), np.array([0, -1], np.int64), ValueError, r"cmember\[1\] = -1"),
    (np.array([1, 2, -1], np.int32), np.array([0, 1], np.int32), ValueError, "3 components"),
    # CHOLMOD collapses a subtree as a range of components: one not in
    # postorder would take in components outside it.
    (np.array([2, -1, -1], np.int64), np.array([0, 1, 2], np.int64), ValueError,
     r"^cp is not in postorder: the subtree of component 2 holds 2 components but spans components 0 to 2\.$"),
])
def test_prune_refuses_unsuitable_trees(cp, cmember, error, text):
    with pytest.raises(error, match=text):
        SeparatorTree(cp, cmember).prune()


# The tree A -> S -> R <- B, with 4, 2, 8 and 2 nodes: pruned with
# nd_small=10, A's subtree (A and S, 6 nodes) collapses into S.
@pytest.mark.parametrize("labels, pruned", [
    ({"A": 0, "S": 1, "B": 2, "R": 3}, ([2, 2, -1], {"A": 0, "S": 0, "B": 1, "R": 2})),
    ({"B": 0, "A": 1, "S": 2, "R": 3}, ([2, 2, -1], {"A": 1, "S": 1, "B": 0, "R": 2})),
    # Not in postorder: S's subtree is not the range 1 to 2.
    ({"A": 0, "B": 1, "S": 2, "R": 3}, None),
], ids=["postorder", "postorder-B-first", "not-postorder"])
@pytest.mark.parametrize("itype", ITYPES)
def test_prune_needs_a_tree_in_postorder(labels, pruned, itype):
    parent, sizes = {"A": "S", "S": "R", "B": "R"}, {"A": 4, "S": 2, "B": 8, "R": 2}
    cp = np.full(4, -1, itype)
    for child, p in parent.items():
        cp[labels[child]] = labels[p]
    cmember = np.array([labels[c] for c in "ASBR" for _ in range(sizes[c])], itype)
    tree = SeparatorTree(cp, cmember)
    if pruned is None:
        with pytest.raises(ValueError, match="^cp is not in postorder: the subtree of component 2 holds 2 "
                                             "components but spans components 0 to 2."):
            tree.prune(nd_small=10)
        return
    expected_cp, member = pruned
    result = tree.prune(nd_small=10)
    assert result.cp.tolist() == expected_cp
    assert result.cmember.tolist() == [member[c] for c in "ASBR" for _ in range(sizes[c])]


def test_prune_refuses_read_only_arrays():
    cp = np.array([-1], np.int32)
    cp.flags.writeable = False
    with pytest.raises(ValueError):
        SeparatorTree(cp, np.zeros(2, np.int32)).prune()


def test_private_prune_arguments():
    tree = SeparatorTree([-1], [0])
    with pytest.raises(TypeError, match="^Argument 'cp' must not be None$"):
        tree._prune(None, np.zeros(1, np.int32), 1.0, 200)
    with pytest.raises(TypeError, match="^Argument 'cmember' must not be None$"):
        tree._prune(np.array([-1], np.int64), None, 1.0, 200)
    with pytest.raises(TypeError, match="^Expected at least 5 arguments, got 1$"):
        SeparatorTree._prune(tree)
    with pytest.raises(TypeError):
        tree._prune(np.array([-1], np.int64), np.array([0], np.int64), 1.0, 2.5)  # nd_small must be an integer
    with pytest.raises(OverflowError):
        tree.prune(nd_small=2**70)


def test_prune_of_the_empty_tree_fails_in_the_library():
    _, tree = nesdis(empty((0, 0), np.int32), return_separator=True)
    with pytest.raises(CholmodError, match="^Pruning the separator tree failed.$"):
        tree.prune()


# ---------------------------------------------------------------------------
# Failed allocations: every call releases all CHOLMOD memory and raises.


def _config_library():
    with open("/proc/self/maps") as maps:
        for line in maps:
            found = re.search(r"(/\S*libsuitesparseconfig\.so[.\d]*)$", line.strip())
            if found:
                return ctypes.CDLL(found.group(1))
    return None


_ALLOCATORS = {
    "malloc": ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_size_t),
    "calloc": ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t),
    "realloc": ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t),
}


class FailingAllocations:
    """SuiteSparse allocations succeed `budget` times, then fail; frees stay native."""

    def __init__(self, library, budget=None):
        self.library, self.budget, self.calls = library, budget, 0

    def _allow(self):
        self.calls += 1
        if self.budget is None:
            return True
        self.budget -= 1
        return self.budget >= 0

    def __enter__(self):
        lib = self.library
        self.saved = {}
        for name, proto in _ALLOCATORS.items():
            getattr(lib, f"SuiteSparse_config_{name}_func_get").restype = ctypes.c_void_p
            getattr(lib, f"SuiteSparse_config_{name}_func_set").argtypes = [ctypes.c_void_p]
            self.saved[name] = getattr(lib, f"SuiteSparse_config_{name}_func_get")()
        real = {name: proto(self.saved[name]) for name, proto in _ALLOCATORS.items()}
        self.hooks = {
            name: proto(lambda *args, real=real[name]: real(*args) if self._allow() else None)
            for name, proto in _ALLOCATORS.items()
        }
        for name, hook in self.hooks.items():
            getattr(lib, f"SuiteSparse_config_{name}_func_set")(ctypes.cast(hook, ctypes.c_void_p))
        return self

    def __exit__(self, *exc):
        for name, pointer in self.saved.items():
            getattr(self.library, f"SuiteSparse_config_{name}_func_set")(pointer)


@pytest.fixture(scope="module")
def config_library():
    hooks = getattr(mc, "_testing", None)
    library = _config_library()
    if hooks is None or library is None:
        pytest.skip("needs the test build's allocation counter")
    return library


def _young_tree():
    return nesdis(symmetric("young1c"), return_separator=True, nd_small=8)[1]


# (name, call, budgets): budgets None means every allocation the call makes;
# the partitioners are cut only before METIS runs, which cannot fail softly.
FAULT_CASES = [
    ("symbfact sym", lambda: symbfact(symmetric("cholmod_pts5ldd03"), return_factor=True), None),
    ("symbfact col", lambda: symbfact(load("ash219"), kind="col", return_factor=True, lower=True), None),
    ("symbfact row", lambda: symbfact(load("lpi_itest6", np.int64), kind="row", return_factor=True), None),
    ("etree row", lambda: etree(load("ash219"), kind="row", return_post=True), None),
    ("etree lo", lambda: etree(load("west0067", np.int64), kind="lo", return_post=True), None),
    ("nesdis col", lambda: nesdis(load("ash219"), kind="col", return_separator=True), None),
    ("bisect col", lambda: bisect(load("ash219"), kind="col"), range(8)),
    ("metis col", lambda: metis(load("ash219", np.int64), kind="col"), range(8)),
    ("prune", lambda tree=[]: (tree or tree.append(_young_tree()) or tree)[0].prune(nd_small=40), None),
]


@pytest.mark.parametrize("name, call, budgets", FAULT_CASES, ids=[c[0] for c in FAULT_CASES])
def test_failed_allocations_release_everything(config_library, live, name, call, budgets):
    library = config_library
    call()  # warm up: matrices loaded, trees built
    before = live()
    with FailingAllocations(library) as counting:
        call()
    assert live() == before
    outcomes = set()
    for budget in budgets if budgets is not None else range(counting.calls):
        with FailingAllocations(library, budget):
            try:
                call()
                outcomes.add("ok")
            except CholmodError as exc:
                outcomes.add(type(exc).__name__)
        assert live() == before, f"leak after failing allocation {budget}"
    assert "CholmodOutOfMemoryError" in outcomes
