"""Matrices the test files share: the Matrix Market files of tests/data and
grid Laplacians, as canonical csc_arrays of the index and value types a test
asks for."""
from pathlib import Path

import numpy as np
import scipy.io
import scipy.sparse as sp

DATA = Path(__file__).parent / "data"


def with_itype(A, itype=np.int32, dtype=None):
    """A as a canonical csc_array (rows sorted, duplicates summed, SciPy's
    canonical flag cached) with `itype` indices and, given `dtype`, values
    of that type."""
    A = sp.csc_array(A, dtype=dtype)
    A.sum_duplicates()
    A.indptr = A.indptr.astype(itype)
    A.indices = A.indices.astype(itype)
    return A


def load(name, itype=np.int32):
    """The matrix tests/data/`name`.mtx; integer and pattern files give float64
    values, complex ones complex128."""
    A = scipy.io.mmread(DATA / f"{name}.mtx", spmatrix=False)
    return with_itype(A, itype, None if A.dtype.kind in "fc" else np.float64)


# The 11-by-11 example of the ordering docstrings: its strictly lower entries.
EXAMPLE_ROWS = [5, 6, 2, 7, 9, 10, 5, 9, 7, 10, 8, 9, 10, 9, 10, 10]
EXAMPLE_COLS = [0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 7, 7, 9]


def docstring_example(itype=np.int32, diagonal=1.0):
    """The symmetric 11-by-11 example of the ordering docstrings: ones off the
    diagonal, `diagonal` on it."""
    L = sp.coo_array((np.ones(16), (EXAMPLE_ROWS, EXAMPLE_COLS)), shape=(11, 11))
    return with_itype(L + L.T + diagonal * sp.eye_array(11), itype)


def half_arrow(n=100, itype=np.int32):
    """A path through n nodes (tridiagonal) with node 0 joined to nodes 1 to
    n // 2 as well: its row and column are far past 16 entries but not
    completely dense, so the orderings' zero threshold (16 entries) and
    negative one (only completely dense) tell them apart."""
    A = sp.lil_array(_second_difference(n, 4.0))
    A[0, : n // 2 + 1] = A[: n // 2 + 1, 0] = -1.0
    A[0, 0] = 4.0
    return with_itype(sp.csc_array(A), itype)


def _second_difference(k, diagonal):
    return sp.diags_array([-1.0, diagonal, -1.0], offsets=[-1, 0, 1], shape=(k, k))


def tridiagonal_spd(n=5, itype=np.int32, dtype=np.float64):
    """The n-by-n tridiagonal matrix with 4 on the diagonal and -1 beside it:
    symmetric positive definite and strictly diagonally dominant (the 1-D
    factor of shifted_laplacian_2d)."""
    return with_itype(_second_difference(n, 4.0), itype, dtype)


def laplacian_2d(k, itype=np.int32, dtype=np.float64):
    """The 5-point Laplacian of a k-by-k grid: 4 on the diagonal, -1 for each
    neighbour. Symmetric positive definite."""
    T = _second_difference(k, 2.0)
    return with_itype(sp.kronsum(T, T), itype, dtype)


def laplacian_3d(k, itype=np.int32, dtype=np.float64):
    """The 7-point Laplacian of a k-by-k-by-k grid: 6 on the diagonal, -1 for
    each neighbour."""
    T = _second_difference(k, 2.0)
    return with_itype(sp.kronsum(sp.kronsum(T, T), T), itype, dtype)


def shifted_laplacian_2d(k, itype=np.int32, dtype=np.float64):
    """laplacian_2d(k) + 4 I: 8 on the diagonal, -1 for each neighbour, so
    strictly diagonally dominant. Complex: -1 - 0.5j above the diagonal and
    its conjugate below, Hermitian positive definite."""
    T = _second_difference(k, 4.0)
    A = sp.kronsum(T, T, format="csc").astype(dtype)
    if np.dtype(dtype).kind == "c":
        A = A + 0.5j * (sp.triu(A, 1) - sp.tril(A, -1))
    return with_itype(A, itype)
