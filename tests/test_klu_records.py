"""morlax.klu: module surface, status translation, KLUControl and KLUInfo."""
import copy
import dataclasses
import inspect
import math
import pickle
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

import morlax.klu as klu
from morlax.klu import KLUControl, KLUFactor, KLUInfo

from matrices import with_itype

FIELDS = ["noffdiag", "nrealloc", "rcond", "singular_col", "rgrowth", "flops", "nblocks", "ordering", "scale",
          "lnz", "unz", "nzoff", "tol", "mempeak"]
SETTINGS = ["tol", "memgrow", "initmem_amd", "initmem", "maxwork", "btf", "ordering", "scale"]


def small_matrix():
    return with_itype(np.array([[4.0, 1.0, 0.0], [1.0, 4.0, 1.0], [0.0, 1.0, 4.0]]))


# ---- module surface ------------------------------------------------------------------


def test_public_names_and_hidden_tables():
    assert klu.__name__ == "morlax.klu"
    assert klu.__all__ == ["KLUWarning", "KLUSingularMatrixWarning", "KLUError", "KLUOutOfMemoryError",
                           "KLUInvalidError", "KLUOverflowError", "KLUInfo", "KLUControl", "KLUFactor",
                           "klu_factor", "klu_solve"]
    import scipy.sparse
    from morlax import utils
    assert klu.np is np and klu.hstack is scipy.sparse.hstack and klu.validate_csc_input is utils.validate_csc_input
    assert klu.deepcopy is copy.deepcopy and klu.warnings is warnings
    for name in ("_handle_errors", "_KLU_ERRORS", "_KLU_ORDERINGS", "_KLU_SCALES", "_KLU_CONTROL_FIELDS",
                 "_ordering_name", "_scale_name", "threading"):
        assert not hasattr(klu, name)
    assert callable(klu._unpickle_KLUInfo)


def test_exception_family():
    assert issubclass(klu.KLUSingularMatrixWarning, klu.KLUWarning) and issubclass(klu.KLUWarning, Warning)
    assert klu.KLUOutOfMemoryError.__bases__ == (MemoryError, klu.KLUError)
    assert klu.KLUOverflowError.__bases__ == (OverflowError, klu.KLUError)
    assert klu.KLUInvalidError.__mro__ == (klu.KLUInvalidError, klu.KLUError, Exception, BaseException, object)
    assert klu.KLUError.__module__ == "morlax.klu" and klu.KLUError.__doc__ == "Base exception for KLU-related errors."


def test_function_objects():
    assert KLUFactor.solve.__kwdefaults__ == {"transpose": False, "rhs_batch_size": 100}
    assert klu.klu_solve.__kwdefaults__ == {"control": None, "transpose": False, "rhs_batch_size": 100}
    assert klu.klu_factor.__kwdefaults__ == {"control": None}
    assert klu.klu_factor.__code__.co_kwonlyargcount == 1
    assert str(inspect.signature(klu.klu_solve)) == (
        "(A, b, *, control=None, transpose=False, rhs_batch_size=100, **kwargs)")
    assert KLUFactor._solve["double"].__qualname__ == "KLUFactor._solve[double[::1]]"
    assert KLUFactor._init_symbolic["int64_t|double complex"].__qualname__ == (
        "KLUFactor._init_symbolic[int64_t[::1],int64_t[::1],double complex[::1]]")
    assert list(KLUFactor._extract.__signatures__) == ["int32_t|double", "int32_t|double complex",
                                                      "int64_t|double", "int64_t|double complex"]
    with pytest.raises(TypeError):
        KLUFactor.copy["double"]
    assert KLUFactor.__init__.__doc__.startswith("Compute the KLU factorization of a sparse matrix.")
    assert KLUFactor.factorize.__doc__.startswith("Compute the numeric factorization of the matrix.")
    with pytest.raises(TypeError, match=r"factorize\(\) takes exactly 1 positional argument \(0 given\)"):
        KLUFactor(small_matrix()).factorize()


def raised_names(doc):
    """The names listed in the Raises section of a docstring."""
    lines = doc.split("\nRaises\n------\n", 1)[1].splitlines()
    names = []
    for line, following in zip(lines, lines[1:] + [""]):
        if following and set(following) == {"-"}:
            break  # the heading of the next section
        if line and not line.startswith(" "):
            names.append(line)
    return names


