"""validate_csc_input: what the extension modules may rely on, whatever the caller hands in."""

import time

import numpy as np
import pytest
import scipy.io
import scipy.sparse as sp
from hypothesis import given, settings
from hypothesis import strategies as st

from morlax.utils import validate_csc_input

from matrices import DATA
FORMATS = ["csc", "csr", "coo", "bsr", "dia", "dok", "lil"]


def assert_canonical(B, itype=np.int32, dtype=np.float64):
    """Everything the native code reads unchecked, computed without scipy's cached flags."""
    assert type(B) is sp.csc_array
    m, n = B.shape
    for a in (B.indptr, B.indices, B.data):
        assert a.ndim == 1 and a.flags.c_contiguous and a.flags.aligned and a.dtype.isnative
    assert B.indptr.dtype == itype and B.indices.dtype == itype
    assert B.data.dtype == dtype
    assert len(B.indptr) == n + 1 and B.indptr[0] == 0
    assert np.all(np.diff(B.indptr) >= 0)
    assert B.indptr[-1] == len(B.indices) == len(B.data)
    if len(B.indices):
        assert B.indices.min() >= 0 and B.indices.max() < m
    # Strictly increasing inside each column: sorted and free of duplicates.
    col = np.repeat(np.arange(n), np.diff(B.indptr))
    same = col[1:] == col[:-1]
    assert np.all(B.indices[1:][same] > B.indices[:-1][same])
    assert B.has_canonical_format


def arrays_of(A):
    """The caller's own arrays, to check they come back untouched and unshared."""
    names = ["data", "indices", "indptr", "offsets"]
    out = {k: getattr(A, k) for k in names if isinstance(getattr(A, k, None), np.ndarray)}
    for i, c in enumerate(getattr(A, "coords", ())):
        out[f"coords{i}"] = c
    return out


def snapshot(A):
    return {k: (a, a.copy()) for k, a in arrays_of(A).items()}, A.toarray()


def assert_untouched(A, snap, B=None):
    arrays, dense = snap
    now = arrays_of(A)
    for k, (obj, saved) in arrays.items():
        assert now[k] is obj, f"{k} was replaced on the caller's object"
        assert obj.dtype == saved.dtype and np.array_equal(obj, saved), f"{k} was modified"
        if B is not None:
            for mine in (B.data, B.indices, B.indptr):
                assert not np.shares_memory(obj, mine)
    np.testing.assert_array_equal(A.toarray(), dense)


# Triplets with duplicates, out of order, and an empty column (column 2).
ROWS = np.array([3, 0, 3, 1, 0, 3, 2, 0])
COLS = np.array([0, 0, 0, 1, 3, 3, 1, 3])
VALS = np.array([1, 2, 3, 4, 5, 6, 7, 8])
SHAPE = (4, 5)


def messy_dense():
    D = np.zeros(SHAPE)
    np.add.at(D, (ROWS, COLS), VALS)
    return D


def raw_compressed(cls, itype=np.int32, dtype=np.float64, by_rows=False):
    """A CSC/CSR object over given arrays: duplicates and unsorted indices kept."""
    outer, inner = (ROWS, COLS) if by_rows else (COLS, ROWS)
    n_outer = SHAPE[0] if by_rows else SHAPE[1]
    order = np.argsort(outer, kind="stable")
    indptr = np.concatenate([[0], np.cumsum(np.bincount(outer, minlength=n_outer))])
    return cls((VALS[order].astype(dtype), inner[order].astype(itype), indptr.astype(itype)), shape=SHAPE)


def messy(fmt, container="array"):
    if fmt in ("csc", "csr"):
        cls = getattr(sp, f"{fmt}_{container}")
        return raw_compressed(cls, by_rows=fmt == "csr")
    if fmt == "coo":
        coords = (ROWS.astype(np.int32), COLS.astype(np.int32))
        return getattr(sp, f"coo_{container}")((VALS.astype(float), coords), shape=SHAPE)
    return getattr(sp, f"{fmt}_{container}")(messy_dense())


# --- conversion -----------------------------------------------------------------


