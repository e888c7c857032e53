"""Properties over random small sparse matrices, for every module.

Orderings are permutations; factorizations reconstruct their matrix; solves
have small residuals; the int32 and int64 index forms give the same results;
a real system solved in complex arithmetic gives the real answer.
"""

import importlib.util
import os

import numpy as np
import pytest
import scipy.sparse as sp
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from helpers import is_permutation, perm_matrix, rel_err
from matrices import with_itype

# A longer search: MORLAX_PROPERTY_EXAMPLES=2000 pytest tests/test_properties.py
PROPERTY = settings(max_examples=int(os.environ.get("MORLAX_PROPERTY_EXAMPLES", 30)), deadline=None,
                    suppress_health_check=[HealthCheck.too_slow])


def need(name):
    return importlib.import_module(f"morlax.{name}")


@st.composite
def patterns(draw, min_rows=1, max_rows=9, min_cols=1, max_cols=9, square=False):
    """A random sparse matrix with values in [-1, 1] (explicit zeros excluded)."""
    m = draw(st.integers(min_rows, max_rows))
    n = m if square else draw(st.integers(min_cols, max_cols))
    density = draw(st.floats(0.0, 0.6))
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)
    mask = rng.random((m, n)) < density
    values = rng.uniform(0.1, 1.0, (m, n)) * rng.choice([-1.0, 1.0], (m, n))
    return with_itype(np.where(mask, values, 0.0))


@st.composite
def spd_matrices(draw, max_n=9):
    """B B' + n I: symmetric positive definite with a random pattern."""
    B = draw(patterns(max_rows=max_n, square=True))
    n = B.shape[0]
    return with_itype(B @ B.T + n * sp.eye_array(n))


@st.composite
def nonsingular(draw, max_n=9):
    """A random pattern made strictly diagonally dominant: unsymmetric and well conditioned."""
    B = draw(patterns(max_rows=max_n, square=True))
    n = B.shape[0]
    d = abs(B).sum(axis=1) + abs(B).sum(axis=0) + 1.0
    return with_itype(B + sp.diags_array(d))


@st.composite
def full_column_rank(draw, max_n=7):
    """m x n with m >= n: a random pattern over a unit-diagonal top block."""
    n = draw(st.integers(1, max_n))
    extra = draw(st.integers(0, 4))
    B = draw(patterns(min_rows=n + extra, max_rows=n + extra, min_cols=n, max_cols=n))
    top = sp.vstack([sp.diags_array(np.full(n, float(n) + 2.0)), sp.csc_array((extra, n))])
    return with_itype(B + top)


def rhs(n, k=2, seed=0):
    return np.random.default_rng(seed).standard_normal((n, k))


def sym_pattern(A):
    return with_itype(abs(A) + abs(A).T)


# ---- orderings are permutations, and agree between index widths ----------------------------------


