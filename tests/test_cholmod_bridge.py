"""morlax.cholmod: start-up, status translation and the bridge between arrays
and CHOLMOD objects (headers, result wrappers, converter table)."""
import ctypes
import gc
import pickle
import types
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

import morlax.cholmod as cholmod

from helpers import base_of

hooks = getattr(cholmod, "_testing", None)

ALL = [
    "CholeskyFactor", "CholmodError", "CholmodGpuProblemError", "CholmodInvalidInputError",
    "CholmodNotInstalledError", "CholmodNotPositiveDefiniteError", "CholmodOutOfMemoryError",
    "CholmodOverflowError", "CholmodSmallDiagonalWarning", "CholmodWarning", "SeparatorTree", "bisect",
    "cho_factor", "cho_solve", "cholesky", "etree", "ldl", "ldl_factor", "metis", "nesdis", "symbfact",
]
SYMBOLIC_NAMES = {"SeparatorTree", "bisect", "etree", "metis", "nesdis", "symbfact"}

VALUE_TYPES = [
    # dtype, xtype, dtype code
    (np.float32, 1, 4),
    (np.float64, 1, 0),
    (np.complex64, 2, 4),
    (np.complex128, 2, 0),
]


def address(array):
    return array.__array_interface__["data"][0]


# ---- start-up ----------------------------------------------------------------


def test_module_surface():
    import importlib

    assert importlib.import_module("morlax.cholmod") is cholmod
    assert cholmod.__all__ == ALL
    missing = [name for name in ALL if not hasattr(cholmod, name)]
    # The analysis functions come from their own part of the module.
    assert set(missing) <= SYMBOLIC_NAMES
    assert cholmod.SymbolicCholFactor._fields == ("count", "h", "parent", "post", "L")
    for native in ["_CHOLMOD_ERRORS", "_CHOLMOD_ORDERINGS", "_CHOLMOD_ORDERING_NAMES", "_CHOLMOD_SOLVE_SYSTEMS",
                   "_CHOLMOD_SUPERNODAL_MODES", "_handle_errors", "_set_ordering_method"]:
        assert not hasattr(cholmod, native)
    assert "cholmod_can___24" not in cholmod.__doc__
    assert "Cholesky Decomposition (:mod:`morlax.cholmod`)" in cholmod.__doc__


@pytest.mark.parametrize(
    "name, bases, doc",
    [
        ("CholmodError", (Exception,), "Base class for CHOLMOD-related errors."),
        ("CholmodNotPositiveDefiniteError", ("CholmodError",), "Raised when the input matrix is not positive definite."),
        ("CholmodNotInstalledError", ("CholmodError",), "Raised when the CHOLMOD library is not installed."),
        ("CholmodOutOfMemoryError", (MemoryError, "CholmodError"), "Raised when CHOLMOD runs out of memory."),
        ("CholmodOverflowError", ("CholmodError",), "Raised when CHOLMOD encounters an integer overflow."),
        ("CholmodInvalidInputError", ("CholmodError",), "Raised when CHOLMOD receives invalid input."),
        ("CholmodGpuProblemError", ("CholmodError",), "Raised when CHOLMOD encounters a problem with CUDA."),
        ("CholmodWarning", (Warning,), "Base class for CHOLMOD-related warnings."),
        ("CholmodSmallDiagonalWarning", ("CholmodWarning",), "Warning for small diagonal entries."),
    ],
)
def test_exception_family(name, bases, doc):
    cls = getattr(cholmod, name)
    assert cls.__bases__ == tuple(getattr(cholmod, b) if isinstance(b, str) else b for b in bases)
    summary, *rest = cls.__doc__.split("\n\n", 1)
    assert (cls.__module__, cls.__qualname__, summary) == ("morlax.cholmod", name, doc)
    # Only the not-positive-definite error says more: how to read its column.
    assert bool(rest) == (name == "CholmodNotPositiveDefiniteError")
    assert issubclass(cls, Warning) == name.endswith("Warning")


def test_out_of_memory_error_mro():
    cls = cholmod.CholmodOutOfMemoryError
    assert cls.__mro__[:4] == (cls, MemoryError, cholmod.CholmodError, Exception)


