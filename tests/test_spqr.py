"""morlax.spqr: start-up, status translation, SPQRInfo, and the SPQRFactor
object (construction, refactorization, multiplication by Q, solves, copy)."""
import copy
import gc
import inspect
import os
import pickle
import re
import subprocess
import sys
import types
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

import morlax.cholmod as cholmod
import morlax.spqr as spqr
from morlax.spqr import SPQRFactor, SPQRInfo

from helpers import beyond_int32, outcomes_under_memory_limit, run_with_memory_limit
from matrices import load, with_itype
from spqr_matrices import arrow, cyclic_bidiagonal, matrix, rhs, tridiagonal

hooks = getattr(spqr, "_testing", None)

ALL = [
    "SPQRError", "SPQRNotInstalledError", "SPQROutOfMemoryError", "SPQROverflowError",
    "SPQRInvalidInputError", "SPQRGpuProblemError", "SPQRFactor", "spqr_factor", "spqr_solve",
]
VARIANTS = [(np.float64, np.int32), (np.float64, np.int64), (np.complex128, np.int32), (np.complex128, np.int64)]
VARIANT_IDS = ["di", "dl", "zi", "zl"]


def explicit_q(F):
    return F.qmult(np.eye(F.shape[0], dtype=F.dtype), "QX")


def run_optimized(code):
    """Run `code` under `python -O` (assertions off) and return its stdout."""
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True)
    return out.stdout.strip()


# ---- start-up ----------------------------------------------------------------


def test_module_surface():
    assert spqr.__all__ == ALL
    for name in ALL + ["spqr", "spqr_qmult", "SPQRInfo", "SPQRHouseholder", "SPQRWarning",
                       "SPQRRankDeficiencyWarning", "_qmult", "_unpickle_SPQRInfo", "_cholmod_sparse_from_csc",
                       "validate_csc_input", "np", "csc_array", "issparse", "hstack", "NamedTuple", "warnings"]:
        assert hasattr(spqr, name), name
    for native in ["_SPQR_ERRORS", "_SPQR_ORDERINGS", "_SPQR_ORDERING_NAMES", "_handle_errors",
                   "_qmult_int_from_str"]:
        assert not hasattr(spqr, native)
    assert spqr.__test__ == {}
    assert "Sparse QR Decomposition (:mod:`morlax.spqr`)" in spqr.__doc__
    assert spqr._cholmod_sparse_from_csc is cholmod._cholmod_sparse_from_csc


def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)


@pytest.mark.parametrize(
    "tamper, exc, text",
    [
        ("del table['_cholmod_dense_from_ndarray_complex64']", "ImportError",
         "morlax.cholmod does not export expected C function _cholmod_dense_from_ndarray_complex64"),
        ("table['_copy_cholmod_common'] = table['_csc_from_cholmod_sparse']", "TypeError",
         "C function morlax.cholmod._copy_cholmod_common has wrong signature (expected int (cholmod_common *, "
         "cholmod_common *), got PyObject *(cholmod_sparse *, cholmod_common *))"),
        ("table['_ndarray_copy_from_intptr'] = 1", "TypeError",
         "C function morlax.cholmod._ndarray_copy_from_intptr has wrong signature (expected PyArrayObject *(void *, "
         "size_t, int), got )"),
    ],
)
def test_start_up_checks_the_converter_table(tamper, exc, text):
    out = run_python(
        "import traceback, morlax.cholmod as c\n"
        "table = c.__capi__\n"
        "saved = dict(table)\n"
        f"{tamper}\n"
        "try:\n"
        "    import morlax.spqr\n"
        "except Exception as e:\n"
        "    print(type(e).__name__, '|', e, '|', [f.name for f in traceback.extract_tb(e.__traceback__)])\n"
        "table.clear(); table.update(saved)\n"
        "import morlax.spqr\n"
        "print(morlax.spqr.SPQRFactor.__name__)\n"
    )
    assert out.returncode == 0, out.stderr
    first, second = out.stdout.strip().splitlines()
    name, message, frames = first.split(" | ")
    assert (name, message) == (exc, text)
    assert "init morlax.spqr" in frames
    assert second == "SPQRFactor"


def test_signatures_and_defaults():
    assert str(inspect.signature(spqr.spqr_factor)) == "(A, *, use_singletons=False, order=None, tol=None)"
    assert str(inspect.signature(spqr.spqr_solve)) == (
        "(A, b, *, transpose=False, min2norm=True, rhs_batch_size=100)")
    assert str(inspect.signature(spqr.spqr)) == "(A, *, mode='full', order=None, tol=None)"
    assert spqr.spqr_qmult.__defaults__ == ("QX",)
    assert SPQRFactor.qmult.__defaults__ is spqr.spqr_qmult.__defaults__
    assert SPQRFactor.solve.__kwdefaults__ == {"transpose": False, "rhs_batch_size": 100}
    assert SPQRFactor.factorize.__kwdefaults__ == {"tol": None}
    assert SPQRFactor.__init__.__doc__ == "Initialize the SPQRFactor object and perform symbolic analysis."
    assert SPQRFactor.copy.__doc__ == "Return a deep copy of the SPQRFactor object."
    assert spqr._unpickle_SPQRInfo.__doc__ is None


def test_docstring_templates():
    assert "{{T}}" in spqr._SOLVE_DOC_TEMPLATE
    assert "A : (M, N) array_like or sparse array" in spqr.spqr_solve.__doc__
    assert "min2norm : bool, optional" in spqr.spqr_solve.__doc__
    assert "A^{T} x = b" in spqr.spqr_solve.__doc__
    assert "A : (M, N)" not in SPQRFactor.solve.__doc__ and "min2norm" not in SPQRFactor.solve.__doc__
    assert spqr.spqr_solve.__doc__.startswith("\nSolve a linear system using the SPQR factorization.")
    assert "house : SPQRHouseholder or tuple" in spqr.spqr_qmult.__doc__
    assert "spqr_solve, spqr_qmult\n" in SPQRFactor.qmult.__doc__
    assert "spqr_qmult" not in spqr.spqr_qmult.__doc__.split("See Also")[1].split("Notes")[0]


@pytest.mark.parametrize("solve", [SPQRFactor.solve, spqr.spqr_solve], ids=["SPQRFactor.solve", "spqr_solve"])
def test_solve_docstrings_name_what_they_raise(solve):
    """Each solve lists what it raises, between Returns and See Also, and
    says that the transpose stays unconjugated for complex data."""
    doc = solve.__doc__
    raises = doc.split("\nRaises\n------\n")[1].split("\nSee Also\n")[0]
    assert doc.index("\nReturns\n") < doc.index("\nRaises\n") < doc.index("\nSee Also\n")
    named = re.findall(r"^(\w+)$", raises, re.MULTILINE)
    assert named[:2] == ["ValueError", "TypeError"] and "SPQRRankDeficiencyWarning" in named
    assert "SPQROverflowError" in named and "SPQRError" in named
    assert ("AssertionError" in named) == (solve is SPQRFactor.solve)
    assert "for complex data too: not the\nconjugate transpose." in doc


def test_householder_record():
    H = spqr.SPQRHouseholder(1, 2, 3)
    assert isinstance(H, tuple) and (H.H, H.tau, H.perm) == (1, 2, 3)
    assert spqr.SPQRHouseholder._fields == ("H", "tau", "perm")
    assert spqr.SPQRHouseholder.__module__ == "morlax.spqr"
    # NamedTuple keeps the strings as forward references, never evaluated.
    annotations = {k: getattr(v, "__forward_arg__", v) for k, v in spqr.SPQRHouseholder.__annotations__.items()}
    assert annotations == {"H": "~scipy.sparse.csc_array", "tau": "~numpy.ndarray", "perm": "~numpy.ndarray"}
    assert spqr.SPQRHouseholder.__doc__.startswith("A class to hold the Householder representation of Q.")


@pytest.mark.parametrize(
    "name, bases, doc",
    [
        ("SPQRWarning", (Warning,), "Base class for SPQR warnings."),
        ("SPQRRankDeficiencyWarning", ("SPQRWarning",), "Raised when SPQR detects a rank-deficient matrix."),
        ("SPQRError", (Exception,), "Base class for SPQR exceptions."),
        ("SPQRNotInstalledError", ("SPQRError",), "Raised when the SPQR library is not installed."),
        ("SPQROutOfMemoryError", (MemoryError, "SPQRError"), "Raised when SPQR runs out of memory."),
        ("SPQROverflowError", ("SPQRError",), "Raised when SPQR encounters an integer overflow."),
        ("SPQRInvalidInputError", ("SPQRError",), "Raised when SPQR receives invalid input."),
        ("SPQRGpuProblemError", ("SPQRError",), "Raised when SPQR encounters a problem with CUDA."),
    ],
)
def test_exception_family(name, bases, doc):
    cls = getattr(spqr, name)
    assert cls.__bases__ == tuple(getattr(spqr, b) if isinstance(b, str) else b for b in bases)
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == ("morlax.spqr", name, doc)


@pytest.mark.needs_hooks
@pytest.mark.parametrize(
    "status, cls, text",
    [
        (-1, "SPQRNotInstalledError", "SPQR library is not installed or not found."),
        (-2, "SPQROutOfMemoryError", "SPQR ran out of memory."),
        (-3, "SPQROverflowError", "SPQR encountered an integer overflow."),
        (-4, "SPQRInvalidInputError", "SPQR received invalid input."),
        (-5, "SPQRGpuProblemError", "SPQR encountered a problem with CUDA."),
        (-6, "SPQRError", "An unknown SPQR error occurred."),
        (1, "SPQRError", "An unknown SPQR error occurred."),
        (2, "SPQRError", "An unknown SPQR error occurred."),
    ],
)
def test_status_translation(status, cls, text):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(getattr(spqr, cls)) as info:
            hooks["handle_errors"](status)
    assert type(info.value) is getattr(spqr, cls)
    assert info.value.args == (f"{text} (code {status})",)
    assert hooks["handle_errors"](0) == 0


@pytest.mark.needs_hooks
def test_status_translation_catchable_as_builtin():
    with pytest.raises(MemoryError):
        hooks["handle_errors"](-2)
    with pytest.raises(spqr.SPQRError):
        hooks["handle_errors"](-3)
    assert not issubclass(spqr.SPQROverflowError, OverflowError)


@pytest.mark.needs_hooks
@pytest.mark.parametrize(
    "method, code", [("QX", 1), ("QTX", 0), ("XQ", 3), ("XQT", 2), ("qx", None), (None, None), (1, TypeError)]
)
def test_qmult_method_codes(method, code):
    if code is TypeError:
        with pytest.raises(TypeError, match=r"^Expected str, got int$"):
            hooks["qmult_int_from_str"](method)
    elif code is None:
        msg = f"Invalid method '{method}'. Expected one of ['QX', 'QTX', 'XQ', 'XQT']."
        with pytest.raises(ValueError) as info:
            hooks["qmult_int_from_str"](method)
        assert str(info.value) == msg
    else:
        assert hooks["qmult_int_from_str"](method) == code