@pytest.mark.parametrize("container", ["array", "matrix"])
@pytest.mark.parametrize("fmt", FORMATS)
def test_every_sparse_format_becomes_a_canonical_copy(fmt, container):
    A = messy(fmt, container)
    snap = snapshot(A)
    B, use_int32, itype = validate_csc_input(A)
    assert B is not A
    assert_canonical(B)
    assert (use_int32, itype) == (True, np.int32)
    np.testing.assert_array_equal(B.toarray(), messy_dense())
    assert_untouched(A, snap, B)


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(messy_dense, id="ndarray"),
        pytest.param(lambda: messy_dense().tolist(), id="list"),
        pytest.param(lambda: np.asmatrix(messy_dense()), id="np.matrix",
                     marks=pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")),
        pytest.param(lambda: np.asfortranarray(messy_dense()), id="fortran-order"),
    ],
)
def test_dense_input_is_converted(make):
    B, use_int32, itype = validate_csc_input(make())
    assert_canonical(B)
    assert use_int32 and itype is np.int32
    np.testing.assert_array_equal(B.toarray(), messy_dense())


def test_explicit_zeros_nan_and_inf_are_kept_as_values():
    A = sp.csc_array((np.array([0.0, np.nan, np.inf, -np.inf]), np.array([0, 1, 0, 1]), np.array([0, 2, 4])), shape=(2, 2))
    B, _, _ = validate_csc_input(A)
    np.testing.assert_array_equal(B.data, [0.0, np.nan, np.inf, -np.inf])
    np.testing.assert_array_equal(B.indices, [0, 1, 0, 1])


# (value type, what it becomes with ensure_double, and without)
VALUE_DTYPES = [
    (np.bool_, np.float64, np.float64),
    (np.int8, np.float64, np.float64),
    (np.uint16, np.float64, np.float64),
    (np.int64, np.float64, np.float64),
    (np.uint64, np.float64, np.float64),
    (np.float16, np.float64, np.float64),
    (np.float32, np.float64, np.float32),
    (np.float64, np.float64, np.float64),
    (">f8", np.float64, np.float64),
    (">f4", np.float64, np.float32),
    (np.complex64, np.complex128, np.complex64),
    (np.complex128, np.complex128, np.complex128),
]


def _name(dtype):
    return dtype if isinstance(dtype, str) else dtype.__name__


@pytest.mark.parametrize("dtype, double, single, as_sparse", [
    pytest.param(*row, as_sparse, id="-".join(["sparse" if as_sparse else "dense", *map(_name, row)]))
    for as_sparse in (False, True) for row in VALUE_DTYPES
    # SciPy's sparse arrays cannot hold float16: it comes dense only.
    if not (as_sparse and row[0] is np.float16)
])
def test_value_dtypes(dtype, double, single, as_sparse):
    dense = np.array([[1, 0, 3], [0, 1, 0]], dtype=dtype)
    if as_sparse:
        A = sp.coo_array(dense.astype(np.dtype(dtype).newbyteorder("=")))
        A.data = A.data.astype(dtype)
    else:
        A = dense
    for ensure_double, expected in ((True, double), (False, single)):
        B, _, _ = validate_csc_input(A, ensure_double=ensure_double)
        assert_canonical(B, dtype=expected)
        np.testing.assert_array_equal(B.toarray(), dense.astype(expected))


def test_duplicates_are_summed_in_the_converted_type():
    A = sp.coo_array((np.array([100, 100], dtype=np.int8), ([0, 0], [0, 0])), shape=(1, 1))
    B, _, _ = validate_csc_input(A)
    assert B.data.tolist() == [200.0]


# --- index type ---------------------------------------------------------------


def retyped(A, **arrays):
    for name, dtype in arrays.items():
        setattr(A, name, getattr(A, name).astype(dtype))
    return A