# ---- status translation --------------------------------------------------------


@pytest.mark.needs_hooks
@pytest.mark.parametrize(
    "status, col, cls, message",
    [
        (-1, None, "CholmodNotInstalledError", "CHOLMOD library is not installed or not found. (code -1)"),
        (-2, None, "CholmodOutOfMemoryError", "CHOLMOD ran out of memory. (code -2)"),
        (-3, None, "CholmodOverflowError", "CHOLMOD encountered an integer overflow. (code -3)"),
        (-4, 3, "CholmodInvalidInputError", "CHOLMOD received invalid input. (code -4) Failed at column 3."),
        (-5, None, "CholmodGpuProblemError", "CHOLMOD encountered a problem with CUDA. (code -5)"),
        (1, 7, "CholmodNotPositiveDefiniteError",
         "Input matrix is not positive definite. (code 1) Failed at column 7."),
        (1, 0, "CholmodNotPositiveDefiniteError",
         "Input matrix is not positive definite. (code 1) Failed at column 0."),
        (1, -1, "CholmodNotPositiveDefiniteError", "Input matrix is not positive definite. (code 1)"),
        (99, None, "CholmodError", "An unknown error occurred. (code 99)"),
        (3, None, "CholmodError", "An unknown error occurred. (code 3)"),
        (-6, None, "CholmodError", "An unknown error occurred. (code -6)"),
    ],
)
def test_handle_errors_raises(status, col, cls, message):
    with pytest.raises(getattr(cholmod, cls)) as info:
        hooks["handle_errors"](status, col)
    assert type(info.value) is getattr(cholmod, cls)
    assert str(info.value) == message
    assert isinstance(info.value, cholmod.CholmodError)
    assert any(entry.name == "morlax.cholmod._handle_errors" for entry in _frames(info.tb))


def _frames(tb):
    import traceback

    return traceback.extract_tb(tb)


@pytest.mark.needs_hooks
def test_handle_errors_out_of_memory_is_memory_error():
    with pytest.raises(MemoryError):
        hooks["handle_errors"](-2)


@pytest.mark.needs_hooks
@pytest.mark.parametrize("col", [None, -1, 5])
def test_handle_errors_status_zero_does_nothing(col):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert hooks["handle_errors"](0, col) == 0


@pytest.mark.needs_hooks
def test_handle_errors_small_diagonal_warns_and_goes_on():
    with pytest.warns(cholmod.CholmodSmallDiagonalWarning) as record:
        assert hooks["handle_errors"](2) == 0
    assert str(record[0].message) == (
        "A diagonal entry is very small, which may lead to numerical instability. (code 2)")
    with warnings.catch_warnings():
        warnings.simplefilter("error", cholmod.CholmodWarning)
        with pytest.raises(cholmod.CholmodSmallDiagonalWarning):
            hooks["handle_errors"](2)


# ---- sparse headers --------------------------------------------------------------


def _csc_arrays(itype, vtype, n=3):
    indptr = np.arange(n + 1, dtype=itype)
    indices = np.arange(n, dtype=itype)
    data = np.arange(1, n + 1).astype(vtype)
    return indptr, indices, data


@pytest.mark.needs_hooks
@pytest.mark.parametrize("itype, itype_code", [(np.int32, 0), (np.int64, 2)])
@pytest.mark.parametrize("vtype, xtype, dtype", VALUE_TYPES)
def test_sparse_header_points_into_the_arrays(itype, itype_code, vtype, xtype, dtype):
    indptr, indices, data = _csc_arrays(itype, vtype)
    fields, _ = hooks["sparse_header"]((4, 3), indptr, indices, data, 1)
    assert fields == {
        "nrow": 4, "ncol": 3, "nzmax": 3, "p": address(indptr), "i": address(indices), "x": address(data),
        "nz": None, "z": None, "stype": 1, "itype": itype_code, "xtype": xtype, "dtype": dtype,
        "sorted": 1, "packed": 1, "placeholder": fields["placeholder"],
    }


