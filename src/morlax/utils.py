"""Input guard shared by every morlax extension module.

Every module hands each matrix it is given to ``validate_csc_input``, which
turns any sparse format or 2-D array into a canonical ``csc_array`` (sorted
row indices, no duplicates, valid structure) with index arrays of one signed
type (int32 or int64) and values of a floating-point type the libraries have
entry points for, and refuses what cannot be made so with a message that says
why. The native code does not rely on this alone: SciPy caches the canonical
flag, and Python code may change the arrays after they were checked here, so
before a library reads them the native code checks their dtype, layout,
length and structure itself; a matrix whose cached flag says canonical over
rows out of order or repeated (the only fault found) is answered as its
canonical copy, made by ``_canonical_copy`` (shared/csc_input.hpp), except
by the btf functions, whose library reads rows in any order as they are.
"""

import operator

import numpy as np
from scipy.sparse import bsr_array, coo_array, csc_array, csr_array, issparse

__all__ = ["validate_csc_input"]

_INT32_MAX = np.iinfo(np.int32).max

# Keyed by dtype so that byte-swapped arrays (which the native code cannot
# read) miss, while equal layouts spelled differently ('q' and 'l') still hit.
_INDEX_TYPES = {np.dtype(np.int32): np.int32, np.dtype(np.int64): np.int64}

_DOUBLE = frozenset(map(np.dtype, (np.float64, np.complex128)))
_ANY_FLOAT = _DOUBLE | frozenset(map(np.dtype, (np.float32, np.complex64)))