@pytest.mark.parametrize(
    "make, itype",
    [
        pytest.param(lambda: raw_compressed(sp.csc_array), np.int32, id="csc-int32"),
        pytest.param(lambda: raw_compressed(sp.csc_array, itype=np.int64), np.int64, id="csc-int64"),
        pytest.param(lambda: raw_compressed(sp.csr_array, itype=np.int64, by_rows=True), np.int64, id="csr-int64"),
        pytest.param(lambda: sp.coo_array((VALS, (ROWS.astype(np.int64), COLS.astype(np.int64))), shape=SHAPE),
                     np.int64, id="coo-int64"),
        pytest.param(lambda: retyped(messy("csc"), indices=np.int16, indptr=np.int16), np.int32, id="csc-int16"),
        pytest.param(lambda: retyped(messy("csr"), indices=np.uint32, indptr=np.uint32), np.int32, id="csr-uint32"),
        pytest.param(lambda: retyped(sp.csc_array(messy_dense()), indptr=np.int64), np.int64, id="csc-mixed"),
        pytest.param(messy_dense, np.int32, id="dense"),
    ],
)
def test_index_type(make, itype):
    B, use_int32, got = validate_csc_input(make())
    assert got is itype and use_int32 == (itype is np.int32)
    assert_canonical(B, itype=itype)
    np.testing.assert_array_equal(B.toarray(), messy_dense())


def test_sizes_beyond_32_bits_get_int64_indices():
    A = sp.dok_array((2**31 + 5, 2))
    A[2**31 + 4, 1] = 1.0
    B, use_int32, itype = validate_csc_input(A)
    assert itype is np.int64 and not use_int32
    assert_canonical(B, itype=np.int64)
    assert B.indices.tolist() == [2**31 + 4]


# --- the fast path -------------------------------------------------------------


@pytest.mark.parametrize(
    "itype, dtype, ensure_double",
    [
        (np.int32, np.float64, True),
        (np.int64, np.float64, True),
        (np.int32, np.complex128, True),
        (np.int64, np.complex128, True),
        (np.int32, np.float32, False),
        (np.int64, np.complex64, False),
        (np.int32, np.float64, False),
    ],
)
@pytest.mark.parametrize("flag_cached", [False, True])
def test_canonical_csc_is_returned_as_is(itype, dtype, ensure_double, flag_cached):
    D = messy_dense()
    indptr = np.concatenate([[0], np.cumsum(np.count_nonzero(D, axis=0))])
    A = sp.csc_array((D.T[D.T != 0].astype(dtype), np.nonzero(D.T)[1].astype(itype), indptr.astype(itype)), shape=SHAPE)
    assert A.indptr.dtype == itype  # the constructor kept the index type asked for
    if flag_cached:
        A.sum_duplicates()
    parts = (A.indptr, A.indices, A.data)
    B, use_int32, got = validate_csc_input(A, ensure_double=ensure_double)
    assert B is A and all(x is y for x, y in zip((B.indptr, B.indices, B.data), parts))
    assert got is itype and use_int32 == (itype is np.int32)
    # And again, now that the flag is cached either way.
    assert validate_csc_input(A, ensure_double=ensure_double)[0] is A


def noncontiguous(A):
    for name in ("indices", "data"):
        a = getattr(A, name)
        wide = np.empty(2 * len(a), a.dtype)
        wide[::2] = a
        setattr(A, name, wide[::2])
    return A


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: raw_compressed(sp.csc_array), id="unsorted-with-duplicates"),
        pytest.param(lambda: sp.csc_array(messy_dense(), dtype=np.float32), id="float32-to-double"),
        pytest.param(lambda: retyped(sp.csc_array(messy_dense()), data=">f8"), id="byte-swapped-data"),
        pytest.param(lambda: retyped(sp.csc_array(messy_dense()), indices=">i4", indptr=">i4"), id="byte-swapped-indices"),
        pytest.param(lambda: noncontiguous(sp.csc_array(messy_dense())), id="strided-arrays"),
    ],
)
@pytest.mark.parametrize("flag_cached", [False, True])
def test_csc_that_is_not_ready_is_copied(make, flag_cached):
    A = make()
    if flag_cached:
        A.has_canonical_format  # scipy caches what it finds: the fast path must look further
    snap = snapshot(A)
    B, _, itype = validate_csc_input(A)
    assert B is not A
    assert_canonical(B, itype=itype)
    np.testing.assert_array_equal(B.toarray(), messy_dense())
    assert_untouched(A, snap, B)
    assert validate_csc_input(B)[0] is B