def ordering_cases():
    """(id, module, call(A) -> [permutations], matrix kind)."""

    def amd_(m):
        return lambda A: [m.amd(A)]

    def camd_(A):
        m = importlib.import_module("morlax.camd")
        n = A.shape[0]
        sets = np.arange(n) % 3
        p = m.camd(A, constraints=sets)
        # The sets come in order (a matrix without entries returns arange(n) without looking at them).
        assert A.nnz == 0 or np.all(np.diff(sets[p]) >= 0)
        return [p]

    def ccolamd_(A):
        m = importlib.import_module("morlax.ccolamd")
        n = A.shape[1]
        sets = np.arange(n) % 2
        p = m.ccolamd(A, constraints=sets)
        # Without entries, or with one row, the ordering is arange(n) whatever the sets say.
        assert A.nnz == 0 or A.shape[0] == 1 or np.all(np.diff(sets[p]) >= 0)
        return [p]

    def btf_(A):
        m = importlib.import_module("morlax.btf")
        p, q, r = m.btf(A)
        q = m.btf_q_permutation(q.copy())
        nblocks = int(np.argmax(r == A.shape[0]))  # entries past the last block start mean nothing
        assert r[0] == 0 and np.all(np.diff(r[: nblocks + 1]) > 0)
        return [p, q]

    def strongcomp_(A):
        m = importlib.import_module("morlax.btf")
        p, r = m.strongcomp(A)
        B = A.toarray()[p][:, p]
        for lo, hi in zip(r[:-1], r[1:]):  # block upper triangular
            assert not B[hi:, lo:hi].any()
        return [p]

    def maxtrans_(A):
        m = importlib.import_module("morlax.btf")
        jmatch = m.maxtrans(A)
        matched = jmatch[jmatch >= 0]
        assert len(set(matched.tolist())) == len(matched)  # each column matched once
        for i, j in enumerate(jmatch):
            if j >= 0:
                assert A[i, j] != 0
        return []

    def cholmod_(name):
        return lambda A: [getattr(importlib.import_module("morlax.cholmod"), name)(A)]

    return [
        ("amd", "amd", lambda A: [importlib.import_module("morlax.amd").amd(A)], "sym"),
        ("camd", "camd", camd_, "sym"),
        ("colamd", "colamd", lambda A: [importlib.import_module("morlax.colamd").colamd(A)], "rect"),
        ("symamd", "colamd", lambda A: [importlib.import_module("morlax.colamd").symamd(A)], "sym"),
        ("ccolamd", "ccolamd", ccolamd_, "rect"),
        ("csymamd", "ccolamd", lambda A: [importlib.import_module("morlax.ccolamd").csymamd(A)], "sym"),
        ("btf", "btf", btf_, "square"),
        ("strongcomp", "btf", strongcomp_, "square"),
        ("maxtrans", "btf", maxtrans_, "rect"),
        ("metis", "cholmod", cholmod_("metis"), "sym"),
        ("nesdis", "cholmod", cholmod_("nesdis"), "sym"),
    ]


@pytest.mark.parametrize("id, module, call, kind", ordering_cases(), ids=[c[0] for c in ordering_cases()])
@PROPERTY
@given(data=st.data())
def test_orderings_are_permutations_for_either_index_width(id, module, call, kind, data):
    need(module)
    A = data.draw(patterns(square=kind != "rect"))
    if kind == "sym":
        A = sym_pattern(A)
    perms32 = call(A)
    perms64 = call(with_itype(A, np.int64))
    for p32, p64, n in zip(perms32, perms64, (A.shape[0], A.shape[1])):
        assert is_permutation(p32, len(p32)) and len(p32) in A.shape
        assert p64.dtype == np.int64 and p32.dtype == np.int32
        np.testing.assert_array_equal(p32, p64)


# ---- factorizations reconstruct, solves have small residuals ------------------------------------


@PROPERTY
@given(A=spd_matrices(), ldl=st.booleans(), mode=st.sampled_from(["simplicial", "supernodal"]))
def test_cholesky_reconstructs_and_solves(A, ldl, mode):
    cholmod = need("cholmod")
    f = cholmod.CholeskyFactor(A, supernodal_mode=mode)
    f.factorize(A, ldl=ldl)
    assert is_permutation(f.perm, A.shape[0])
    P = perm_matrix(f.perm)
    L, D = f.L, f.D
    assert rel_err(L @ D @ L.T, P @ A @ P.T) < 1e-12
    b = rhs(A.shape[0])
    assert rel_err(A @ f.solve(b), b) < 1e-10


@PROPERTY
@given(A=nonsingular())
def test_klu_factors_reconstruct_and_solve(A):
    klu = need("klu")
    f = klu.klu_factor(A)
    L, U, p, q, r, F, _ = f
    assert is_permutation(p, A.shape[0]) and is_permutation(q, A.shape[0])
    assert rel_err(L @ U + F, r[:, None] * A.toarray()[p][:, q]) < 1e-12
    b = rhs(A.shape[0])
    assert rel_err(A @ f.solve(b), b) < 1e-10
    # The transposed solve takes and returns rows: x A = b.
    assert rel_err(f.solve(b.T, transpose=True) @ A, b.T) < 1e-10


