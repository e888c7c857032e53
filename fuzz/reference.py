"""What the checked targets share: well-conditioned matrices decoded from the
fuzzer's bytes, right-hand sides of every kind, and the checks of an answer
against dense NumPy.

A checked target lets any exception through as an acceptable answer (a refusal),
but an answer that comes back must be right: WrongAnswer is a finding like a
crash. The matrices are built so that a right answer is certain to pass:
diagonally dominant (by rows and by columns) with entries of a small range,
so their condition numbers stay small, and every tolerance still scales with
the condition number NumPy computes.
"""

import numpy as np
import scipy.sparse as sp

class WrongAnswer(AssertionError):
    """An answer reported as success that dense NumPy contradicts."""


INDEX_TYPES = (np.int32, np.int64)
EPS = np.finfo(np.float64).eps


# ---- matrices ----------------------------------------------------------------------


def small_values(src, count, is_complex):
    """Entries in [-2, 2] in quarter steps (zeros included, to be stored explicitly)."""
    re = np.array([src.fdp.ConsumeIntInRange(-8, 8) / 4 for _ in range(count)])
    if not is_complex:
        return re
    return re + 1j * np.array([src.fdp.ConsumeIntInRange(-8, 8) / 4 for _ in range(count)])


def csc(dense_pattern, values, itype):
    """A canonical csc_array with an entry (possibly an explicit zero) wherever
    dense_pattern is True, the cached canonical flags set as SciPy sets them."""
    rows, cols = np.nonzero(dense_pattern.T)[::-1]  # column by column, rows sorted
    A = sp.csc_array((values[rows, cols], (rows, cols)), shape=dense_pattern.shape)
    A.sum_duplicates()  # keeps explicit zeros, caches the canonical flag
    A.indptr = A.indptr.astype(itype)
    A.indices = A.indices.astype(itype)
    assert A.has_canonical_format and A.has_sorted_indices
    return A


def pattern(src, m, n):
    """A random pattern of an m x n matrix: the fuzzer decides every entry."""
    density = src.fdp.ConsumeIntInRange(0, 4)
    keep = np.zeros((m, n), dtype=bool)
    for j in range(n):
        for i in range(m):
            keep[i, j] = src.fdp.ConsumeIntInRange(0, 9) < 2 * density
    return keep


def dominant_parts(src, n, is_complex, hermitian=False):
    """The stored pattern and the values of a square matrix, diagonally
    dominant by rows and by columns (Hermitian positive definite with
    hermitian=True); some stored entries are explicit zeros."""
    keep = pattern(src, n, n)
    np.fill_diagonal(keep, False)
    off = np.where(keep, small_values(src, n * n, is_complex).reshape(n, n), 0)
    if hermitian:
        keep = np.tril(keep) | np.tril(keep).T
        off = np.tril(off, -1)
        off = off + off.conj().T
    margin = 1.0 + abs(off).sum(axis=0) + abs(off).sum(axis=1)
    if hermitian:
        diagonal = margin
    else:
        # A sign or a phase on the diagonal keeps the dominance.
        phases = np.array([src.pick([1.0, -1.0, 1j, -1j] if is_complex else [1.0, -1.0]) for _ in range(n)])
        diagonal = margin * phases
    np.fill_diagonal(keep, True)
    return keep, (off + np.diag(diagonal)).astype(np.complex128 if is_complex else np.float64)


def dominant(src, n, itype, is_complex, hermitian=False):
    """(sparse A, dense A) of dominant_parts."""
    keep, dense = dominant_parts(src, n, is_complex, hermitian)
    return csc(keep, dense, itype), dense


def full_rank(src, m, n, itype, is_complex):
    """An m x n matrix of full rank min(m, n): a dominant square block on the
    leading rows (tall) or columns (wide), the rest random: (sparse, dense)."""
    k = min(m, n)
    block_keep, block = dominant_parts(src, k, is_complex)
    rest_keep = pattern(src, max(m, n) - k, k)
    rest = np.where(rest_keep, small_values(src, rest_keep.size, is_complex).reshape(rest_keep.shape), 0)
    if m >= n:
        keep, dense = np.vstack([block_keep, rest_keep]), np.vstack([block, rest])
    else:
        keep, dense = np.hstack([block_keep, rest_keep.T]), np.hstack([block, rest.T])
    return csc(keep, dense, itype), dense


