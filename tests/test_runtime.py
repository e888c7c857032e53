"""The shared runtime, through the test-only hook module morlax._rt_test."""
import copy
import dataclasses
import gc
import importlib
import inspect
import json
import os
import pickle
import re
import subprocess
import sys
import traceback
import warnings

import numpy as np
import pytest
from matrices import tridiagonal_spd
from native_tracebacks import ROOT, native_entry_faults

rt = pytest.importorskip("morlax._rt_test", reason="built only with MORLAX_TEST_HOOKS=ON")


# Plain Python twins of the hook functions: binding must agree with them.
def positional(a, b, c=None, d=False):
    return (a, b, c, d)


def kwonly(a, *, b, c=1):
    return (a, b, c)


def varkw(a, b, **kwargs):
    return (a, b, kwargs)


BINDINGS = [
    (positional, rt.positional, (1, 2), {}),
    (positional, rt.positional, (1,), {"b": 2, "d": 4}),
    (positional, rt.positional, (), {"d": 4, "c": 3, "b": 2, "a": 1}),
    (kwonly, rt.kwonly, (1,), {"b": 2}),
    (kwonly, rt.kwonly, (), {"a": 1, "b": 2, "c": 3}),
    (varkw, rt.varkw, (1, 2), {"x": 3, "y": 4}),
    (varkw, rt.varkw, (), {"b": 2, "a": 1}),
]


@pytest.mark.parametrize("python, native, args, kwargs", BINDINGS)
def test_binding_matches_python(python, native, args, kwargs):
    assert native(*args, **kwargs) == python(*args, **kwargs)
    assert inspect.signature(native) == inspect.signature(python)