# ---- SPQRInfo ------------------------------------------------------------------

INFO_FIELDS = [
    "nnzR_upper_bound", "nnzH_upper_bound", "nf", "rank_A_estimate", "n1cols", "n1rows", "ordering", "memory",
    "flops_upper_bound", "tol", "norm_E_fro", "analyze_time", "factorize_time", "solve_time", "total_time", "flops",
]


def test_info_defaults_and_repr():
    info = SPQRInfo()
    assert all(getattr(info, f) is None for f in INFO_FIELDS)
    assert repr(info) == "SPQRInfo(" + ", ".join(f"{f}=None" for f in INFO_FIELDS) + ")"
    assert SPQRInfo.__match_args__ == tuple(INFO_FIELDS)
    assert list(SPQRInfo.__dataclass_fields__) == INFO_FIELDS
    assert SPQRInfo.__dataclass_fields__["tol"].type == "float | None"
    assert SPQRInfo.__dataclass_fields__["ordering"].type == "str | None"
    assert SPQRInfo.__dataclass_params__.frozen
    with pytest.raises(TypeError, match=r"__init__\(\) takes at most 16 positional arguments \(17 given\)"):
        SPQRInfo(*range(17))


@pytest.mark.parametrize(
    "kwargs, field, expected",
    [
        ({"nf": 3.7}, "nf", 3),
        ({"nf": True}, "nf", 1),
        ({"tol": 1}, "tol", 1.0),
        ({"memory": np.int64(5)}, "memory", 5),
        ({"solve_time": np.float32(0.5)}, "solve_time", 0.5),
        ({"ordering": "amd"}, "ordering", "amd"),
    ],
)
def test_info_coercion(kwargs, field, expected):
    value = getattr(SPQRInfo(**kwargs), field)
    assert value == expected and type(value) is type(expected)


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"ordering": 5}, "Expected str, got int"),
        ({"nf": "3"}, "Expected int, got str"),
        ({"tol": "x"}, "Expected float, got str"),
    ],
)
def test_info_coercion_errors(kwargs, text):
    with pytest.raises(TypeError, match=f"^{text}$"):
        SPQRInfo(**kwargs)


def test_info_is_read_only_and_reinitialisable():
    info = SPQRInfo(nf=1, tol=2.0)
    with pytest.raises(AttributeError):
        info.nf = 2
    info.__init__(nf=2)
    assert info.nf == 2 and info.tol is None


def test_info_equality_and_hash():
    class Sub(SPQRInfo):
        pass

    assert SPQRInfo(nf=1) == SPQRInfo(nf=1) and hash(SPQRInfo(nf=1)) == hash(SPQRInfo(nf=1))
    assert SPQRInfo(nf=1) != SPQRInfo(nf=2)
    assert SPQRInfo(nf=1) != Sub(nf=1)
    nan = SPQRInfo(tol=float("nan"))
    assert nan != nan
    with pytest.raises(TypeError):
        SPQRInfo() < SPQRInfo()
    assert repr(Sub(nf=4)).startswith("test_info_equality_and_hash.<locals>.Sub(nnzR_upper_bound=None, ")


def test_info_pickle_forms():
    empty = SPQRInfo()
    func, args = empty.__reduce__()
    assert func is spqr._unpickle_SPQRInfo and args == (SPQRInfo, 0x4FE1628, (None,) * 16)
    full = SPQRInfo(*range(6), "amd", 7, 8, 0.5, 0.25, 1.0, 2.0, 3.0, 6.0, 9)
    func, args, state = full.__reduce__()
    assert args == (SPQRInfo, 0x4FE1628, None)
    assert state == (1.0, 2.0, 9, 8, 7, 4, 5, 2, 1, 0, 0.25, "amd", 3, 3.0, 0.5, 6.0)
    for record in (empty, full):
        assert pickle.loads(pickle.dumps(record)) == record
    assert copy.deepcopy(full) == full


@pytest.mark.parametrize("checksum", [0x4FE1628, 0x7E9E7B5, 0xD5B19E3])
def test_unpickle_accepts_known_layouts(checksum):
    assert spqr._unpickle_SPQRInfo(SPQRInfo, checksum, None) == SPQRInfo()


class InfoWithDict(SPQRInfo):
    pass


@pytest.mark.parametrize("cls, has_dict", [(SPQRInfo, False), (InfoWithDict, True)])
def test_unpickle_state_with_an_attribute_dictionary(cls, has_dict):
    """The 17th state item updates the record's dictionary when it has one."""
    record = spqr._unpickle_SPQRInfo(cls, 0x4FE1628, (None,) * 16 + ({"note": 1},))
    assert type(record) is cls and record == cls()
    assert getattr(record, "note", None) == (1 if has_dict else None)
    record = cls()
    record.__setstate__((None,) * 16 + ({"other": 2},))
    assert getattr(record, "other", None) == (2 if has_dict else None)


def test_unpickle_errors():
    fields = ("analyze_time, factorize_time, flops, flops_upper_bound, memory, n1cols, n1rows, nf, nnzH_upper_bound, "
              "nnzR_upper_bound, norm_E_fro, ordering, rank_A_estimate, solve_time, tol, total_time")
    with pytest.raises(pickle.PickleError) as info:
        spqr._unpickle_SPQRInfo(SPQRInfo, 1, None)
    assert str(info.value) == f"Incompatible checksums (0x1 vs (0x4fe1628, 0x7e9e7b5, 0xd5b19e3) = ({fields}))"
    with pytest.raises(TypeError, match=r"Argument 'state' has incorrect type \(expected tuple, got list\)"):
        spqr._unpickle_SPQRInfo(SPQRInfo, 0x4FE1628, [])
    with pytest.raises(TypeError):
        spqr._unpickle_SPQRInfo(int, 0x4FE1628, None)
    with pytest.raises(IndexError):
        spqr._unpickle_SPQRInfo(SPQRInfo, 0x4FE1628, (None,) * 15)
    with pytest.raises(TypeError, match="_unpickle_SPQRInfo"):
        spqr._unpickle_SPQRInfo(SPQRInfo, 0x4FE1628)
    with pytest.raises(TypeError, match="^Expected tuple, got list$"):
        SPQRInfo().__setstate__([])


def test_info_from_factor():
    F = SPQRFactor(matrix(8, 5), use_singletons=True)
    info = F.info
    assert info is not F.info and info == F.info
    assert info.total_time == info.analyze_time + info.factorize_time + info.solve_time
    assert info.rank_A_estimate == 5 and info.ordering == "colamd"
    assert isinstance(info.memory, int) and info.memory > 0
    assert pickle.loads(pickle.dumps(info)) == info
    assert SPQRFactor(matrix(8, 5), order="amd").info.ordering == "amd"


# ---- SPQRFactor construction -------------------------------------------------------


@pytest.mark.parametrize("dtype, itype", VARIANTS, ids=VARIANT_IDS)
def test_construction_records_the_variant(dtype, itype):
    A = matrix(5, 3, dtype, itype)
    F = SPQRFactor(A)
    assert F.itype == np.dtype(itype) and isinstance(F.itype, np.dtype)
    assert F.dtype == np.dtype(dtype)
    assert F.itype is F.itype
    assert F.shape == (5, 3) and not F.is_numeric and F.rank is None
    name = np.dtype(dtype).name
    assert repr(F) == f"<SPQRFactor symbolic factor of dtype '{name}' with '{np.dtype(itype).name}' indices\n" \
                      "    A: shape=(5, 3), rank=None>"
    assert str(F) == repr(F)
    perm = F.perm
    assert perm.dtype == np.dtype(itype) and sorted(perm) == [0, 1, 2]
    perm[0] = 99
    assert 99 not in F.perm
    F.factorize(A)
    assert F.is_numeric and F.rank == 3
    assert repr(F).startswith("<SPQRFactor numeric factor") and repr(F).endswith("rank=3>")


@pytest.mark.parametrize("use_singletons, numeric", [(True, True), (False, False), (None, False), (1, True)])
def test_use_singletons(use_singletons, numeric):
    assert SPQRFactor(matrix(6, 4), use_singletons=use_singletons).is_numeric == numeric


@pytest.mark.parametrize("order", [None, "default", "fixed", "natural", "colamd", "cholmod", "amd", "metis",
                                   "best", "bestamd"])
def test_every_ordering_factors(order):
    A = matrix(9, 6, seed=3)
    F = SPQRFactor(A, order=order, use_singletons=True)
    b = rhs(9)
    np.testing.assert_allclose(F.solve(b), np.linalg.lstsq(A.toarray(), b, rcond=None)[0], atol=1e-12)


def test_identity_ordering_has_no_permutation_vector():
    F = SPQRFactor(matrix(7, 5), order="fixed", use_singletons=True)
    with pytest.raises(ValueError, match="^ptr is NULL, cannot get array$"):
        F.perm


def test_unknown_ordering():
    with pytest.raises(ValueError) as info:
        SPQRFactor(matrix(4, 3), order="given")
    text = str(info.value)
    assert text.startswith("Unknown ordering method: given. Must be one of {") and text.endswith("}.")
    names = eval(text[len("Unknown ordering method: given. Must be one of "):-1])
    assert names == {"default", "fixed", "natural", "colamd", "cholmod", "amd", "metis", "best", "bestamd"}
    assert isinstance(info.value.__context__, KeyError)
    with pytest.raises(TypeError, match="unhashable"):
        SPQRFactor(matrix(4, 3), order=[])


def test_validation_comes_first():
    with pytest.raises(ValueError, match="2-D"):
        SPQRFactor(np.ones(3), order="given")


@pytest.mark.parametrize("tol, stored_like", [(None, -2.0), (0, 0.0), (1e-3, 1e-3)])
def test_tolerance_argument(tol, stored_like):
    F = SPQRFactor(matrix(6, 4), tol=tol, use_singletons=True)
    assert F.info.tol == (stored_like if stored_like >= 0 else F.info.tol)


# Full row rank, condition number 1.5: its basic least-squares solution is
# exact, unless a zero pivot is kept.
WIDE = sp.csc_array(np.array([[2, 0, 0.21, 0.87, 0], [0, 2.41, 0.35, 0, 0.32]]))