def test_fast_path_cost_does_not_depend_on_size():
    A = sp.random_array((20_000, 20_000), density=0.005, format="csc", rng=0)
    validate_csc_input(A)
    best = float("inf")
    for _ in range(50):
        t = time.perf_counter()
        validate_csc_input(A, require_square=True)
        best = min(best, time.perf_counter() - t)
    # Any pass over the 2 million entries would take well over a millisecond.
    assert best < 1e-4, f"{best * 1e6:.1f} us for a matrix that needs no work"


# --- errors -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "A, kwargs, error, text",
    [
        (np.array([["a", "b"]]), {}, TypeError, "got dtype <U1"),
        (np.array([[object()]]), {}, TypeError, "Python objects"),
        (None, {}, TypeError, "got NoneType"),
        (np.ones((2, 2), dtype="datetime64[s]"), {}, TypeError, "got dtype datetime64"),
        (np.ones((2, 2), dtype=np.longdouble), {}, TypeError, "lose precision"),
        (np.ones((2, 2), dtype=np.clongdouble), {"ensure_double": False}, TypeError, "lose precision"),
        (np.array([["a", "b"]]), {"pattern_only": True}, TypeError, "got dtype <U1"),
        (np.ones((2, 2), dtype="datetime64[s]"), {"pattern_only": True}, TypeError, "got dtype datetime64"),
        (np.ones(3), {}, ValueError, "must be 2-D, got a 1-D array"),
        (np.ones((2, 2, 2)), {}, ValueError, "must be 2-D, got a 3-D array"),
        (5.0, {}, ValueError, "must be 2-D, got a 0-D array"),
        (sp.coo_array(np.ones(3)), {}, ValueError, "must be 2-D, got a 1-D sparse array"),
        ([[1, 2], [3]], {}, ValueError, "cannot read list as a matrix"),
        (np.ones((2, 3)), {"require_square": True}, ValueError, "must be square, got shape 2x3"),
        (sp.coo_array(np.ones((3, 2))), {"require_square": True}, ValueError, "must be square, got shape 3x2"),
        (validate_csc_input(np.ones((1, 2)))[0], {"require_square": True}, ValueError, "must be square, got shape 1x2"),
    ],
    ids=lambda v: v.__name__ if isinstance(v, type) else None,
)
def test_rejected_input(A, kwargs, error, text):
    with pytest.raises(error, match=text):
        validate_csc_input(A, **kwargs)


def test_square_is_only_checked_when_asked():
    A = np.ones((2, 3))
    for args in ((), (True,), (False,)):  # is_symmetric, passed positionally
        B, _, _ = validate_csc_input(A, *args)
        assert B.shape == (2, 3)
    assert validate_csc_input(np.ones((3, 3)), True, require_square=True)[0].shape == (3, 3)


def broken(fmt, name, fix):
    """A valid matrix whose array `name` is then altered in place of scipy's own checks."""
    A = sp.csc_array(messy_dense()).asformat(fmt)
    a = getattr(A, name)
    a = tuple(x.copy() for x in a) if isinstance(a, tuple) else a.copy()
    setattr(A, name, fix(a))
    return A


def set_item(i, v):
    def fix(a):
        a[i] = v
        return a
    return fix


