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