@pytest.mark.parametrize(
    "tol, exact",
    [(None, True), (0, True), (-0.0, True), (1e-12, True), (-2, True), (-3, True), (-np.inf, True),
     (-0.5, False), (-1, False), (-1.999, False), (-1e-300, False)],
)
@pytest.mark.parametrize(
    "factor",
    # With singletons the library takes this matrix's columns apart before
    # any pivot is tested.
    [lambda A, tol: spqr.spqr_factor(A, tol=tol), lambda A, tol: SPQRFactor(A).factorize(A, tol=tol)],
    ids=["spqr_factor", "factorize"],
)
def test_tolerance_ranges_as_the_library_reads_them(factor, tol, exact):
    """A tol of -2 or below (or None) asks for the default and 0 or above is a
    tolerance, while one between -2 and 0 is none at all: a zero pivot stays
    in R, counted in the rank, and the solve divides by it without a word,
    as the docstrings say."""
    b = np.ones(2)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        F = factor(WIDE, tol)
        x = F.solve(b)
    assert F.rank == 2
    if exact:
        np.testing.assert_allclose(WIDE @ x, b, rtol=1e-14)
    else:
        assert np.isinf(x).any()


@pytest.mark.parametrize("tol, rank", [(1e-300, 3), (0, 3), (-0.0, 3), (-0.5, 4), (-1.5, 4), (-2, 3)])
def test_zero_tolerance_counts_a_column_of_zero_norm_as_zero(tol, rank):
    """tol=0 treats a column whose norm is exactly zero (here one of explicit
    zeros) as zero; only a tol between -2 and 0 keeps it as a pivot."""
    D = np.random.default_rng(1).standard_normal((6, 4))
    D[:, 1] = 0
    rows, cols = np.indices(D.shape).reshape(2, -1)
    A = sp.csc_array((D[rows, cols], (rows, cols)), shape=D.shape)
    assert A.nnz == 24
    assert spqr.spqr_factor(A, tol=tol).rank == rank
    assert SPQRFactor(A, tol=tol, use_singletons=True).rank == rank


@pytest.mark.parametrize("tol, rank", [(4.9999, 1), (5.0, 0), (5.0001, 0)])
def test_tolerance_drops_columns_of_norm_at_most_tol(tol, rank):
    """The first column's norm is exactly 5: a tol of 5 drops it (and the
    rest, whose remaining norm is smaller)."""
    A = sp.csc_array(np.array([[3.0, 1], [4.0, 1], [0, 1], [0, 1]]))
    assert spqr.spqr_factor(A, tol=tol, order="fixed").rank == rank


@pytest.mark.parametrize("obj", [SPQRFactor, SPQRFactor.factorize, spqr.spqr, spqr.spqr_factor],
                         ids=["SPQRFactor", "factorize", "spqr", "spqr_factor"])
def test_docstrings_say_what_each_tolerance_does(obj):
    """Each docstring that takes `tol` says what the library does with 0, a
    value between -2 and 0, and -2 or below."""
    doc = " ".join(obj.__doc__.split())
    section = doc.split("tol : float, optional ")[1]
    for sentence in ["A column whose remaining 2-norm, once the Householder reflections of the columns before it "
                     "are applied, is at most `tol` is treated as zero",
                     "``tol >= 0``: that rule; 0 treats the columns of exactly zero remaining norm as zero, and no "
                     "others.",
                     "``-2 < tol < 0``: no tolerance. No column is treated as zero, not even one of zero remaining "
                     "norm, so R can keep a zero pivot: the rank counts it, and a solve can give inf or NaN, with no "
                     "warning.",
                     "``tol <= -2``: the library default ``20 * eps * (M + N) * sqrt(max(diag(A^T A)))``."]:
        assert sentence in section
    assert "below `tol`" not in doc and "treats no column" not in doc and "treats none" not in doc
    info = " ".join(SPQRInfo.__doc__.split())
    assert "(a `tol` of None, or -2 or below), else the `tol` given (between -2 and 0: no tolerance" in info


# Rank 20: its last three columns repeat earlier ones.  A NaN tolerance
# would let the library treat no column as negligible (rank 23, x ~ 1e16).
def rank_20():
    return matrix(30, 23, rank=20)


NAN_TOL = [
    ("SPQRFactor", lambda A: SPQRFactor(A, tol=float("nan"))),
    ("SPQRFactor-singletons", lambda A: SPQRFactor(A, use_singletons=True, tol=np.float64("nan"))),
    ("spqr_factor", lambda A: spqr.spqr_factor(A, tol=float("nan"))),
    ("spqr_factor-singletons", lambda A: spqr.spqr_factor(A, use_singletons=True, tol=float("nan"))),
    ("spqr-full", lambda A: spqr.spqr(A, tol=float("nan"))),
    ("spqr-r", lambda A: spqr.spqr(A, mode="r", tol=float("-nan"))),
    ("factorize-analysed", lambda A: SPQRFactor(A).factorize(A, tol=float("nan"))),
    ("factorize-numeric", lambda A: spqr.spqr_factor(A).factorize(A, tol=float("nan"))),
]


@pytest.mark.parametrize("call", [c for _, c in NAN_TOL], ids=[i for i, _ in NAN_TOL])
def test_nan_tolerance_is_refused(call):
    A = rank_20()
    assert spqr.spqr_factor(A).rank == 20
    with pytest.raises(ValueError, match=r"^tol must not be NaN\.$"), warnings.catch_warnings():
        warnings.simplefilter("error")
        call(A)


@pytest.mark.parametrize("numeric", [False, True], ids=["analysed", "numeric"])
def test_refused_tolerance_leaves_the_factor(numeric):
    A, b = rank_20(), rhs(30)
    F = SPQRFactor(A, tol=1e-3)
    if numeric:
        F.factorize(A)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", spqr.SPQRRankDeficiencyWarning)
            x = F.solve(b)
    info = F.info
    with pytest.raises(ValueError, match="NaN"), warnings.catch_warnings():
        warnings.simplefilter("error")
        F.factorize(A, tol=float("nan"))
    assert F.is_numeric == numeric and F.info == info
    if numeric:
        assert F.rank == 20
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", spqr.SPQRRankDeficiencyWarning)
            np.testing.assert_array_equal(F.solve(b), x)
    # The stored tolerance is the one a factorization without `tol` uses.
    assert F.factorize(A).info.tol == 1e-3 and F.rank == 20


def test_construction_argument_errors():
    with pytest.raises(TypeError, match=r"__init__\(\) takes exactly 1 positional argument \(2 given\)"):
        SPQRFactor(matrix(3, 3), 1)
    with pytest.raises(TypeError, match="must be real number, not str"):
        SPQRFactor(matrix(3, 3), tol="x")
    with pytest.raises(TypeError, match="unexpected keyword argument 'ordering'"):
        SPQRFactor(matrix(3, 3), ordering="amd")


def test_pickling_and_copy_module_are_refused():
    F = SPQRFactor(matrix(4, 3))
    text = ("self._cm,self._common,self._factor_di,self._factor_dl,self._factor_zi,self._factor_zl cannot be "
            "converted to a Python object for pickling")
    for attempt in (lambda: pickle.dumps(F), lambda: copy.copy(F), lambda: copy.deepcopy(F), lambda: F.__reduce__()):
        with pytest.raises(TypeError) as info:
            attempt()
        assert str(info.value) == text


def test_subclass():
    class MyFactor(SPQRFactor):
        pass

    F = MyFactor(matrix(4, 3), use_singletons=True)
    assert repr(F).startswith("<MyFactor numeric factor of dtype 'float64'")
    assert type(F.copy()) is SPQRFactor


class Unchecked(SPQRFactor):
    def _check_input_matrix(self, A, itype):
        return None


UNCONSTRUCTED_ACTIONS = (
    "F.perm", "F.info", "F.solve(np.ones(0))", "F.qmult(np.ones((0, 1)))", "F.copy()",
    "F.factorize(sp.csc_array((0, 0)))", "F._solve_dense(np.ones((0, 1), order='F'), False)",
    "F._qmult_dense(1, np.ones((0, 1), order='F'))",
)


@pytest.mark.parametrize("action", UNCONSTRUCTED_ACTIONS)
def test_unconstructed_factor_is_safe(action):
    F = Unchecked.__new__(Unchecked)
    assert not F.is_numeric and F.rank is None and F.itype is None and F.dtype is None
    assert F.shape == (0, 0)
    with pytest.raises(AssertionError):
        eval(action)


def test_unconstructed_factor_is_safe_without_assertions():
    out = run_optimized(
        "import numpy as np, scipy.sparse as sp\n"
        "from morlax.spqr import SPQRFactor, SPQRError\n"
        "class Unchecked(SPQRFactor):\n"
        "    def _check_input_matrix(self, A, itype):\n"
        "        return None\n"
        "F = Unchecked.__new__(Unchecked)\n"
        "n = 0\n"
        f"for action in {UNCONSTRUCTED_ACTIONS!r}:\n"
        "    try:\n"
        "        eval(action)\n"
        "    except SPQRError:\n"
        "        n += 1\n"
        "G = SPQRFactor(sp.csc_array(np.eye(3)))\n"
        "try:\n"
        "    G.solve(np.ones(3))\n"
        "except SPQRError:\n"
        "    n += 1\n"
        "print(n, F.is_numeric, G.is_numeric, G.rank)\n"
        # Only a numeric factor has a tolerance that a new one could differ from.
        "import warnings\n"
        "with warnings.catch_warnings():\n"
        "    warnings.simplefilter('error')\n"
        "    G.factorize(sp.csc_array(np.eye(3)), tol=0.5)\n"
        "print(G.is_numeric)\n"
    )
    assert out == f"{len(UNCONSTRUCTED_ACTIONS) + 1} False False None\nTrue"


NOT_FACTORIZED = "The SPQRFactor holds no numeric factorization: call factorize(A) first."
# Everything that needs the numeric factorization, on a factor that only
# analysed A (as SPQRFactor(A) does).
ANALYSED_ACTIONS = (
    "F.solve(np.ones(5))", "F.solve(sp.csc_array(np.ones((5, 2))))", "F.qmult(np.ones(5))",
    "F.qmult(sp.csc_array(np.ones((5, 2))))", "F._solve_dense(np.ones((5, 1), order='F'), False)",
    "F._qmult_dense(1, np.ones((5, 1), order='F'))",
)


def test_analysed_factor_says_to_factorize_first():
    """With assertions on and off alike, the message says what to do."""
    F = SPQRFactor(matrix(5, 3))
    for action in ANALYSED_ACTIONS:
        with pytest.raises(AssertionError) as info:
            eval(action)
        assert str(info.value) == NOT_FACTORIZED, action
    out = run_optimized(
        "import numpy as np, scipy.sparse as sp\n"
        "from morlax.spqr import SPQRFactor, SPQRError\n"
        "F = SPQRFactor(sp.csc_array(np.arange(1.0, 16.0).reshape(5, 3)))\n"
        f"for action in {ANALYSED_ACTIONS!r}:\n"
        "    try:\n"
        "        eval(action)\n"
        "    except SPQRError as e:\n"
        "        print(e)\n"
    )
    assert out.split("\n") == [NOT_FACTORIZED] * len(ANALYSED_ACTIONS)