def test_solves_say_what_they_raise():
    solve_raises = ["ValueError", "TypeError", "KLUError", "KLUOverflowError", "KLUSingularMatrixWarning"]
    assert raised_names(klu.klu_solve.__doc__) == ["ValueError", "TypeError", "KeyError", "KLUError",
                                                   "KLUOverflowError", "KLUSingularMatrixWarning"]
    assert raised_names(KLUFactor.solve.__doc__) == solve_raises
    assert raised_names(klu.klu_factor.__doc__) == ["KLUSingularMatrixWarning", "ValueError"]
    assert raised_names(KLUFactor.factorize.__doc__) == ["ValueError", "KLUError"]
    assert klu.klu_solve.__doc__.startswith("Solve a linear system using KLU.\n")
    assert KLUFactor.solve.__doc__.startswith("Solve a linear system using the KLU factorization.\n")


def test_doctest_registry():
    keys = list(klu.__test__)
    for key, func in zip(keys, (klu.klu_factor, klu.klu_solve)):
        assert key == f"{func.__name__} (line {func.__code__.co_firstlineno})"
        assert klu.__test__[key] is func.__doc__


def test_errors_carry_traceback_entries():
    f = KLUFactor(small_matrix())
    with pytest.raises(ValueError) as info:
        f.solve(np.ones(2))
    names = [entry.name for entry in info.traceback]
    assert "morlax.klu.KLUFactor.solve" in names


# ---- status translation --------------------------------------------------------------


@pytest.mark.needs_hooks
@pytest.mark.parametrize("status, cls, text", [
    (-2, "KLUOutOfMemoryError", "KLU ran out of memory. (code -2)"),
    (-3, "KLUInvalidError", "An invalid input was provided to KLU. (code -3)"),
    (-4, "KLUOverflowError", "The matrix is too large for KLU to handle. (code -4)"),
    (-1, "KLUError", "An unknown KLU error occurred. (code -1)"),
    (2, "KLUError", "An unknown KLU error occurred. (code 2)"),
])
def test_error_statuses(status, cls, text):
    with pytest.raises(getattr(klu, cls)) as info:
        klu._testing["handle_errors"](status)
    assert type(info.value) is getattr(klu, cls) and str(info.value) == text
    assert "morlax.klu._handle_errors" in [entry.name for entry in info.traceback]


@pytest.mark.needs_hooks
def test_condition_check_texts():
    # The condition check the factor modules share, through klu's hook: zero
    # raises, below the threshold warns, each with its fixed text.
    check = klu._testing["check_rcond"]
    check(0.5, 1e-10)
    with pytest.raises(ArithmeticError) as info:
        check(0.0, 1e-10)
    assert str(info.value) == "Matrix is indefinite or singular to working precision. Failed on column 3."
    with pytest.warns(RuntimeWarning) as record:
        check(1e-20, 1e-10)
    assert str(record[0].message) == "Matrix is nearly singular.  Results may be inaccurate (rcond=1.00e-20)."