def validate_csc_input(A, is_symmetric=False, *, require_square=False, ensure_double=True, pattern_only=False):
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
    pattern_only : bool, optional
        The caller reads the pattern alone, never the values: values of any
        numeric type are accepted, and those float64 and complex128 cannot
        hold (float128, complex256) become 1.0 where nonzero and 0.0 where
        zero, each stored entry kept.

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
        The values are not boolean, integer, floating-point or complex, or
        (unless ``pattern_only`` is set) float64 or complex128 cannot hold
        them.
    ValueError
        ``A`` is not 2-D, not square when ``require_square`` is set, or its
        sparse structure is malformed (bad ``indptr``, indices out of range).
    """
    # Every module calls this on every matrix, often with the array it got
    # back from an earlier call: that case must cost next to nothing.
    if type(A) is csc_array:
        itype = _ready_itype(A.indptr, A.indices, A.data, _DOUBLE if ensure_double else _ANY_FLOAT)
        # scipy caches the canonical flag. Arrays whose flag is not cached yet
        # have never been looked at, so they get the full check first.
        if itype is not None and "_has_canonical_format" in A.__dict__ and A.has_canonical_format:
            if require_square:
                _check_square(A.shape)
            return A, itype is np.int32, itype
    return _validate_slow(A, require_square, _Values(ensure_double, pattern_only))


def _ready_itype(indptr, indices, data, value_dtypes):
    """The index type of csc_array arrays the native code can take as they are, else None."""
    # Plain arrays only: a subclass could answer `dtype` or `flags` with code
    # of its own.
    if not (type(indptr) is type(indices) is type(data) is np.ndarray):
        return None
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


class _Values:
    """What the caller reads of the values: their dtype and conversion."""

    __slots__ = ("ensure_double", "pattern_only")

    def __init__(self, ensure_double, pattern_only):
        self.ensure_double = ensure_double
        self.pattern_only = pattern_only

    def dtype(self, dtype):
        """The dtype the values are stored in, or TypeError for values it cannot take."""
        kind, size = dtype.kind, dtype.itemsize
        # Widening is exact: every integer up to 2**53, float16 and float32 all
        # fit in float64 (so do byte-swapped float64 values, in native order).
        if kind == "c" and size <= 16:
            return np.dtype(np.complex64 if size == 8 and not self.ensure_double else np.complex128)
        if kind in "biuf" and size <= 8:
            return np.dtype(np.float32 if kind == "f" and size == 4 and not self.ensure_double else np.float64)
        if kind in "fc":
            if self.pattern_only:
                return np.dtype(np.float64)
            raise TypeError(
                f"matrix values of dtype {dtype} would lose precision as float64 or "
                "complex128; convert them explicitly first"
            )
        raise TypeError(
            f"matrix values must be boolean, integer, floating-point or complex, got dtype {dtype}"
        )

    @staticmethod
    def cast(data, values, copy=True):
        """``data`` as ``values`` (a dtype from ``dtype``)."""
        kind, size = data.dtype.kind, data.dtype.itemsize
        if kind in "fc" and size > (8 if kind == "f" else 16):
            # Only a pattern-only caller gets here, and reads no value: a
            # float64 of the value would warn or overflow, its truth does not.
            return (data != 0).astype(values)
        return data.astype(values, copy=copy)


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


def _int_copy(a):
    # scipy's kernels take int32 or int64 only.
    return a.astype(np.int64 if a.dtype.itemsize > 4 or a.dtype == np.uint32 else np.int32)


def _validate_slow(A, require_square, values_read):
    if issparse(A):
        return _from_sparse(A, require_square, values_read)
    try:
        D = np.asarray(A)
    except ValueError as e:  # ragged nested lists
        raise ValueError(f"cannot read {type(A).__name__} as a matrix: {e}") from None
    if D.dtype == object:
        raise TypeError(
            f"expected a sparse matrix or a numeric 2-D array, got {type(A).__name__}"
            + (" of Python objects" if D.ndim else "")
        )
    values = values_read.dtype(D.dtype)
    if D.ndim != 2:
        raise ValueError(f"matrix must be 2-D, got a {D.ndim}-D array")
    if require_square:
        _check_square(D.shape)
    return _canonical(csc_array(values_read.cast(D, values, copy=False)), keep64=False)


def _from_sparse(A, require_square, values_read, converted=False):
    """The triple for a sparse matrix of any format.

    A subclass may compute any attribute in Python (a property), and two reads
    need not agree: every attribute is read once, and exactly the arrays that
    were checked go on to scipy's compiled routines.
    """
    fmt = A.format
    shape = tuple(operator.index(s) for s in A.shape)
    if len(shape) != 2:
        raise ValueError(f"matrix must be 2-D, got a {len(shape)}-D sparse array")
    m, n = shape
    if m < 0 or n < 0:
        raise ValueError(f"malformed sparse matrix: negative shape {m}x{n}")
    if fmt in ("csc", "csr", "bsr"):
        raw = (A.indptr, A.indices, A.data)
        indptr, indices, data = (np.asarray(a) for a in raw)
        values = values_read.dtype(data.dtype)
        name = fmt.upper()
        if fmt == "bsr":
            if data.ndim != 3 or 0 in data.shape[1:] or m % data.shape[1] or n % data.shape[2]:
                raise ValueError(f"malformed BSR matrix: its blocks do not tile a {m}x{n} matrix")
            r, c = data.shape[1:]
            _check_compressed(name, indptr, indices, m // r, n // c, len(data))
        else:
            if data.ndim != 1:
                raise ValueError(f"malformed {name} matrix: data must be 1-D")
            n_outer, n_inner = (n, m) if fmt == "csc" else (m, n)
            _check_compressed(name, indptr, indices, n_outer, n_inner, len(data))
        if require_square:
            _check_square(shape)
        if type(A) is csc_array and fmt == "csc":
            # Right types, and the structure check above was the last one
            # needed: only the order of entries can still call for a copy.
            itype = _ready_itype(*raw, (values,))
            if itype is not None and A.has_canonical_format:
                return A, itype is np.int32, itype
        keep64 = not converted and np.int64 in (indptr.dtype, indices.dtype)
        nnz = int(indptr[-1])
        indptr, indices, data = _int_copy(indptr), _int_copy(indices[:nnz]), values_read.cast(data[:nnz], values)
        if fmt == "bsr":
            B = bsr_array((data, indices, indptr), shape=shape).tocsc()
        else:
            # Assigned directly rather than through the constructor, which
            # would narrow int64 indices that happen to fit in 32 bits.
            B = (csc_array if fmt == "csc" else csr_array)(shape, dtype=values)
            B.indptr, B.indices, B.data = indptr, indices, data
            if fmt == "csr":
                B = B.tocsc()
        return _canonical(B, keep64)
    if converted:
        raise TypeError(f"converting a {type(A).__name__} to CSC gave a matrix of format {fmt!r}")
    if fmt == "coo":
        coords = tuple(np.asarray(c) for c in A.coords)
        data = np.asarray(A.data)
        values = values_read.dtype(data.dtype)
        if len(coords) != 2 or any(c.ndim != 1 or c.dtype.kind not in "iu" for c in coords):
            raise ValueError("malformed COO matrix: coords must be two 1-D integer arrays")
        if data.ndim != 1 or any(len(c) != len(data) for c in coords):
            raise ValueError("malformed COO matrix: coords and data must have one entry per stored value")
        for idx, bound in zip(coords, shape):
            _check_range("COO", idx, bound)
        if require_square:
            _check_square(shape)
        keep64 = any(c.dtype == np.int64 for c in coords)
        # Cast first so that duplicates are summed in the final type (two
        # int8 entries of 100 must give 200, not overflow).
        B = coo_array((values_read.cast(data, values), tuple(_int_copy(c) for c in coords)), shape=shape).tocsc()
        return _canonical(B, keep64)
    # Formats without index arrays (dia, dok, lil) cannot be malformed; what
    # their conversion makes is checked like any compressed input.
    dtype = np.dtype(A.dtype)
    values = values_read.dtype(dtype)
    if require_square:
        _check_square(shape)
    if dtype == values:
        C = A.tocsc()
    elif dtype.kind in "fc" and dtype.itemsize > (8 if dtype.kind == "f" else 16):
        C = (A != 0).tocsc().astype(values)  # pattern-only, as in _Values.cast
    else:
        C = A.astype(values).tocsc()
    if not issparse(C):
        raise TypeError(f"converting a {type(A).__name__} to CSC gave a {type(C).__name__}")
    return _from_sparse(C, False, values_read, converted=True)


def _canonical(B, keep64):
    """The triple for B, a csc_array of this module's own making, made canonical in place."""
    B.sum_duplicates()
    m, n = B.shape
    itype = np.int64 if keep64 or max(m, n, B.nnz) > _INT32_MAX else np.int32
    B.indptr = np.ascontiguousarray(B.indptr, dtype=itype)
    B.indices = np.ascontiguousarray(B.indices, dtype=itype)
    B.data = np.ascontiguousarray(B.data)
    return B, itype is np.int32, itype


def _canonical_copy(A):
    """A's matrix as a new canonical csc_array, index and value types kept.

    For a csc_array of validate_csc_input's whose flag says canonical over
    rows that are not (SciPy keeps the flag through some in-place changes, and
    then its own sort_indices and sum_duplicates do nothing): the native code
    has checked the arrays and found only rows out of order or repeated.
    """
    nnz = int(A.indptr[-1])
    B = csc_array(A.shape, dtype=A.data.dtype)
    B.indptr, B.indices, B.data = A.indptr.copy(), A.indices[:nnz].copy(), A.data[:nnz].copy()
    B.has_sorted_indices = False
    B.has_canonical_format = False
    return _canonical(B, keep64=A.indices.dtype == np.int64)[0]