@PROPERTY
@given(A=nonsingular())
def test_umfpack_factors_reconstruct_and_solve(A):
    umfpack = need("umfpack")
    f = umfpack.umf_factor(A)
    assert is_permutation(f.perm_r, A.shape[0]) and is_permutation(f.perm_c, A.shape[1])
    scaled = (f.rscale[:, None] * A.toarray())[f.perm_r][:, f.perm_c]
    assert rel_err(f.L @ f.U, scaled) < 1e-12
    b = rhs(A.shape[0])
    for trans, M in (("N", A), ("T", A.T)):
        assert rel_err(M @ f.solve(b, trans=trans), b) < 1e-10


@pytest.mark.filterwarnings("ignore:Matrix is singular")  # a wide matrix has a zero block in U
@PROPERTY
@given(A=full_column_rank(), transpose=st.booleans())
def test_umfpack_factors_a_rectangular_matrix(A, transpose):
    umfpack = need("umfpack")
    A = with_itype(A.T) if transpose else A
    f = umfpack.umf_factor(A)
    m, n = A.shape
    assert is_permutation(f.perm_r, m) and is_permutation(f.perm_c, n)
    scaled = (f.rscale[:, None] * A.toarray())[f.perm_r][:, f.perm_c]
    assert rel_err(f.L @ f.U, scaled) < 1e-12


@PROPERTY
@given(A=spd_matrices(), data=st.data())
def test_cholesky_update_and_downdate_match_a_fresh_factorization(A, data):
    cholmod = need("cholmod")
    n = A.shape[0]
    C = data.draw(patterns(min_rows=n, max_rows=n, max_cols=3))
    f = cholmod.cho_factor(A)
    f.update(C)
    b = rhs(n)
    fresh = cholmod.cho_solve(with_itype(A + C @ C.T), b)
    assert rel_err(f.solve(b), fresh) < 1e-9
    f.downdate(C)
    assert rel_err(f.solve(b), cholmod.cho_solve(A, b)) < 1e-9


@PROPERTY
@given(A=nonsingular(), scale=st.floats(0.5, 2.0))
def test_klu_refactorization_matches_a_fresh_factorization(A, scale):
    klu = need("klu")
    f = klu.klu_factor(A)
    B = A.copy()
    B.data = B.data * np.linspace(scale, 1.0, B.nnz)
    f.factorize(B)
    b = rhs(A.shape[0])
    assert rel_err(f.solve(b), klu.klu_solve(B, b)) < 1e-10


@PROPERTY
@given(A=full_column_rank(), method=st.sampled_from(["QX", "QTX", "XQ", "XQT"]))
def test_householder_q_is_orthogonal(A, method):
    spqr = need("spqr")
    house, R, E = spqr.spqr(A, mode="householder")
    m = A.shape[0]
    X = rhs(m, m, seed=3)
    Y = spqr.spqr_qmult(house, X, method=method)
    inverse = {"QX": "QTX", "QTX": "QX", "XQ": "XQT", "XQT": "XQ"}[method]
    assert rel_err(spqr.spqr_qmult(house, Y, method=inverse), X) < 1e-12
    assert abs(np.linalg.norm(Y) - np.linalg.norm(X)) < 1e-10 * np.linalg.norm(X)


@PROPERTY
@given(A=full_column_rank())
def test_qr_reconstructs_and_least_squares_residual_is_orthogonal(A):
    spqr = need("spqr")
    Q, R, E = spqr.spqr(A)
    assert is_permutation(E, A.shape[1])
    assert rel_err(Q @ R, A.toarray()[:, E]) < 1e-12
    b = rhs(A.shape[0])
    x = spqr.spqr_solve(A, b)
    # The least-squares residual is orthogonal to the range of A.
    assert np.abs(A.T @ (A @ x - b)).max(initial=0.0) < 1e-9


# ---- int32 against int64, real against complex -----------------------------------------------------


def solvers():
    """(id, module, kind, solve(A, b))."""

    def cholmod_(A, b):
        return importlib.import_module("morlax.cholmod").cho_solve(A, b)

    def klu_(A, b):
        return importlib.import_module("morlax.klu").klu_solve(A, b)

    def umfpack_(A, b):
        return importlib.import_module("morlax.umfpack").umf_solve(A, b)

    def spqr_(A, b):
        return importlib.import_module("morlax.spqr").spqr_solve(A, b)

    return [
        ("cholmod", "cholmod", spd_matrices, cholmod_),
        ("klu", "klu", nonsingular, klu_),
        ("umfpack", "umfpack", nonsingular, umfpack_),
        ("spqr", "spqr", full_column_rank, spqr_),
    ]