@pytest.mark.parametrize(
    "A, text",
    [
        (broken("csc", "indptr", set_item(0, 1)), "CSC matrix: indptr must start at 0"),
        (broken("csc", "indptr", set_item(2, 0)), "CSC matrix: indptr must be non-decreasing"),
        (broken("csc", "indptr", set_item(-1, 99)), "CSC matrix: indptr ends at 99 but there are only 6"),
        (broken("csc", "indptr", lambda a: a[:-1]), "CSC matrix: indptr has 5 entries, expected 6"),
        # Both keep every column sorted, so only the range check can catch them.
        (broken("csc", "indices", set_item(-1, 4)), r"CSC matrix: indices must lie in \[0, 4\)"),
        (broken("csc", "indices", set_item(0, -1)), r"CSC matrix: indices must lie in \[0, 4\)"),
        (broken("csr", "indices", set_item(0, 5)), r"CSR matrix: indices must lie in \[0, 5\)"),
        (broken("csr", "indptr", lambda a: a.astype(float)), "CSR matrix: indptr and indices must be integer"),
        (broken("bsr", "indices", set_item(0, 7)), r"BSR matrix: indices must lie in \[0, 5\)"),
        (broken("bsr", "data", lambda a: a[:, :, :0]), "BSR matrix: its blocks do not tile a 4x5 matrix"),
        (broken("csc", "data", lambda a: a.reshape(-1, 1)), "CSC matrix: data must be 1-D"),
        (broken("coo", "data", lambda a: a[:-1]), "COO matrix: coords and data must have one entry per stored value"),
        (broken("coo", "coords", lambda a: a[:1]), "COO matrix: coords must be two 1-D integer arrays"),
        (broken("coo", "coords", lambda a: (a[0], a[1].astype(float))), "COO matrix: coords must be two 1-D integer"),
    ],
)
def test_malformed_structure_is_refused(A, text):
    with pytest.raises(ValueError, match="malformed " + text):
        validate_csc_input(A)


def test_malformed_coordinates_are_refused():
    A = sp.coo_array(messy_dense())
    A.coords = (A.coords[0], A.coords[1] + 3)
    with pytest.raises(ValueError, match=r"malformed COO matrix: indices must lie in \[0, 5\)"):
        validate_csc_input(A)


# --- real matrices ----------------------------------------------------------------


def read(path):
    try:
        return scipy.io.mmread(path, spmatrix=False)
    except TypeError:  # scipy before 1.15 has no choice of container
        return sp.coo_array(scipy.io.mmread(path))


MATRICES = sorted(p for p in DATA.glob("*.mtx") if "mangle" not in p.name)


@pytest.mark.parametrize("path", MATRICES, ids=lambda p: p.stem)
def test_real_matrices(path):
    A = read(path)
    B, _, itype = validate_csc_input(A)
    assert_canonical(B, itype=itype, dtype=np.complex128 if np.iscomplexobj(A.data) else np.float64)
    assert abs(B - A).max() == 0
    assert validate_csc_input(B)[0] is B


@pytest.mark.parametrize("path", sorted(DATA.glob("*mangle*.mtx")), ids=lambda p: p.stem)
def test_mangled_files_never_reach_the_libraries(path):
    with pytest.raises(ValueError):
        validate_csc_input(read(path))


# --- any input ------------------------------------------------------------------


@st.composite
def triplet_matrices(draw):
    m, n = draw(st.integers(0, 6)), draw(st.integers(0, 6))
    k = draw(st.integers(0, 20)) if m and n else 0
    rows = draw(st.lists(st.integers(0, m - 1), min_size=k, max_size=k)) if k else []
    cols = draw(st.lists(st.integers(0, n - 1), min_size=k, max_size=k)) if k else []
    vals = draw(st.lists(st.integers(-3, 3), min_size=k, max_size=k))
    return (m, n), np.array(rows, dtype=int), np.array(cols, dtype=int), np.array(vals)


@settings(max_examples=150, deadline=None)
@given(
    triplet_matrices(),
    st.sampled_from(["csc", "csr", "coo"]),
    st.sampled_from([np.int32, np.int64]),
    st.sampled_from([np.int16, np.float32, np.float64, np.complex128]),
    st.booleans(),
)
def test_any_triplets_in_any_compressed_layout(mat, fmt, itype, dtype, ensure_double):
    shape, rows, cols, vals = mat
    if fmt == "coo":
        A = sp.coo_array((vals.astype(dtype), (rows.astype(itype), cols.astype(itype))), shape=shape)
    else:
        outer, inner = (rows, cols) if fmt == "csr" else (cols, rows)
        n_outer = shape[0] if fmt == "csr" else shape[1]
        order = np.argsort(outer, kind="stable")
        indptr = np.concatenate([[0], np.cumsum(np.bincount(outer, minlength=n_outer))])
        A = getattr(sp, f"{fmt}_array")((vals[order].astype(dtype), inner[order], indptr), shape=shape)
        A.indices, A.indptr = A.indices.astype(itype), A.indptr.astype(itype)
    snap = snapshot(A)
    expected = np.zeros(shape, dtype=complex)
    np.add.at(expected, (rows, cols), vals)

    B, use_int32, got = validate_csc_input(A, ensure_double=ensure_double)
    if dtype is np.complex128 or (dtype is np.float32 and not ensure_double):
        values = dtype
    else:
        values = np.float64
    assert got is itype and use_int32 == (itype is np.int32)
    assert_canonical(B, itype=itype, dtype=values)
    np.testing.assert_array_equal(B.toarray(), expected)
    assert_untouched(A, snap, None if B is A else B)
    assert validate_csc_input(B, ensure_double=ensure_double)[0] is B