@pytest.mark.needs_hooks
def test_success_and_warning_statuses(monkeypatch, warn_calls):
    klu._testing["handle_errors"](0)
    with pytest.warns(klu.KLUSingularMatrixWarning, match=r"^The matrix is singular\. \(code 1\)$"):
        klu._testing["handle_errors"](1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(klu.KLUSingularMatrixWarning):
            klu._testing["handle_errors"](1)
    # The module's globals are read at call time.
    seen = warn_calls(klu)
    klu._testing["handle_errors"](1)
    assert seen == [("The matrix is singular. (code 1)", klu.KLUSingularMatrixWarning, 1)]

    class Replacement(Exception):
        pass

    monkeypatch.setattr(klu, "KLUError", Replacement)
    with pytest.raises(Replacement):
        klu._testing["handle_errors"](-7)


@pytest.mark.needs_hooks
def test_code_names():
    names = klu._testing["code_names"]
    assert [names(c) for c in range(-1, 5)] == [("", "none_no_check"), ("AMD", "none"), ("COLAMD", "sum"),
                                                ("user_perm", "max"), ("user_func", "unknown"), ("", "unknown")]


@pytest.mark.needs_hooks
@pytest.mark.parametrize("itype, dtype", [(np.int32, np.float64), (np.int64, np.complex128)])
def test_copy_failing_at_every_allocation_releases_cleanly(itype, dtype):
    rng = np.random.default_rng(4)
    A = (sp.random_array((40, 40), density=0.1, rng=rng) + sp.eye_array(40)).tocsc().astype(dtype)
    A.indptr, A.indices = A.indptr.astype(itype), A.indices.astype(itype)
    f = klu.klu_factor(A)
    b = np.ones(40)
    expected = f.solve(b)
    failures = 0
    try:
        while True:
            klu._testing["fail_allocation"](failures)
            try:
                g = f.copy()
                break
            except klu.KLUOutOfMemoryError as error:
                assert str(error) == "KLU ran out of memory. (code -2)"
                failures += 1
    finally:
        klu._testing["fail_allocation"](-1)
    assert failures > 10
    np.testing.assert_array_equal(g.solve(b), expected)
    np.testing.assert_array_equal(f.solve(b), expected)


# ---- KLUControl ----------------------------------------------------------------------


def test_control_starts_unset():
    c = KLUControl()
    assert repr(c) == ("KLUControl(\n    tol=None,\n    memgrow=None,\n    initmem_amd=None,\n    initmem=None,\n"
                       "    maxwork=None,\n    btf=None,\n    ordering='',\n    scale='unknown'\n)")
    assert str(c) == repr(c)
    assert dict(KLUControl(scale="sum")) == {"tol": None, "memgrow": None, "initmem_amd": None, "initmem": None,
                                             "maxwork": None, "btf": None, "ordering": "", "scale": "sum"}
    assert list(dict(c)) == SETTINGS


@pytest.mark.parametrize("name, value, stored", [
    ("tol", 0, 0.0), ("tol", 1, 1.0), ("tol", True, 1.0), ("tol", 0.5, 0.5),
    ("memgrow", 1.5, 1.5), ("initmem_amd", 2, 2.0), ("initmem", 1e-9, 1e-9),
    ("maxwork", -5, -5.0), ("maxwork", -999.0, None),
    ("btf", 0, False), ("btf", "x", True), ("btf", False, False),
    ("ordering", "COLAMD", "COLAMD"), ("ordering", "AMD", "AMD"),
    ("scale", "none_no_check", "none_no_check"), ("scale", "max", "max"),
])
def test_control_accepts(name, value, stored):
    c = KLUControl(**{name: value})
    got = getattr(c, name)
    assert got == stored and type(got) is type(stored)
    setattr(c, name, None)
    assert getattr(c, name) == {"ordering": "", "scale": "unknown"}.get(name)


@pytest.mark.parametrize("name, value, error, text", [
    ("tol", -0.1, ValueError, "tol must be a float in the range [0, 1]."),
    ("tol", 1.5, ValueError, "tol must be a float in the range [0, 1]."),
    ("tol", "x", ValueError, "tol must be a float in the range [0, 1]."),
    ("memgrow", 1.0, ValueError, "memgrow must be a float greater than 1.0."),
    ("initmem_amd", 1.0, ValueError, "initmem_amd must be a float greater than 1.0."),
    ("initmem", 0.0, ValueError, "initmem must be a float greater than 0.0."),
    # NaN compares neither below nor above a bound, and the library would
    # take it (a NaN tol pivots as 1.0).
    ("tol", math.nan, ValueError, "tol must be a float in the range [0, 1]."),
    ("tol", np.float64("nan"), ValueError, "tol must be a float in the range [0, 1]."),
    ("memgrow", math.nan, ValueError, "memgrow must be a float greater than 1.0."),
    ("initmem_amd", math.nan, ValueError, "initmem_amd must be a float greater than 1.0."),
    ("initmem", math.nan, ValueError, "initmem must be a float greater than 0.0."),
    ("maxwork", "x", TypeError, None),
    ("ordering", "user_perm", NotImplementedError, "The ordering method 'user_perm' is not yet supported."),
    ("ordering", "user_func", NotImplementedError, "The ordering method 'user_func' is not yet supported."),
    ("ordering", "amd", ValueError,
     "Invalid value for 'ordering': amd. Expected one of ['AMD', 'COLAMD', 'user_perm', 'user_func']"),
    ("ordering", 0, ValueError,
     "Invalid value for 'ordering': 0. Expected one of ['AMD', 'COLAMD', 'user_perm', 'user_func']"),
    ("ordering", [], TypeError, None),
    ("scale", "min", ValueError, "Invalid value for 'scale': min. Expected one of ['none_no_check', 'none', 'sum', 'max']"),
])
def test_control_refuses(name, value, error, text):
    c = KLUControl(tol=0.25, ordering="COLAMD", scale="sum")
    before = dict(c)
    with pytest.raises(error) as info:
        setattr(c, name, value)
    if text:
        assert str(info.value) == text
    assert dict(c) == before
    with pytest.raises(error):
        KLUControl(**{name: value})


def test_control_construction_and_deletion():
    with pytest.raises(ValueError, match="memgrow"):
        KLUControl(tol=0.5, memgrow=0.5)
    with pytest.raises(KeyError) as info:
        KLUControl(foo=1)
    assert info.value.args[0] == ("Invalid control parameter: foo. Expected one of "
                                  "['tol', 'memgrow', 'initmem_amd', 'initmem', 'maxwork', 'btf', 'ordering', "
                                  "'scale']")
    with pytest.raises(TypeError, match=r"takes exactly 0 positional arguments \(1 given\)"):
        KLUControl(0.5)
    c = KLUControl(tol=0.5)
    with pytest.raises(NotImplementedError, match="^__del__$"):
        del c.tol
    assert c.tol == 0.5
    with pytest.raises(AttributeError):
        c.other = 1
    for action in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError):
            action(c)