def revalue(src, A, dense, hermitian=False):
    """New values on A's stored pattern (explicit zeros stay stored, some
    entries become zeros), the leading square block kept dominant with the
    diagonal signs or phases of `dense`: (sparse, dense)."""
    m, n = dense.shape
    k = min(m, n)
    new = np.where(structural(A), small_values(src, m * n, np.iscomplexobj(dense)).reshape(m, n), 0)
    diag = np.arange(k)
    new[diag, diag] = 0
    if hermitian:
        new = np.tril(new, -1)
        new = new + new.conj().T
    block = new[:k, :k]
    margin = 1.0 + abs(block).sum(axis=0) + abs(block).sum(axis=1)
    d = dense[diag, diag]
    new[diag, diag] = margin * (d / abs(d))
    B = A.copy()
    B.data = new[B.indices, np.repeat(np.arange(n), np.diff(B.indptr))].astype(A.dtype)
    return B, new.astype(dense.dtype)


def structural(A):
    """The stored pattern of a csc_array as a dense bool array (explicit zeros count)."""
    S = A.copy()
    S.data = np.ones_like(S.data, dtype=bool)
    return S.toarray()


def thinned(A):
    """A with its explicit zeros dropped, as SciPy arithmetic drops them."""
    B = A.copy()
    B.eliminate_zeros()
    return B


def make_stale(src, A):
    """A in place made non-canonical without SciPy noticing: its flags are
    cached first, then a column gets two rows swapped (with their values) or
    an explicit zero moved onto another row of its column (a duplicate that
    adds nothing). The matrix stays the same. Returns whether it changed."""
    A.has_canonical_format, A.has_sorted_indices
    columns = [j for j in range(A.shape[1]) if A.indptr[j + 1] - A.indptr[j] >= 2]
    if not columns:
        return False
    j = src.pick(columns)
    start, end = int(A.indptr[j]), int(A.indptr[j + 1])
    zeros = [k for k in range(start, end) if A.data[k] == 0]
    if zeros and src.chance(60):
        z = src.pick(zeros)
        other = src.pick([k for k in range(start, end) if k != z])
        A.indices[z] = A.indices[other]
    else:
        a = src.fdp.ConsumeIntInRange(start, end - 1)
        b = src.pick([k for k in range(start, end) if k != a])
        A.indices[[a, b]] = A.indices[[b, a]]
        A.data[[a, b]] = A.data[[b, a]]
    return True


# ---- right-hand sides --------------------------------------------------------------


def rhs(src, n, is_complex, transposed_2d=False):
    """(b as passed, b as a dense array): 1-D or 2-D, dense in any layout or
    sparse in any format, real, complex or integer; a sparse b may carry stale
    canonical flags."""
    k = src.pick([0, 1, 2, 3])  # 0: a 1-D b
    values = small_values(src, n * max(k, 1), is_complex and src.chance(70)) * 2
    dense = values.reshape(n, k) if k else values
    if transposed_2d and k:
        dense = np.ascontiguousarray(dense.T)
    kind = src.fdp.ConsumeIntInRange(0, 9)
    if kind == 0:
        return np.asfortranarray(dense), dense
    if kind == 1 and dense.size and not np.iscomplexobj(dense):
        exact = np.round(dense).astype(src.pick([np.int32, np.int64, np.int8]))
        return exact, exact.astype(np.float64)
    if kind == 2 and dense.ndim == 2 and dense.shape[0] > 1:
        strided = np.repeat(dense, 2, axis=0)[::2]
        return strided, dense
    if kind == 3 and not np.iscomplexobj(dense):
        return dense.astype(np.float32), dense.astype(np.float32).astype(np.float64)
    if kind >= 6:
        return sparse_rhs(src, dense)
    return dense, dense