# --- pattern_only: the values are never read -----------------------------------------


def _float128_pattern():
    """A pattern with explicit zeros and values float64 cannot hold."""
    A = sp.csc_array((np.array(["1e-4000", "0", "3", "1e4000"], dtype=np.longdouble),
                      np.array([0, 2, 1, 2], np.int32), np.array([0, 2, 3, 4], np.int32)), shape=(3, 3))
    assert A.data[0] != 0 and not np.isfinite(np.float64(A.data[3]))
    return A


# (LIL's own conversions pass float128 values through float64: not here.)
@pytest.mark.parametrize("fmt", [f for f in FORMATS if f != "lil"] + ["dense"])
@pytest.mark.parametrize("complex_", [False, True])
def test_pattern_only_takes_values_float64_cannot_hold(fmt, complex_):
    import warnings

    A = _float128_pattern() * (1j if complex_ else 1)
    made = A.toarray() if fmt == "dense" else A.asformat(fmt)
    with pytest.raises(TypeError, match="lose precision"):
        validate_csc_input(made)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        B, use_int32, itype = validate_csc_input(made, pattern_only=True)
    assert_canonical(B)
    # Formats that keep stored zeros keep the whole pattern; dense input and
    # conversions that drop zeros keep the nonzeros, the tiny one included.
    stored = lambda M: sp.csc_array((np.ones(M.nnz), M.indices, M.indptr), shape=M.shape).toarray()  # noqa: E731
    want = sp.csc_array(A if fmt in ("csc", "csr", "coo", "bsr") else (A != 0))
    np.testing.assert_array_equal(stored(B), stored(want))


def test_pattern_only_keeps_readable_values():
    A = sp.random_array((6, 5), density=0.5, rng=2, format="csc", dtype=np.float32)
    for kw in ({}, {"ensure_double": False}):
        B, _, _ = validate_csc_input(A, pattern_only=True, **kw)
        C, _, _ = validate_csc_input(A, **kw)
        assert B.dtype == C.dtype
        np.testing.assert_array_equal(B.toarray(), C.toarray())


# --- the canonical copy of a matrix whose cached flag is stale -----------------------


@pytest.mark.parametrize("itype", [np.int32, np.int64])
@pytest.mark.parametrize("dtype", [np.float32, np.complex128])
def test_canonical_copy_sorts_sums_and_keeps_types(itype, dtype):
    from morlax.utils import _canonical_copy

    A = validate_csc_input(sp.csc_array(np.arange(1, 13, dtype=dtype).reshape(4, 3)), ensure_double=False)[0]
    A.indptr, A.indices = A.indptr.astype(itype), A.indices.astype(itype)
    A.has_canonical_format = True
    dense = A.toarray()
    # Rows reversed in place, then the first entry of column 0 moved onto the
    # row of the second: out of order and repeated, the flag still set.
    A.indices[:], A.data[:] = A.indices[::-1].copy(), A.data[::-1].copy()
    A.indptr[:] = A.indptr[-1] - A.indptr[::-1]
    A.indices[0] = A.indices[1]
    want = A.toarray()
    kept = A.indptr.copy(), A.indices.copy(), A.data.copy()
    assert A.has_canonical_format and not np.array_equal(want, dense)
    B = _canonical_copy(A)
    assert_canonical(B, itype=itype, dtype=dtype)
    assert B.has_canonical_format and B.nnz == np.count_nonzero(want)
    np.testing.assert_array_equal(B.toarray(), want)
    for before, now in zip(kept, (A.indptr, A.indices, A.data)):
        np.testing.assert_array_equal(before, now)