def test_control_iteration_is_a_generator():
    class Mine(KLUControl):
        pass

    c = Mine(tol=0.1)
    assert repr(c).startswith("Mine(\n    tol=0.1,")
    it = iter(c)
    with pytest.raises(TypeError, match="can't send non-None value to a just-started generator"):
        it.send(1)
    assert it.__name__ == "__iter__" and it.__qualname__ == "KLUControl.__iter__"
    assert next(it) == ("tol", 0.1)
    assert len(list(it)) == 7


# ---- KLUInfo -------------------------------------------------------------------------


def test_info_is_a_frozen_dataclass():
    assert KLUInfo.__dataclass_params__.frozen and not KLUInfo.__dataclass_params__.order
    assert dataclasses.is_dataclass(KLUInfo)
    fields = dataclasses.fields(KLUInfo)
    assert [f.name for f in fields] == FIELDS and all(f.default is None for f in fields)
    assert {f.name: f.type for f in fields}["rcond"] == "double | None"
    assert {f.name: f.type for f in fields}["scale"] == "str | None"
    assert KLUInfo.__match_args__ == tuple(FIELDS)
    info = KLUInfo(1, 2, 0.5)
    assert dataclasses.asdict(info)["rcond"] == 0.5
    replaced = dataclasses.replace(info, tol=0.5)
    assert replaced.tol == 0.5 and replaced.noffdiag == 1 and info.tol is None
    match info:
        case KLUInfo(a, b, c):
            assert (a, b, c) == (1, 2, 0.5)


def test_info_fields_and_coercion():
    empty = KLUInfo()
    assert all(getattr(empty, name) is None for name in FIELDS)
    assert empty == KLUInfo() and hash(empty) == hash(KLUInfo())
    assert repr(empty) == "KLUInfo(" + ", ".join(f"{n}=None" for n in FIELDS) + ")"
    info = KLUInfo(2.9, True, flops=np.int64(7))
    assert (info.noffdiag, info.nrealloc, info.flops) == (2, 1, 7)
    assert all(type(v) is int for v in (info.noffdiag, info.nrealloc, info.flops))
    with pytest.raises(TypeError, match="^Expected int, got str$"):
        KLUInfo("3")
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        KLUInfo(ordering=1)
    assert "rcond='x'" in repr(KLUInfo(rcond="x"))
    with pytest.raises(TypeError, match=r"takes at most 14 positional arguments \(15 given\)"):
        KLUInfo(*range(15))
    with pytest.raises(TypeError, match="unexpected keyword argument 'other'"):
        KLUInfo(other=1)
    for action in (lambda: setattr(info, "rcond", 1.0), lambda: delattr(info, "tol"),
                   lambda: setattr(info, "other", 1)):
        with pytest.raises(AttributeError):
            action()


