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


class HookedArray(np.ndarray):
    """An ndarray whose views and copies run `hook` (once) as they are made."""

    hook = None

    def __array_finalize__(self, obj):
        hook, HookedArray.hook = HookedArray.hook, None
        if hook is not None:
            hook()


def hooked_array(values, hook):
    b = np.asarray(values, dtype=float).view(HookedArray)
    HookedArray.hook = hook
    return b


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

    A = unsym(5)
    A2 = canonical(2.0 * A)
    small = unsym(3)
    wide = unsym(2, np.int64, np.complex128)
    near = canonical(np.diag([1.0, 1e-20]))  # solves warn: nearly singular
    one = canonical(np.eye(1))
    refused = sp.csc_array((0, 0))  # the library refuses an empty system
    singular = canonical(np.ones((2, 2)))  # its factorization warns
    everything = [A, A2, small, wide, near, one, singular]

    def solves(M, x, b):
        r = np.asarray(M @ x) - b
        return np.abs(r).max() <= 1e-10 * (abs(M).sum(axis=1).max() * np.abs(x).max() + np.abs(b).max())

    def reinit(F, M, factor=True):
        def hook():
            F.__init__(M)
            if factor:
                F.factorize(M)
        return hook

    def quietly(hook):
        def run():
            try:
                hook()
            except (ValueError, klu.KLUError):
                pass
        return run

    def in_step(F):
        """The recorded order and types and the library objects agree: the
        factor solves and extracts at its recorded order (or refuses), and it
        refactors, solves and extracts one matrix it may hold."""
        n = F.shape[0]
        for probe in (lambda: F.solve(np.ones(n)), lambda: F.perm_r, lambda: F.L, lambda: F.info):
            try:
                probe()
            except (ValueError, klu.KLUError):
                pass
        matches = [M for M in everything if M.shape == F.shape and M.dtype == F.dtype
                   and M.indptr.dtype == F.itype]
        for M in matches:
            try:
                F.factorize(M)
            except ValueError:
                continue  # another pattern of that order
            b = np.arange(1.0, M.shape[0] + 1)
            x = F.solve(b)
            L, U, p, q, r, Fo, _ = F
            return solves(M, x, b) and L.shape == U.shape == M.shape and len(p) == M.shape[0]
        return False

    def warned(M, **kw):
        return klu.klu_factor(M, scale="none", **kw)

    def factorize_on_warning():
        F = klu.KLUFactor(singular)
        with on_warning(quietly(reinit(F, small))):
            return F.factorize(singular)

    def solve_on_warning(hook_of, b=np.ones(2)):
        F = warned(near)
        with on_warning(hook_of(F)):
            return F.solve(b)

    b5 = np.arange(1.0, 6.0)
    B5 = np.vstack([b5, -b5])  # two right-hand sides, one per row, for x A = B

    def solve_hooked_b(M, transpose):
        F = klu.klu_factor(A)
        return F.solve(hooked_array(B5 if transpose else b5, quietly(reinit(F, M))), transpose=transpose)

    # Subclasses whose by-name steps start the factor afresh first.
    def with_override(name):
        def override(self, *args):
            hook = self.__dict__.pop("hook", None)
            if hook is not None:
                hook()
            return getattr(klu.KLUFactor, name)(self, *args)
        return type("Hooked" + name, (klu.KLUFactor,), {name: override})

    def override_row(name, M, action, make_hook):
        def call():
            F = with_override(name)(M)
            F.factorize(M)
            F.hook = make_hook(F)
            try:
                action(F)
            except (ValueError, klu.KLUError):
                pass
            return in_step(F)
        return call

    def nested_init_then_failure():
        F = with_override("_init_symbolic")(A)
        F.factorize(A)
        F.hook = reinit(F, small)
        # The outer analysis then fails on its own arrays.
        bad = A.copy()
        bad.data.flags.writeable = False  # read-only values are refused
        try:
            F.__init__(bad)
        except (ValueError, klu.KLUError):
            pass
        return in_step(F)

    class HookedShape(sp.csc_array):
        """A CSC array whose shape, read once, runs `hook` first."""

        hook = None

        @property
        def shape(self):
            hook, self.hook = self.hook, None
            if hook is not None:
                hook()
            return self._shape

    def nested_init_from_shape_then_failure():
        # The complete re-initialisation with a larger matrix runs while the
        # outer one reads the order of a smaller one, which it then fails to
        # analyse (read-only values).
        F = klu.klu_factor(small)
        original = klu.validate_csc_input
        bad = HookedShape(small)
        bad.data.flags.writeable = False

        def validating(M, **kw):
            klu.validate_csc_input = original
            _, use_int32, itype = original(small, **kw)
            bad.hook = reinit(F, A)
            return bad, use_int32, itype
        klu.validate_csc_input = validating
        try:
            F.__init__(small)
        except (ValueError, klu.KLUError):
            pass
        finally:
            klu.validate_csc_input = original
        return in_step(F)

    def nested_init_from_validation():
        F = klu.klu_factor(A)
        original = klu.validate_csc_input

        def validating(M, **kw):
            klu.validate_csc_input = original
            reinit(F, wide)()
            return original(M, **kw)
        klu.validate_csc_input = validating
        try:
            F.__init__(small)
        finally:
            klu.validate_csc_input = original
        return in_step(F)

    class Exporter:
        """An array argument whose buffer request runs `hook` first."""

        def __init__(self, array, hook):
            self.array, self.hook = array, hook

        def __buffer__(self, flags):
            self.hook()
            return memoryview(self.array)

    def spoiled_kernel(name, spoil):
        def call():
            M = canonical(A)
            F = klu.klu_factor(M)
            getattr(F, name)(M.indptr, M.indices, Exporter(M.data, spoil(M)))
            return in_step(F)
        return call

    rows = [
        # A warning handler during solve starts the factor afresh.
        ("KLUFactor.solve-warning-reinit-refused", lambda: solve_on_warning(lambda F: quietly(reinit(F, refused))),
         lambda x: solves(near, x, np.ones(2))),
        ("KLUFactor.solve-warning-reinit-refused-raising", lambda: solve_on_warning(lambda F: reinit(F, refused)),
         lambda x: solves(near, x, np.ones(2))),
        ("KLUFactor.solve-warning-reinit-1x1", lambda: solve_on_warning(lambda F: reinit(F, one)),
         lambda x: x.shape == (2,) and solves(near, x, np.ones(2))),
        ("KLUFactor.solve-warning-reinit-unfactored", lambda: solve_on_warning(lambda F: reinit(F, one, False)),
         lambda x: x.shape == (2,) and solves(near, x, np.ones(2))),
        ("KLUFactor.solve-warning-reinit-complex-int64", lambda: solve_on_warning(lambda F: reinit(F, wide)),
         lambda x: x.shape == (2,) and solves(near, x, np.ones(2))),
        ("KLUFactor.solve-warning-reinit-2-D", lambda: solve_on_warning(lambda F: reinit(F, one), np.ones((2, 3))),
         lambda x: x.shape == (2, 3) and solves(near, x, np.ones((2, 3)))),
        # b's subclass hooks run while b is viewed, transposed or copied.
        *[(f"KLUFactor.solve-array-finalize-{what}-transpose-{t}", lambda M=M, t=t: solve_hooked_b(M, t),
           (lambda x: solves(A.T, x.T, B5.T)) if t else (lambda x: solves(A, x, b5)))
          for t in (False, True) for what, M in (("1x1", one), ("refused", refused), ("complex", wide))],
        # Conversions of the keyword arguments come before the checks.
        ("KLUFactor.solve-batch-index-reinit",
         lambda: (lambda F: F.solve(b5, rhs_batch_size=HookedNumber(100, reinit(F, A2))))(klu.klu_factor(A)),
         lambda x: solves(A2, x, b5)),
        ("KLUFactor.solve-transpose-bool-reinit",
         lambda: (lambda F: F.solve(b5, transpose=HookedNumber(1, reinit(F, small))))(klu.klu_factor(A)),
         lambda x: False),
        ("KLUFactor.solve-sparse-batch-index-reinit",
         lambda: (lambda F: F.solve(sp.csc_array(np.ones((5, 3))), rhs_batch_size=HookedNumber(2, reinit(F, A2))))(
             klu.klu_factor(A)),
         lambda x: solves(A2, x.toarray(), np.ones((5, 3)))),
        ("KLUFactor._solve-K-index-reinit-larger",
         lambda: (lambda F: F._solve(HookedNumber(1, reinit(F, A)), np.ones(3)))(klu.klu_factor(small)),
         lambda r: False),
        ("KLUFactor._tsolve-K-index-reinit-complex",
         lambda: (lambda F: F._tsolve(HookedNumber(1, reinit(F, wide)), np.ones(5)))(klu.klu_factor(A)),
         lambda r: False),
        # Factorization steps that run by name, and its warnings.
        ("KLUFactor.factorize-warning-reinit", factorize_on_warning, in_step),
        ("KLUFactor.factorize-_refactorize-reinit-larger",
         override_row("_refactorize", small, lambda F: F.factorize(small), lambda F: reinit(F, A)), bool),
        ("KLUFactor.factorize-_refactorize-reinit-unfactored",
         override_row("_refactorize", A, lambda F: F.factorize(A), lambda F: reinit(F, A, False)), bool),
        ("KLUFactor.factorize-_check_input_matrix-reinit",
         override_row("_check_input_matrix", A, lambda F: F.factorize(A), lambda F: reinit(F, wide)), bool),
        ("KLUFactor.factorize-_rgrowth-reinit",
         override_row("_rgrowth", A, lambda F: F.factorize(A2), lambda F: reinit(F, small)), bool),
        # Extraction sized for one factorization, filled after Python code ran.
        ("KLUFactor.L-_extract-reinit-larger",
         override_row("_extract", small, lambda F: F.L, lambda F: reinit(F, A)), bool),
        ("KLUFactor.L-_extract-reinit-smaller",
         override_row("_extract", A, lambda F: F.L, lambda F: reinit(F, small)), bool),
        ("KLUFactor.L-_extract-refactor-other-values",
         override_row("_extract", A, lambda F: F.L, lambda F: lambda: F.factorize(A2)), bool),
        ("KLUFactor.U-_z_extract-reinit-real",
         override_row("_z_extract", wide, lambda F: F.U, lambda F: reinit(F, small)), bool),
        # A re-initialisation interrupted by a complete one.
        ("KLUFactor.__init__-nested-reinit-then-failure", nested_init_then_failure, bool),
        ("KLUFactor.__init__-nested-reinit-from-validation", nested_init_from_validation, bool),
        ("KLUFactor.__init__-nested-reinit-from-shape-then-failure", nested_init_from_shape_then_failure, bool),
        ("KLUFactor.__init__-_init_symbolic-reinit",
         override_row("_init_symbolic", A, lambda F: F.__init__(A2), lambda F: reinit(F, wide)), bool),
        ("KLUFactor._init_symbolic-N-index-reinit",
         lambda: (lambda F: (F._init_symbolic(HookedNumber(5, reinit(F, wide)), A.indptr, A.indices, A.data),
                             in_step(F))[1])(klu.klu_factor(A)), bool),
        # Buffer requests that corrupt arrays already taken.
        ("KLUFactor._factorize-buffer-spoils-indices", spoiled_kernel("_factorize", spoil_indices), bool),
        ("KLUFactor._refactorize-buffer-spoils-indptr", spoiled_kernel("_refactorize", spoil_indptr), bool),
        ("KLUFactor._rgrowth-buffer-spoils-indices", spoiled_kernel("_rgrowth", spoil_indices), bool),
        ("KLUFactor._init_symbolic-buffer-spoils-indptr",
         lambda: (lambda M, F: F._init_symbolic(5, M.indptr, M.indices, Exporter(M.data, spoil_indptr(M))))(
             canonical(A), klu.klu_factor(A)), lambda r: False),
        ("KLUFactor._extract-buffer-reinit-larger",
         lambda: (lambda F: F._extract(*(Exporter(a, reinit(F, A)) if k == 12 else a for k, a in enumerate(
             [np.empty(4, np.int32), np.empty(F.lnz, np.int32), np.empty(F.lnz), np.empty(4, np.int32),
              np.empty(F.unz, np.int32), np.empty(F.unz), np.empty(4, np.int32), np.empty(F.nzoff, np.int32),
              np.empty(F.nzoff), np.empty(3, np.int32), np.empty(3, np.int32), np.empty(3),
              np.empty(F.nblocks + 1, np.int32)]))))(klu.klu_factor(small)), lambda r: False),
        # Options whose comparison corrupts the matrix before it is checked.
        ("klu_factor-ordering-spoils-indices",
         lambda: (lambda M: klu.klu_factor(M, ordering=HookedStr("AMD", spoil_indices(M))))(canonical(A)),
         lambda F: False),
        ("klu_factor-ordering-spoils-indptr",
         lambda: (lambda M: klu.klu_factor(M, ordering=HookedStr("AMD", spoil_indptr(M))))(canonical(A)),
         lambda F: False),
        ("klu_solve-batch-index-spoils-indptr",
         lambda: (lambda M: klu.klu_solve(M, b5, rhs_batch_size=HookedNumber(100, spoil_indptr(M))))(canonical(A)),
         lambda x: False),
        ("klu_solve-transpose-bool-spoils-indices",
         lambda: (lambda M: klu.klu_solve(M, b5, transpose=HookedNumber(0, spoil_indices(M))))(canonical(A)),
         lambda x: False),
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
