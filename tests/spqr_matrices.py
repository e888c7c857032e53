"""Random test matrices and right-hand sides shared by the spqr tests."""
import numpy as np
import scipy.sparse as sp

from matrices import with_itype


def matrix(m, n, dtype=np.float64, itype=np.int32, density=0.5, seed=0, rank=None):
    """A random sparse m-by-n CSC array with a full diagonal (so full rank
    unless `rank` asks for fewer independent columns), in the given types."""
    rng = np.random.default_rng(seed)
    D = sp.random_array((m, n), density=density, rng=rng).toarray()
    D[np.arange(min(m, n)), np.arange(min(m, n))] += 2.0
    if np.dtype(dtype).kind == "c":
        D = D + 1j * sp.random_array((m, n), density=density, rng=rng).toarray()
    if rank is not None:
        # The trailing columns repeat leading ones.
        for j in range(rank, n):
            D[:, j] = D[:, j % rank]
    return with_itype(D, itype, dtype)


def rhs(m, k=None, dtype=np.float64, seed=1):
    rng = np.random.default_rng(seed)
    shape = (m,) if k is None else (m, k)
    b = rng.standard_normal(shape)
    if np.dtype(dtype).kind == "c":
        b = b + 1j * rng.standard_normal(shape)
    return b.astype(dtype)


def arrow(n, itype=np.int32):
    """The n-by-n arrow matrix: a diagonal plus a full first row and column.
    Its R is dense, so at n = 46,500 its frontal matrix has more entries than
    32-bit index arithmetic can count."""
    rows = np.concatenate([np.arange(n), np.zeros(n - 1, np.int64), np.arange(1, n)])
    cols = np.concatenate([np.arange(n), np.arange(1, n), np.zeros(n - 1, np.int64)])
    values = np.concatenate([np.full(n, 4.0), np.ones(2 * (n - 1))])
    return with_itype(sp.coo_array((values, (rows, cols)), shape=(n, n)), itype)


def tridiagonal(n, itype=np.int32, dtype=np.float64):
    """An n-by-n tridiagonal matrix whose QR factorization is cheap at any n."""
    return with_itype(sp.diags_array([1.0, 4.0, -2.0], offsets=[-1, 0, 1], shape=(n, n)), itype, dtype)


def cyclic_bidiagonal(n, itype=np.int32):
    """The n-by-n matrix with 2 on the diagonal, 1 below it and 1 in the top
    right corner.  An explicit Q (spqr's "full" and "economic" modes) is built
    by factorizing it with the n columns of the identity appended, whose
    fronts 32-bit index arithmetic cannot count from n = 32,554 on, though
    n*n < 2^30 there."""
    rows = np.concatenate([np.arange(n), (np.arange(n) + 1) % n])
    cols = np.concatenate([np.arange(n), np.arange(n)])
    values = np.concatenate([np.full(n, 2.0), np.ones(n)])
    return with_itype(sp.coo_array((values, (rows, cols)), shape=(n, n)), itype)
