"""morlax.umfpack: start-up, exceptions and status translation, UMFControl, UMFInfo."""
import copy
import inspect
import math
import pickle
import re
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp

import morlax.umfpack as umfpack
from morlax.umfpack import UMFControl, UMFFactor, UMFInfo  # noqa: E402

from matrices import with_itype


# ---------------------------------------------------------------------------
# Start-up and public surface


def test_no_all_and_star_import_binds_public_names():
    assert not hasattr(umfpack, "__all__")
    namespace = {}
    exec("from morlax.umfpack import *", namespace)
    for name in ["np", "issparse", "csr_array", "csc_array", "hstack", "SparseEfficiencyWarning", "warnings",
                 "validate_csc_input", "UMFFactor", "UMFControl", "UMFInfo", "umf_factor", "umf_solve",
                 "UMFPACKError", "UMFPACKWarning", "UMFPACKSingularMatrixError"]:
        assert name in namespace, name
    assert "_REPORT_DOC" not in namespace


@pytest.mark.parametrize("name", [
    "_STATUS_TABLE", "_INFO_INDEX", "_INFO_INT_FIELDS", "_BOOL_FIELDS", "_CONTROL_INDEX", "_CONTROL_INT_FIELDS",
    "_CONTROL_BOOL_FIELDS", "_STRATEGY_CODES", "_STRATEGY_NAMES", "_SCALE_CODES", "_SCALE_NAMES",
    "_ORDERING_CODES", "_ORDERING_NAMES", "_CONTROL_ENUMS", "_INFO_ENUMS", "_TRANS_CODES", "_handle_errors",
])
def test_private_tables_are_not_attributes(name):
    with pytest.raises(AttributeError):
        getattr(umfpack, name)


def test_module_attributes():
    assert umfpack.np is np
    assert umfpack.csc_array is sp.csc_array and umfpack.hstack is sp.hstack
    assert callable(umfpack._unpickle_UMFInfo)
    assert umfpack.__name__ == "morlax.umfpack"
    assert umfpack.__doc__.lstrip().startswith("=")
    assert "Unsymmetric Multifrontal LU Decomposition (:mod:`morlax.umfpack`)" in umfpack.__doc__


def test_test_registry():
    keys = list(umfpack.__test__)
    assert [k.split(" (line ")[0] for k in keys] == ["umf_factor", "umf_solve"]
    for key, func in zip(keys, [umfpack.umf_factor, umfpack.umf_solve]):
        assert key == f"{func.__name__} (line {func.__code__.co_firstlineno})"
        assert umfpack.__test__[key] is func.__doc__


def test_defaults_and_signatures():
    assert UMFFactor.factorize.__defaults__ == (None,)
    assert UMFFactor.report_info.__defaults__ == (2,)
    assert UMFFactor.report_symbolic.__defaults__ == (4,)
    assert UMFFactor.report_numeric.__defaults__ == (4,)
    assert UMFFactor.solve.__kwdefaults__ == {"trans": "N", "rhs_batch_size": 100}
    assert umfpack.umf_solve.__kwdefaults__ == {"trans": "N", "rhs_batch_size": 100, "control": None}
    assert umfpack.umf_factor.__kwdefaults__ == {"control": None}
    assert str(inspect.signature(umfpack.umf_solve)) == \
        "(A, b, *, trans='N', rhs_batch_size=100, control=None, **kwargs)"
    assert str(inspect.signature(UMFFactor.solve)) == "(self, b, *, trans='N', rhs_batch_size=100)"
    assert list(UMFFactor._solve_dense.__signatures__) == [
        "int32_t|double", "int32_t|double complex", "int64_t|double", "int64_t|double complex"]
    assert list(UMFFactor._slogdet.__signatures__) == ["double", "double complex"]


def raises_section(doc):
    """The classes a numpydoc docstring's Raises section names."""
    lines = doc.splitlines()
    start = lines.index("Raises") + 2
    end = next(i for i in range(start, len(lines) - 1) if set(lines[i + 1]) == {"-"})
    return {line for line in lines[start:end] if line and not line.startswith(" ")}


def _singular(solve):
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        solve(with_itype([[1.0, 2.0], [2.0, 4.0]]), np.ones(2))


def _nearly_singular(solve):
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        solve(with_itype([[1.0, 1.0], [1.0, np.nextafter(1.0, 2.0)]]), np.ones(2))