def sparse_rhs(src, dense):
    """(b, b as a dense array): a sparse b with dense's values, in any format,
    index type and storage order (a 1-D one as a 1-D array or as a column)."""
    itype = src.pick(INDEX_TYPES)
    if dense.ndim == 1 and src.chance(50):
        b = sp.coo_array(dense)
        b.coords = tuple(c.astype(itype) for c in b.coords)
        return b, dense
    dense2 = dense.reshape(-1, 1) if dense.ndim == 1 else dense
    fmt = src.pick(["csc", "csr", "coo", "lil", "dok", "unsorted", "zeros"])
    if fmt in ("csc", "unsorted", "zeros"):
        keep = dense2 != 0
        if fmt != "csc":
            keep = keep | pattern(src, *dense2.shape)  # explicit zeros stored too
        b = csc(keep, dense2, itype)
        if fmt == "unsorted" and src.chance(50):
            make_stale(src, b)
        elif fmt == "unsorted" and b.nnz > 1:
            # Rows reversed in every column after SciPy cached the canonical flag.
            order = np.concatenate([np.arange(b.indptr[j], b.indptr[j + 1])[::-1] for j in range(b.shape[1])])
            b.indices[:] = b.indices[order]
            b.data[:] = b.data[order]
        return b, dense2
    return getattr(sp, f"{fmt}_array")(dense2), dense2


def to_dense(x):
    return x.toarray() if sp.issparse(x) else np.asarray(x)


# ---- checks ------------------------------------------------------------------------


def tolerance(matrix):
    """The relative error a backward-stable solver may make on `matrix`: a
    generous multiple of its condition number times the rounding unit."""
    cond = np.linalg.cond(matrix) if matrix.size else 1.0
    if not np.isfinite(cond) or cond > 1e10:
        return None  # too ill-conditioned to judge an answer
    return 1e4 * max(matrix.shape) * EPS * max(cond, 1.0) + 1e-12


def check_close(what, got, want, rel, floor=0.0):
    """got matches want to the relative tolerance rel, relative to the norm of
    want or to floor, whichever is larger (NaN never matches)."""
    got = to_dense(got)
    if got.shape != want.shape:
        raise WrongAnswer(f"{what}: shape {got.shape}, expected {want.shape}")
    scale = max(np.linalg.norm(want), floor, 1e-300)
    err = np.linalg.norm(got - want) / scale if want.size else 0.0
    if not err <= rel:
        raise WrongAnswer(f"{what}: relative error {err:.3g} > {rel:.3g}\n got {got!r}\n expected {want!r}")


def check_solve(what, matrix, x, b):
    """x solves matrix @ x = b (x and b 1-D or 2-D; matrix square and nonsingular)."""
    rel = tolerance(matrix)
    if rel is None:
        return
    b = to_dense(b)
    # The smallest norm a solution can have counts as its size.
    floor = np.linalg.norm(b) / np.linalg.norm(matrix, 2) if matrix.size else 0.0
    check_close(what, x, np.linalg.solve(matrix, b), rel, floor)


def check_least_squares(what, matrix, x, b):
    """x is the least-squares solution (tall matrix) or the minimum-norm
    solution (wide matrix) of matrix @ x = b; matrix has full rank."""
    rel = tolerance(matrix)
    if rel is None:
        return
    b = to_dense(b)
    # A b (nearly) orthogonal to the range has a (nearly) zero solution, whose
    # error is relative to b and the smallest singular value.
    floor = np.linalg.norm(b) / np.linalg.svd(matrix, compute_uv=False)[-1] if matrix.size else 0.0
    check_close(what, x, np.linalg.lstsq(matrix, b, rcond=None)[0], rel, floor)


def check_residual(what, matrix, x, b):
    """matrix @ x = b holds (an underdetermined consistent system, any solution)."""
    rel = tolerance(matrix)
    if rel is None:
        return
    x = to_dense(x)
    b = to_dense(b)
    scale = np.linalg.norm(matrix) * np.linalg.norm(x) + np.linalg.norm(b)
    if not np.linalg.norm(matrix @ x - b) <= rel * max(scale, 1e-300):
        raise WrongAnswer(f"{what}: residual {np.linalg.norm(matrix @ x - b):.3g}\n x {x!r}\n b {b!r}")


def check_permutation(what, p, n):
    p = np.asarray(p)
    if p.shape != (n,) or not np.array_equal(np.sort(p), np.arange(n)):
        raise WrongAnswer(f"{what}: not a permutation of {n}: {p!r}")