@pytest.mark.needs_hooks
@pytest.mark.parametrize("stype, recorded", [(-7, -1), (-1, -1), (0, 0), (3, 1)])
def test_sparse_header_records_the_sign_of_stype(stype, recorded):
    fields, _ = hooks["sparse_header"]((3, 3), *_csc_arrays(np.int32, np.float64), stype)
    assert fields["stype"] == recorded


@pytest.mark.needs_hooks
@pytest.mark.parametrize("n", [0, 5])
def test_sparse_header_without_entries_uses_the_placeholder(n):
    indptr = np.zeros(n + 1, np.int64)
    empty_i, empty_x = np.zeros(0, np.int64), np.zeros(0)
    fields, _ = hooks["sparse_header"]((n, n), indptr, empty_i, empty_x, 0)
    assert (fields["nrow"], fields["ncol"], fields["nzmax"]) == (n, n, 0)
    assert fields["p"] == address(indptr)
    assert fields["i"] == fields["x"] == fields["placeholder"] != 0


ORDER_TEXT = ("The index arrays do not describe a canonical CSC matrix of its shape: row indices must be sorted and "
              "unique within each column.")
PATTERN_TEXT = ("The index arrays do not describe a CSC matrix of its shape: column pointers must not decrease and "
                "row indices must lie in 0 .. shape[0]-1.")


@pytest.mark.needs_hooks
@pytest.mark.parametrize(
    "shape, arrays, exc, text",
    [
        ([3, 3], None, TypeError, "Argument 'shape' has incorrect type (expected tuple, got list)"),
        (None, None, TypeError, "Argument 'shape' has incorrect type (expected tuple, got NoneType)"),
        ((3,), None, ValueError, "shape must be a tuple of length 2."),
        ((-1, 3), None, OverflowError, "can't convert negative value to size_t"),
        ((3, "3"), None, TypeError, None),
        # The arrays must describe one matrix before CHOLMOD is pointed at them.
        ((3, 2), None, ValueError, "indptr must have shape[1] + 1 = 3 entries, got 4."),
        ((3, 3), ([0, 1, 2, 4], [0, 1, 2], [1.0, 2, 3]), ValueError, "indptr must lie within 0 .. len(indices) = 3."),
        ((3, 3), ([0, 1, 2, 3], [0, 1, 2], [1.0, 2]), ValueError,
         "data must have at least len(indices) = 3 entries, got 2."),
        ((3, 3), ([0, 2, 1, 3], [0, 1, 2], [1.0, 2, 3]), ValueError, PATTERN_TEXT),
        ((3, 3), ([0, 1, 2, 3], [0, 3, 2], [1.0, 2, 3]), ValueError, PATTERN_TEXT),
        ((3, 3), ([0, 1, 2, 3], [0, -1, 2], [1.0, 2, 3]), ValueError, PATTERN_TEXT),
        ((3, 3), ([1, 1, 2, 3], [0, 1, 2], [1.0, 2, 3]), ValueError, PATTERN_TEXT),
        # The header declares each column's rows sorted and unique: that is checked too.
        ((3, 2), ([0, 2, 3], [1, 0, 2], [1.0, 2, 3]), ValueError, ORDER_TEXT),
        ((3, 2), ([0, 2, 3], [1, 1, 2], [1.0, 2, 3]), ValueError, ORDER_TEXT),
        ((3, 2), ([0, 1, 3], [2, 2, 3], [1.0, 2, 3]), ValueError, PATTERN_TEXT),
        ((3, 2), ([0, 1, 3], [2, 0, 2], [1.0, 2, 3]), None, None),
        ((3, 3), ([0, 1, 2, 3], [0, 1, 2], [1.0, 2, 3]), None, None),
    ],
)
def test_sparse_header_errors(shape, arrays, exc, text):
    if arrays is None:
        indptr, indices, data = _csc_arrays(np.int32, np.float64)
    else:
        indptr, indices = (np.array(a, np.int32) for a in arrays[:2])
        data = np.array(arrays[2])
    if exc is None:
        hooks["sparse_header"](shape, indptr, indices, data, 0)
        return
    with pytest.raises(exc) as info:
        hooks["sparse_header"](shape, indptr, indices, data, 0)
    if text:
        assert str(info.value) == text