@pytest.mark.parametrize("solve", [
    pytest.param(umfpack.umf_solve, id="umf_solve"),
    pytest.param(lambda A, b, **kwargs: umfpack.umf_factor(A).solve(b, **kwargs), id="UMFFactor.solve"),
])
@pytest.mark.parametrize("run", [
    _singular,
    _nearly_singular,
    lambda solve: solve(with_itype([[1.0, 2.0, 0.0], [0.0, 1.0, 3.0]]), np.ones(2)),
    lambda solve: solve(with_itype(np.eye(3)), np.ones(4)),
    lambda solve: solve(with_itype(np.eye(3)), np.ones(3), trans="X"),
    lambda solve: solve(with_itype(np.eye(3)), np.ones(3, complex)),
], ids=["singular", "nearly-singular", "not-square", "b-rows", "trans", "b-dtype"])
def test_solve_docstrings_name_what_they_raise(solve, run):
    doc = (umfpack.umf_solve if solve is umfpack.umf_solve else UMFFactor.solve).__doc__
    with pytest.raises(Exception) as info:
        run(solve)
    assert type(info.value).__name__ in raises_section(doc)


def test_symbolic_factor_solve_raises_what_its_docstring_names():
    with pytest.raises(umfpack.UMFPACKError) as info:
        UMFFactor(with_itype(np.eye(3))).solve(np.ones(3))
    assert type(info.value).__name__ in raises_section(UMFFactor.solve.__doc__)


def test_report_docstrings():
    doc = umfpack._REPORT_DOC
    assert len(doc) == 490 and doc.endswith("\n\n")
    assert doc.startswith("Print a report of the {kind} factorization.")
    assert UMFFactor.report_symbolic.__doc__ == doc.format(kind="symbolic")
    assert UMFFactor.report_numeric.__doc__ == doc.format(kind="numeric")
    assert UMFFactor.report_control.__doc__ is UMFControl.report.__doc__
    assert UMFFactor.report_info.__doc__.startswith("Print a report of the UMFInfo structure.")
    assert UMFFactor.__init__.__doc__.startswith("Compute the symbolic analysis.")
    assert UMFInfo.__doc__.startswith("A data class to store UMFPACK info.")
    assert UMFControl.__doc__.startswith("The class used to manage UMFPACK control parameters.")
    assert UMFControl.report.__doc__.startswith("Print a report of the control structure to stdout.")


def test_second_import_returns_same_module():
    import importlib
    assert importlib.import_module("morlax.umfpack") is umfpack


# ---------------------------------------------------------------------------
# Exceptions and status translation

EXCEPTIONS = [
    ("UMFPACKWarning", ("Warning",), "A warning occurred in a UMFPACK routine."),
    ("UMFPACKSingularMatrixWarning", ("UMFPACKWarning",), "A singular matrix was encountered in a UMFPACK routine."),
    ("UMFPACKDeterminantUnderflowWarning", ("UMFPACKWarning",),
     "A determinant underflow was encountered in a UMFPACK routine."),
    ("UMFPACKDeterminantOverflowWarning", ("UMFPACKWarning",),
     "A determinant overflow was encountered in a UMFPACK routine."),
    ("UMFPACKError", ("Exception",), "An error occurred in a UMFPACK routine."),
    ("UMFPACKOutOfMemoryError", ("MemoryError", "UMFPACKError"), "UMFPACK ran out of memory."),
    ("UMFPACKInvalidNumericObjectError", ("UMFPACKError",),
     "An invalid Numeric object was passed to a UMFPACK routine."),
    ("UMFPACKInvalidSymbolicObjectError", ("UMFPACKError",),
     "An invalid Symbolic object was passed to a UMFPACK routine."),
    ("UMFPACKArgumentMissingError", ("UMFPACKError",), "A required argument was missing in a UMFPACK routine."),
    ("UMFPACKNonpositiveError", ("UMFPACKError",), "A non-positive value for n was passed to a UMFPACK routine."),
    ("UMFPACKInvalidMatrixError", ("UMFPACKError",), "An invalid matrix was passed to a UMFPACK routine."),
    ("UMFPACKDifferentPatternError", ("UMFPACKError",),
     "A matrix with a different nonzero pattern was passed to a UMFPACK routine."),
    ("UMFPACKInvalidSystemError", ("UMFPACKError",), "An invalid system type was passed to a UMFPACK routine."),
    ("UMFPACKInvalidPermutationError", ("UMFPACKError",), "An invalid permutation was passed to a UMFPACK routine."),
    ("UMFPACKInternalError", ("UMFPACKError",), "An internal error occurred in a UMFPACK routine."),
    ("UMFPACKFileIOError", ("UMFPACKError",), "A file I/O error occurred in a UMFPACK routine."),
    ("UMFPACKOrderingFailedError", ("UMFPACKError",), "The ordering algorithm failed in a UMFPACK routine."),
    ("UMFPACKInvalidBlobError", ("UMFPACKError",), "An invalid blob was passed to a UMFPACK routine."),
    ("UMFPACKSingularMatrixError", ("UMFPACKError",), "A singular matrix was encountered in a UMFPACK routine."),
]