def test_info_comparison_hash_and_repr_guard():
    nan = KLUInfo(rcond=math.nan)
    assert nan != nan
    assert KLUInfo(1, rcond=0.5) == KLUInfo(1, rcond=0.5)
    assert hash(KLUInfo(1, rcond=0.5)) == hash(KLUInfo(1, rcond=0.5))
    assert (KLUInfo() == (None,) * 14) is False
    with pytest.raises(TypeError):
        KLUInfo() < KLUInfo()

    class Sub(KLUInfo):
        pass

    assert Sub() != KLUInfo() and repr(Sub(1)).startswith("test_info_comparison_hash_and_repr_guard.<locals>.Sub(")
    with pytest.raises(TypeError):
        hash(KLUInfo(rcond=[]))
    loop = KLUInfo()
    loop.__init__(rcond=loop)
    assert "rcond=..., " in repr(loop)
    loop.__init__()  # the second __init__ reassigns every field


@pytest.mark.parametrize("info", [KLUInfo(), KLUInfo(1, 2, 0.5, 3, 0.25, 10, 1, "AMD", "max", 5, 6, 0, 0.001, 99)])
def test_info_pickles(info):
    for clone in (pickle.loads(pickle.dumps(info)), copy.deepcopy(info), copy.copy(info)):
        assert clone == info and type(clone) is KLUInfo
    reduced = info.__reduce__()
    assert reduced[0] is klu._unpickle_KLUInfo
    if info == KLUInfo():
        assert reduced[1] == (KLUInfo, 0x47289fb, (None,) * 14) and len(reduced) == 2
    else:
        assert reduced[1] == (KLUInfo, 0x47289fb, None)
        assert reduced[2][:3] == (10, 5, 99)  # flops, lnz, mempeak: alphabetical order


def test_info_unpickle_checks():
    assert klu._unpickle_KLUInfo(KLUInfo, 0x47289fb, None) == KLUInfo()
    assert klu._unpickle_KLUInfo(KLUInfo, 0xB171846, None) == KLUInfo()
    with pytest.raises(pickle.PickleError) as info:
        klu._unpickle_KLUInfo(KLUInfo, 1, None)
    assert str(info.value) == ("Incompatible checksums (0x1 vs (0x47289fb, 0xb171846, 0x4a589cc) = (flops, lnz, "
                               "mempeak, nblocks, noffdiag, nrealloc, nzoff, ordering, rcond, rgrowth, scale, "
                               "singular_col, tol, unz))")
    with pytest.raises(IndexError):
        klu._unpickle_KLUInfo(KLUInfo, 0x47289fb, (None,) * 13)
    with pytest.raises(TypeError, match="incorrect type"):
        klu._unpickle_KLUInfo(KLUInfo, 0x47289fb, [None] * 14)
    with pytest.raises(TypeError):
        klu._unpickle_KLUInfo(dict, 0x47289fb, None)
    record = KLUInfo()
    with pytest.raises(TypeError, match="cannot pass None into a C function argument that is declared 'not None'"):
        record.__setstate__(None)
    with pytest.raises(TypeError, match="^Expected tuple, got list$"):
        record.__setstate__([])
    with pytest.raises(AttributeError):
        record.__setstate__((None,) * 14 + ({"a": 1},))


def test_info_subclass_pickles_its_dict():
    global PicklableInfo

    class PicklableInfo(KLUInfo):
        pass

    PicklableInfo.__qualname__ = "PicklableInfo"
    sub = PicklableInfo(lnz=3)
    sub.note = "kept"
    clone = pickle.loads(pickle.dumps(sub))
    assert type(clone) is PicklableInfo and clone.note == "kept" and clone.lnz == 3


def test_factor_info_record():
    A = small_matrix()
    f = KLUFactor(A)
    info = f.info
    assert info.nblocks == f.nblocks and info.lnz is None and info.unz is None and info.nzoff is None
    f.factorize(A)
    assert f.info is info and info.lnz == f.lnz and info.unz == f.unz and info.nzoff == f.nzoff
    assert isinstance(info.flops, int) and isinstance(info.rcond, float) and info.ordering == "AMD"