@pytest.mark.needs_hooks
def test_sparse_header_array_types():
    indptr, indices, data = _csc_arrays(np.int32, np.float64)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        hooks["sparse_header"]((3, 3), indptr, indices.astype(np.int64), data, 0)
    readonly = data.copy()
    readonly.flags.writeable = False
    with pytest.raises(ValueError):
        hooks["sparse_header"]((3, 3), indptr, indices, readonly, 0)
    with pytest.raises(TypeError, match="No matching signature found"):
        hooks["sparse_header"]((3, 3), indptr, indices, data.astype(np.float16), 0)
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        hooks["sparse_header"]((3, 3), indptr, indices, data, 2**40)


def test_sparse_from_csc_refuses_addresses_and_foreign_capsules():
    indptr, indices, data = _csc_arrays(np.int32, np.float64)
    fill = cholmod._cholmod_sparse_from_csc
    header = ctypes.create_string_buffer(256)
    foreign = cholmod.__capi__["_copy_cholmod_common"]
    for bad in [ctypes.addressof(header), 0, -1, foreign, None]:
        with pytest.raises(TypeError, match="A_static must be a cholmod_sparse header capsule made by morlax"):
            fill((3, 3), indptr, indices, data, 0, bad)
    assert header.raw == bytes(256)


@pytest.mark.needs_hooks
def test_sparse_from_csc_refuses_a_spent_capsule():
    indptr, indices, data = _csc_arrays(np.int32, np.float64)
    _, spent = hooks["sparse_header"]((3, 3), indptr, indices, data, 0)
    with pytest.raises(TypeError, match="header capsule"):
        cholmod._cholmod_sparse_from_csc((3, 3), indptr, indices, data, 0, spent)


def test_sparse_from_csc_dispatch():
    fill = cholmod._cholmod_sparse_from_csc
    assert list(fill.__signatures__) == [
        "int32_t|float", "int32_t|double", "int32_t|float complex", "int32_t|double complex",
        "int64_t|float", "int64_t|double", "int64_t|float complex", "int64_t|double complex",
    ]
    import inspect

    assert list(inspect.signature(fill).parameters) == ["shape", "indptr", "indices", "data", "stype", "A_static"]
    with pytest.raises(TypeError, match="^Expected at least 6 arguments, got 1$"):
        fill((3, 3))
    with pytest.raises(TypeError, match="^Expected at least 6 arguments, got 3$"):
        fill((3, 3), np.zeros(4, np.int32), np.zeros(3, np.int32))


@pytest.mark.needs_hooks
@pytest.mark.parametrize("width, code", [(0, 2), (4, 0), (8, 2)])
def test_native_header_converts_to_the_requested_index_width(width, code):
    A = sp.random_array((6, 5), density=0.5, format="csc", rng=0)
    A.indptr = A.indptr.astype(np.int64)
    A.indices = A.indices.astype(np.int64)
    fields = hooks["csc_header"](A, 0, width)
    assert fields["itype"] == code
    assert (fields["nrow"], fields["ncol"], fields["nzmax"]) == (6, 5, A.nnz)


@pytest.mark.needs_hooks
def test_native_header_refuses_indices_too_wide_for_int32():
    A = sp.csc_array((np.ones(1), (np.array([2**31 + 5]), np.array([0]))), shape=(2**32, 1))
    A.indptr = A.indptr.astype(np.int64)
    A.indices = A.indices.astype(np.int64)
    with pytest.raises(OverflowError, match="too large for the 32-bit index type"):
        hooks["csc_header"](A, 0, 4)


class IndexArraySubclass(np.ndarray):
    """An ndarray subclass: its memory is scanned like a plain array's."""