@pytest.mark.parametrize("name, bases, doc", EXCEPTIONS)
def test_exception_classes(name, bases, doc):
    cls = getattr(umfpack, name)
    assert cls.__module__ == "morlax.umfpack"
    assert cls.__doc__ == doc
    assert tuple(b.__name__ for b in cls.__bases__) == bases
    assert issubclass(cls, Warning) == name.endswith("Warning")


def test_exception_order_in_module_dict():
    names = [n for n in vars(umfpack) if n.startswith("UMFPACK")]
    assert names == [e[0] for e in EXCEPTIONS]


def test_status_singular_warns_with_code_and_keeps_numeric():
    A = with_itype([[1.0, 2.0], [2.0, 4.0]])
    f = UMFFactor(A)
    with pytest.warns(umfpack.UMFPACKSingularMatrixWarning) as record:
        f.factorize()
    assert str(record[0].message) == "Matrix is singular. (code 1)"
    assert f.is_numeric


def test_status_warning_turned_into_error_raises_but_keeps_numeric():
    import warnings

    f = UMFFactor(with_itype([[1.0, 2.0], [2.0, 4.0]]))
    with warnings.catch_warnings():
        warnings.simplefilter("error", umfpack.UMFPACKSingularMatrixWarning)
        with pytest.raises(umfpack.UMFPACKSingularMatrixWarning, match=r"Matrix is singular\. \(code 1\)"):
            f.factorize()
    assert f.is_numeric


SQUARE = [[2.0, 1.0, 0.0], [0.0, 3.0, 1.0], [1.0, 0.0, 4.0]]


def _refactor_other_pattern():
    UMFFactor(with_itype(SQUARE)).factorize(with_itype([[2.0, 0.0, 0.0], [1.0, 3.0, 1.0], [1.0, 0.0, 4.0]]))


def _determinant_of_rectangle():
    umfpack.umf_factor(with_itype([[2.0, 1.0, 0.0], [0.0, 3.0, 1.0]])).slogdet()


def _solve_without_numeric():
    A = with_itype(SQUARE)
    UMFFactor(A)._solve_dense(0, np.ones((3, 1)), A.indptr, A.indices, A.data, np.empty((3, 1), order="F"))


def _factorize_without_arrays():
    UMFFactor(with_itype(SQUARE))._factorize["int32_t|double"](None, None, None)


@pytest.mark.parametrize("run, cls, text", [
    (_refactor_other_pattern, "UMFPACKDifferentPatternError",
     "Matrix has different nonzero pattern than the matrix that was usedfor the symbolic analysis. (code -11)"),
    (_determinant_of_rectangle, "UMFPACKInvalidSystemError",
     "Invalid system type argument, or the matrix is not square. (code -13)"),
    (_solve_without_numeric, "UMFPACKInvalidNumericObjectError", "Invalid Numeric object. (code -3)"),
    (_factorize_without_arrays, "UMFPACKArgumentMissingError", "A required argument is missing. (code -5)"),
])
def test_library_statuses_raise_mapped_errors(run, cls, text):
    with pytest.raises(getattr(umfpack, cls)) as info:
        run()
    assert type(info.value) is getattr(umfpack, cls) and info.value.args == (text,)