@pytest.mark.needs_hooks
def test_second_init_replaces_the_first(live):
    A, B = matrix(6, 4, seed=1), matrix(5, 5, np.complex128, np.int64, seed=2)
    F = SPQRFactor(A, use_singletons=True)
    before = live()
    for _ in range(3):
        F.__init__(B, use_singletons=True)
        F.__init__(A, use_singletons=True)
    assert live() == before
    F.__init__(B)
    assert F.shape == (5, 5) and F.dtype == np.complex128 and F.itype == np.int64 and not F.is_numeric


def test_failed_second_init_leaves_the_factor_as_it_was():
    A = matrix(6, 4, seed=1)
    F = SPQRFactor(A, use_singletons=True)
    b = rhs(6)
    x = F.solve(b)
    stale = matrix(5, 5, np.complex128, np.int64, seed=2)
    spqr.validate_csc_input(stale)  # caches the canonical flag
    stale.indices[1] = 10**6  # seen by the native check only
    for args, kwargs in [((stale,), {}), (("abc",), {}), ((A,), {"order": "nonsense"}), ((A,), {"tol": "x"})]:
        with pytest.raises((ValueError, TypeError)):
            F.__init__(*args, **kwargs)
        assert F.shape == (6, 4) and F.dtype == np.float64 and F.itype == np.int32 and F.is_numeric
        np.testing.assert_array_equal(F.solve(b), x)


@pytest.mark.needs_hooks
def test_factor_lifetime_frees_everything(live):
    A = matrix(12, 7)
    before = live()
    F = SPQRFactor(A, use_singletons=True)
    x = F.solve(rhs(12, 3))
    y = F.qmult(sp.csc_array(rhs(12, 2)), "QTX")
    G = F.copy()
    assert live() > before
    del F, G, x, y
    assert live() == before


# ---- factorize -------------------------------------------------------------------------


def test_factorize_returns_self_and_refactors():
    A = matrix(8, 5, seed=1)
    B = A.copy()
    B.data = B.data * 3.0 + 1.0
    F = SPQRFactor(A)
    assert F.factorize(A) is F
    assert F.factorize(A=B) is F
    b = rhs(8)
    np.testing.assert_allclose(F.solve(b), np.linalg.lstsq(B.toarray(), b, rcond=None)[0], atol=1e-12)


@pytest.mark.parametrize(
    "other, text",
    [
        (matrix(3, 3), "The shape of the input matrix does not match the one used for symbolic factorization. "
                       "Expected (4, 3), got (3, 3)."),
        (matrix(4, 3, itype=np.int64), "The integer size of the input matrix does not match the one used for "
                                       "symbolic factorization. Expected 'int32', got 'int64'."),
        (matrix(4, 3, np.complex128), "The data type of the input matrix does not match the one used for symbolic "
                                      "factorization. Expected 'float64', got 'complex128'."),
    ],
)
def test_factorize_mismatch(other, text):
    F = SPQRFactor(matrix(4, 3))
    with pytest.raises(ValueError) as info:
        F.factorize(other)
    assert str(info.value) == text


def test_factorize_refuses_another_pattern():
    A = matrix(6, 4, density=0.3, seed=5)
    D = A.toarray()
    D[D == 0] = 1.0
    F = SPQRFactor(A)
    with pytest.raises(ValueError, match="sparsity pattern"):
        F.factorize(with_itype(D))
    # Same number of entries, moved around.
    E = A.toarray()
    nz = np.argwhere(E != 0)[-1]
    zero = np.argwhere(E == 0)[0]
    E[tuple(zero)], E[tuple(nz)] = E[tuple(nz)], 0.0
    with pytest.raises(ValueError, match="sparsity pattern"):
        F.factorize(with_itype(E))
    assert F.factorize(A).is_numeric


def thinned(A, seed=0):
    """A with some off-diagonal values turned to zero and dropped, as SciPy
    arithmetic and eliminate_zeros do."""
    B = A.copy()
    rows = B.indices
    cols = np.repeat(np.arange(B.shape[1]), np.diff(B.indptr))
    drop = (rows != cols) & (np.random.default_rng(seed).random(B.nnz) < 0.4)
    assert drop.any()
    B.data = np.where(drop, 0, B.data * 2.0 + 1.0)
    B.eliminate_zeros()
    return B


@pytest.mark.parametrize("dtype, itype", VARIANTS, ids=VARIANT_IDS)
@pytest.mark.parametrize("use_singletons", [False, True])
def test_factorize_accepts_a_thinned_pattern(dtype, itype, use_singletons):
    A = matrix(9, 6, dtype, itype, density=0.6, seed=6)
    B = thinned(A)
    assert B.nnz < A.nnz and B.indices.dtype == np.dtype(itype)
    F = SPQRFactor(A, use_singletons=use_singletons)
    assert F.info.n1cols == 0  # no singletons: the library allows refactorizations
    b = rhs(9, 2, dtype)
    for G in (F, F.copy()):
        G.factorize(B)
        np.testing.assert_allclose(G.solve(b), np.linalg.lstsq(B.toarray(), b, rcond=None)[0], atol=1e-12)
        # Back to the analysed pattern, and a pattern thinned by arithmetic.
        G.factorize(A)
        np.testing.assert_allclose(G.solve(b), np.linalg.lstsq(A.toarray(), b, rcond=None)[0], atol=1e-12)
        C = with_itype(A - (A - A.multiply(B != 0)), itype)  # A's values on B's pattern
        assert C.nnz == B.nnz
        G.factorize(C)
        np.testing.assert_allclose(G.solve(b), np.linalg.lstsq(C.toarray(), b, rcond=None)[0], atol=1e-12)


def test_factorize_thinned_pattern_keeps_refusing_entries_outside():
    A = matrix(6, 4, density=0.3, seed=5)
    B = thinned(A, seed=1)
    # One entry dropped, one added where the analysis has none.
    D = B.toarray()
    D[tuple(np.argwhere(A.toarray() == 0)[0])] = 1.0
    F = SPQRFactor(A)
    with pytest.raises(ValueError, match="sparsity pattern"):
        F.factorize(with_itype(D))
    assert not F.is_numeric
    F.factorize(B)
    assert F.rank == 4


def test_factorize_rechecks_after_python_code():
    # A subclass whose is_numeric re-initialises the object with another
    # variant in the middle of factorize: the library never sees the mismatch.
    A, B = matrix(6, 4), matrix(5, 5, np.complex128, np.int64)

    class Sneaky(SPQRFactor):
        @property
        def is_numeric(self):
            self.__init__(B)
            return True

    F = Sneaky(A)
    with pytest.raises(ValueError, match="does not match the one used for symbolic factorization"), \
            pytest.warns(UserWarning, match="tolerance has been changed"):
        F.factorize(A, tol=0.5)


def test_factorize_argument_errors():
    F = SPQRFactor(matrix(4, 3))
    with pytest.raises(TypeError, match=r"^factorize\(\) takes exactly 1 positional argument \(0 given\)$"):
        F.factorize()
    with pytest.raises(TypeError):
        F.factorize(matrix(4, 3), tol="x")


def test_factorize_tolerance_warnings():
    A = matrix(7, 4)
    F = SPQRFactor(A)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        F.factorize(A, tol=1e-3)
        F.factorize(A, tol=1e-3)
    assert F.info.tol == 1e-3
    with pytest.warns(UserWarning, match="^The tolerance has been changed from the one used during a previous "
                                         "numeric factorization. This may lead to inconsistent rank determination.$"):
        F.factorize(A, tol=1e-6)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        F.factorize(A)
    assert F.info.tol == 1e-6


@pytest.mark.parametrize("dtype, itype", VARIANTS, ids=VARIANT_IDS)
def test_factorize_after_removed_singletons_is_refused_and_keeps_the_factor(dtype, itype):
    # A column with a single entry is a singleton.
    D = np.array([[1.0, 2.0, 0.0], [0.0, 3.0, 4.0], [0.0, 5.0, 6.0], [0.0, 1.0, 1.0]])
    A = with_itype(D, itype, dtype)
    F = SPQRFactor(A, use_singletons=True)
    assert F.info.n1cols > 0
    b = rhs(4, 2, dtype)
    x, rank = F.solve(b), F.rank
    text = ("The factorization removed singletons (use_singletons=True), so it cannot be refactorized with new "
            "values; build the factor with use_singletons=False to factorize new values.")
    for tol in (None, 0.5):
        info = F.info
        with pytest.raises(spqr.SPQRInvalidInputError, match=f"^{re.escape(text)}$"), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            F.factorize(with_itype(2 * D, itype, dtype), tol=tol)
        assert F.is_numeric and F.rank == rank and F.info == info
        np.testing.assert_array_equal(F.solve(b), x)
    # Its values refactorize in a factor built without singletons.
    G = SPQRFactor(A).factorize(with_itype(2 * D, itype, dtype))
    np.testing.assert_allclose(G.solve(b), x / 2, atol=1e-12)


# ---- multiplication by Q -------------------------------------------------------------


@pytest.mark.parametrize("dtype, itype", VARIANTS, ids=VARIANT_IDS)
@pytest.mark.parametrize("shape", [(7, 4), (5, 5), (4, 7)], ids=["tall", "square", "wide"])
def test_q_is_orthogonal_and_reconstructs(dtype, itype, shape):
    A = matrix(*shape, dtype=dtype, itype=itype, seed=4)
    F = SPQRFactor(A, use_singletons=True)
    Q = explicit_q(F)
    m = shape[0]
    np.testing.assert_allclose(Q.conj().T @ Q, np.eye(m), atol=1e-12)
    R = Q.conj().T @ A.toarray()[:, F.perm]
    np.testing.assert_allclose(np.tril(R, -1), 0, atol=1e-12)
    X = rhs(m, 3, dtype)
    np.testing.assert_allclose(F.qmult(X, "QTX"), Q.conj().T @ X, atol=1e-12)
    np.testing.assert_allclose(F.qmult(X.T.copy(), "XQ"), X.T @ Q, atol=1e-12)
    np.testing.assert_allclose(F.qmult(X.T.copy(), "XQT"), X.T @ Q.conj().T, atol=1e-12)
    np.testing.assert_allclose(F.qmult(F.qmult(X, "QTX"), "QX"), X, atol=1e-12)
    Y = F.qmult(sp.csc_array(X), "QTX")
    assert Y.format == "csc"
    np.testing.assert_allclose(Y.toarray(), Q.conj().T @ X, atol=1e-12)