# Every array the narrowing to int32 may meet, holding the same values.
INDEX_LAYOUTS = {
    "plain": lambda a: a,
    "byte-swapped": lambda a: a.astype(a.dtype.newbyteorder()),
    "strided": lambda a: np.repeat(a, 2)[::2],
    "subclass": lambda a: a.view(IndexArraySubclass),
}
TOO_LARGE_TEXT = "The matrix has indices too large for the 32-bit index type of the factor."
INDPTR_RANGE_TEXT = "indptr must lie within 0 .. len(indices) = 1."


@pytest.mark.needs_hooks
@pytest.mark.parametrize("layout", INDEX_LAYOUTS)
@pytest.mark.parametrize(
    "indptr, indices, nrow, exc, text",
    [
        # At the bounds: a value int32 holds is narrowed and refused by the
        # checks after it, one past them by the narrowing.
        ([0, 2**31 - 1], [0], 2, ValueError, INDPTR_RANGE_TEXT),
        ([0, 2**31], [0], 2, OverflowError, TOO_LARGE_TEXT),
        ([-(2**31), 1], [0], 2, ValueError, INDPTR_RANGE_TEXT),
        ([-(2**31) - 1, 1], [0], 2, ValueError, PATTERN_TEXT),
        ([0, 1], [2**31 - 1], 2**32, ValueError, "shape does not fit the index type of indptr."),
        ([0, 1], [2**31], 2**32, OverflowError, TOO_LARGE_TEXT),
        ([0, 1], [-(2**31) - 1], 2, ValueError, PATTERN_TEXT),
        # A value above the range is named before one below it, wherever each lies.
        ([-(2**40), 2**40], [0], 2, OverflowError, TOO_LARGE_TEXT),
        ([2**40, -(2**40)], [0], 2, OverflowError, TOO_LARGE_TEXT),
    ],
)
def test_native_header_narrows_to_int32_only_values_that_fit(layout, indptr, indices, nrow, exc, text):
    as_layout = INDEX_LAYOUTS[layout]
    A = types.SimpleNamespace(shape=(nrow, 1), indptr=as_layout(np.array(indptr, np.int64)),
                              indices=as_layout(np.array(indices, np.int64)), data=np.ones(len(indices)))
    with pytest.raises(exc) as info:
        hooks["csc_header"](A, 0, 4)
    assert str(info.value) == text


class IndexArrayAnsweringOtherValues(np.ndarray):
    """An ndarray subclass whose own astype answers values other than its own."""

    def astype(self, *args, **kwargs):
        return np.full(self.shape, 7, np.int32)


@pytest.mark.needs_hooks
def test_native_header_narrows_the_values_it_checked():
    as_subclass = lambda values: np.array(values, np.int64).view(IndexArrayAnsweringOtherValues)  # noqa: E731
    A = types.SimpleNamespace(shape=(2, 1), indptr=as_subclass([0, 1]), indices=as_subclass([1]), data=np.ones(1))
    fields = hooks["csc_header"](A, 0, 4)
    assert (fields["itype"], fields["nrow"], fields["ncol"], fields["nzmax"]) == (0, 2, 1, 1)


@pytest.mark.needs_hooks
@pytest.mark.parametrize("layout", INDEX_LAYOUTS)
def test_native_header_narrows_empty_index_arrays(layout):
    as_layout = INDEX_LAYOUTS[layout]
    A = types.SimpleNamespace(shape=(3, 2), indptr=as_layout(np.zeros(3, np.int64)),
                              indices=as_layout(np.zeros(0, np.int64)), data=np.zeros(0))
    fields = hooks["csc_header"](A, 0, 4)
    assert (fields["itype"], fields["nrow"], fields["ncol"], fields["nzmax"]) == (0, 3, 2, 0)


# ---- dense headers ---------------------------------------------------------------


@pytest.mark.needs_hooks
@pytest.mark.parametrize("vtype, xtype, dtype", VALUE_TYPES)
def test_dense_header_points_into_the_array(vtype, xtype, dtype):
    X = np.zeros((4, 3), dtype=vtype, order="F")
    fields = hooks["dense_header"](X)
    assert fields == {"nrow": 4, "ncol": 3, "nzmax": 12, "d": 4, "x": address(X), "z": None, "xtype": xtype,
                      "dtype": dtype, "placeholder": fields["placeholder"]}