STATUSES = [
    (1, "UMFPACKSingularMatrixWarning", "Matrix is singular."),
    (2, "UMFPACKDeterminantUnderflowWarning", "Determinant underflow."),
    (3, "UMFPACKDeterminantOverflowWarning", "Determinant overflow."),
    (-1, "UMFPACKOutOfMemoryError", "Out of memory."),
    (-3, "UMFPACKInvalidNumericObjectError", "Invalid Numeric object."),
    (-4, "UMFPACKInvalidSymbolicObjectError", "Invalid Symbolic object."),
    (-5, "UMFPACKArgumentMissingError", "A required argument is missing."),
    (-6, "UMFPACKNonpositiveError", "Input N is non-positive."),
    (-8, "UMFPACKInvalidMatrixError", "Invalid matrix."),
    (-11, "UMFPACKDifferentPatternError",
     "Matrix has different nonzero pattern than the matrix that was usedfor the symbolic analysis."),
    (-13, "UMFPACKInvalidSystemError", "Invalid system type argument, or the matrix is not square."),
    (-15, "UMFPACKInvalidPermutationError", "Invalid permutation."),
    (-911, "UMFPACKInternalError", "An internal error occurred."),
    (-17, "UMFPACKFileIOError", "A file I/O error occurred."),
    (-18, "UMFPACKOrderingFailedError", "The ordering algorithm failed."),
    (-19, "UMFPACKInvalidBlobError", "Invalid blob."),
    (-2, "UMFPACKError", "An unknown UMFPACK error occurred."),
    (-7, "UMFPACKError", "An unknown UMFPACK error occurred."),
    (4, "UMFPACKError", "An unknown UMFPACK error occurred."),
]


@pytest.mark.needs_hooks
@pytest.mark.parametrize("status, name, text", STATUSES)
def test_handle_errors_table(status, name, text):
    import warnings

    cls = getattr(umfpack, name)
    message = f"{text} (code {status})"
    if issubclass(cls, Warning):
        with pytest.warns(cls) as record:
            assert umfpack._testing["handle_errors"](status) is None
        assert str(record[0].message) == message and len(record) == 1
        with warnings.catch_warnings():
            warnings.simplefilter("error", cls)
            with pytest.raises(cls, match=re.escape(message)):
                umfpack._testing["handle_errors"](status)
    else:
        with pytest.raises(cls) as info:
            umfpack._testing["handle_errors"](status)
        assert type(info.value) is cls and info.value.args == (message,)
    assert umfpack._testing["handle_errors"](0) is None


@pytest.mark.needs_hooks
def test_private_tables():
    t = umfpack._testing["tables"]()
    # Every status the module translates has a row in STATUSES.
    assert list(t["_STATUS_TABLE"]) == [s for s, _, _ in STATUSES[:16]]
    for forward, inverse in [("_STRATEGY_CODES", "_STRATEGY_NAMES"), ("_SCALE_CODES", "_SCALE_NAMES"),
                             ("_ORDERING_CODES", "_ORDERING_NAMES")]:
        assert t[inverse] == {code: name for name, code in t[forward].items()}
    # UMFInfo names every info slot the library defines (51 to 55 are unused).
    assert set(t["_INFO_INDEX"].values()) == set(range(87)) - {51, 52, 53, 54, 55}


def test_out_of_memory_is_a_memory_error():
    assert issubclass(umfpack.UMFPACKOutOfMemoryError, MemoryError)
    assert not issubclass(umfpack.UMFPACKSingularMatrixWarning, umfpack.UMFPACKError)
    assert issubclass(umfpack.UMFPACKSingularMatrixError, umfpack.UMFPACKError)


def test_status_translation_uses_module_warnings_binding(warn_calls):
    seen = warn_calls(umfpack)
    UMFFactor(with_itype([[1.0, 2.0], [2.0, 4.0]])).factorize()
    assert seen == [("Matrix is singular. (code 1)", umfpack.UMFPACKSingularMatrixWarning, 1)]


# ---------------------------------------------------------------------------
# UMFControl

CONTROL_DEFAULTS = {
    "print_level": 1, "dense_row": 0.2, "dense_col": 0.2, "blas3_block_size": 32, "strategy": "auto",
    "ordering_method": "amd", "fixQ": 0, "amd_dense": 10, "aggressive": True, "singletons": True,
    "pivot_tol": 0.1, "alloc_init": 0.7, "sym_pivot_tol": 0.001, "row_scale": "sum", "front_alloc_init": 0.5,
    "droptol": 0.0, "ir_steps": 2, "compiled_with_blas": True, "sym_thresh": 0.3, "nnzdiag_thresh": 0.9,
}