def test_qmult_vectors_and_layouts():
    F = SPQRFactor(matrix(5, 3), use_singletons=True)
    x = rhs(5)
    y = F.qmult(x)
    assert y.shape == (5,)
    np.testing.assert_allclose(F.qmult(y, method="QTX"), x, atol=1e-13)
    assert F.qmult(x[:, None]).shape == (5, 1)
    C = rhs(5, 4)
    np.testing.assert_allclose(F.qmult(np.ascontiguousarray(C)), F.qmult(np.asfortranarray(C)))
    assert F.qmult(np.zeros((5, 0))).shape == (5, 0)


@pytest.mark.parametrize("itype", [np.int32, np.int64])
def test_qmult_sparse_index_width_is_converted(itype):
    F = SPQRFactor(matrix(6, 4, itype=itype), use_singletons=True)
    other = np.int64 if itype is np.int32 else np.int32
    X = with_itype(rhs(6, 3), other)
    np.testing.assert_allclose(F.qmult(X, "QTX").toarray(), F.qmult(X.toarray(), "QTX"), atol=1e-13)


@pytest.mark.parametrize("array", ["indptr", "indices"])
@pytest.mark.parametrize("caller", ["factor", "householder"])
def test_sparse_x_narrowed_to_int32_is_refused_where_a_value_does_not_fit(monkeypatch, caller, array):
    """X's int64 index arrays, changed in place after validation (here by
    the header filler) to a value beyond int32's range: narrowed for a
    library that runs with int32 indices, NumPy's cast would wrap it into
    a valid one.  It is refused as with int64 indices, where nothing is
    narrowed."""
    fill = spqr._cholmod_sparse_from_csc
    texts = []
    for itype in (np.int32, np.int64):
        A = matrix(6, 4, itype=itype)
        X = with_itype(rhs(6, 3), np.int64)
        target = getattr(X, array)

        def spoiling_filler(shape, indptr, indices, data, stype, header):
            fill(shape, indptr, indices, data, stype, header)
            if (indptr if array == "indptr" else indices) is target:
                target[1] += 2**32

        monkeypatch.setattr(spqr, "_cholmod_sparse_from_csc", spoiling_filler)
        with pytest.raises(ValueError) as info:
            if caller == "factor":
                SPQRFactor(A, use_singletons=True).qmult(X)
            else:
                spqr.spqr_qmult(spqr.spqr(A, mode="householder")[0], X)
        texts.append(str(info.value))
    assert texts == ["The index arrays of the matrix do not describe a canonical CSC matrix of its shape."] * 2


@pytest.mark.parametrize(
    "X, method, exc, text",
    [
        ([[1.0]], "QX", ValueError, "X must be an ndarray or sparse matrix."),
        (np.ones((5, 2), np.float32), "QX", ValueError,
         "Input and factor dtypes do not match. self.dtype=dtype('float64') and X.dtype=dtype('float32')"),
        (np.ones((5, 2, 1)), "QX", ValueError, "X must be a 1D or 2D array."),
        (np.ones((5, 2)), "qx", ValueError, "Invalid method 'qx'. Expected one of ['QX', 'QTX', 'XQ', 'XQT']."),
        (np.ones((5, 2)), None, ValueError, "Invalid method 'None'. Expected one of ['QX', 'QTX', 'XQ', 'XQT']."),
        (np.ones((5, 2)), 1, TypeError, "Expected str, got int"),
        (np.ones((4, 2)), "QX", ValueError, "Input X must have compatible shape with Q. Expected 5, got 4."),
        (np.ones((2, 4)), "XQ", ValueError, "Input X must have compatible shape with Q. Expected 5, got 4."),
        (np.ones(5), "XQ", IndexError, "tuple index out of range"),
    ],
)
def test_qmult_errors(X, method, exc, text):
    F = SPQRFactor(matrix(5, 3), use_singletons=True)
    with pytest.raises(exc) as info:
        F.qmult(X, method)
    assert str(info.value) == text


def test_qmult_dense_dispatch():
    F = SPQRFactor(matrix(5, 3), use_singletons=True)
    with pytest.raises(TypeError, match="^No matching signature found$"):
        F._qmult_dense(1, np.ones((5, 2), np.int64))
    with pytest.raises(TypeError, match="^No matching signature found$"):
        F._qmult_dense(1, np.ones(5))
    with pytest.raises(TypeError, match=r"^Expected at least 3 arguments, got 2$"):
        F._qmult_dense(1)
    assert SPQRFactor._qmult_dense.__signatures__.keys() == {"double", "double complex"}
    assert SPQRFactor._qmult_dense["double"].__qualname__ == "SPQRFactor._qmult_dense[double[::1, :]]"
    I = np.asfortranarray(np.eye(5))
    np.testing.assert_allclose(SPQRFactor._qmult_dense["double"](F, 1, I), explicit_q(F))
    np.testing.assert_allclose(F._qmult_dense["double"](1, I), explicit_q(F))
    # A direct call with the other value type or extent is refused, not misread.
    with pytest.raises(ValueError, match="dtype"):
        F._qmult_dense(1, np.ones((5, 2), np.complex128, order="F"))
    with pytest.raises(ValueError, match="compatible shape"):
        F._qmult_dense(1, np.ones((4, 2), order="F"))
    with pytest.raises(ValueError, match="Buffer not fortran contiguous"):
        F._qmult_dense(1, np.ones((5, 2)))
    with pytest.raises(ValueError, match="method code"):
        F._qmult_dense(7, np.ones((5, 2), order="F"))


# ---- solving ------------------------------------------------------------------------------


@pytest.mark.parametrize("dtype, itype", VARIANTS, ids=VARIANT_IDS)
def test_least_squares_agrees_with_lstsq(dtype, itype):
    A = matrix(9, 5, dtype, itype, seed=7)
    F = SPQRFactor(A, use_singletons=True)
    for b in (rhs(9, dtype=dtype), rhs(9, 3, dtype)):
        x = F.solve(b)
        assert x.shape == ((5,) if b.ndim == 1 else (5, 3)) and x.dtype == np.dtype(dtype)
        np.testing.assert_allclose(x, np.linalg.lstsq(A.toarray(), b, rcond=None)[0], atol=1e-12)


@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_transposed_solve_is_minimum_norm(dtype):
    A = matrix(8, 5, dtype, seed=8)
    F = SPQRFactor(A, use_singletons=True)
    b = rhs(5, dtype=dtype)
    x = F.solve(b, transpose=True)
    assert x.shape == (8,)
    # The plain transpose, for complex values too.
    AT = A.toarray().T
    np.testing.assert_allclose(x, np.linalg.lstsq(AT, b, rcond=None)[0], atol=1e-12)


@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
@pytest.mark.parametrize("shape", [(8, 5), (6, 6), (5, 8)], ids=["tall", "square", "wide"])
def test_transposed_solve_is_the_plain_transpose(dtype, shape):
    """transpose=True solves A^T x = b, for complex values too: the
    library's transposed solve is the conjugate-transposed one, A^H x = b.
    With b in the range of A^T the solution is exact (the minimum-norm one
    where A^T x = b is underdetermined), for dense and sparse b, and b is
    left as it was."""
    m, n = shape
    A = matrix(m, n, dtype, seed=8)
    F = SPQRFactor(A, use_singletons=True)
    AT = A.toarray().T
    B = np.asfortranarray(AT @ rhs(m, 3, dtype))
    kept = B.copy()
    expected = np.linalg.lstsq(AT, B, rcond=None)[0]
    np.testing.assert_allclose(F.solve(B, transpose=True), expected, atol=1e-12)
    np.testing.assert_allclose(F.solve(B[:, 1], transpose=True), expected[:, 1], atol=1e-12)
    X = F.solve(sp.csc_array(B), transpose=True, rhs_batch_size=2)
    assert X.format == "csc" and X.dtype == np.dtype(dtype)
    np.testing.assert_allclose(X.toarray(), expected, atol=1e-12)
    np.testing.assert_array_equal(B, kept)


@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
@pytest.mark.parametrize("use_singletons", [False, True])
def test_transposed_solve_of_a_wide_factor_is_what_its_docstring_says(dtype, use_singletons):
    """A^T x = b is overdetermined for a wide A: the factor's transposed
    solve satisfies the equations of `rank` independent columns of A and
    leaves the others out, which is not least squares; spqr_solve gives
    the least-squares solution."""
    doc = " ".join(SPQRFactor.solve.__doc__.split())
    assert ("The transposed solve returns an x that satisfies `rank` of the N equations of A^T x = b exactly, "
            "those of `rank` linearly independent columns of A that the factorization keeps") in doc
    assert "x is not its least-squares solution" in doc and "``spqr_solve(A, b, transpose=True)``" in doc
    D = np.array([[1.0, 0.0, 1.0], [0.0, 1.0, 1.0]], dtype=dtype)
    if np.dtype(dtype).kind == "c":
        D[:, 2] *= 1j
    A = with_itype(D)
    F = SPQRFactor(A, use_singletons=use_singletons)
    if not use_singletons:
        F.factorize(A)
    b = np.ones(3, dtype=dtype)
    x = F.solve(b, transpose=True)
    residual = D.T @ x - b
    kept = np.abs(residual) < 1e-12
    assert kept.sum() == F.rank == 2 and np.linalg.matrix_rank(D[:, kept]) == 2
    least_squares = np.linalg.lstsq(D.T, b, rcond=None)[0]
    assert np.linalg.norm(residual) > np.linalg.norm(D.T @ least_squares - b) + 0.1
    np.testing.assert_allclose(spqr.spqr_solve(A, b, transpose=True), least_squares, atol=1e-12)


def test_square_solve():
    A = matrix(6, 6, seed=9)
    b = rhs(6)
    np.testing.assert_allclose(SPQRFactor(A, use_singletons=True).solve(b), np.linalg.solve(A.toarray(), b),
                               atol=1e-12)


def test_rank_deficiency_warning():
    A = matrix(5, 3, rank=2, seed=2)
    F = SPQRFactor(A, use_singletons=True)
    assert F.rank == 2
    text = "Matrix is rank deficient: rank=2, A.shape=(5, 3). The solution may not be unique."
    b = rhs(5)
    for _ in range(2):
        with pytest.warns(spqr.SPQRRankDeficiencyWarning) as record:
            x = F.solve(b)
        assert [str(w.message) for w in record] == [text]
    # A basic solution: as good a fit as the minimum-norm one.
    x_min = np.linalg.lstsq(A.toarray(), b, rcond=None)[0]
    np.testing.assert_allclose(np.linalg.norm(A @ x - b), np.linalg.norm(A @ x_min - b), atol=1e-12)