@pytest.mark.parametrize("python, native", [(positional, rt.positional), (kwonly, rt.kwonly), (varkw, rt.varkw)])
def test_introspection_matches_python(python, native):
    for attr in ("co_argcount", "co_kwonlyargcount", "co_posonlyargcount"):
        assert getattr(native.__code__, attr) == getattr(python.__code__, attr)
    assert native.__code__.co_varnames[: python.__code__.co_argcount] == python.__code__.co_varnames[
        : python.__code__.co_argcount
    ]
    assert native.__defaults__ == python.__defaults__
    assert native.__kwdefaults__ == python.__kwdefaults__
    assert native.__code__.co_filename == "src/morlax/runtime/tests/rt_test.cpp"
    assert native.__module__ == "morlax._rt_test"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: rt.positional(), "positional() takes at least 2 positional arguments (0 given)"),
        (lambda: rt.positional(1), "positional() takes at least 2 positional arguments (1 given)"),
        (lambda: rt.positional(1, 2, 3, 4, 5), "positional() takes at most 4 positional arguments (5 given)"),
        (lambda: rt.exact(1), "exact() takes exactly 2 positional arguments (1 given)"),
        (lambda: rt.exact(1, 2, 3), "exact() takes exactly 2 positional arguments (3 given)"),
        (lambda: rt.positional(1, 2, z=3), "positional() got an unexpected keyword argument 'z'"),
        (lambda: rt.positional(1, 2, a=3), "positional() got multiple values for keyword argument 'a'"),
        (lambda: rt.kwonly(1), "kwonly() needs keyword-only argument b"),
        (lambda: rt.noargs(1), "noargs() takes no arguments (1 given)"),
        (lambda: rt.noargs(x=1), "noargs() takes no keyword arguments"),
        (lambda: rt.Thing().scale(), "scale() takes at least 1 positional argument (0 given)"),
        (lambda: rt.Thing().copy(1), "copy() takes exactly 0 positional arguments (1 given)"),
        (lambda: rt.positional(1, 2, **{3: 4}), "positional() keywords must be strings"),
        (lambda: rt.Thing.scale(rt.Thing(), **{"x": 1, 2: 3}), "scale() keywords must be strings"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_unexpected_keyword_text_agrees_with_python():
    with pytest.raises(TypeError) as native:
        rt.positional(1, 2, z=3)
    with pytest.raises(TypeError) as python:
        positional(1, 2, z=3)
    assert str(native.value) == str(python.value)


def test_function_attributes_are_writable_like_python():
    f = rt.positional
    old = f.__doc__
    try:
        f.__doc__ = "new text"
        assert f.__doc__ == "new text"
    finally:
        f.__doc__ = old
    f.custom = 5
    assert f.__dict__["custom"] == 5
    assert isinstance(f.__annotations__, dict)
    with pytest.raises(TypeError):
        f.__defaults__ = [1]
    with pytest.raises(TypeError):
        rt.positional["int32_t"]


def test_methods_bind_and_descriptor_access():
    thing = rt.Thing()
    assert rt.Thing.scale is rt.Thing.__dict__["scale"]
    assert thing.scale(1) == (thing, 1, 2)
    assert rt.Thing.scale(thing, 1, factor=5) == (thing, 1, 5)
    assert inspect.signature(thing.scale) == inspect.signature(lambda x, factor=2: None)
    assert classmethod(rt.exact).__get__(None, rt.Thing)(7) == (rt.Thing, 7)
    with pytest.raises(TypeError, match="doesn't apply"):
        rt.Thing.scale(object(), 1)


def test_defaults_are_literals_of_the_parameter_list():
    # Every function takes its defaults from its parameter list
    # (test_introspection_matches_python, test_methods_bind_and_descriptor_access),
    # read without builtins: a name there is refused, not looked up.
    with pytest.raises(NameError, match="name 'len' is not defined"):
        rt.name_as_default()


# ---- defaults held for the whole call ----------------------------------------------------------


class _KeyHook(str):
    """A name whose hash or comparison runs `hook` once it is set (and only once)."""

    hook = None

    def _run(self):
        hook, self.hook = self.hook, None
        if hook:
            hook()

    def __hash__(self):
        self._run()
        return str.__hash__(self)

    def __eq__(self, other):
        self._run()
        return str.__eq__(self, other)


# What Python code does to the defaults of the function being called.  The
# floats it makes afterwards take the memory of any float the change freed.
_DEFAULT_CHANGES = {
    "defaults-assigned": lambda func: setattr(func, "__defaults__", (0.5,)),
    "defaults-deleted": lambda func: setattr(func, "__defaults__", None),
    "kwdefaults-assigned": lambda func: setattr(func, "__kwdefaults__", {"c": 0.5}),
    "kwdefaults-changed-in-place": lambda func: func.__kwdefaults__.__setitem__("c", 0.5),
    "kwdefaults-emptied": lambda func: func.__kwdefaults__.clear(),
}
_REPLACEMENTS = ["defaults-assigned", "defaults-deleted", "kwdefaults-assigned"]


def _changing(func, change, reused):
    def run():
        _DEFAULT_CHANGES[change](func)
        reused.extend(float(f"{k}.75") for k in range(8))

    return run


@pytest.fixture(params=["function", "method"])
def calls_back(request):
    """(function object, leading arguments) of calls_back(f, a, *, c, **kwargs),
    which calls f() and returns (a, c), with fresh defaults a=0.25, c=0.125."""
    func, leading = (rt.calls_back, ()) if request.param == "function" else (rt.Thing.calls_back, (rt.Thing(),))
    saved = func.__defaults__, func.__kwdefaults__
    func.__defaults__, func.__kwdefaults__ = (float("0.25"),), {"c": float("0.125")}
    yield func, leading
    func.__defaults__, func.__kwdefaults__ = saved


@pytest.mark.parametrize("change", _DEFAULT_CHANGES)
def test_defaults_outlive_python_code_run_mid_call(calls_back, change):
    func, leading = calls_back
    reused = []
    assert func(*leading, _changing(func, change, reused)) == (0.25, 0.125)
    if leading:  # through the bound method as well
        func.__defaults__, func.__kwdefaults__ = (float("0.25"),), {"c": float("0.125")}
        assert leading[0].calls_back(_changing(func, change, reused)) == (0.25, 0.125)


@pytest.mark.parametrize("change", _REPLACEMENTS)
def test_defaults_replaced_while_arguments_are_bound(calls_back, change):
    # A keyword on its way into **kwargs is hashed after the binder has counted the defaults.
    func, leading = calls_back
    reused = []
    key = _KeyHook("extra")
    kwargs = {key: 1}
    key.hook = _changing(func, change, reused)
    assert func(*leading, lambda: None, **kwargs) == (0.25, 0.125)


def test_kwdefaults_replaced_while_looked_up(calls_back):
    # A key of __kwdefaults__ whose comparison assigns a new dict: the lookup
    # goes on in the old one.
    func, leading = calls_back
    reused = []
    key = _KeyHook("c")
    func.__kwdefaults__ = {key: float("0.125")}
    key.hook = _changing(func, "kwdefaults-assigned", reused)
    assert func(*leading, lambda: None) == (0.25, 0.125)


# ---- keyword values held for the whole call --------------------------------------------------------


def _empty_dicts_holding(obj, refill):
    """Empties every dict that holds `obj` (the keyword dict a call was made
    with among them), or gives each of its keys a new value: the values only
    those dicts held are freed, and new floats take their memory."""
    for d in gc.get_referrers(obj):
        if type(d) is dict:
            if refill:
                for key in list(d):
                    d[key] = float(f"{len(d)}.375")
            else:
                d.clear()
    return [float(f"{k}.625") for k in range(16)]


class _EmptyingKey(str):
    """A keyword that, once armed, empties (or refills) the dicts that hold it
    the first time it is hashed (`on="hash"`) or compared (`on="eq"`: armed,
    it hashes as "y", so that it meets a keyword "y" in **kwargs)."""

    armed = False

    def __new__(cls, text, on, refill):
        self = str.__new__(cls, text)
        self.on, self.refill = on, refill
        return self

    def _fire(self, use):
        if self.armed and use == self.on:
            self.armed = False
            _empty_dicts_holding(self, self.refill)

    def __hash__(self):
        collides = self.armed and self.on == "eq"
        self._fire("hash")
        return str.__hash__("y" if collides else str(self))

    def __eq__(self, other):
        self._fire("eq")
        return str.__eq__(self, other)


def _fresh(k):
    """A float no one else holds."""
    return float(f"{k}.125")


@pytest.mark.parametrize("refill", [False, True], ids=["emptied", "refilled"])
@pytest.mark.parametrize("on", ["hash", "eq"])
def test_keyword_values_outlive_the_dict_they_came_in(on, refill):
    # The dict a ** call hands over is the interpreter's own, holding the only
    # references to values made in the call; a keyword's hash (or, when two
    # keywords collide in **kwargs, its comparison) runs while they are bound.
    # Armed once `extra` is built: merging it into the call's dict reuses
    # the hashes it stored, so the key first runs as the binder adds it to **kwargs.
    key = _EmptyingKey("x", on, refill)
    extra = {"y": _fresh(4), key: _fresh(3)} if on == "eq" else {key: _fresh(3)}
    key.armed = True
    a, b, kwargs = rt.varkw(a=_fresh(1), b=_fresh(2), **extra)
    assert (a, b) == (1.125, 2.125)
    assert sorted(kwargs.values()) == ([3.125, 4.125] if on == "eq" else [3.125])


@pytest.mark.parametrize("refill", [False, True], ids=["emptied", "refilled"])
@pytest.mark.parametrize("how", ["function", "method", "bound-method"])
def test_keyword_values_outlive_python_code_the_call_runs(how, refill):
    # calls_back(f, a, *, c) calls f() and then reads a and c: f empties the
    # dict they came in.
    class Emptying:
        def __call__(self):
            _empty_dicts_holding(self, refill)

    thing = rt.Thing()
    f = Emptying()
    kwargs = {"f": f, "a": _fresh(1), "c": _fresh(2)}
    if how == "function":
        result = rt.calls_back(**kwargs)
    elif how == "method":
        result = rt.Thing.calls_back(thing, **kwargs)
    else:
        result = thing.calls_back(**kwargs)
    assert result == (1.125, 2.125)


@pytest.mark.parametrize("how", ["call", "call_method", "vectorcall", "attr"])
def test_a_failed_lookup_handed_on_is_refused(how):
    # A lookup that failed is handed on as the callable (or the object to look
    # in): its error comes back; without one, a SystemError.
    with pytest.raises(AttributeError, match="no_such_attribute"):
        rt.use_missing(how, np, "no_such_attribute")
    with pytest.raises(SystemError):
        rt.use_missing(how, None, None)


def test_dispatch_by_element_type_position_and_keyword():
    i32, i64 = np.zeros(3, np.int32), np.zeros(3, np.int64)
    f64, c128 = np.zeros(3), np.zeros(3, complex)
    assert rt.generic(1, i32, f64) == "int32_t|double"
    assert rt.generic(1, i64, c128) == "int64_t|double complex"
    assert rt.generic(1, indptr=i64, data=f64) == "int64_t|double"
    assert sorted(rt.generic.__signatures__) == sorted(
        ["int32_t|double", "int32_t|double complex", "int64_t|double", "int64_t|double complex"]
    )
    variant = rt.generic["int32_t|double"]
    assert variant.__qualname__ == "generic[int32_t[::1],double[::1]]"
    assert variant.__defaults__ == (None,)


@pytest.mark.parametrize(
    "args, message",
    [
        ((1,), "Expected at least 3 arguments, got 1"),
        ((1, np.zeros(3, np.float64), np.zeros(3)), "No matching signature found"),
        ((1, np.zeros(3, np.int16), np.zeros(3)), "No matching signature found"),
        ((1, np.zeros((3, 1), np.int32), np.zeros(3)), "No matching signature found"),
        ((1, np.zeros(3, np.int32), [1.0]), "No matching signature found"),
        ((1, None, np.zeros(3)), "Function call with ambiguous argument types"),
    ],
)
def test_dispatch_errors(args, message):
    with pytest.raises(TypeError) as info:
        rt.generic(*args)
    assert str(info.value) == message


def test_dispatch_survives_python_code_emptying_the_signatures():
    # The dispatcher calls the variants it was made with: emptying the dict
    # it hands out frees nothing a call reaches.  In a child process, as the
    # module's dispatcher stays changed.
    code = (
        "import gc, numpy as np, morlax._rt_test as rt\n"
        "rt.generic.__signatures__.clear()\n"
        "gc.collect()\n"
        "junk = [tuple(range(n % 40)) for n in range(20000)]\n"
        "print(rt.generic(1, np.zeros(3, np.int32), np.zeros(3)))\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "int32_t|double\n"), done.stderr


def test_bound_dispatcher_indexes_and_decides_on_2d_operands():
    thing = rt.Thing()
    assert thing._solve(np.zeros((2, 2), order="F")) == "double"
    assert thing._solve(np.zeros((2, 2), complex, order="F")) == "double complex"
    assert thing._solve["double complex"](None) == "double complex"
    with pytest.raises(TypeError, match="No matching signature found"):
        thing._solve(np.zeros(2))


@pytest.mark.parametrize(
    "kind, array, writable, error, message",
    [
        ("int32_t", np.zeros(3, np.int64), True, ValueError, "Buffer dtype mismatch, expected 'int32_t' but got"),
        ("int32_t", np.zeros((2, 2), np.int32), True, ValueError,
         "Buffer has wrong number of dimensions (expected 1, got 2)"),
        ("double", np.zeros(6)[::2], True, ValueError, "Buffer not C contiguous."),
        ("mat", np.zeros((3, 2)), True, ValueError, "Buffer not fortran contiguous."),
        ("double", np.zeros(3).astype(">f8"), True, ValueError, "Buffer dtype mismatch"),
        ("double", [1.0, 2.0], True, TypeError, "a bytes-like object is required"),
        ("double", np.zeros(33, np.uint8)[1:].view(np.float64), True, ValueError, "Buffer not aligned"),
        ("int32_t", np.zeros(13, np.uint8)[2:-3].view(np.int32), True, ValueError, "Buffer not aligned"),
        ("mat", np.lib.stride_tricks.as_strided(np.zeros(40), (2, 2), (8, 20)), True, ValueError,
         "Buffer not aligned"),
    ],
)
def test_typed_view_errors(kind, array, writable, error, message):
    with pytest.raises(error) as info:
        rt.view(kind, array, writable)
    assert str(info.value).startswith(message)


def test_typed_views_read_data_and_honour_writability():
    assert rt.view("int64_t", np.arange(4, dtype=np.int64), True) == (4, 6)
    assert rt.view("double", np.zeros(0), True) == (0, 0.0)
    assert rt.view("mat", np.zeros((3, 2), order="F"), True) == (3, 2)
    assert rt.view("mat", np.zeros((3, 1)), True) == (3, 1)  # a single column is both layouts
    assert rt.view("double", None, True) is None
    frozen = np.arange(3.0)
    frozen.setflags(write=False)
    assert rt.view("double", frozen, False) == (3, 3.0)
    with pytest.raises(ValueError, match="read-only"):
        rt.view("double", frozen, True)


@pytest.mark.parametrize(
    "kind, value, expected",
    [
        ("ssize", 5, 5),
        ("ssize", np.int64(7), 7),
        ("ssize", 2.5, TypeError),
        ("ssize", 2**70, OverflowError),
        ("int", 2**40, OverflowError),
        ("size_t", -1, OverflowError),
        ("legacy", 1.5, 1),
        ("legacy", "3", TypeError),
        ("double", 3, 3.0),
        ("double", "x", TypeError),
        ("truth", [], False),
        ("truth", "x", True),
        ("unpack3", (1, 2, 3), (1, 2, 3)),
        ("unpack3", (1, 2), ValueError),
        ("unpack3", (1, 2, 3, 4), ValueError),
        ("exact_tuple", (1, 2), None),
        ("exact_tuple", [1, 2], TypeError),
    ],
)
def test_conversions(kind, value, expected):
    if isinstance(expected, type) and issubclass(expected, Exception):
        with pytest.raises(expected):
            rt.convert(kind, value)
    else:
        assert rt.convert(kind, value) == expected


@pytest.mark.parametrize(
    "kind, value, message",
    [
        ("int", 2**40, "value too large to convert to int"),
        ("size_t", -1, "can't convert negative value to size_t"),
        ("legacy", "3", "an integer is required"),
        ("unpack3", (1, 2), "need more than 2 values to unpack"),
        ("unpack3", (1,), "need more than 1 value to unpack"),
        ("unpack3", (1, 2, 3, 4), "too many values to unpack (expected 3)"),
        ("exact_tuple", [1], "Argument 'shape' has incorrect type (expected tuple, got list)"),
    ],
)
def test_conversion_texts(kind, value, message):
    with pytest.raises(Exception) as info:
        rt.convert(kind, value)
    assert str(info.value) == message


def test_traceback_entry_names_function_file_and_line():
    with pytest.raises(ValueError) as info:
        rt.calls(rt.raises, 1)
    entries = traceback.extract_tb(info.value.__traceback__)
    names = [e.name for e in entries]
    # Entries are added innermost first; a traceback lists the outer call first.
    assert names[-2:] == ["morlax._rt_test.calls", "morlax._rt_test.Holder.raises"]
    assert entries[-1].filename == "src/morlax/runtime/tests/rt_test.cpp"
    # The entry carries the raising statement, not the definition line.
    assert entries[-1].lineno != rt.raises.__code__.co_firstlineno


def test_exception_classes_and_records():
    assert rt.HookValueError.__mro__[1:3] == (rt.HookError, ValueError)
    assert rt.HookError.__doc__ == "Base error."
    assert rt.HookError.__module__ == "morlax._rt_test"
    record = rt.Record(count=1, value=2.0)
    assert repr(record) == "Record(count=1, value=2.0)"
    assert [f.type for f in dataclasses.fields(rt.Record)] == ["int", "float"]
    with pytest.raises(dataclasses.FrozenInstanceError):
        record.count = 2
    assert pickle.loads(pickle.dumps(record)) == record
    params = rt.dataclass_params
    assert params.frozen and params.eq and not params.order


def test_pickling_refused():
    thing = rt.Thing()
    for attempt in (lambda: pickle.dumps(thing), lambda: copy.copy(thing), lambda: thing.__setstate__(None)):
        with pytest.raises(TypeError, match="Thing objects cannot be pickled"):
            attempt()


def test_warning_capture_reissues_only_the_last_warning():
    def body():
        warnings.warn("first", UserWarning)
        warnings.warn("second", RuntimeWarning)
        return 42

    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        assert rt.capture(body) == 42
    assert [str(w.message) for w in seen] == ["second"]

    def failing():
        warnings.warn("lost", UserWarning)
        raise KeyError("boom")

    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        with pytest.raises(KeyError):
            rt.capture(failing)
    assert seen == []


def test_module_start_up_rules():
    module = sys.modules["morlax._rt_test"]
    spec = module.__spec__
    # A repeated create gives back the same module; a second exec of it is a no-op.
    again = spec.loader.create_module(spec)
    assert again is module
    spec.loader.exec_module(module)
    assert module.__file__ == spec.origin and module.__package__ == "morlax"
    assert importlib.reload(module) is module


def test_other_interpreter_is_refused():
    interpreters = None
    for name in ("_interpreters", "_xxsubinterpreters"):
        try:
            interpreters = importlib.import_module(name)
            break
        except ImportError:
            pass
    if interpreters is None:
        pytest.skip("no subinterpreter support")
    interp = interpreters.create()
    try:
        code = (
            "try:\n"
            "    import morlax._rt_test\n"
            "except ImportError as e:\n"
            "    assert 'Interpreter change detected' in str(e)\n"
        )
        interpreters.run_string(interp, code)
    except Exception as exc:  # the subinterpreter may refuse the import itself
        assert "Interpreter change detected" in str(exc) or "not support" in str(exc)
    finally:
        interpreters.destroy(interp)


# ---- traceback entries of the modules ------------------------------------------------------------


def _module(name):
    return importlib.import_module(f"morlax.{name}")


# (call, innermost entries expected as (name, file)): the raise is in a shared
# header, in the runtime, or in the module's own source.
FAILING_CALLS = [
    (lambda: _module("amd").amd(tridiagonal_spd(), dense_thresh=float("nan")),
     [("morlax.amd.amd", "src/morlax/shared/minimum_degree.hpp")]),
    (lambda: _module("camd").camd(tridiagonal_spd(), dense_thresh=float("nan")),
     [("morlax.camd.camd", "src/morlax/shared/minimum_degree.hpp")]),
    (lambda: _module("amd").AMDInfo.from_array(np.zeros(3)),
     [("morlax.amd.AMDInfo.from_array", "src/morlax/shared/minimum_degree.hpp")]),
    (lambda: _module("colamd").colamd(tridiagonal_spd(), dense_row_thresh=float("nan")),
     [("morlax.colamd.colamd", "src/morlax/shared/column_ordering.hpp"),
      ("morlax.colamd._colamd_base", "src/morlax/shared/column_ordering.hpp")]),
    (lambda: _module("ccolamd").CCOLAMDStats.from_array(np.zeros(3)),
     [("morlax.ccolamd.CCOLAMDStats.from_array", "src/morlax/shared/column_ordering.hpp")]),
    (lambda: _module("amd")._amd_order(3, np.zeros(4), np.zeros(4), np.zeros(3), np.zeros(5), None),
     [("morlax.amd._amd_order", "src/morlax/runtime/function.cpp")]),
    (lambda: _module("btf").strongcomp(tridiagonal_spd(), [0, 0, 1, 2, 3]),
     [("morlax.btf.strongcomp", "src/morlax/btf.cpp"), ("morlax.btf._strongcomp", "src/morlax/btf.cpp")]),
]


@pytest.mark.parametrize("call, innermost", FAILING_CALLS)
def test_native_entries_name_the_raising_statement(call, innermost):
    with pytest.raises(Exception) as info:
        call()
    entries = [(e.name, e.filename) for e in traceback.extract_tb(info.value.__traceback__)]
    assert entries[-len(innermost):] == innermost
    assert native_entry_faults(info.value) == []


# A failing start-up in a fresh interpreter: (module, what breaks it, file of the entry).
STARTUP_FAILURES = [
    ("spqr", "sys.modules['morlax.cholmod'] = None", "src/morlax/spqr/module.cpp"),
    ("amd", "sys.modules['morlax.utils'] = None", "src/morlax/shared/minimum_degree.hpp"),
    ("colamd", "sys.modules['morlax.utils'] = None", "src/morlax/colamd.cpp"),
    ("klu", "sys.modules['morlax.utils'] = None", "src/morlax/klu/module.cpp"),
]


@pytest.mark.parametrize("module, breakage, source", STARTUP_FAILURES)
def test_failed_start_up_names_the_failing_statement(module, breakage, source):
    _module(module)
    code = (
        "import json, sys, traceback\n"
        f"sys.path.insert(0, {str(ROOT / 'tests')!r})\n"
        "from native_tracebacks import native_entry_faults\n"
        f"{breakage}\n"
        "try:\n"
        f"    import morlax.{module}\n"
        "except ImportError as e:\n"
        "    entries = [(x.name, x.filename) for x in traceback.extract_tb(e.__traceback__)]\n"
        "    print(json.dumps([entries, native_entry_faults(e)]))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=ROOT, check=True)
    entries, faults = json.loads(out.stdout)
    assert [f"init morlax.{module}", source] in entries
    assert faults == []


# ---- warnings of the modules name the caller's line ------------------------------------------------

_WARNING_SETUP = """\
import numpy as np, scipy.sparse as sp
from morlax import cholmod, klu, spqr, umfpack
singular = sp.csc_array(np.array([[1.0, 2.0], [2.0, 4.0]]))
near_singular = sp.csc_array(np.array([[1.0, 2.0], [2.0, 4.0 + 1e-15]]))
"""

# (setup, call, category): `call` runs on two lines of one script.  The
# status translation's warnings, the condition checks' and the ones a solve
# function re-issues from its capture all come from native code, which has no
# frame of its own: each must name the script's line, or Python's default
# filter shows only the first of them anywhere in a program.
WARNING_CALLS = [
    pytest.param("", "klu.klu_factor(singular)", "KLUSingularMatrixWarning", id="klu-status"),
    pytest.param("", "umfpack.umf_factor(singular)", "UMFPACKSingularMatrixWarning", id="umfpack-status"),
    pytest.param("", "umfpack.umf_solve(near_singular, np.ones(2))", "UMFPACKSingularMatrixWarning",
                 id="umfpack-solve-capture"),
    pytest.param("F = cholmod.cho_factor(sp.csc_array(np.diag([1.0, 1e-20, 1.0])))", "F.solve(np.ones(3))",
                 "CholmodWarning", id="cholmod-condition"),
    pytest.param("A = sp.csc_array(np.diag([4.0, 1e-12, 4.0])); F = cholmod.CholeskyFactor(A, order='natural');"
                 " cholmod._testing['set_dbound'](F, 1e-6)",
                 "F.factorize(A, ldl=True)", "CholmodSmallDiagonalWarning", id="cholmod-status",
                 marks=pytest.mark.needs_hooks),
    pytest.param("A = sp.csc_array(np.ones((3, 2))); Q = spqr.SPQRFactor(A).factorize(A)", "Q.solve(np.ones(3))",
                 "SPQRRankDeficiencyWarning", id="spqr-rank"),
    pytest.param("A = sp.csc_array(np.eye(3)); Q = spqr.SPQRFactor(A).factorize(A)",
                 "Q.factorize(A, tol=0.5); Q.factorize(A, tol=0.25)", "UserWarning", id="spqr-tolerance"),
]


@pytest.mark.parametrize("setup, call, category", WARNING_CALLS)
def test_warnings_name_the_calling_line(tmp_path, setup, call, category):
    script = tmp_path / "two_calls.py"
    script.write_text(f"{_WARNING_SETUP}{setup}\n{call}\n{call}\n")
    first = _WARNING_SETUP.count("\n") + 2
    # Python's own default filters: no -W option, no PYTHONWARNINGS. The GIL
    # is on from the start, or a free-threaded interpreter warns that the
    # import turned it back on.
    env = {key: value for key, value in os.environ.items() if key != "PYTHONWARNINGS"}
    env["PYTHON_GIL"] = "1"
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    shown = re.findall(r"^(.*?):(\d+): (\w+): ", done.stderr, re.MULTILINE)
    assert shown == [(str(script), str(line), category) for line in (first, first + 1)], done.stderr


# ---- dispatchers of the modules ----------------------------------------------------------------

MODULE_CLASSES = [("klu", "KLUFactor"), ("umfpack", "UMFFactor"), ("cholmod", "CholeskyFactor"),
                  ("cholmod", "SeparatorTree"), ("spqr", "SPQRFactor")]


def _dispatchers(namespace):
    return [(k, v) for k, v in vars(namespace).items() if hasattr(v, "__signatures__")]


@pytest.mark.parametrize("module, cls", MODULE_CLASSES)
def test_bound_dispatchers_read_like_bound_methods(module, cls):
    klass = getattr(_module(module), cls)
    obj = klass.__new__(klass)
    methods = _dispatchers(klass)
    assert methods
    for name, func in methods:
        bound = getattr(obj, name)
        assert bound.__doc__ is func.__doc__, name
        unbound = inspect.signature(func)
        assert list(inspect.signature(bound).parameters.values()) == list(unbound.parameters.values())[1:], name


@pytest.mark.parametrize("module", ["cholmod", "klu", "umfpack", "spqr", "amd", "camd", "colamd", "ccolamd", "btf"])
def test_dispatchers_and_variants_report_a_defaults_tuple(module):
    m = _module(module)
    found = _dispatchers(m) + [item for name in dir(m) if isinstance(getattr(m, name), type)
                               for item in _dispatchers(getattr(m, name))]
    assert found
    for name, func in found:
        for f in [func, *func.__signatures__.values()]:
            assert isinstance(f.__defaults__, tuple), (name, f.__qualname__)


@pytest.mark.parametrize("module", ["cholmod", "klu", "umfpack", "spqr", "amd", "camd", "colamd", "ccolamd", "btf"])
def test_every_module_carries_the_builtins(module):
    import builtins

    assert _module(module).__builtins__ is vars(builtins)


def _factor(module, cls):
    klass = getattr(_module(module), cls)
    return klass(tridiagonal_spd())


# Binding errors of the modules' functions come from the runtime, with the
# function's name: parameterless module functions "take no arguments", methods
# without parameters take "exactly 0", and a ** dict with a key that is not a
# string is refused by the runtime, not before it.
MODULE_BINDING_ERRORS = [
    (lambda: _module("amd").amd_default_control(1), "amd_default_control() takes no arguments (1 given)"),
    (lambda: _module("camd").camd_default_control(x=1), "camd_default_control() takes no keyword arguments"),
    (lambda: _module("colamd").colamd_get_defaults(1, 2), "colamd_get_defaults() takes no arguments (2 given)"),
    (lambda: _module("ccolamd").ccolamd_get_defaults(x=1), "ccolamd_get_defaults() takes no keyword arguments"),
    (lambda: _factor("klu", "KLUFactor").copy(1), "copy() takes exactly 0 positional arguments (1 given)"),
    (lambda: _factor("klu", "KLUFactor").copy(x=1), "copy() got an unexpected keyword argument 'x'"),
    (lambda: _factor("spqr", "SPQRFactor").copy(1), "copy() takes exactly 0 positional arguments (1 given)"),
    (lambda: _factor("umfpack", "UMFFactor").slogdet(1), "slogdet() takes exactly 0 positional arguments (1 given)"),
    (lambda: _factor("cholmod", "CholeskyFactor").copy(x=1), "copy() got an unexpected keyword argument 'x'"),
    (lambda: _module("amd").amd(tridiagonal_spd(), **{1: 2}), "amd() keywords must be strings"),
    (lambda: _module("btf").maxtrans(tridiagonal_spd(), **{"maxwork": 0, 3: 4}), "maxtrans() keywords must be strings"),
    (lambda: _module("amd").amd_default_control(**{1: 2}), "amd_default_control() keywords must be strings"),
    (lambda: _module("klu").KLUFactor(tridiagonal_spd(), **{1: 2}), "__init__() keywords must be strings"),
    (lambda: _module("klu").KLUFactor.copy(_factor("klu", "KLUFactor"), **{1: 2}), "copy() keywords must be strings"),
    (lambda: _factor("klu", "KLUFactor")._solve(**{1: 2}), "_solve() keywords must be strings"),
]


@pytest.mark.parametrize("call, message", MODULE_BINDING_ERRORS)
def test_module_binding_errors_use_the_runtime_texts(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def _factored(module):
    A = tridiagonal_spd()
    if module == "klu":
        return _module("klu").KLUFactor(A).factorize(A)
    if module == "umfpack":
        return _module("umfpack").UMFFactor(A).factorize()
    if module == "cholmod":
        return _module("cholmod").CholeskyFactor(A).factorize(A)
    return _module("spqr").spqr_factor(A)


_AMBIGUOUS = "Function call with ambiguous argument types"

# None as the deciding argument: a routine whose own description refuses None
# there reaches a variant, which names the argument; any other routine finds
# the call ambiguous, as None fits every variant.
NONE_DECIDING = [
    (lambda: _factored("spqr")._qmult_dense(0, None), "Argument 'X' must not be None"),
    (lambda: _factored("spqr")._solve_dense(b=None, transpose=False), "Argument 'b' must not be None"),
    (lambda: _factored("klu")._solve(1, None), "Argument 'x' must not be None"),
    (lambda: _factored("klu")._tsolve(1, x=None), "Argument 'x' must not be None"),
    (lambda: _factored("umfpack")._slogdet(None, np.zeros(1)), "Argument 'Mx' must not be None"),
    (lambda: _factored("umfpack")._solve_dense(0, np.zeros(5), None, np.zeros(13, np.int32), np.zeros(13),
                                               np.zeros((5, 1), order="F")), "Argument 'indptr' must not be None"),
    (lambda: _factored("cholmod")._solve_dense(None, 0), _AMBIGUOUS),
    (lambda: _factored("klu")._init_symbolic(5, None, np.zeros(13, np.int32), np.zeros(13)), _AMBIGUOUS),
    (lambda: _module("amd")._amd_order(5, None, np.zeros(13, np.int32), np.zeros(5, np.int32), None, None),
     _AMBIGUOUS),
]


@pytest.mark.parametrize("call, message", NONE_DECIDING)
def test_none_as_deciding_argument(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_names_are_the_interned_strings():
    # More names than the table has slots, sharing long prefixes: each comes
    # back as the interned str of its text, the same object every time.
    texts = [f"name_with_a_long_common_prefix_{i}" for i in range(3000)] + ["", "a", "ab", "abcdefgh", "abcdefghi"]
    first = rt.names(texts)
    assert all(got is sys.intern(t) for got, t in zip(first, texts))
    assert all(a is b for a, b in zip(first, rt.names(texts)))
    literals = rt.names()
    assert literals == ["np", "validate_csc_input", "__builtins__", "np"]
    assert all(got is sys.intern(got) for got in literals) and literals[0] is literals[3]