def test_control_defaults_and_order():
    c = UMFControl()
    values = dict(c)
    assert list(values) == list(CONTROL_DEFAULTS)
    expected = dict(CONTROL_DEFAULTS)
    expected["compiled_with_blas"] = values["compiled_with_blas"]  # set by the library's build
    assert values == expected
    assert type(values["print_level"]) is int and type(values["aggressive"]) is bool


def test_control_repr():
    text = repr(UMFControl())
    lines = text.split("\n")
    assert lines[0] == "UMFControl("
    assert lines[1] == "    print_level=1,"
    assert "    strategy='auto'," in lines
    assert lines[-2] == "    nnzdiag_thresh=0.9"
    assert lines[-1] == ")"
    assert str(UMFControl()) == text


@pytest.mark.parametrize("kwargs, name, value", [
    ({"strategy": "symmetric"}, "strategy", "symmetric"),
    ({"ordering_method": "metis_guard"}, "ordering_method", "metis_guard"),
    ({"row_scale": "max"}, "row_scale", "max"),
    ({"print_level": 2.7}, "print_level", 2),
    ({"aggressive": 0}, "aggressive", False),
    ({"aggressive": 5}, "aggressive", True),
    ({"pivot_tol": -1}, "pivot_tol", -1.0),
    ({"ir_steps": True}, "ir_steps", 1),
])
def test_control_assignment(kwargs, name, value):
    c = UMFControl(**kwargs)
    assert getattr(c, name) == value and type(getattr(c, name)) is type(value)
    d = UMFControl()
    setattr(d, name, list(kwargs.values())[0])
    assert dict(d) == dict(c)


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"strategy": 3}, ValueError,
     "Invalid value for strategy: 3. Expected one of ['auto', 'unsymmetric', 'obsolete', 'symmetric']"),
    ({"row_scale": None}, ValueError, "Invalid value for row_scale: None. Expected one of ['none', 'sum', 'max']"),
    ({"ordering_method": "AMD"}, ValueError,
     "Invalid value for ordering_method: AMD. Expected one of "
     "['cholmod', 'amd', 'given', 'none', 'metis', 'best', 'user', 'metis_guard']"),
    ({"strategy": "obsolete"}, ValueError, "'obsolete' value is, well, obsolete."),
    ({"compiled_with_blas": False}, AttributeError, "'compiled_with_blas' is read-only"),
    ({"pivot_tol": None}, TypeError, None),
    ({"strategy": []}, TypeError, None),
])
def test_control_invalid_values(kwargs, exc, text):
    with pytest.raises(exc) as info:
        UMFControl(**kwargs)
    if text is not None:
        assert str(info.value) == text
    if exc is ValueError and "Invalid" in text:
        assert isinstance(info.value.__context__, KeyError)


# The settings the record reads back as integers, and as floats, by its own
# reading.
INT_SETTINGS = [name for name, value in UMFControl() if type(value) is int]
FLOAT_SETTINGS = [name for name, value in UMFControl() if type(value) is float]


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf, np.float64("nan")], ids=["nan", "inf", "-inf", "np.nan"])
@pytest.mark.parametrize("name", INT_SETTINGS)
def test_control_int_settings_refuse_non_finite_values(name, value):
    """Refused when set, naming the setting: stored, it would make every read
    of the record fail (repr, dict, report, a factor's control)."""
    text = f"Invalid value for {name}: {value}. Expected a finite number."
    with pytest.raises(ValueError) as info:
        UMFControl(**{name: value})
    assert str(info.value) == text
    c = UMFControl()
    with pytest.raises(ValueError) as info:
        setattr(c, name, value)
    assert str(info.value) == text
    assert dict(c) == dict(UMFControl()) and repr(c) == repr(UMFControl())


@pytest.mark.parametrize("name", FLOAT_SETTINGS)
def test_control_float_settings_keep_nan(name):
    # UMFPACK reads a NaN entry as the setting's default.
    c = UMFControl(**{name: math.nan})
    assert math.isnan(getattr(c, name)) and f"{name}=nan" in repr(c)