def test_full_rank_solve_does_not_warn():
    F = SPQRFactor(matrix(5, 3), use_singletons=True)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        F.solve(rhs(5))


@pytest.mark.parametrize("itype", [np.int32, np.int64])
@pytest.mark.parametrize("batch", [100, 7, 1000])
def test_sparse_rhs_in_batches(itype, batch):
    A = matrix(12, 8, itype=itype, seed=3)
    F = SPQRFactor(A, use_singletons=True)
    B = sp.random_array((12, 250), density=0.05, rng=np.random.default_rng(0), format="csc")
    X = F.solve(B, rhs_batch_size=batch)
    assert X.format == "csc" and X.shape == (8, 250)
    assert X.indptr.dtype == np.dtype(itype) and X.indices.dtype == np.dtype(itype)
    np.testing.assert_allclose(X.toarray(), F.solve(B.toarray()), atol=1e-12)
    XT = F.solve(sp.csc_array(rhs(8, 3)), transpose=True, rhs_batch_size=batch)
    assert XT.shape == (12, 3)


@pytest.mark.parametrize("itype", [np.int32, np.int64])
@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_sparse_rhs_without_columns(itype, dtype):
    F = SPQRFactor(matrix(6, 4, dtype, itype), use_singletons=True)
    X = F.solve(sp.csc_array((6, 0), dtype=dtype))
    assert X.format == "csc" and X.shape == (4, 0) and X.dtype == np.dtype(dtype)
    assert X.indptr.dtype == np.dtype(itype) and X.indices.dtype == np.dtype(itype)
    assert F.solve(sp.csc_array((4, 0)), transpose=True).shape == (6, 0)


def test_sparse_single_column_and_vector():
    F = SPQRFactor(matrix(6, 4), use_singletons=True)
    b = rhs(6)
    expected = F.solve(b)
    np.testing.assert_allclose(F.solve(sp.coo_array(b[:, None])).toarray()[:, 0], expected, atol=1e-13)


@pytest.mark.parametrize(
    "b, kwargs, exc, text",
    [
        ([1.0, 2.0], {}, ValueError, "b must be an ndarray or sparse matrix."),
        (np.ones((5, 1, 1)), {}, ValueError, "b must be a 1D or 2D array."),
        (np.ones(4), {}, ValueError, "Right-hand side b must have compatible shape with A. Got b.shape=(4,), but "
                                     "A.shape=(5, 3) (transpose=False)."),
        (np.ones(5), {"transpose": True}, ValueError, "Right-hand side b must have compatible shape with A. Got "
                                                      "b.shape=(5,), but A.shape=(5, 3) (transpose=True)."),
        (np.ones(5, np.complex128), {}, TypeError,
         "Cannot safely cast b.dtype=dtype('complex128') to self.dtype=dtype('float64')."),
        (np.ones(5), {"rhs_batch_size": 2.5}, TypeError, None),
        (sp.csc_array(np.ones((5, 2))), {"rhs_batch_size": 0}, ValueError, None),
        (sp.csc_array(np.ones((5, 2))), {"rhs_batch_size": -1}, ValueError, None),
    ],
)
def test_solve_errors(b, kwargs, exc, text):
    F = SPQRFactor(matrix(5, 3), use_singletons=True)
    with pytest.raises(exc) as info:
        F.solve(b, **kwargs)
    if text is not None:
        assert str(info.value) == text


def test_solve_casts_integer_rhs():
    F = SPQRFactor(matrix(5, 3), use_singletons=True)
    b = np.arange(5, dtype=np.int64)
    np.testing.assert_allclose(F.solve(b), F.solve(b.astype(float)))


def masked(b):
    return np.ma.MaskedArray(b, mask=np.arange(b.size).reshape(b.shape) % 2 == 0)


@pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")
@pytest.mark.parametrize("make", [masked, lambda b: np.matrix(b.reshape(-1, 1))], ids=["masked", "matrix"])
@pytest.mark.parametrize(
    "call",
    [
        lambda F, A, b: F.solve(b),
        lambda F, A, b: F.qmult(b),
        lambda F, A, b: F.qmult(b, "QTX"),
        lambda F, A, b: spqr.spqr_solve(A, b),
        lambda F, A, b: spqr.spqr_qmult(spqr.spqr(A, mode="householder")[0], b),
    ],
    ids=["solve", "qmult", "qmult-QTX", "spqr_solve", "spqr_qmult"],
)
def test_ndarray_subclass_operands_give_plain_arrays(make, call):
    """The results are plain arrays computed from b's values; b's class and
    mask do not carry over."""
    A = matrix(5, 3, seed=2)
    F = SPQRFactor(A, use_singletons=True)
    b = rhs(5)
    x = call(F, A, make(b))
    assert type(x) is np.ndarray
    expected = call(F, A, b if make is masked else b.reshape(-1, 1))
    np.testing.assert_array_equal(x, expected)


@pytest.mark.parametrize(
    "call",
    [
        lambda F, X: F._solve_dense(X, False),
        lambda F, X: F._solve_dense["double"](X, True),
        lambda F, X: F._qmult_dense(1, X),
        lambda F, X: F._qmult_dense["double"](0, X),
    ],
    ids=["_solve_dense", "_solve_dense-transposed", "_qmult_dense", "_qmult_dense-QTX"],
)
def test_dense_kernels_take_writable_arrays_only(call):
    F = SPQRFactor(matrix(5, 5), use_singletons=True)
    X = np.asfortranarray(rhs(5, 2))
    X.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        call(F, X)
    assert call(F, X.copy(order="F")).shape == (5, 2)


def test_solve_dense_direct_calls_are_checked():
    F = SPQRFactor(matrix(5, 3), use_singletons=True)
    assert F._solve_dense["double"].__qualname__ == "SPQRFactor._solve_dense[double[::1, :]]"
    with pytest.raises(TypeError, match="^Argument 'b' must not be None$"):
        F._solve_dense["double"](None, False)
    with pytest.raises(ValueError, match="rows"):
        F._solve_dense(np.ones((3, 1), order="F"), False)
    with pytest.raises(ValueError, match="dtype"):
        F._solve_dense(np.ones((5, 1), np.complex128, order="F"), False)


@pytest.mark.needs_hooks
def test_repeated_solves_free_their_intermediates(live):
    F = SPQRFactor(matrix(10, 6), use_singletons=True)
    b = rhs(10, 2)
    F.solve(b)
    F.solve(rhs(6, 2), transpose=True)
    before = live()
    for _ in range(20):
        F.solve(b)
        F.solve(rhs(6, 2), transpose=True)
        F.solve(sp.csc_array(b), rhs_batch_size=1)
        F.qmult(b)
    assert live() == before


@pytest.mark.parametrize("name", ["ash219", "lp_share1b", "lpi_galenet", "lpi_itest6", "lp_e226"])
def test_collection_least_squares(name):
    A = load(name)
    if A.shape[0] < A.shape[1]:
        A = sp.csc_array(A.T)
    m, n = A.shape
    F = SPQRFactor(A, use_singletons=True)
    b = rhs(m, seed=5)
    D = A.toarray()
    expected = np.linalg.lstsq(D, b, rcond=None)[0]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", spqr.SPQRRankDeficiencyWarning)
        x = F.solve(b)
    # Both are least-squares solutions: equal residual norms, and equal
    # solutions when the matrix has full column rank.
    np.testing.assert_allclose(np.linalg.norm(D @ x - b), np.linalg.norm(D @ expected - b), rtol=1e-8)
    if F.rank == n:
        np.testing.assert_allclose(x, expected, atol=1e-8 * max(1.0, np.abs(expected).max()))
    Q = F.qmult(np.eye(m))
    np.testing.assert_allclose(Q.T @ Q, np.eye(m), atol=1e-10)


# ---- copy --------------------------------------------------------------------------------


@pytest.mark.parametrize("dtype, itype", VARIANTS, ids=VARIANT_IDS)
def test_copy_is_independent(dtype, itype):
    A = matrix(9, 6, dtype, itype, seed=11)
    F = SPQRFactor(A, use_singletons=True)
    b = rhs(9, 2, dtype)
    x = F.solve(b)
    Q = explicit_q(F)
    G = F.copy()
    assert type(G) is SPQRFactor and G is not F
    assert G.info == F.info and G.shape == F.shape and G.rank == F.rank
    # The copy's own allocations do not count in the statistics it copies.
    assert G.copy().info == G.info and G.copy().copy().info.memory == F.info.memory
    assert G.dtype is F.dtype and G.itype is F.itype
    np.testing.assert_array_equal(G.perm, F.perm)
    np.testing.assert_array_equal(G.solve(b), x)
    np.testing.assert_array_equal(explicit_q(G), Q)
    # Refactor the source with other values, then drop it.
    B = A.copy()
    B.data = B.data * 2 - 1
    F2 = SPQRFactor(A)
    H = F2.copy()
    F2.factorize(B)
    H.factorize(A)
    np.testing.assert_allclose(H.solve(b), x, atol=1e-12)
    del F
    gc.collect()
    np.testing.assert_array_equal(G.solve(b), x)


def test_copy_of_an_analysis():
    A = matrix(7, 5, seed=12)
    F = SPQRFactor(A)
    G = F.copy()
    assert not G.is_numeric and G.copy().info == F.info
    G.factorize(A)
    assert G.is_numeric and not F.is_numeric
    b = rhs(7)
    np.testing.assert_allclose(G.solve(b), np.linalg.lstsq(A.toarray(), b, rcond=None)[0], atol=1e-12)


