"""Python code that runs in the middle of a native call: option strings with
their own comparison, numbers with their own conversions, warning handlers,
buffer exporters and sparse-array subclasses whose hooks corrupt the arrays a
call has already checked, or start the factor it works on afresh. Every row
must end in a clean exception or in the right answer; none may crash."""
import contextlib
import warnings

import numpy as np
import pytest
import scipy.sparse as sp


def canonical(A, itype=np.int32, dtype=np.float64):
    """A validated-looking csc_array (SciPy caches the canonical flag)."""
    A = sp.csc_array(A, dtype=dtype)
    A.indptr = A.indptr.astype(itype)
    A.indices = A.indices.astype(itype)
    A.sum_duplicates()
    A.has_canonical_format
    return A


def spd(n=5, itype=np.int32, dtype=np.float64):
    T = sp.diags_array([-1.0, 4.0, -1.0], offsets=[-1, 0, 1], shape=(n, n))
    return canonical(T, itype, dtype)


def unsym(n=5, itype=np.int32, dtype=np.float64):
    T = sp.diags_array([-1.0, 4.0, -2.0], offsets=[-1, 0, 1], shape=(n, n))
    return canonical(T, itype, dtype)


# --- what a hook does ------------------------------------------------------------

def spoil_indices(A):
    """Row indices far out of range, in place."""
    return lambda: A.indices.__setitem__(slice(None), 10**6)


def spoil_indptr(A):
    """Interior column pointers beyond the end of the row indices, in place."""
    return lambda: A.indptr.__setitem__(slice(1, -1), A.indptr[-1] + 1000)


# --- where a hook runs ------------------------------------------------------------

class HookedStr(str):
    """An option string whose comparisons run `hook` first."""

    def __new__(cls, value, hook):
        self = str.__new__(cls, value)
        self.hook = hook
        return self

    def __eq__(self, other):
        self.hook()
        return str.__eq__(self, other)

    def __ne__(self, other):
        self.hook()
        return str.__ne__(self, other)

    __hash__ = str.__hash__


class HookedNumber:
    """A number whose conversions (__index__, __int__, __float__, __bool__) run `hook` first."""

    def __init__(self, value, hook):
        self.value, self.hook = value, hook

    def __index__(self):
        self.hook()
        return int(self.value)

    __int__ = __index__

    def __float__(self):
        self.hook()
        return float(self.value)

    def __bool__(self):
        self.hook()
        return bool(self.value)


@contextlib.contextmanager
def on_warning(hook):
    """Runs `hook` from the warning handler of every warning issued inside."""
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        old = warnings.showwarning
        warnings.showwarning = lambda *args, **kwargs: hook()
        try:
            yield
        finally:
            warnings.showwarning = old


# --- the table -------------------------------------------------------------------
# A row is (id, call, check): `call()` runs the entry point with the hook in
# place; `check(result)` says whether a result that came back is right.  A
# row passes when the call raises an ordinary exception or returns a right
# result.  Each module's rows live in its own section below.

def cholmod_rows():
    return []


class Liar:
    """A number that compares as harmless and converts to `value`."""

    def __init__(self, value):
        self.value = value

    def __lt__(self, other):
        return False

    __gt__ = __le__ = __ge__ = __lt__

    def __float__(self):
        return float(self.value)


def klu_rows():
    import morlax.klu as klu

    rows = [
        # Settings checked by comparison, then converted.
        ("KLUControl-tol-compares-in-range", lambda: klu.KLUControl(tol=Liar(5.0)), lambda c: 0 <= c.tol <= 1),
        ("KLUControl-memgrow-compares-above-one", lambda: klu.KLUControl(memgrow=Liar(0.5)), lambda c: c.memgrow > 1),
        ("KLUControl-initmem-compares-positive", lambda: klu.KLUControl(initmem=Liar(-1.0)), lambda c: c.initmem > 0),
    ]
    return rows


def umfpack_rows():
    return []


def spqr_rows():
    return []


def ordering_rows():
    return []


def utils_rows():
    return []


ROWS = cholmod_rows() + klu_rows() + umfpack_rows() + spqr_rows() + ordering_rows() + utils_rows()


@pytest.mark.parametrize("call, check", [pytest.param(c, k, id=i) for i, c, k in ROWS])
def test_python_code_mid_call_ends_cleanly(call, check):
    try:
        result = call()
    except (ValueError, TypeError, RuntimeError, ArithmeticError, MemoryError, LookupError, Warning) as exc:
        assert not isinstance(exc, SystemError), exc
        return
    except Exception as exc:  # the modules' own error families
        assert type(exc).__module__.startswith("morlax"), exc
        return
    assert check(result)