def test_control_invalid_value_leaves_entry_unchanged():
    c = UMFControl(strategy="symmetric")
    with pytest.raises(ValueError):
        c.strategy = "bogus"
    assert c.strategy == "symmetric"


def test_control_unknown_names():
    with pytest.raises(KeyError) as info:
        UMFControl(foo=1)
    names = str(list(CONTROL_DEFAULTS))
    assert info.value.args[0] == f"Invalid control parameter: foo. Expected one of {names}"
    c = UMFControl()
    with pytest.raises(AttributeError, match=r"^UMFControl object has no attribute 'foo'$") as info:
        c.foo = 1
    assert isinstance(info.value.__context__, KeyError)
    with pytest.raises(AttributeError, match=r"^UMFControl object has no attribute 'foo'$"):
        c.foo
    with pytest.raises(AttributeError):
        del c.print_level
    with pytest.raises(AttributeError, match="^UMFControl object has no attribute '5'$"):
        c.__getattr__(5)
    with pytest.raises(AttributeError, match="^UMFControl object has no attribute '5'$"):
        c.__setattr__(5, 1)
    with pytest.raises(TypeError, match="positional"):
        UMFControl(1)


def test_control_subclass_names():
    class MyControl(UMFControl):
        pass

    c = MyControl(strategy="unsymmetric")
    assert repr(c).startswith("MyControl(\n")
    with pytest.raises(AttributeError, match="^MyControl object has no attribute 'foo'$"):
        c.foo = 1
    with pytest.raises(AttributeError, match="^UMFControl object has no attribute 'foo'$"):
        c.foo


def test_control_subclass_setattr_takes_part_in_construction():
    class Recording(UMFControl):
        seen = []

        def __setattr__(self, name, value):
            self.seen.append(name)
            super().__setattr__(name, value)

    Recording(ir_steps=0, droptol=1e-3)
    assert Recording.seen == ["ir_steps", "droptol"]


def test_control_is_not_picklable_and_compares_by_identity():
    c = UMFControl()
    for action in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError):
            action(c)
    assert UMFControl() != UMFControl()
    assert dict(UMFControl()) == dict(UMFControl())


def test_control_report_prints_level_2_and_restores(capfd):
    c = UMFControl(print_level=2.7)
    assert c.report() is None
    out = capfd.readouterr().out
    assert "Control:" in out and "print level: 2" in out
    assert c.print_level == 2
    c.print_level = 0
    c.report()
    assert "print level: 2" in capfd.readouterr().out
    assert c.print_level == 0


# ---------------------------------------------------------------------------
# UMFInfo


def test_info_zero_record():
    info = UMFInfo(1, 2, x=3)
    values = dict(info)
    assert len(values) == 82
    assert list(values)[:4] == ["status", "n_row", "n_col", "nz"]
    assert values["status"] == 0 and values["rcond"] == 0.0 and values["qfixed"] is False
    assert (values["strategy_used"], values["ordering_used"], values["was_scaled"]) == ("auto", "cholmod", "none")
    assert repr(info).startswith("UMFInfo(\n    status=0,\n    n_row=0,")
    assert str(info) == repr(info)
    assert UMFInfo() != UMFInfo()


def _state(info):
    reduced = info.__reduce__()
    state = reduced[2] if len(reduced) == 3 else reduced[1][2]
    return state[0]


def test_info_refuses_assignment():
    info = UMFInfo()
    for name in ("lnz", "foo"):
        with pytest.raises(AttributeError) as exc:
            setattr(info, name, 1)
        assert str(exc.value) == f"cannot assign to '{name}'."
    with pytest.raises(AttributeError, match="^UMFInfo object has no attribute 'foo'$") as exc:
        info.foo
    with pytest.raises(AttributeError, match="^UMFInfo object has no attribute '5'$"):
        info.__getattr__(5)
    assert isinstance(exc.value.__context__, KeyError)


def test_info_kinds_read_stored_values():
    values = [0.0] * 90
    values[43] = -1.0          # lnz (int)
    values[67] = -1.0          # rcond (float)
    values[31] = 2.0           # qfixed (bool)
    values[18] = 3.0           # strategy_used
    values[68] = -1.0          # was_scaled: the library's "empty" marker
    values[19] = 99.0          # ordering_used: no such code
    info = UMFInfo()
    info.__setstate__((values,))
    assert info.lnz == -1 and type(info.lnz) is int
    assert info.rcond == -1.0 and type(info.rcond) is float
    assert info.qfixed is True
    assert info.strategy_used == "symmetric"
    assert info.was_scaled is None
    with pytest.raises(KeyError):
        info.ordering_used


