"""Matrices whose SciPy flag says canonical over rows that are not.

SciPy caches ``has_canonical_format``, and some changes keep it set over rows
out of order or repeated: ``setdiag`` inserting new diagonal entries (SciPy
1.15 and 1.16) and ``A.indices = p[A.indices]`` (any version).  Then
``sort_indices`` and ``sum_duplicates`` do nothing, so a user cannot repair
the matrix; every entry point that takes a matrix answers it as its
canonical form, and never changes the caller's arrays.
"""
import dataclasses

import numpy as np
import pytest
import scipy.sparse as sp

import morlax.utils
from morlax import amd, btf, camd, ccolamd, cholmod, colamd, klu, spqr, umfpack
from helpers import is_permutation
from matrices import with_itype


def unsym(n=8):
    rng = np.random.default_rng(3)
    A = sp.random_array((n, n), density=0.4, rng=rng) + sp.diags_array(np.full(n, 4.0))
    return sp.csc_array(A)


def spd(n=8):
    A = unsym(n)
    return sp.csc_array(A @ A.T + sp.diags_array(np.full(n, 1.0)))


def tall(m=10, n=6):
    rng = np.random.default_rng(5)
    return sp.csc_array(sp.random_array((m, n), density=0.5, rng=rng) + sp.eye_array(m, n))


def _rows_out_of_order(A):
    return any(np.any(np.diff(A.indices[A.indptr[j]:A.indptr[j + 1]]) <= 0) for j in range(A.shape[1]))


def _cached(A, itype):
    A = with_itype(A, itype)
    assert A.has_canonical_format  # cached: SciPy looks no more
    return A


# Each makes a stale matrix from a canonical one: its rows out of order or
# repeated while the flag still says canonical.  All but "permuted" keep a
# symmetric positive definite matrix so.
def permuted(A, itype):
    """Rows permuted in place: the matrix P A."""
    A = _cached(A, itype)
    A.indices = np.random.default_rng(1).permutation(A.shape[0]).astype(itype)[A.indices]
    return A


def reversed_columns(A, itype):
    """Each column's entries written back in reverse order: the same matrix."""
    A = _cached(A, itype)
    for j in range(A.shape[1]):
        s = slice(A.indptr[j], A.indptr[j + 1])
        A.indices[s], A.data[s] = A.indices[s][::-1].copy(), A.data[s][::-1].copy()
    return A


def split(A, itype):
    """One entry stored as two halves behind a canonical flag."""
    A = _cached(A, itype)
    j = int(np.flatnonzero(np.diff(A.indptr) >= 2)[0])
    k = A.indptr[j]
    indices = np.insert(A.indices, k + 1, A.indices[k])
    data = np.insert(A.data, k, A.data[k] / 2)
    data[k + 1] = A.data[k] / 2
    indptr = A.indptr.copy()
    indptr[j + 1:] += 1
    A.indptr, A.indices, A.data = indptr, indices, data
    return A


def setdiag(A, itype):
    """New diagonal entries inserted by setdiag: SciPy 1.15 and 1.16 keep the
    flag over the rows it leaves out of order (later versions sort them)."""
    B = sp.csc_array(A - sp.diags_array(A.diagonal(), shape=A.shape))
    B.eliminate_zeros()
    B = _cached(B, itype)
    B.setdiag(A.diagonal())
    if not (B.has_canonical_format and _rows_out_of_order(B)):
        pytest.skip("this SciPy's setdiag leaves the rows sorted")
    return B


STALE = {"permuted": permuted, "reversed": reversed_columns, "split": split, "setdiag": setdiag}
SPD_KINDS = ("reversed", "split", "setdiag")


def canonical(A):
    """The matrix a stale array holds, made canonical another way (through a
    dense array), with its index and value types."""
    return with_itype(A.toarray(), A.indices.dtype, A.dtype)


def same(a, b):
    """a and b are equal answers: arrays and sparse arrays entry by entry,
    records field by field."""
    if isinstance(a, (tuple, list)):
        assert type(a) is type(b) and len(a) == len(b)
        for x, y in zip(a, b):
            same(x, y)
    elif sp.issparse(a):
        assert sp.issparse(b) and a.dtype == b.dtype and a.shape == b.shape
        np.testing.assert_array_equal(a.toarray(), b.toarray())
    elif isinstance(a, np.ndarray):
        assert a.dtype == b.dtype
        np.testing.assert_array_equal(a, b)
    elif dataclasses.is_dataclass(a):
        same(dataclasses.astuple(a), dataclasses.astuple(b))
    else:
        assert a == b or (a != a and b != b), (a, b)


def b_of(n):
    return np.arange(1.0, n + 1)


def column(n=8, k=2):
    return sp.csc_array(np.c_[np.ones(n), np.r_[1.0, 0, 3, 4, 5, 0, 7, 8][:n]][:, :k])


def deleted():
    F = cholmod.cho_factor(spd())
    F.rowdel(1)
    return F


def householder_vectors():
    return _householder()[0]


def _householder(itype=np.int32):
    house = spqr.spqr(with_itype(tall(), itype), mode="householder")[0]
    return house.H, house.tau, house.perm