@pytest.mark.needs_hooks
@pytest.mark.parametrize("shape", [(0, 3), (4, 0)])
def test_empty_dense_header_uses_the_placeholder(shape):
    fields = hooks["dense_header"](np.zeros(shape, order="F"))
    assert fields["nzmax"] == 0
    assert fields["x"] == fields["placeholder"] != 0


# ---- result wrappers -------------------------------------------------------------


@pytest.mark.needs_hooks
@pytest.mark.parametrize("use_int32", [True, False])
@pytest.mark.parametrize("name", ["float32", "float64", "complex64", "complex128"])
def test_dense_result_is_a_column_major_view_freed_once(name, use_int32, live):
    before = live()
    X = hooks["dense_result"](3, 2, name, use_int32)
    assert X.dtype == np.dtype(name) and X.shape == (3, 2) and X.flags.f_contiguous
    flat = np.arange(12 if "complex" in name else 6, dtype=np.float64)
    expected = flat[0::2] + 1j * flat[1::2] if "complex" in name else flat
    assert np.array_equal(X.ravel(order="F"), expected)
    base = base_of(X)
    assert type(base) is cholmod._CholmodDenseDestructor
    with pytest.raises(TypeError, match=r"^self\._cm,self\._common,self\._dense cannot be converted"):
        pickle.dumps(base)
    assert np.array_equal(pickle.loads(pickle.dumps(X)), X)
    X[0, 1] = 42  # writes into CHOLMOD's memory
    assert X.ravel(order="F")[3] == 42
    assert live() > before
    del X, base
    assert live() == before


@pytest.mark.needs_hooks
@pytest.mark.parametrize("shape", [(0, 3), (3, 0), (0, 0)])
def test_empty_dense_result(shape, live):
    before = live()
    X = hooks["dense_result"](*shape, "float64", True)
    assert X.shape == shape
    del X
    assert live() == before


@pytest.mark.needs_hooks
@pytest.mark.parametrize("itype", [np.int32, np.int64])
@pytest.mark.parametrize("vtype", [np.float32, np.float64, np.complex64, np.complex128])
def test_sparse_result_wraps_without_copy_and_is_freed_once(itype, vtype, live):
    rng = np.random.default_rng(1)
    A = sp.random_array((7, 5), density=0.4, format="csc", rng=rng, dtype=vtype)
    A.indptr, A.indices = A.indptr.astype(itype), A.indices.astype(itype)
    before = live()
    B = hooks["sparse_result"](A, False)
    assert type(B) is sp.csc_array and B.dtype == vtype and B.shape == (7, 5)
    assert (B != A).nnz == 0
    base = base_of(B.data)
    assert type(base) is cholmod._CholmodSparseDestructor
    with pytest.raises(TypeError, match=r"^self\._cm,self\._common,self\._sparse cannot be converted"):
        pickle.dumps(base)
    del base
    assert live() > before
    del B
    assert live() == before


@pytest.mark.needs_hooks
def test_sparse_result_edge_cases(live):
    before = live()
    empty = hooks["sparse_result"](sp.csc_array((4, 3)), False)
    assert empty.nnz == 0 and list(empty.indptr) == [0, 0, 0, 0]
    pattern = hooks["sparse_result"](sp.eye_array(3, format="csc"), True)
    assert pattern.dtype == np.bool_ and pattern.shape == (3, 3)
    del empty, pattern
    assert live() == before


NULL_COMMON_CALLS = {
    "dense": "hooks['dense_result'](3, 2, 'complex128', False, True)",
    "sparse": "hooks['sparse_result'](sp.random_array((6, 4), density=0.5, format='csc', rng=1), False, True)",
}
NULL_COMMON_CHECK = '''
import gc, sys
import scipy.sparse as sp
import morlax.cholmod as cholmod
hooks = cholmod._testing
gc.collect()
before = hooks["live_allocations"]()
try:
    {call}
except Exception as e:
    error = type(e).__name__
else:
    error = None
gc.collect()
print(error, hooks["live_allocations"]() - before)
'''