@pytest.mark.needs_hooks
@pytest.mark.parametrize("kind", ["singletons", "rank_deficient"])
def test_copy_of_singleton_and_rank_deficient_factors(kind, live):
    if kind == "singletons":
        D = np.array([[1.0, 2.0, 0.0, 1.0], [0.0, 3.0, 4.0, 0.0], [0.0, 5.0, 6.0, 2.0], [0.0, 1.0, 1.0, 1.0],
                      [0.0, 0.0, 2.0, 3.0]])
        A = with_itype(D)
    else:
        A = matrix(9, 6, rank=4, seed=15)
    before = live()
    F = SPQRFactor(A, use_singletons=True)
    if kind == "singletons":
        assert F.info.n1cols > 0
    else:
        assert F.rank == 4
    G = F.copy()
    b = rhs(A.shape[0], 2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", spqr.SPQRRankDeficiencyWarning)
        np.testing.assert_array_equal(G.solve(b), F.solve(b))
        np.testing.assert_array_equal(G.solve(rhs(A.shape[1]), transpose=True),
                                      F.solve(rhs(A.shape[1]), transpose=True))
    np.testing.assert_array_equal(explicit_q(G), explicit_q(F))
    del F
    np.testing.assert_array_equal(G.qmult(b, "QTX"), G.qmult(b, "QTX"))
    del G
    assert live() == before


def test_copy_arguments():
    F = SPQRFactor(matrix(4, 3))
    with pytest.raises(TypeError, match=r"^copy\(\) takes exactly 0 positional arguments \(1 given\)$"):
        F.copy(1)


@pytest.mark.needs_hooks
def test_copy_frees_everything(live):
    A = matrix(15, 9, np.complex128, seed=13)
    F = SPQRFactor(A, use_singletons=True)
    before = live()
    G = F.copy()
    G.solve(rhs(15, dtype=np.complex128))
    del G
    assert live() == before


@pytest.mark.needs_hooks
def test_copy_refuses_task_parallel_analyses_and_stray_blocks(live):
    F = SPQRFactor(matrix(12, 8, seed=14), use_singletons=True)
    before = live()
    assert hooks["altered_copy"](F, "ntasks=1").rank == F.rank
    with pytest.raises(NotImplementedError, match="^SPQR task parallelism and GPU not yet supported.$"):
        hooks["altered_copy"](F, "ntasks=2")
    hooks["altered_copy"](F, "rblock_last")
    hooks["altered_copy"](F, "rblock_end")
    with pytest.raises(spqr.SPQRError, match="^Failed to copy Rblock pointers.$"):
        hooks["altered_copy"](F, "rblock_past")
    assert live() == before
    np.testing.assert_allclose(F.copy().solve(rhs(12)), F.solve(rhs(12)))


@pytest.mark.parametrize("shape", [(3, 3), (1, 1), (0, 3), (3, 0), (0, 0)])
def test_copy_of_an_all_zero_matrix(shape):
    # Its R blocks are empty and sit at the start of empty stacks.
    A = sp.csc_array(shape)
    F = SPQRFactor(A)
    F.factorize(A)
    G = F.copy()
    assert G.rank == 0 and G.shape == shape
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", spqr.SPQRRankDeficiencyWarning)
        np.testing.assert_array_equal(G.solve(np.ones(shape[0])), F.solve(np.ones(shape[0])))
    np.testing.assert_array_equal(explicit_q(G), explicit_q(F))


@pytest.mark.needs_hooks
def test_copy_failure_traceback():
    F = SPQRFactor(matrix(6, 4), use_singletons=True)
    with pytest.raises(NotImplementedError) as info:
        hooks["altered_copy"](F, "ntasks=3")
    names = [entry.name for entry in info.traceback]
    tail = ["morlax.spqr._copy_spqr_symbolic_base", "morlax.spqr._copy_spqr_symbolic",
            "morlax.spqr._copy_spqr_factor_base", "morlax.spqr._copy_spqr_factor", "morlax.spqr.SPQRFactor.copy"]
    assert names[-5:] == tail[::-1]


# ---- 32-bit indices on large matrices -------------------------------------------------


def test_int32_arrow_matrix_is_analysed_with_64_bit_arithmetic():
    """The frontal matrix of the 46,500-column arrow matrix has more entries
    than 32-bit arithmetic counts: with int32 indices the library refused the
    valid input; now it is analysed as with int64 indices and its index
    results keep int32."""
    A = arrow(46500)
    F, G = SPQRFactor(A), SPQRFactor(arrow(46500, np.int64))
    assert F.itype == np.dtype(np.int32) and G.itype == np.dtype(np.int64)
    assert "with 'int32' indices" in repr(F)
    assert F.perm.dtype == np.int32 and F.copy().perm.dtype == np.int32
    np.testing.assert_array_equal(F.perm, G.perm)
    for field in ("nnzR_upper_bound", "nnzH_upper_bound", "nf", "ordering", "flops_upper_bound"):
        assert getattr(F.info, field) == getattr(G.info, field)
    assert F.info.nnzR_upper_bound > 2**30


def test_int32_arrow_matrix_with_amd_does_not_crash():
    # AMD orders the arrow's dense 46,500-square S^T S: 32-bit CHOLMOD
    # overflowed counting it, allocated 13 GB and wrote past them; with
    # 64-bit indices it asks for 26 GB, which the limit refuses (so does a
    # machine of less memory), an error the caller can catch.
    code = """
import sys
sys.path.insert(0, {tests!r})
import numpy as np
from morlax.spqr import SPQRFactor, SPQROutOfMemoryError
from spqr_matrices import arrow
for itype in (np.int32, np.int64):
    try:
        SPQRFactor(arrow(46500, itype), use_singletons=True, order="amd")
    except SPQROutOfMemoryError:
        print("out of memory")
""".format(tests=os.path.dirname(__file__))
    done = run_with_memory_limit(code)
    assert (done.returncode, done.stdout.splitlines()) == (0, ["out of memory"] * 2), done.stderr


def test_int32_explicit_q_runs_with_64_bit_arithmetic():
    """spqr's full and economic modes build Q by factorizing A with the
    identity appended: the 32,554-square cyclic bidiagonal matrix (n*n just
    under 2^30) then has fronts 32-bit arithmetic cannot count, and with
    int32 indices the library refused the valid input ("invalid input (code
    -4)").  Now it runs as with int64 indices, which asks for a 17 GB block:
    under an 8 GiB limit both index types fail alike, with an error the
    caller can catch (a cheap stand-in for the minute-long success)."""
    code = """
import sys
sys.path.insert(0, {tests!r})
import numpy as np
import morlax.spqr as spqr
from spqr_matrices import cyclic_bidiagonal
for itype in (np.int32, np.int64):
    for mode in ("economic", "full"):
        try:
            spqr.spqr(cyclic_bidiagonal(32554, itype), mode=mode)
            print("done")
        except spqr.SPQRError as e:
            print(type(e).__name__)
""".format(tests=os.path.dirname(__file__))
    done = run_with_memory_limit(code, gib=8)
    assert (done.returncode, done.stdout.splitlines()) == (0, ["SPQROutOfMemoryError"] * 4), done.stderr


@pytest.mark.parametrize("mode", ["r", "householder"])
def test_int32_r_and_householder_modes_at_their_bound(mode):
    """Without an explicit Q the 32,767-square cyclic bidiagonal matrix
    (n*n just under 2^30) runs with 32-bit indices and the 32,768-square one
    with 64-bit ones: both give the results of int64 indices."""
    for n in (32767, 32768):
        narrow, wide = spqr.spqr(cyclic_bidiagonal(n), mode=mode), spqr.spqr(cyclic_bidiagonal(n, np.int64), mode=mode)
        if mode == "householder":
            narrow, wide = (*narrow[0], *narrow[1:]), (*wide[0], *wide[1:])
        for got, expected in zip(narrow, wide):
            if got is None:
                assert expected is None
            elif sp.issparse(got):
                assert got.indices.dtype == np.int32 and got.indptr.dtype == np.int32
                np.testing.assert_array_equal(got.indptr, expected.indptr)
                np.testing.assert_array_equal(got.indices, expected.indices)
                np.testing.assert_array_equal(got.data, expected.data)
            else:
                assert got.dtype == (np.int32 if expected.dtype == np.int64 else expected.dtype)
                np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_int32_factor_run_with_64_bit_indices_keeps_int32(dtype):
    """A matrix whose sizes may overflow 32-bit arithmetic (here N*N >= 2^30)
    is factorized with 64-bit indices behind the caller's int32: every
    operation works and every index result is int32."""
    n = 40000
    A = tridiagonal(n, np.int32, dtype)
    wide = SPQRFactor(tridiagonal(n, np.int64, dtype))
    F = SPQRFactor(A)
    assert F.itype == np.dtype(np.int32) and F.perm.dtype == np.int32
    np.testing.assert_array_equal(F.perm, wide.perm)
    with pytest.raises(ValueError, match="integer size"):
        F.factorize(tridiagonal(n, np.int64, dtype))
    B = A.copy()
    B.data[::7] = 0  # a thinned pattern, as in any refactorization
    B.eliminate_zeros()
    F.factorize(B)
    wide.factorize(with_itype(B, np.int64))
    b = rhs(n, 2, dtype)
    for G in (F, F.copy()):
        assert G.perm.dtype == np.int32
        np.testing.assert_allclose(G.solve(b), wide.solve(b), atol=1e-12)
        np.testing.assert_allclose(G.solve(b, transpose=True), wide.solve(b, transpose=True), atol=1e-12)
        np.testing.assert_allclose(G.qmult(b), wide.qmult(b), atol=1e-12)
        X = G.solve(sp.csc_array(b), rhs_batch_size=1)
        assert X.indices.dtype == np.int32 and X.indptr.dtype == np.int32
        np.testing.assert_allclose(X.toarray(), wide.solve(b), atol=1e-12)
        for method in ("QX", "XQT"):
            S = sp.csc_array(np.eye(n, 2, dtype=dtype) if method == "QX" else np.eye(2, n, dtype=dtype))
            Y = G.qmult(S, method)
            assert Y.indices.dtype == np.int32 and Y.indptr.dtype == np.int32
            np.testing.assert_allclose(Y.toarray(), wide.qmult(with_itype(S, np.int64), method).toarray(),
                                       atol=1e-12)


PASS_WIDE = "; pass a matrix with 64-bit index arrays (int64 indptr and indices)."


@pytest.mark.needs_hooks
@pytest.mark.parametrize(
    "values, fits",
    [
        ([], True),
        ([0, 2**31 - 1, -(2**31)], True),
        ([2**31 - 1, 2**31], False),
        ([-(2**31) - 1, 0], False),
        ([-(2**40), 2**40], False),
    ],
)
def test_int32_caller_gets_index_results_only_when_they_fit(values, fits):
    """Index results of a 64-bit run go back to a caller of 32-bit indices,
    a permutation copied from the library's array and a result matrix's
    arrays converted: a value int32 cannot hold is refused rather than
    wrapped."""
    wide = np.array(values, np.int64)
    x = types.SimpleNamespace(indptr=np.array([0, len(values)], np.int64), indices=wide.copy())
    if fits:
        narrow = hooks["narrow_index_array"](wide)
        assert narrow.dtype == np.int32 and narrow.tolist() == values
        hooks["retype_indices"](x, np.dtype(np.int32))
        assert x.indices.dtype == x.indptr.dtype == np.int32 and x.indices.tolist() == values
        return
    with pytest.raises(spqr.SPQROverflowError) as info:
        hooks["narrow_index_array"](wide)
    assert str(info.value) == "An index of the result does not fit 32 bits" + PASS_WIDE
    with pytest.raises(spqr.SPQROverflowError) as info:
        hooks["retype_indices"](x, np.dtype(np.int32))
    assert str(info.value) == "The indices of the result do not fit 32 bits" + PASS_WIDE
    assert x.indices.dtype == np.int64


@pytest.mark.needs_hooks
@pytest.mark.parametrize(
    "dtype, values, error",
    [
        (np.longlong, [0, 2**31 - 1], None),
        (np.longlong, [0, 2**31], spqr.SPQROverflowError),
        (">i8", [-(2**31), 5], None),
        (">i8", [-(2**31) - 1, 5], spqr.SPQROverflowError),
        (np.uint32, [0, 2**31], spqr.SPQROverflowError),
        (np.int16, [-(2**15), 2**15 - 1], None),
        # NumPy reads uint64 as int64 only by wrapping.
        (np.uint64, [0, 1], TypeError),
    ],
)
def test_result_index_arrays_of_any_integer_type_narrow_by_their_values(dtype, values, error):
    """A result matrix's index arrays of another integer type than the
    library's int64 narrow to int32 by their values as well."""
    x = types.SimpleNamespace(indptr=np.array([0, len(values)], dtype), indices=np.array(values, dtype))
    if error:
        with pytest.raises(error):
            hooks["retype_indices"](x, np.dtype(np.int32))
        return
    hooks["retype_indices"](x, np.dtype(np.int32))
    assert x.indices.dtype == x.indptr.dtype == np.int32 and x.indices.tolist() == values


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda A, X: SPQRFactor(A, use_singletons=True).qmult(X), "X"),
        (lambda A, X: SPQRFactor(A, use_singletons=True).solve(X), "b"),
        (lambda A, X: spqr.spqr_qmult(spqr.spqr(A, mode="householder")[0], X), "X"),
    ],
    ids=["qmult", "solve", "spqr_qmult"],
)
def test_int32_factor_refuses_operands_beyond_32_bit_arithmetic(call, name, tmp_path):
    """A factorization with 32-bit indices refuses a dense operand of more
    entries than 32-bit arithmetic addresses, before the library reads it (a
    sparse file stands in for the 16 GiB array)."""
    columns = 2**31 // 4 + 1
    X = np.memmap(tmp_path / "X", dtype=np.float64, mode="w+", shape=(4, columns), order="F")
    with pytest.raises(spqr.SPQROverflowError, match=rf"^{name} with 4 rows and {columns} columns has more entries than "
                                            r"32-bit index arithmetic can address; pass a matrix with 64-bit index "
                                            r"arrays \(int64 indptr and indices\)\.$"):
        call(matrix(4, 3), X)


