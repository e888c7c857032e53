"""Python code that runs in the middle of a call and changes what the call
was given or uses:

- keyword dictionaries: the call's arguments all passed as keywords, one key
  a str subclass whose __hash__ or __eq__ (run while the call binds its
  arguments) clears the dictionary, pops an argument or grows it, so every
  value the call borrowed from it may be freed mid-call (the dictionary is
  the one Python builds for `f(**d)`, found through the garbage collector, or
  `d` itself handed to the call from C);
- a module's `np` replaced by a proxy whose allocation functions, from a call
  the fuzzer picks on, make other NumPy names disappear or turn into
  something that is not callable.

A call may refuse; an answer must be right, and nothing may crash (the
sanitized run sees a freed argument read).
"""
import ctypes
import gc

import numpy as np

from life_cycles import attempt
from reference import INDEX_TYPES, WrongAnswer, check_permutation, check_solve, csc, dominant_parts, pattern

# ---- keyword dictionaries ---------------------------------------------------------------


class MutatingKey(str):
    """A keyword whose hash or comparison, at its `at`-th use, does `action` to
    the dictionaries that hold it (other than `spared`)."""

    def __new__(cls, value, at, action, on_eq):
        self = str.__new__(cls, value)
        self.at, self.action, self.on_eq, self.uses = at, action, on_eq, 0
        self.spared = []
        return self

    def fire(self):
        self.uses += 1
        if self.uses != self.at:
            return
        for holder in gc.get_referrers(self):
            if type(holder) is dict and holder is not self.__dict__ and not any(holder is d for d in self.spared):
                self.action(holder)

    def __hash__(self):
        if not self.on_eq:
            self.fire()
        return str.__hash__(self)

    def __eq__(self, other):
        if self.on_eq:
            self.fire()
        return str.__eq__(self, other)

    def __ne__(self, other):
        return not self.__eq__(other)


def call_with_dict(fn, kwargs):
    """fn(**kwargs) with kwargs itself as the call's dictionary (as C code calling PyObject_Call hands it)."""
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
    return call(fn, (), kwargs)


def keyword_calls(modules, src, A, dense, b, bd):
    """(name, function, arguments, option keys, check) for the modules present."""
    n = A.shape[0]
    calls = []
    if "klu" in modules:
        calls.append(("klu_solve", modules["klu"].klu_solve, {"A": A, "b": b}, ["tol", "btf", "ordering", "scale"],
                      lambda x: check_solve("klu_solve", dense, x, bd)))
    if "umfpack" in modules:
        calls.append(("umf_solve", modules["umfpack"].umf_solve, {"A": A, "b": b, "trans": "N"},
                      ["print_level", "strategy", "ir_steps", "pivot_tol"],
                      lambda x: check_solve("umf_solve", dense, x, bd)))
    if "spqr" in modules:
        calls.append(("spqr_solve", modules["spqr"].spqr_solve, {"A": A, "b": b}, ["tol", "order", "rhs_batch_size"],
                      lambda x: check_solve("spqr_solve", dense, x, bd)))
    if "colamd" in modules:
        calls.append(("colamd", modules["colamd"].colamd, {"A": A}, ["dense_row_thresh", "aggressive"],
                      lambda p: check_permutation("colamd", p, n)))
    if "amd" in modules:
        calls.append(("amd", modules["amd"].amd, {"A": A}, ["dense_thresh", "aggressive"],
                      lambda p: check_permutation("amd", p, n)))
    return calls


OPTION_VALUES = {"tol": 0.001, "btf": True, "ordering": "AMD", "scale": "max", "print_level": 0,
                 "strategy": "auto", "ir_steps": 2, "pivot_tol": 0.1, "order": "default", "rhs_batch_size": 1,
                 "dense_row_thresh": 10.0, "aggressive": True, "dense_thresh": 10.0}


