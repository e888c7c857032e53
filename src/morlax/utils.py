"""Input guard shared by every morlax extension module.

The native code reads the arrays of a CSC matrix directly, with no checks of
its own, so everything it may rely on is established here: a canonical
``csc_array`` (sorted row indices, no duplicates, valid structure), index
arrays of one signed type (int32 or int64) and values of a floating-point type
the libraries have entry points for.
"""

import numpy as np
from scipy.sparse import csc_array, csr_array, issparse

__all__ = ["validate_csc_input"]

_INT32_MAX = np.iinfo(np.int32).max

# Keyed by dtype so that byte-swapped arrays (which the native code cannot
# read) miss, while equal layouts spelled differently ('q' and 'l') still hit.
_INDEX_TYPES = {np.dtype(np.int32): np.int32, np.dtype(np.int64): np.int64}

_DOUBLE = frozenset(map(np.dtype, (np.float64, np.complex128)))
_ANY_FLOAT = _DOUBLE | frozenset(map(np.dtype, (np.float32, np.complex64)))


def validate_csc_input(A, is_symmetric=False, *, require_square=False, ensure_double=True):
    """Return ``(A_csc, use_int32, itype)`` for a matrix the extension modules can read.

    Parameters
    ----------
    A : sparse array or matrix of any format, or a 2-D array-like
        The matrix. It is never modified.
    is_symmetric : bool, optional
        Accepted for the ordering modules, which pass it along; a symmetric
        pattern is validated exactly like any other.
    require_square : bool, optional
        Raise ValueError unless ``A`` is square.
    ensure_double : bool, optional
        If true, the values become float64 or complex128. If false, float32
        and complex64 values are kept as well.

    Returns
    -------
    A_csc : scipy.sparse.csc_array
        Canonical CSC form with C-contiguous arrays: ``A`` itself when it
        already is one of the right types, otherwise a new array.
    use_int32 : bool
        ``itype is np.int32``.
    itype : type
        ``np.int32`` or ``np.int64``, the type of ``indptr`` and ``indices``.
        int64 indices are kept; any other index type becomes int32 unless
        the sizes need 64 bits.

    Raises
    ------
    TypeError
        The values are not boolean, integer, floating-point or complex.
    ValueError
        ``A`` is not 2-D, not square when ``require_square`` is set, or its
        sparse structure is malformed (bad ``indptr``, indices out of range).
    """
    # Every module calls this on every matrix, often with the array it got
    # back from an earlier call: that case must cost next to nothing.
    if type(A) is csc_array:
        itype = _ready_itype(A, _DOUBLE if ensure_double else _ANY_FLOAT)
        # scipy caches the canonical flag. Arrays whose flag is not cached yet
        # have never been looked at, so they get the full check first.
        if itype is not None and "_has_canonical_format" in A.__dict__ and A.has_canonical_format:
            if require_square:
                _check_square(A.shape)
            return A, itype is np.int32, itype
    return _validate_slow(A, require_square, ensure_double)


def _ready_itype(A, value_dtypes):
    """The index type of a csc_array whose arrays the native code can take as they are, else None."""
    indptr, indices, data = A.indptr, A.indices, A.data
    itype = _INDEX_TYPES.get(indptr.dtype)
    if (
        itype is not None
        and _INDEX_TYPES.get(indices.dtype) is itype
        and data.dtype in value_dtypes
        and _is_plain(indptr)
        and _is_plain(indices)
        and _is_plain(data)
    ):
        return itype
    return None


def _is_plain(a):
    flags = a.flags
    return flags.c_contiguous and flags.aligned


def _check_square(shape):
    if shape[0] != shape[1]:
        raise ValueError(f"matrix must be square, got shape {shape[0]}x{shape[1]}")


def _value_dtype(dtype, ensure_double):
    """The dtype the values are stored in, or TypeError for non-numeric values."""
    kind, size = dtype.kind, dtype.itemsize
    # Widening is exact: every integer up to 2**53, float16 and float32 all
    # fit in float64 (so do byte-swapped float64 values, in native order).
    if kind == "c" and size <= 16:
        return np.dtype(np.complex64 if size == 8 and not ensure_double else np.complex128)
    if kind in "biuf" and size <= 8:
        return np.dtype(np.float32 if kind == "f" and size == 4 and not ensure_double else np.float64)
    if kind in "fc":
        raise TypeError(
            f"matrix values of dtype {dtype} would lose precision as float64 or "
            "complex128; convert them explicitly first"
        )
    raise TypeError(
        f"matrix values must be boolean, integer, floating-point or complex, got dtype {dtype}"
    )