# (id, the canonical matrix the stale one is made from, the call on it).
# Calls that keep what they analysed call again with the same stale matrix.
ENTRY_POINTS = [
    ("klu.KLUFactor", unsym, lambda A: klu.KLUFactor(A).factorize(A).solve(b_of(8))),
    ("klu.klu_factor-refactorize", unsym, lambda A: klu.klu_factor(A).factorize(A).factorize(A).solve(b_of(8))),
    ("klu.factorize-of-canonical", unsym, lambda A: klu.klu_factor(canonical(A)).factorize(A).solve(b_of(8))),
    ("klu.klu_solve", unsym, lambda A: klu.klu_solve(A, b_of(8))),
    ("klu.klu_solve-b-sparse", tall, lambda B: klu.klu_solve(unsym(10), B)),
    ("umfpack.UMFFactor", unsym, lambda A: umfpack.UMFFactor(A).factorize(A).solve(b_of(8))),
    ("umfpack.umf_factor", unsym, lambda A: umfpack.umf_factor(A).solve(b_of(8))),
    ("umfpack.factorize", unsym, lambda A: umfpack.umf_factor(canonical(A)).factorize(A).solve(b_of(8))),
    ("umfpack.umf_solve", unsym, lambda A: umfpack.umf_solve(A, b_of(8))),
    ("umfpack.umf_solve-b-sparse", tall, lambda B: umfpack.umf_solve(unsym(10), B)),
    ("cholmod.CholeskyFactor", spd, lambda A: cholmod.CholeskyFactor(A).factorize(A).solve(b_of(8))),
    ("cholmod.cho_factor", spd, lambda A: cholmod.cho_factor(A).factorize(A).solve(b_of(8))),
    ("cholmod.ldl_factor", spd, lambda A: cholmod.ldl_factor(A).solve(b_of(8))),
    ("cholmod.cholesky", spd, lambda A: cholmod.cholesky(A)),
    ("cholmod.ldl", spd, lambda A: cholmod.ldl(A)),
    ("cholmod.cho_solve", spd, lambda A: cholmod.cho_solve(A, b_of(8))),
    ("cholmod.cho_solve-b-sparse", column, lambda B: cholmod.cho_solve(spd(), B)),
    ("cholmod.factorize", spd, lambda A: cholmod.cho_factor(canonical(A)).factorize(A).solve(b_of(8))),
    ("cholmod.resymbol", spd, lambda A: cholmod.cho_factor(canonical(A)).resymbol(A).solve(b_of(8))),
    ("cholmod.update", column, lambda C: cholmod.cho_factor(spd()).update(C).solve(b_of(8))),
    ("cholmod.downdate", column, lambda C: cholmod.cho_factor(spd() + 100 * sp.eye_array(8)).downdate(C).solve(b_of(8))),
    ("cholmod.rowadd", lambda: column(8, 1), lambda C: deleted().rowadd(1, C).solve(b_of(8))),
    ("cholmod.solve-b-sparse", column, lambda B: cholmod.cho_factor(spd()).solve(B)),
    ("cholmod.symbfact", spd, lambda A: cholmod.symbfact(A)),
    ("cholmod.etree", spd, lambda A: cholmod.etree(A)),
    ("cholmod.bisect", spd, lambda A: cholmod.bisect(A)),
    ("cholmod.nesdis", spd, lambda A: cholmod.nesdis(A)),
    ("cholmod.metis", spd, lambda A: cholmod.metis(A)),
    ("spqr.spqr", tall, lambda A: spqr.spqr(A)),
    ("spqr.SPQRFactor", tall, lambda A: spqr.SPQRFactor(A).factorize(A).solve(b_of(10))),
    ("spqr.spqr_factor-refactorize", tall, lambda A: spqr.spqr_factor(A).factorize(A).factorize(A).solve(b_of(10))),
    ("spqr.factorize-of-canonical", tall, lambda A: spqr.spqr_factor(canonical(A)).factorize(A).solve(b_of(10))),
    ("spqr.spqr_solve", tall, lambda A: spqr.spqr_solve(A, b_of(10))),
    ("spqr.spqr_solve-wide", lambda: tall().T.tocsc(), lambda A: spqr.spqr_solve(A, b_of(6))),
    ("spqr.solve-b-sparse", tall, lambda B: spqr.spqr_factor(unsym(10)).solve(B)),
    ("spqr.qmult-X-sparse", tall, lambda X: spqr.spqr_factor(unsym(10)).qmult(X, "QTX")),
    ("spqr.spqr_qmult-H", householder_vectors,
     lambda H: spqr.spqr_qmult((H, *_householder(H.indices.dtype)[1:]), b_of(10))),
    ("spqr.spqr_qmult-X-sparse", tall, lambda X: spqr.spqr_qmult(_householder(X.indices.dtype), X)),
    ("amd.amd", spd, lambda A: amd.amd(A, return_info=True)),
    ("camd.camd", spd, lambda A: camd.camd(A, np.r_[np.zeros(4, int), np.ones(4, int)], return_info=True)),
    ("colamd.colamd", tall, lambda A: colamd.colamd(A, return_info=True)),
    ("colamd.symamd", spd, lambda A: colamd.symamd(A, return_info=True)),
    ("ccolamd.ccolamd", tall, lambda A: ccolamd.ccolamd(A, np.r_[np.zeros(3, int), np.ones(3, int)], return_info=True)),
    ("ccolamd.csymamd", spd, lambda A: ccolamd.csymamd(A, np.r_[np.zeros(4, int), np.ones(4, int)], return_info=True)),
]