@pytest.mark.parametrize("id, module, kind, solve", solvers(), ids=[s[0] for s in solvers()])
@PROPERTY
@given(data=st.data())
def test_solves_agree_across_index_widths_and_complex_embedding(id, module, kind, solve, data):
    need(module)
    A = data.draw(kind())
    b = rhs(A.shape[0], seed=data.draw(st.integers(0, 1000)))
    x = solve(A, b)
    x64 = solve(with_itype(A, np.int64), b)
    assert rel_err(x64, x) < 1e-12
    xc = solve(with_itype(A, np.int32, np.complex128), b.astype(np.complex128))
    assert xc.dtype == np.complex128
    assert rel_err(xc.real, x) < 1e-10 and np.abs(xc.imag).max() < 1e-10
    # A complex right-hand side splits into real and imaginary solves.
    xz = solve(with_itype(A, np.int64, np.complex128), b + 2j * b[:, ::-1])
    assert rel_err(xz, x + 2j * x[:, ::-1]) < 1e-10


# ---- symbolic analysis and block triangular form against their definitions ------------------------


@PROPERTY
@given(A=spd_matrices(), kind=st.sampled_from(["sym", "lo"]))
def test_symbolic_factor_is_the_pattern_of_the_numeric_factor(A, kind):
    cholmod = need("cholmod")
    n = A.shape[0]
    # Generic values: no entry of L cancels, so the symbolic pattern is exact.
    L = np.linalg.cholesky(A.toarray()) != 0
    S = cholmod.symbfact(A, kind=kind, lower=True, return_factor=True)
    np.testing.assert_array_equal(S.L.toarray() != 0, L)
    np.testing.assert_array_equal(S.count, L.sum(axis=0))
    # The elimination tree: the parent of j is the first row below j that L's column j reaches.
    parent = [int(np.flatnonzero(L[j + 1:, j])[0]) + j + 1 if L[j + 1:, j].any() else -1 for j in range(n)]
    np.testing.assert_array_equal(S.parent, parent)
    np.testing.assert_array_equal(cholmod.etree(A, kind=kind), parent)
    assert is_permutation(S.post, n)
    position = np.argsort(S.post)
    assert all(parent[j] == -1 or position[j] < position[parent[j]] for j in range(n))


@PROPERTY
@given(A=patterns(), itype=st.sampled_from([np.int32, np.int64]))
def test_column_analysis_is_that_of_the_normal_matrix(A, itype):
    cholmod = need("cholmod")
    B = abs(A)  # positive values: A'A has no cancellation
    normal = with_itype(B.T @ B + sp.eye_array(A.shape[1]))
    col = cholmod.symbfact(with_itype(A, itype), kind="col")
    sym = cholmod.symbfact(normal, kind="sym")
    # (count, h, parent, post): shortcut results are plain tuples.
    np.testing.assert_array_equal(col[2], sym[2])
    if A.nnz == 0:  # the shortcut for a matrix without entries counts none
        assert not col[0].any()
    else:  # the diagonal added to A'A only adds diagonal entries
        np.testing.assert_array_equal(col[0], sym[0])


@PROPERTY
@given(A=patterns())
def test_maxtrans_and_strongcomp_agree_with_graph_algorithms(A):
    btf = need("btf")
    from scipy.sparse.csgraph import connected_components, maximum_bipartite_matching

    jmatch = btf.maxtrans(A)
    rank = int(np.sum(maximum_bipartite_matching(sp.csr_array(A), perm_type="column") >= 0))
    assert int(np.sum(jmatch >= 0)) == rank
    if A.shape[0] == A.shape[1]:
        p, r = btf.strongcomp(A)
        ncomp, _ = connected_components(sp.csr_array(A != 0), directed=True, connection="strong")
        assert len(r) - 1 == ncomp