@pytest.mark.needs_hooks
@pytest.mark.parametrize("optimize", [False, True], ids=["asserting", "optimized"])
@pytest.mark.parametrize("kind", sorted(NULL_COMMON_CALLS))
def test_result_handed_a_null_common_is_freed(kind, optimize):
    # The converter refuses a null common (AssertionError; SystemError when
    # assertions are off, after the destructor object has taken the matrix)
    # and frees the matrix either way.  In a child, as -O is an interpreter flag.
    import subprocess
    import sys

    code = NULL_COMMON_CHECK.format(call=NULL_COMMON_CALLS[kind])
    done = subprocess.run([sys.executable, *(["-O"] if optimize else []), "-c", code], capture_output=True,
                          text=True, timeout=120)
    assert done.stdout.split() == ["SystemError" if optimize else "AssertionError", "0"], done.stderr


def test_destructors_made_from_python_own_nothing():
    for cls in (cholmod._CholmodSparseDestructor, cholmod._CholmodDenseDestructor):
        obj = cls(1, 2, key=3)
        assert not gc.is_tracked(obj)
        assert cls.__doc__.startswith("A destructor for CHOLMOD")

        class Sub(cls):
            pass

        del obj, Sub
        gc.collect()


@pytest.mark.needs_hooks
@pytest.mark.parametrize("use_int32, dtype", [(True, np.int32), (False, np.int64)])
def test_copy_from_intptr(use_int32, dtype):
    source = np.array([5, 3, 9, 1], dtype=dtype)
    copy = hooks["copy_from_intptr"](source, 4, use_int32)
    assert copy.dtype == dtype and np.array_equal(copy, source)
    assert not np.shares_memory(copy, source) and copy.flags.owndata
    empty = hooks["copy_from_intptr"](source, 0, use_int32)
    assert empty.shape == (0,) and empty.dtype == dtype
    for n in (0, 4):
        with pytest.raises(ValueError, match="^ptr is NULL, cannot get array$"):
            hooks["copy_from_intptr"](None, n, use_int32)


@pytest.mark.needs_hooks
@pytest.mark.parametrize("nmethods", [0, 3, 9])
def test_copy_common_copies_settings_and_the_used_methods(nmethods):
    dst = hooks["copy_common"](nmethods, False)
    assert dst["orderings"][:nmethods] == [100 + k for k in range(nmethods)]
    assert all(code < 100 for code in dst["orderings"][nmethods:])
    assert (dst["nmethods"], dst["supernodal"], dst["final_ll"], dst["dbound"]) == (nmethods, 2, 1, 0.5)
    assert (dst["SPQR_istat_7"], dst["sbound"], dst["status"]) == (77, 0.25, 2)
    assert dst["useGPU"] == 0  # settings after sbound are not copied


@pytest.mark.needs_hooks
def test_copy_common_refuses_a_null_argument():
    import sys

    with pytest.raises(AssertionError if sys.flags.optimize == 0 else SystemError):
        hooks["copy_common"](0, True)


# ---- converter table -------------------------------------------------------------


def _capsule_name(capsule):
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype = ctypes.c_char_p
    get_name.argtypes = [ctypes.py_object]
    return get_name(capsule).decode()


def test_converter_table():
    dense = "void (array_slice, cholmod_dense *)"
    expected = {
        "_ndarray_from_cholmod_dense": "PyArrayObject *(cholmod_dense *, int, cholmod_common *)",
        "_ndarray_copy_from_intptr": "PyArrayObject *(void *, size_t, int)",
        "_csc_from_cholmod_sparse": "PyObject *(cholmod_sparse *, cholmod_common *)",
        "_copy_cholmod_common": "int (cholmod_common *, cholmod_common *)",
        "_cholmod_dense_from_ndarray_float32": dense,
        "_cholmod_dense_from_ndarray_float64": dense,
        "_cholmod_dense_from_ndarray_complex64": dense,
        "_cholmod_dense_from_ndarray_complex128": dense,
    }
    table = cholmod.__capi__
    assert type(table) is dict and list(table) == list(expected)
    assert {key: _capsule_name(capsule) for key, capsule in table.items()} == expected