def _outcome(call, A):
    try:
        return call(A), None
    except Exception as e:  # noqa: BLE001 - the two calls must end alike
        return None, (type(e), str(e))


def _kinds(make):
    # Householder vectors keep their leading entry only where the matrix is kept.
    return SPD_KINDS if make in (spd, householder_vectors) else tuple(STALE)


@pytest.mark.parametrize("itype", [np.int32, np.int64])
@pytest.mark.parametrize(
    "name, make, call, kind",
    [(name, make, call, kind) for name, make, call in ENTRY_POINTS for kind in _kinds(make)],
    ids=[f"{name}-{kind}" for name, make, _ in ENTRY_POINTS for kind in _kinds(make)],
)
def test_stale_matrix_is_answered_as_its_canonical_form(name, make, call, kind, itype):
    A = STALE[kind](make(), itype)
    assert A.has_canonical_format and _rows_out_of_order(A)
    before = A.indptr.copy(), A.indices.copy(), A.data.copy()
    got, got_error = _outcome(call, A)
    want, want_error = _outcome(call, canonical(A))
    assert got_error is want_error is None, (got_error, want_error)
    same(got, want)
    # The caller's matrix is never changed, its flag included.
    for kept, now in zip(before, (A.indptr, A.indices, A.data)):
        np.testing.assert_array_equal(kept, now)
    assert A.has_canonical_format


def _blocks_upper(C, p, q, r):
    """C[p][:, q] has no stored entry below its diagonal blocks r."""
    block = np.repeat(np.arange(len(r) - 1), np.diff(r))
    coo = sp.coo_array(C[p][:, q])
    return bool(np.all(block[coo.row] <= block[coo.col]))


# btf's library reads rows in any order, repeated too: a stale matrix is read
# as stored, with no sorting pass, and its answers are valid answers for the
# canonical form (a tie may be broken otherwise).
@pytest.mark.parametrize("itype", [np.int32, np.int64])
@pytest.mark.parametrize("kind", tuple(STALE))
def test_btf_reads_a_stale_matrix_as_stored(monkeypatch, kind, itype):
    monkeypatch.setattr(morlax.utils, "_canonical_copy", lambda A: pytest.fail("no copy is needed"))
    A, S = STALE[kind](tall(), itype), STALE[kind](unsym(), itype)
    before = [M.indices.copy() for M in (A, S)]
    C, D = canonical(A), canonical(S)
    n = S.shape[0]

    jmatch = btf.maxtrans(A)
    matched = np.flatnonzero(jmatch >= 0)
    assert len(matched) == np.sum(btf.maxtrans(C) >= 0)
    assert len(set(jmatch[matched])) == len(matched) and np.all(C.toarray()[matched, jmatch[matched]] != 0)

    p, r = btf.strongcomp(S)
    assert is_permutation(p, n) and len(r) == len(btf.strongcomp(D)[1]) and _blocks_upper(D, p, p, r)

    p, q, r = btf.btf(S)
    p0, q0, r0 = btf.btf(D)
    blocks = int(np.flatnonzero(r == n)[0])
    assert blocks == int(np.flatnonzero(r0 == n)[0]) and np.sum(q >= 0) == np.sum(q0 >= 0)
    qq = btf.btf_q_permutation(q)
    assert is_permutation(p, n) and is_permutation(qq, n) and _blocks_upper(D, p, qq, r[:blocks + 1])

    for M, kept in zip((A, S), before):
        np.testing.assert_array_equal(M.indices, kept)


@pytest.mark.parametrize("stale", [False, True])
def test_the_canonical_copy_is_made_only_for_rows_out_of_order(monkeypatch, stale):
    copies = []
    make_copy = morlax.utils._canonical_copy
    monkeypatch.setattr(morlax.utils, "_canonical_copy", lambda A: copies.append(A) or make_copy(A))
    A = reversed_columns(unsym(), np.int32) if stale else _cached(unsym(), np.int32)
    for call in (lambda A: klu.klu_solve(A, b_of(8)), lambda A: amd.amd(A), lambda A: spqr.spqr_solve(A, b_of(8))):
        copies.clear()
        call(A)
        assert copies if stale else not copies
        assert all(C is A for C in copies)


@pytest.mark.parametrize("kind", ["permuted", "reversed"])
def test_faults_other_than_order_are_still_refused(kind):
    # Rows out of order beside a row index out of range: the module's own check refuses it.
    A = STALE[kind](unsym(), np.int32)
    A.indices[-1] = 99
    with pytest.raises((ValueError, umfpack.UMFPACKInvalidMatrixError)):
        umfpack.umf_solve(A, b_of(8))
    with pytest.raises(ValueError):
        amd.amd(A)