def test_int32_factor_refuses_sparse_operands_beyond_32_bit_arithmetic():
    F = SPQRFactor(with_itype(sp.eye_array(65536, 4)), use_singletons=True)
    X = with_itype(sp.csc_array((65536, 32769)))
    with pytest.raises(spqr.SPQROverflowError, match="^X with 65536 rows and 32769 columns has more entries"):
        F.qmult(X)


def test_int32_factor_refuses_right_hand_sides_beyond_32_bit_arithmetic_before_copying_them():
    """The refusals above came after a b not already column-major was copied,
    and after a sparse b's batch buffer was made (16 GiB: under the 6 GiB
    limit here, a MemoryError).  Now they come first, a batch named as one.
    At the limit, or with int64 indices, b goes on to its copy."""
    setup = """
import morlax.spqr as spqr
def factor(A):
    return spqr.SPQRFactor(A, use_singletons=True)
def b(rows, cols):
    return np.broadcast_to(np.ones((1, 1)), (rows, cols))  # owns one value
square, tall = with_itype(sp.eye_array(2)), with_itype(sp.eye_array(2**16, 4))
"""
    dense = "SPQROverflowError: " + beyond_int32("b with 2 rows and 1073741824 columns")
    cases = [
        ("factor(with_itype(sp.eye_array(1))).solve(b(1, 2**31 - 1))", "MemoryError"),
        ("factor(square).solve(b(2, 2**30))", dense),
        ("spqr.spqr_solve(square, b(2, 2**30))", dense),
        ("factor(with_itype(square, np.int64)).solve(b(2, 2**30))", "MemoryError"),
        ("factor(tall).solve(sp.csc_array((2**16, 2**15)), rhs_batch_size=2**15)",
         "SPQROverflowError: " + beyond_int32("A batch of 32768 right-hand sides with 65536 rows",
                                              "a smaller rhs_batch_size or ")),
        ("factor(tall).solve(sp.csc_array((4, 2**15)), transpose=True, rhs_batch_size=2**15)",
         "SPQROverflowError: " + beyond_int32("A batch of 32768 solutions with 65536 rows",
                                              "a smaller rhs_batch_size or ")),
    ]
    assert outcomes_under_memory_limit(setup, [call for call, _ in cases]) == [outcome for _, outcome in cases]


def test_int32_products_with_q_refuse_operands_beyond_32_bit_arithmetic_before_copying_them():
    """A dense X not already column-major was copied whole before its size
    was refused (16 GiB here: under the 6 GiB limit a MemoryError, which
    spqr_qmult then reported as an X that is no array), and a sparse X was
    converted to CSC first.  Now its shape is refused first, by the extent
    that counts for each method; with int64 indices X goes on to its copy."""
    setup = """
import morlax.spqr as spqr
def X(rows, cols):
    return np.broadcast_to(np.ones((1, 1)), (rows, cols))  # owns one value
A = with_itype(sp.eye_array(10, 3))
F, F64 = spqr.SPQRFactor(A, use_singletons=True), spqr.SPQRFactor(with_itype(A, np.int64), use_singletons=True)
house, house64 = spqr.spqr(A, mode="householder")[0], spqr.spqr(with_itype(A, np.int64), mode="householder")[0]
k = 214748365
"""
    wide = "SPQROverflowError: " + beyond_int32("X with 10 rows and 214748365 columns")
    tall = "SPQROverflowError: " + beyond_int32("X with 214748365 rows and 10 columns")
    cases = [
        ("F.qmult(X(10, k))", wide),
        ("F.qmult(X(10, k), 'QTX')", wide),
        ("F.qmult(X(k, 10), 'XQ')", tall),
        ("F.qmult(X(k, 10), 'XQT')", tall),
        ("spqr.spqr_qmult(house, X(10, k))", wide),
        ("spqr.spqr_qmult(house, X(10, k), 'QTX')", wide),
        ("spqr.spqr_qmult(house, X(k, 10), 'XQ')", tall),
        ("spqr.spqr_qmult(house, X(k, 10), 'XQT')", tall),
        ("F64.qmult(X(10, k))", "MemoryError"),
        ("spqr.spqr_qmult(house64, X(k, 10), 'XQ')", "MemoryError"),
        ("F.qmult(sp.coo_array((10, 2**31 - 1)))",
         "SPQROverflowError: " + beyond_int32("X with 10 rows and 2147483647 columns")),
        ("spqr.spqr_qmult(house, sp.coo_array((10, 2**31)))",
         "SPQROverflowError: X with 10 rows, 2147483648 columns and 0 entries does not fit the 32-bit indices of H, "
         "whose index type the product takes; pass H with 64-bit index arrays (int64 indptr and indices)."),
    ]
    assert outcomes_under_memory_limit(setup, [call for call, _ in cases]) == [outcome for _, outcome in cases]


@pytest.mark.parametrize("method", ["QX", "XQT"])
def test_int32_householder_product_takes_sparse_operands_beyond_32_bit_arithmetic(method):
    """The library multiplies a sparse X by the Householder vectors one block
    of columns at a time (of X^T for XQ and XQT), so with an int32 H a sparse
    X of more than 2^31 entries counted as rows x columns needs no refusal
    (the factor's product, which makes X dense, does).  Each product costs a
    pass over all those entries."""
    m, k = 65536, 32769
    H = with_itype(sp.csc_array(([1.0, 0.5, 1.0, -0.25], ([0, 1, 1, m - 1], [0, 0, 1, 1])), shape=(m, 2)))
    house = (H, np.array([1.2, 0.8]), np.random.default_rng(0).permutation(m).astype(np.int32))
    X = with_itype(sp.coo_array((np.arange(1.0, 5.0), ([0, 1, m - 1, 7], [0, 5, k - 1, k - 1])), shape=(m, k)))
    operand = X if method == "QX" else with_itype(X.T)
    Y = spqr.spqr_qmult(house, operand, method)
    assert Y.shape == operand.shape and Y.indices.dtype == np.int32 and Y.indptr.dtype == np.int32
    # The columns of X holding entries, each multiplied as a dense vector;
    # the others stay empty.
    pieces = []
    for j in (0, 5, k - 1):
        if method == "QX":
            got, expected = Y[:, [j]].toarray(), spqr.spqr_qmult(house, X[:, [j]].toarray())
        else:
            got, expected = Y[[j], :].toarray(), spqr.spqr_qmult(house, operand[[j], :].toarray(), method)
        np.testing.assert_allclose(got, expected, atol=1e-15)
        pieces.append(np.count_nonzero(got))
    assert Y.nnz == sum(pieces) > 0


def test_int32_householder_product_names_why_a_sparse_operand_does_not_fit():
    """A sparse X reaches the library with the index type of H: with an int32
    H, an X beyond 32-bit indices is refused, naming H as the way out."""
    house = spqr.spqr(matrix(6, 4), mode="householder")[0]
    X = sp.csc_array((2**31, 6))
    assert X.indices.dtype == np.int64
    with pytest.raises(spqr.SPQROverflowError) as info:
        spqr.spqr_qmult(house, X, "XQ")
    assert str(info.value) == ("X with 2147483648 rows, 6 columns and 0 entries does not fit the 32-bit indices "
                               "of H, whose index type the product takes; pass H with 64-bit index arrays (int64 "
                               "indptr and indices).")


def test_the_library_prints_nothing():
    """Statuses reach the caller as exceptions only: an out-of-memory inside
    SPQR (a 2^40-row matrix) printed CHOLMOD's error message to stderr."""
    code = """
import numpy as np, scipy.sparse as sp
from morlax.spqr import SPQRFactor, SPQROutOfMemoryError, spqr, spqr_solve
A = sp.csc_array((np.ones(1), np.zeros(1, np.int64), np.array([0, 1], np.int64)), shape=(2**40, 1))
calls = [lambda: SPQRFactor(A), lambda: SPQRFactor(A, use_singletons=True), lambda: spqr(A, mode="r"),
         lambda: spqr(A, mode="householder"), lambda: spqr_solve(A, np.ones(1), transpose=True)]
for call in calls:
    try:
        call()
    except SPQROutOfMemoryError:
        print("out of memory")
"""
    done = run_with_memory_limit(code)
    assert (done.returncode, done.stderr, done.stdout.split()) == (0, "", ["out", "of", "memory"] * 5)