def _check_compressed(name, indptr, indices, n_outer, n_inner, n_values):
    """ValueError unless the arrays describe a valid compressed matrix.

    Runs before any scipy routine touches the arrays: its compiled kernels
    index memory with them unchecked.
    """
    if indptr.ndim != 1 or indices.ndim != 1:
        raise ValueError(f"malformed {name} matrix: indptr and indices must be 1-D")
    if indptr.dtype.kind not in "iu" or indices.dtype.kind not in "iu":
        raise ValueError(f"malformed {name} matrix: indptr and indices must be integer arrays")
    if len(indptr) != n_outer + 1:
        raise ValueError(
            f"malformed {name} matrix: indptr has {len(indptr)} entries, expected {n_outer + 1}"
        )
    if indptr[0] != 0:
        raise ValueError(f"malformed {name} matrix: indptr must start at 0")
    nnz = int(indptr[-1])
    if nnz > len(indices) or nnz > n_values:
        raise ValueError(
            f"malformed {name} matrix: indptr ends at {nnz} but there are only "
            f"{min(len(indices), n_values)} stored entries"
        )
    if n_outer and (indptr[1:] < indptr[:-1]).any():
        raise ValueError(f"malformed {name} matrix: indptr must be non-decreasing")
    _check_range(name, indices[:nnz], n_inner)


def _check_range(name, idx, bound):
    if len(idx) and (idx.min() < 0 or idx.max() >= bound):
        raise ValueError(f"malformed {name} matrix: indices must lie in [0, {bound})")


def _check_structure(A):
    """Check the raw arrays of formats that carry indices; others cannot be malformed."""
    fmt = A.format
    m, n = A.shape
    if fmt == "csc":
        _check_compressed("CSC", A.indptr, A.indices, n, m, len(A.data))
    elif fmt == "csr":
        _check_compressed("CSR", A.indptr, A.indices, m, n, len(A.data))
    elif fmt == "bsr":
        r, c = A.blocksize
        _check_compressed("BSR", A.indptr, A.indices, m // r, n // c, len(A.data))
    elif fmt == "coo":
        for idx, bound in zip(A.coords, A.shape):
            _check_range("COO", idx, bound)


def _index_arrays(A):
    if A.format == "coo":
        return A.coords
    return tuple(a for a in (getattr(A, "indptr", None), getattr(A, "indices", None)) if a is not None)


def _compressed_copy(A, cls, values):
    """A new `cls` over copies of A's arrays: sorting and summing duplicates happen in place."""
    nnz = int(A.indptr[-1])
    B = cls(A.shape)
    # Assigned directly rather than through the constructor, which would
    # narrow int64 indices that happen to fit in 32 bits.
    B.indptr = _int_copy(A.indptr)
    B.indices = _int_copy(A.indices[:nnz])
    B.data = A.data[:nnz].astype(values)
    return B


def _int_copy(a):
    # scipy's kernels take int32 or int64 only.
    return a.astype(np.int64 if a.dtype.itemsize > 4 or a.dtype == np.uint32 else np.int32)


def _validate_slow(A, require_square, ensure_double):
    if issparse(A):
        if A.ndim != 2:
            raise ValueError(f"matrix must be 2-D, got a {A.ndim}-D sparse array")
        values = _value_dtype(A.dtype, ensure_double)
        _check_structure(A)
        if require_square:
            _check_square(A.shape)
        keep64 = any(a.dtype == np.int64 for a in _index_arrays(A))
        if type(A) is csc_array:
            # Right types, and the structure check above was the last one
            # needed: only the order of entries can still call for a copy.
            itype = _ready_itype(A, (values,))
            if itype is not None and A.has_canonical_format:
                return A, itype is np.int32, itype
        if A.format == "csc":
            B = _compressed_copy(A, csc_array, values)
        elif A.format == "csr":
            B = _compressed_copy(A, csr_array, values).tocsc()
        else:
            # Cast first so that duplicates are summed in the final type
            # (two int8 entries of 100 must give 200, not overflow).
            B = (A if A.dtype == values else A.astype(values)).tocsc()
            if type(B) is not csc_array:  # the spmatrix formats convert to csc_matrix
                B = csc_array(B)
    else:
        try:
            D = np.asarray(A)
        except ValueError as e:  # ragged nested lists
            raise ValueError(f"cannot read {type(A).__name__} as a matrix: {e}") from None
        if D.dtype == object:
            raise TypeError(
                f"expected a sparse matrix or a numeric 2-D array, got {type(A).__name__}"
                + (" of Python objects" if D.ndim else "")
            )
        values = _value_dtype(D.dtype, ensure_double)
        if D.ndim != 2:
            raise ValueError(f"matrix must be 2-D, got a {D.ndim}-D array")
        if require_square:
            _check_square(D.shape)
        keep64 = False
        B = csc_array(D.astype(values, copy=False))

    B.sum_duplicates()
    m, n = B.shape
    itype = np.int64 if keep64 or max(m, n, B.nnz) > _INT32_MAX else np.int32
    B.indptr = np.ascontiguousarray(B.indptr, dtype=itype)
    B.indices = np.ascontiguousarray(B.indices, dtype=itype)
    B.data = np.ascontiguousarray(B.data)
    return B, itype is np.int32, itype