def test_info_repr_right_after_analysis():
    f = UMFFactor(with_itype([[2.0, 1.0], [1.0, 3.0]]))
    text = repr(f.info)
    assert "was_scaled=None" in text and "n_row=2" in text


def test_info_pickle_roundtrip_keeps_all_90_entries():
    info = UMFInfo()
    values = [float(i) * 0.5 for i in range(90)]
    values[18], values[19], values[68] = 1.0, 1.0, 1.0
    info.__setstate__((values,))
    for clone in (pickle.loads(pickle.dumps(info)), copy.copy(info)):
        assert type(clone) is UMFInfo and clone is not info
        assert _state(clone) == values
    reduced = info.__reduce__()
    assert reduced[0] is umfpack._unpickle_UMFInfo
    assert reduced[1][:2] == (UMFInfo, 0x3a6eb07)


def test_info_subclass_pickles_its_dict():
    global InfoWithDict

    class InfoWithDict(UMFInfo):
        pass

    info = InfoWithDict()
    info.__dict__["tag"] = "x"
    info.__setstate__(([1.0] * 90,))
    reduced = info.__reduce__()
    assert reduced[1] == (InfoWithDict, 0x3a6eb07, None) and reduced[2][1] == {"tag": "x"}
    clone = pickle.loads(pickle.dumps(info))
    assert type(clone) is InfoWithDict and clone.tag == "x" and _state(clone) == [1.0] * 90


@pytest.mark.parametrize("checksum", [0x3a6eb07, 0x8d777f3, 0xa17c9aa])
def test_unpickle_accepts_layout_checksums(checksum):
    info = umfpack._unpickle_UMFInfo(UMFInfo, checksum, None)
    assert _state(info) == [0.0] * 90


def test_unpickle_errors():
    with pytest.raises(pickle.PickleError) as info:
        umfpack._unpickle_UMFInfo(UMFInfo, 1, None)
    assert str(info.value) == "Incompatible checksums (0x1 vs (0x3a6eb07, 0xa17c9aa, 0x8d777f3) = (data))"
    with pytest.raises(TypeError, match=r"Argument 'state' has incorrect type \(expected tuple, got list\)"):
        umfpack._unpickle_UMFInfo(UMFInfo, 0x3a6eb07, [])
    with pytest.raises(TypeError):
        umfpack._unpickle_UMFInfo(UMFInfo, "1", None)
    with pytest.raises(TypeError):
        umfpack._unpickle_UMFInfo(int, 0x3a6eb07, None)
    with pytest.raises(TypeError):
        umfpack._unpickle_UMFInfo(UMFInfo, 0x3a6eb07)


@pytest.mark.parametrize("state, exc, text", [
    (([0.0] * 89,), IndexError, "not enough values found during array assignment, expected 90, got 89"),
    (([0.0] * 91,), IndexError, "too many values found during array assignment, expected 90"),
    ((iter([0.0] * 91),), IndexError, "too many values found during array assignment, expected 90"),
    ((iter([0.0] * 3),), IndexError, "not enough values found during array assignment, expected 90, got 3"),
    (([0.0] * 89 + ["x"],), TypeError, None),
    ((), IndexError, None),
    (None, TypeError, None),
    ([[0.0] * 90], TypeError, "Expected tuple, got list"),
])
def test_info_setstate_is_all_or_nothing(state, exc, text):
    info = UMFInfo()
    info.__setstate__(([2.0] * 90,))
    with pytest.raises(exc) as err:
        info.__setstate__(state)
    if text:
        assert str(err.value) == text
    assert _state(info) == [2.0] * 90


def test_info_setstate_extra_dict_needs_an_instance_dict():
    with pytest.raises(AttributeError):
        UMFInfo().__setstate__(([0.0] * 90, {"a": 1}))
    UMFInfo().__setstate__(([0.0] * 90, {}))


def test_module_imports_under_optimize():
    code = "import morlax.umfpack as m; print(sorted(m.__test__))"
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True).stdout
    assert "umf_factor (line" in out