def keyword_dicts(modules):
    def run(src):
        n = src.fdp.ConsumeIntInRange(1, 6)
        keep, dense = dominant_parts(src, n, src.chance(30))
        A = csc(keep, dense, src.pick(INDEX_TYPES))
        bd = np.array([src.fdp.ConsumeIntInRange(-8, 8) / 4 for _ in range(n)])
        calls = keyword_calls(modules, src, A, dense, None, bd)
        if not calls:
            return
        name, fn, arguments, option_names, check = src.pick(calls)
        kwargs = {key: value for key, value in arguments.items()}
        if "b" in kwargs:
            kwargs["b"] = bd.copy()  # held by the dictionary alone
        kwargs["A"] = A.copy()
        actions = {"clear": dict.clear, "pop A": lambda d: d.pop("A", None), "pop b": lambda d: d.pop("b", None),
                   "grow": lambda d: d.update({f"k{i}": i for i in range(40)}),
                   "replace b": lambda d: d.__setitem__("b", bd.copy()) if "b" in d else None}
        action = src.pick(sorted(actions))
        key_name = src.pick(option_names + sorted(arguments))
        value = kwargs.pop(key_name) if key_name in kwargs else OPTION_VALUES.get(key_name, 1)
        key = MutatingKey(key_name, src.fdp.ConsumeIntInRange(1, 4), actions[action], src.chance(30))
        kwargs[key] = value
        direct = src.chance(50)
        key.spared = [] if direct else [kwargs]
        ok, out = attempt(call_with_dict, fn, kwargs) if direct else attempt(lambda: fn(**kwargs))
        if ok:
            check(out)
    run.__name__ = "reentry.keyword_dicts"
    return run


# ---- a proxy for a module's np ----------------------------------------------------------

ALLOCATIONS = ("zeros", "empty", "full", "arange", "array", "asarray", "ascontiguousarray", "asfortranarray")
LOST = ("empty", "zeros", "arange", "asarray", "ascontiguousarray", "asfortranarray", "array", "full", "int32",
        "int64", "float64", "complex128", "dtype", "ndarray", "concatenate", "where", "issubdtype")


class NumpyProxy:
    """NumPy, whose `at`-th allocation call makes the names `lost` raise
    AttributeError (or turn into `replacement`) from then on."""

    def __init__(self, at, lost, replacement):
        self.at, self.lost, self.replacement, self.calls, self.gone = at, lost, replacement, 0, False

    def __getattr__(self, name):
        if self.gone and name in self.lost:
            if self.replacement is AttributeError:
                raise AttributeError(name)
            return self.replacement
        real = getattr(np, name)
        if name not in ALLOCATIONS:
            return real

        def allocating(*args, **kwargs):
            self.calls += 1
            if self.calls == self.at:
                self.gone = True
            return real(*args, **kwargs)
        return allocating


def numpy_proxy(modules):
    def run(src):
        n = src.fdp.ConsumeIntInRange(1, 6)
        keep, dense = dominant_parts(src, n, src.chance(30))
        A = csc(keep | pattern(src, n, n), dense, src.pick(INDEX_TYPES))
        bd = np.array([src.fdp.ConsumeIntInRange(-8, 8) / 4 for _ in range(n)])
        choices = []
        for module, fn, kind in [("amd", "amd", "perm"), ("camd", "camd", "perm"), ("colamd", "colamd", "perm"),
                                 ("colamd", "symamd", "perm"), ("ccolamd", "ccolamd", "perm"),
                                 ("ccolamd", "csymamd", "perm"), ("btf", "maxtrans", None), ("btf", "btf", None),
                                 ("btf", "strongcomp", None), ("klu", "klu_solve", "solve"),
                                 ("umfpack", "umf_solve", "solve"), ("spqr", "spqr_solve", "solve"),
                                 ("cholmod", "cho_solve", "spd"), ("cholmod", "etree", None),
                                 ("cholmod", "symbfact", None)]:
            if module in modules:
                choices.append((module, fn, kind))
        if not choices:
            return
        module, fn, kind = src.pick(choices)
        lost = tuple(sorted({src.pick(LOST) for _ in range(src.fdp.ConsumeIntInRange(1, 3))}))
        proxy = NumpyProxy(src.fdp.ConsumeIntInRange(1, 4), lost, src.pick([AttributeError, None, 3, "np"]))
        target = modules[module]
        saved = target.np
        target.np = proxy
        try:
            if kind == "spd":
                S = dense + dense.conj().T + np.eye(n) * (abs(dense).sum() + 1)
                A = csc(np.ones((n, n), bool), S, A.indptr.dtype)
                ok, out = attempt(getattr(target, fn), A, bd)
            elif kind == "solve":
                ok, out = attempt(getattr(target, fn), A, bd)
            else:
                ok, out = attempt(getattr(target, fn), A)
        finally:
            target.np = saved
        if not ok:
            return
        what = f"{module}.{fn} with np losing {lost} after allocation {proxy.at}"
        if kind == "perm":
            check_permutation(what, out, n)
        elif kind == "solve":
            check_solve(what, dense, out, bd)
        elif kind == "spd":
            check_solve(what, S, out, bd)
    run.__name__ = "reentry.numpy_proxy"
    return run


def targets(modules):
    return [keyword_dicts(modules), numpy_proxy(modules)]


__all__ = ["targets", "WrongAnswer"]
