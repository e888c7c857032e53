"""Python code that runs in the middle of a native call: option strings with
their own comparison, numbers with their own conversions, warning handlers,
buffer exporters and sparse-array subclasses whose hooks corrupt the arrays a
call has already checked, or start the factor it works on afresh. Every row
must end in a clean exception or in the right answer; none may crash."""
import contextlib
import gc
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

from helpers import is_permutation, perm_matrix
from matrices import tridiagonal_spd as spd, with_itype

# with_itype() gives validated-looking arrays: SciPy has cached the canonical
# flag, so only the native checks see what a hook does to them later.


def unsym(n=5, itype=np.int32, dtype=np.float64):
    T = sp.diags_array([-1.0, 4.0, -2.0], offsets=[-1, 0, 1], shape=(n, n))
    return with_itype(T, itype, dtype)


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


class HookedIndex(HookedNumber):
    """A HookedNumber that also compares, so it passes range checks."""

    def __lt__(self, other):
        return self.value < other

    def __le__(self, other):
        return self.value <= other

    def __gt__(self, other):
        return self.value > other

    def __ge__(self, other):
        return self.value >= other

    def __str__(self):
        return str(self.value)


class Liar:
    """A number that compares as harmless and converts to `value`."""

    def __init__(self, value):
        self.value = value

    def __lt__(self, other):
        return False

    __gt__ = __le__ = __ge__ = __lt__

    def __float__(self):
        return float(self.value)


class HookedArray(np.ndarray):
    """An ndarray whose derived arrays (views, reshapes, copies) run its `hook` as they are made."""

    def __array_finalize__(self, obj):
        self.hook = getattr(obj, "hook", None)
        if self.hook is not None:
            self.hook()


def hooked_array(values, hook, once=False):
    """`values` as a HookedArray that runs `hook` for each array derived from
    it, or (`once`) for the first only."""
    if once:
        pending = [hook]

        def hook():
            if pending:
                pending.pop()()

    array = np.asarray(values, dtype=float).view(HookedArray)
    array.hook = hook
    return array


class Exporter:
    """A buffer exporter over `array` whose __buffer__ runs `hook` first."""

    def __init__(self, array, hook):
        self.array, self.hook = array, hook

    def __buffer__(self, flags):
        self.hook()
        return memoryview(self.array)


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

def after(calls, hook):
    """`hook` from its `calls`-th run on (counted from 0): reaches the comparison
    that comes after a check, wherever the check falls."""
    seen = []

    def run():
        seen.append(None)
        if len(seen) > calls:
            hook()

    return run


def cholmod_rows():
    import morlax.cholmod as cholmod

    hooks = getattr(cholmod, "_testing", None)
    b = np.arange(1.0, 6.0)
    spoilers = {"indices": spoil_indices, "indptr": spoil_indptr}

    def solves(A0):
        """A factor (or a function's factor) that solves A0 x = b."""
        return lambda F: np.allclose(A0 @ F.factorize(A0).solve(b), b)

    def solved(A0):
        return lambda x: np.allclose(A0 @ x, b)

    def reconstructs(A0):
        def check(result):
            R, p = result[0], result[-1]
            D = result[1] if len(result) == 3 else sp.eye_array(A0.shape[0])
            return np.allclose((R.T @ D @ R).toarray(), A0.toarray()[np.ix_(p, p)])

        return check

    def nearly_singular(itype=np.int32):
        return with_itype(sp.diags_array([1.0, 1.0, 1e-20, 1.0, 1.0]), itype)

    def factor(A=None, **kwargs):
        A = spd() if A is None else A
        return cholmod.CholeskyFactor(A, **kwargs).factorize(A)

    rows = []

    # Options compared by a str subclass whose comparison corrupts A's checked
    # arrays: at construction, through every module function, and sym_kind
    # again when factorize compares it.
    option_calls = {
        "factor-order": (lambda A, o: cholmod.CholeskyFactor(A, order=o), "amd", solves),
        "factor-mode": (lambda A, o: cholmod.CholeskyFactor(A, supernodal_mode=o), "supernodal", solves),
        "factor-sym-kind": (lambda A, o: cholmod.CholeskyFactor(A, sym_kind=o), "sym", solves),
        "cho_factor-order": (lambda A, o: cholmod.cho_factor(A, order=o), "metis", solves),
        "ldl_factor-mode": (lambda A, o: cholmod.ldl_factor(A, supernodal_mode=o), "simplicial", solves),
        "cholesky-order": (lambda A, o: cholmod.cholesky(A, order=o), "nesdis", reconstructs),
        "ldl-order": (lambda A, o: cholmod.ldl(A, order=o), "colamd", reconstructs),
        "cho_solve-order": (lambda A, o: cholmod.cho_solve(A, b, order=o), "amd", solved),
    }
    for name, (call, value, check) in option_calls.items():
        for spoil_name, spoil in spoilers.items():
            for calls in range(4):
                def run(call=call, value=value, spoil=spoil, calls=calls):
                    A = spd()
                    return call(A, HookedStr(value, after(calls, spoil(A))))

                rows.append((f"cholmod-{name}-{spoil_name}-{calls}", run, check(spd())))

    for kind, product in [("row", lambda A: A @ A.T), ("col", lambda A: A.T @ A)]:
        for spoil_name, spoil in spoilers.items():
            def run(kind=kind, spoil=spoil):
                A = unsym()
                F = cholmod.CholeskyFactor(A, sym_kind=HookedStr(kind, lambda: None))
                F.sym_kind.hook = spoil(A)
                return F.factorize(A)

            rows.append((f"cholmod-factorize-stored-sym-kind-{kind}-{spoil_name}", run,
                         lambda F, P=product(unsym()): np.allclose(P @ F.solve(b), b)))

            def resymbol(kind=kind, spoil=spoil):
                A = unsym()
                F = cholmod.CholeskyFactor(A, sym_kind=HookedStr(kind, lambda: None)).factorize(A)
                F.sym_kind.hook = spoil(A)
                return F.resymbol(A, is_permuted=False)

            rows.append((f"cholmod-resymbol-stored-sym-kind-{kind}-{spoil_name}", resymbol,
                         lambda F, P=product(unsym()): np.allclose(P @ F.solve(b), b)))

    # Numbers converted mid-call.
    def rowadd_reference():
        F = factor(order="natural").rowdel(1)
        return F.rowadd(1, with_itype(sp.csc_array(np.c_[[-1.0, 5.0, -1.0, 0.0, 0.0]])))

    for spoil_name, spoil in spoilers.items():
        def run(spoil=spoil):
            F = factor(order="natural").rowdel(1)
            C = with_itype(sp.csc_array(np.c_[[-1.0, 5.0, -1.0, 0.0, 0.0]]))
            return F.rowadd(HookedIndex(1, spoil(C)), C)

        rows.append((f"cholmod-rowadd-k-{spoil_name}", run,
                     lambda F: np.allclose(F.solve(b), rowadd_reference().solve(b))))
        rows.append((f"cholmod-factorize-beta-{spoil_name}",
                     lambda spoil=spoil: (lambda A: factor(A).factorize(A, beta=HookedNumber(0.0, spoil(A))))(spd()),
                     lambda F: np.allclose(spd() @ F.solve(b), b)))
        rows.append((f"cholmod-nesdis-settings-{spoil_name}",
                     lambda spoil=spoil: (lambda A: cholmod.nesdis(A, nd_small=HookedNumber(2, spoil(A)),
                                                                   nd_oksep=HookedNumber(1.0, spoil(A))))(spd()),
                     lambda p: is_permutation(p, 5)))
        for name in ["symbfact", "etree", "bisect", "nesdis", "metis"]:
            func = getattr(cholmod, name)
            first = (lambda r: r[0]) if name == "symbfact" else (lambda r: r)
            for calls in range(2):
                rows.append((f"cholmod-{name}-kind-{spoil_name}-{calls}",
                             lambda func=func, spoil=spoil, calls=calls: (
                                 lambda A: func(A, kind=HookedStr("sym", after(calls, spoil(A)))))(spd()),
                             lambda r, func=func, first=first: np.array_equal(first(r), first(func(spd())))))
        rows.append((f"cholmod-symbfact-flags-{spoil_name}",
                     lambda spoil=spoil: (lambda A: cholmod.symbfact(A, lower=HookedNumber(1, spoil(A)),
                                                                     return_factor=HookedNumber(1, spoil(A))))(spd()),
                     lambda r: r.L.nnz == 9))
        rows.append((f"cholmod-resymbol-flag-{spoil_name}",
                     lambda spoil=spoil: (
                         lambda A: factor(A).resymbol(A, is_permuted=HookedNumber(0, spoil(A))))(spd()),
                     lambda F: np.allclose(spd() @ F.solve(b), b)))

    # Hooks that leave the factor symbolic after the checks: the call must
    # refuse it rather than hand it to the library.
    must_raise = lambda result: False  # noqa: E731

    def failing_refactor(F, A=None):
        """A hook that leaves F symbolic: -A is not positive definite."""
        A = spd() if A is None else A

        def hook():
            try:
                F.factorize(-A)
            except cholmod.CholmodNotPositiveDefiniteError:
                pass

        return hook

    def with_factor(use):
        F = factor(order="natural")
        return use(F, failing_refactor(F))

    rows += [
        ("cholmod-rowdel-k-resets-factor", lambda: with_factor(lambda F, h: F.rowdel(HookedIndex(1, h))), must_raise),
        ("cholmod-rowadd-k-resets-factor",
         lambda: with_factor(lambda F, h: F.rowadd(HookedIndex(1, h), sp.csc_array(np.c_[[0.0, 5.0, 0, 0, 0]]))),
         must_raise),
        ("cholmod-update-mode-resets-factor",
         lambda: with_factor(lambda F, h: F._update(sp.csc_array(np.ones((5, 1))), updown=HookedStr("up", h))),
         must_raise),
        ("cholmod-solve-system-resets-factor",
         lambda: with_factor(lambda F, h: F.solve(b, system=HookedStr("A", h))), must_raise),
        ("cholmod-get-factor-kind-resets-factor",
         lambda: with_factor(lambda F, h: F.get_factor(kind=HookedStr("LL", h))), must_raise),
        ("cholmod-change-factor-kind-resets-factor",
         lambda: with_factor(lambda F, h: F.change_factor(kind=HookedStr("LDL", h))), must_raise),
        ("cholmod-resymbol-flag-resets-factor",
         lambda: with_factor(lambda F, h: F.resymbol(spd(), is_permuted=HookedNumber(1, h))), must_raise),
    ]

    # A subclass's _clear_cache runs mid-factorize, after the checks: a nested
    # factorization there (one that fails, or one of another kind) replaces
    # the factor, from the kept supernodal analysis, before the outer one
    # factors its own matrix from that analysis in turn.
    class NestedFactor(cholmod.CholeskyFactor):
        nested = None

        def _clear_cache(self):
            nested, self.nested = self.nested, None
            if nested is not None:
                nested(self)
            return super()._clear_cache()

    def nested_factorize(nested):
        A = spd()
        F = NestedFactor(A, supernodal_mode="supernodal").factorize(A)
        F.nested = nested
        return F.factorize(2 * A)

    def failing(F):
        with contextlib.suppress(cholmod.CholmodNotPositiveDefiniteError):
            F.factorize(-spd())

    def corners():
        """spd() with entries outside its pattern, in two corners."""
        return with_itype(spd() + sp.eye_array(5, k=4) + sp.eye_array(5, k=-4))

    def fresh_of_2A(F):
        fresh = cholmod.CholeskyFactor(spd(), supernodal_mode="supernodal").factorize(2 * spd())
        return (F.is_ll and not F.is_super and F.rcond == fresh.rcond
                and np.array_equal(F.factor.toarray(), fresh.factor.toarray()))

    rows += [
        ("cholmod-factorize-nested-failure-supernodal", lambda: nested_factorize(failing), fresh_of_2A),
        ("cholmod-factorize-nested-ldl-supernodal",
         lambda: nested_factorize(lambda F: F.factorize(spd(), ldl=True)), fresh_of_2A),
        ("cholmod-factorize-nested-outside-pattern-supernodal",
         lambda: nested_factorize(lambda F: F.factorize(corners())), fresh_of_2A),
    ]

    # The matrix becomes one of another order after its checks (_clear_cache
    # gives it the arrays and shape of a smaller one): the filled header is
    # checked again, and refused.
    def shrunk_mid_call(mode):
        A, B, small = spd(), spd(), spd(4)
        F = NestedFactor(A, supernodal_mode=mode).factorize(A)

        def shrink(F):
            B.indptr, B.indices, B.data, B._shape = small.indptr, small.indices, small.data, small.shape

        F.nested = shrink
        return F.factorize(B)

    rows += [(f"cholmod-factorize-matrix-shrinks-mid-call-{mode}", lambda mode=mode: shrunk_mid_call(mode),
              must_raise) for mode in ("simplicial", "supernodal")]

    # Views cached before a kind comparison that changes the kind, and after
    # it: every view shows the factor as the call leaves it.
    def kind_changed_mid_call(change):
        F = factor(order="amd")
        _ = (F.L, F.R, F.D, F.factor)
        change(F, lambda: F.change_factor("LDL" if F.is_ll else "LL") and (F.L, F.R, F.D, F.factor))
        return F

    def views_agree(F):
        P = perm_matrix(F.perm)
        return (np.allclose((F.L @ F.D @ F.L.T).toarray(), (P @ spd() @ P.T).toarray())
                and np.allclose(F.R.toarray(), F.L.T.toarray())
                and (np.allclose(F.factor.toarray(), F.L.toarray()) if F.is_ll else np.allclose(F.L.diagonal(), 1)))

    rows += [
        ("cholmod-get-factor-kind-changes-kind",
         lambda: kind_changed_mid_call(lambda F, h: F.get_factor(kind=HookedStr("LDL", h))), views_agree),
        ("cholmod-change-factor-kind-changes-kind",
         lambda: kind_changed_mid_call(lambda F, h: F.change_factor(kind=HookedStr("LL", h))), views_agree),
    ]

    # A right-hand side whose derived arrays run Python code: they reset the
    # factor or make it complex between the checks and the library.
    def hooked_b(F, hook, shape=(5,)):
        return hooked_array(np.arange(1.0, 6.0).reshape(shape), hook)

    def complex_refactor(F):
        return lambda: F.factorize(spd(dtype=np.complex128))

    for shape in [(5,), (5, 2)]:
        rows += [
            (f"cholmod-solve-b-finalize-resets-factor-{len(shape)}d",
             lambda shape=shape: with_factor(lambda F, h: F.solve(hooked_b(F, h, shape))), must_raise),
            (f"cholmod-solve-b-finalize-makes-factor-complex-{len(shape)}d",
             lambda shape=shape: with_factor(lambda F, h: F.solve(hooked_b(F, complex_refactor(F), shape))),
             lambda x: np.allclose(spd() @ x.reshape(5, -1), np.arange(1.0, 6.0).reshape(5, -1))),
        ]

    # Warning handlers: solve's near-singularity warning and factorize's
    # small-diagonal warning run Python code between library calls.
    def warned_solve(make_b, action):
        F = factor(nearly_singular(), order="natural")
        with on_warning(lambda: action(F)):
            return F.solve(make_b())

    warning_actions = {
        "resets-factor": lambda F: failing_refactor(F, nearly_singular())(),
        "makes-factor-complex": lambda F: F.factorize(with_itype(nearly_singular().astype(np.complex128))),
        "refactors": lambda F: F.factorize(spd()),
    }
    for action_name, action in warning_actions.items():
        for b_name, make_b in [("dense", lambda: b.copy()), ("sparse", lambda: sp.csc_array(b.reshape(5, 1)))]:
            rows.append((f"cholmod-solve-warning-{action_name}-{b_name}",
                         lambda make_b=make_b, action=action: warned_solve(make_b, action),
                         lambda x: any(np.allclose(M @ (x.toarray().ravel() if sp.issparse(x) else x), b)
                                       for M in (nearly_singular(), spd()))))

    if hooks is not None:
        def warned_factorize(action):
            A = with_itype(sp.diags_array([4.0, 1e-12, 4.0, 4.0, 4.0]) + 0.0 * spd())
            F = cholmod.CholeskyFactor(A, order="natural")
            hooks["set_dbound"](F, 1e-6)
            with on_warning(lambda: action(F, A)):
                return F.factorize(A, ldl=True), A

        for spoil_name, spoil in spoilers.items():
            rows.append((f"cholmod-factorize-warning-spoils-{spoil_name}",
                         lambda spoil=spoil: warned_factorize(lambda F, A: spoil(A)())[0],
                         lambda F: F.is_numeric and F.rcond > 0 and np.isfinite(F.solve(b)).all()))
        rows += [
            ("cholmod-factorize-warning-resets-factor",
             lambda: warned_factorize(lambda F, A: failing_refactor(F, A)())[0],
             lambda F: not F.is_numeric),
            ("cholmod-factorize-warning-refactors",
             lambda: warned_factorize(lambda F, A: F.factorize(spd(), ldl=False))[0],
             lambda F: np.allclose(spd() @ F.solve(b), b) and F.rcond == factor(order="natural").rcond),
        ]

    # The separator tree's settings are converted before its arrays are checked.
    def prune_spoiled():
        p, tree = cholmod.nesdis(spd(40), return_separator=True, nd_small=4)
        spoil = lambda: tree.cmember.__setitem__(slice(None), 10**6)  # noqa: E731
        return tree.prune(nd_oksep=HookedNumber(1.0, spoil), nd_small=HookedNumber(4, spoil))

    rows.append(("cholmod-prune-settings-spoil-tree", prune_spoiled, must_raise))

    # A replaced validate_csc_input that gives cho_factor new defaults while
    # the call uses the old ones: beta = 0.25 must hold to the end.  The
    # floats made afterwards take the memory of the old one if it was freed.
    def defaults_replaced_mid_call():
        func, validate = cholmod.cho_factor, cholmod.validate_csc_input
        saved, kept = func.__defaults__, []

        def replacing(*args, **kwargs):
            func.__defaults__ = (0.5,)
            kept.extend(float(f"100{k}.25") for k in range(8))
            return validate(*args, **kwargs)

        func.__defaults__ = (float("0.25"),)
        cholmod.validate_csc_input = replacing
        try:
            return func(spd())
        finally:
            cholmod.validate_csc_input = validate
            func.__defaults__ = saved

    rows.append(("cholmod-cho_factor-defaults-replaced-mid-call", defaults_replaced_mid_call,
                 lambda F: np.allclose((spd() + 0.25 * sp.eye_array(5)) @ F.solve(b), b)))
    return rows


def klu_rows():
    import morlax.klu as klu

    A = unsym(5)
    A2 = with_itype(2.0 * A)
    small = unsym(3)
    wide = unsym(2, np.int64, np.complex128)
    near = with_itype(np.diag([1.0, 1e-20]))  # solves warn: nearly singular
    one = with_itype(np.eye(1))
    refused = with_itype(np.eye(2))
    refused.data.flags.writeable = False  # the analysis refuses read-only values
    empty = sp.csc_array((0, 0))  # an analysis without library objects
    singular = with_itype(np.ones((2, 2)))  # its factorization warns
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

    def errors_ignored(hook):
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
        with on_warning(errors_ignored(reinit(F, small))):
            return F.factorize(singular)

    def solve_on_warning(hook_of, b=np.ones(2)):
        F = warned(near)
        with on_warning(hook_of(F)):
            return F.solve(b)

    b5 = np.arange(1.0, 6.0)
    B5 = np.vstack([b5, -b5])  # two right-hand sides, one per row, for x A = B

    def solve_hooked_b(M, transpose):
        F = klu.klu_factor(A)
        b = hooked_array(B5 if transpose else b5, errors_ignored(reinit(F, M)), once=True)
        return F.solve(b, transpose=transpose)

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

    def spoiled_kernel(name, spoil):
        def call():
            M = with_itype(A)
            F = klu.klu_factor(M)
            getattr(F, name)(M.indptr, M.indices, Exporter(M.data, spoil(M)))
            return in_step(F)
        return call

    rows = [
        # A warning handler during solve starts the factor afresh.
        ("KLUFactor.solve-warning-reinit-refused",
         lambda: solve_on_warning(lambda F: errors_ignored(reinit(F, refused))),
         lambda x: solves(near, x, np.ones(2))),
        ("KLUFactor.solve-warning-reinit-refused-raising", lambda: solve_on_warning(lambda F: reinit(F, refused)),
         lambda x: solves(near, x, np.ones(2))),
        ("KLUFactor.solve-warning-reinit-empty", lambda: solve_on_warning(lambda F: reinit(F, empty)),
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
          for t in (False, True)
          for what, M in (("1x1", one), ("refused", refused), ("empty", empty), ("complex", wide))],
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
             with_itype(A), klu.klu_factor(A)), lambda r: False),
        ("KLUFactor._extract-buffer-reinit-larger",
         lambda: (lambda F: F._extract(*(Exporter(a, reinit(F, A)) if k == 12 else a for k, a in enumerate(
             [np.empty(4, np.int32), np.empty(F.lnz, np.int32), np.empty(F.lnz), np.empty(4, np.int32),
              np.empty(F.unz, np.int32), np.empty(F.unz), np.empty(4, np.int32), np.empty(F.nzoff, np.int32),
              np.empty(F.nzoff), np.empty(3, np.int32), np.empty(3, np.int32), np.empty(3),
              np.empty(F.nblocks + 1, np.int32)]))))(klu.klu_factor(small)), lambda r: False),
        # Options whose comparison corrupts the matrix before it is checked.
        ("klu_factor-ordering-spoils-indices",
         lambda: (lambda M: klu.klu_factor(M, ordering=HookedStr("AMD", spoil_indices(M))))(with_itype(A)),
         lambda F: False),
        ("klu_factor-ordering-spoils-indptr",
         lambda: (lambda M: klu.klu_factor(M, ordering=HookedStr("AMD", spoil_indptr(M))))(with_itype(A)),
         lambda F: False),
        ("klu_solve-batch-index-spoils-indptr",
         lambda: (lambda M: klu.klu_solve(M, b5, rhs_batch_size=HookedNumber(100, spoil_indptr(M))))(with_itype(A)),
         lambda x: False),
        ("klu_solve-transpose-bool-spoils-indices",
         lambda: (lambda M: klu.klu_solve(M, b5, transpose=HookedNumber(0, spoil_indices(M))))(with_itype(A)),
         lambda x: False),
        # Settings checked by comparison, then converted.
        ("KLUControl-tol-compares-in-range", lambda: klu.KLUControl(tol=Liar(5.0)), lambda c: 0 <= c.tol <= 1),
        ("KLUControl-memgrow-compares-above-one", lambda: klu.KLUControl(memgrow=Liar(0.5)), lambda c: c.memgrow > 1),
        ("KLUControl-initmem-compares-positive", lambda: klu.KLUControl(initmem=Liar(-1.0)), lambda c: c.initmem > 0),
    ]
    return rows


def lu_reproduces(*matrices):
    """check(result): (F, its five results) give L U = P R A Q for the matrix of their shape."""
    def check(result):
        F, (L, U, p, q, r) = result
        if not (L.shape[0] == len(p) == len(r) and U.shape[1] == len(q)):
            return False
        A = next((A for A in matrices if A.shape == (L.shape[0], U.shape[1])), None)
        return A is not None and np.allclose((L @ U).toarray(), (r[:, None] * A.toarray())[p][:, q])
    return check


def solves(b, *matrices):
    """check(x): x solves A x = b for one of the matrices."""
    return lambda x: any(A.shape[0] == len(b) and np.allclose(A @ x, b) for A in matrices)


def umfpack_rows():
    import morlax.umfpack as umf

    rows = []
    A3, A5 = unsym(3), unsym(5)
    C5 = unsym(5, np.int64, np.complex128)

    def restart(F, B):
        """A hook that starts F afresh on B, factored, once."""
        done = []

        def hook():
            if not done:
                done.append(True)
                F.__init__(B)
                F.factorize()
        return hook

    def failing_restart(F):
        def hook():
            try:
                F.__init__("abc")
            except TypeError:
                pass
        return hook

    # A cached factor released mid-call runs a weakref callback that starts
    # the factor afresh, during a re-initialisation that fails or succeeds.
    def restart_on_cache_release(first, nested, outer_args, outer_kwargs):
        def call():
            import weakref

            F = umf.UMFFactor(first).factorize()
            keep = weakref.ref(F.L, lambda _: restart(F, nested)())  # noqa: F841
            try:
                F.__init__(*outer_args, **outer_kwargs)
            except (TypeError, umf.UMFPACKError):
                pass
            if not F.is_numeric:
                F.factorize()
            return F, list(F)
        return call

    rows += [
        ("umfpack-cache-release-restart-then-failed-init",
         restart_on_cache_release(A3, A5, (A3,), {"control": 5}), lu_reproduces(A3, A5)),
        ("umfpack-cache-release-restart-during-init",
         restart_on_cache_release(A5, A3, (A5,), {}), lu_reproduces(A3, A5)),
        ("umfpack-cache-release-restart-complex-during-init",
         restart_on_cache_release(A3, C5, (A3,), {}), lu_reproduces(A3, C5)),
    ]

    # Reports: assigning the print level runs a settings subclass's hook.
    def report_with_hook(method, make_hook):
        def call():

            class HookedControl(umf.UMFControl):
                hook = None

                def __setattr__(self, name, value):
                    if self.hook:
                        self.hook()
                    super().__setattr__(name, value)

            F = umf.UMFFactor(A5, HookedControl()).factorize()
            type(F.control).hook = staticmethod(make_hook(F))
            return getattr(F, method)(2 if method == "report_info" else 0)
        return call

    for method in ("report_info", "report_symbolic", "report_numeric"):
        rows += [
            (f"umfpack-{method}-failed-restart", report_with_hook(method, failing_restart), lambda r: r is None),
            (f"umfpack-{method}-restart-complex", report_with_hook(method, lambda F: restart(F, C5)),
             lambda r: r is None),
        ]

    # slogdet reads the mantissa it made, whatever the kernel's hook did.
    def slogdet_restarting():

        class Restarting(umf.UMFFactor):
            def _slogdet(self, Mx, Ex):
                self.__init__(C5)
                self.factorize()
                Mx[0], Ex[0] = 2.0, 1.0

        return Restarting(A5).factorize().slogdet()

    rows.append(("umfpack-slogdet-kernel-restarts-complex", slogdet_restarting,
                 lambda r: r[0] == 1.0 and np.isclose(r[1], np.log(20.0))))

    # Extraction: the kernel's hook starts the factor afresh on another shape.
    def extract_restarting(B):
        def call():

            class Restarting(umf.UMFFactor):
                def _dispatch_get_numeric(self, *arrays):
                    restart(self, B)()
                    return super()._dispatch_get_numeric(*arrays)

            F = Restarting(A5).factorize()
            return F, list(F)
        return call

    rows += [
        ("umfpack-extract-kernel-restarts-smaller", extract_restarting(A3), lu_reproduces(A3, A5)),
        ("umfpack-extract-kernel-restarts-complex", extract_restarting(C5), lu_reproduces(A5, C5)),
    ]

    # Solves: option and number conversions, warnings between columns.
    b5 = np.arange(1.0, 6.0)

    def solve_with(make_kwargs):
        def call():
            F = umf.UMFFactor(unsym(5)).factorize()
            return F.solve(b5, **make_kwargs(F))
        return call

    rows += [
        ("umfpack-solve-trans-restarts-complex",
         solve_with(lambda F: {"trans": HookedStr("N", restart(F, C5))}), solves(b5, A5, C5)),
        ("umfpack-solve-trans-restarts-smaller",
         solve_with(lambda F: {"trans": HookedStr("N", restart(F, A3))}), solves(b5, A5)),
        ("umfpack-solve-batch-restarts-complex",
         solve_with(lambda F: {"rhs_batch_size": HookedNumber(100, restart(F, C5))}), solves(b5, A5, C5)),
    ]

    def solve_batch_spoils(spoil, sparse):
        def call():
            A = unsym(5)
            F = umf.UMFFactor(A).factorize()
            b = sp.csc_array(np.c_[b5, 2 * b5]) if sparse else np.c_[b5, 2 * b5]
            return F.solve(b, rhs_batch_size=HookedNumber(1, spoil(A)))
        return call

    # The factor's own matrix arrays changed in place: nothing is right.
    rows += [
        ("umfpack-solve-batch-spoils-indices", solve_batch_spoils(spoil_indices, False), lambda x: False),
        ("umfpack-solve-sparse-batch-spoils-indptr", solve_batch_spoils(spoil_indptr, True), lambda x: False),
    ]

    def singular_columns(make_hook):
        def call():
            S = with_itype(np.array([[1.0, 2.0], [2.0, 4.0]]))
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                F = umf.UMFFactor(S).factorize()
            x = np.empty((2, 3), order="F")
            with on_warning(make_hook(F, S)):
                F._solve_dense["int32_t|double"](0, np.ones((2, 3)), S.indptr, S.indices, S.data, x)
            return x
        return call

    rows += [
        # Each column of a singular system warns: the handler changes the
        # matrix arrays or the factor between two library calls.
        ("umfpack-solve-dense-warning-spoils-indices", singular_columns(lambda F, S: spoil_indices(S)),
         lambda x: False),
        ("umfpack-solve-dense-warning-spoils-indptr", singular_columns(lambda F, S: spoil_indptr(S)),
         lambda x: False),
        ("umfpack-solve-dense-warning-restarts", singular_columns(lambda F, S: restart(F, C5)), lambda x: False),
    ]

    # Kernels: numbers converted before the arrays are checked.
    def kernel_with_hooked_shape(spoil):
        def call():
            A = unsym(5)
            F = umf.UMFFactor(A).factorize()
            F._init_symbolic(HookedNumber(5, spoil(A)), 5, A.indptr, A.indices, A.data)
            F.factorize()
            return F, list(F)
        return call

    rows += [
        ("umfpack-init_symbolic-M-spoils-indices", kernel_with_hooked_shape(spoil_indices), lu_reproduces(A5)),
        ("umfpack-init_symbolic-M-spoils-indptr", kernel_with_hooked_shape(spoil_indptr), lu_reproduces(A5)),
    ]

    # Settings built from keywords before the matrix is read.
    def umf_solve_setting_spoils(spoil):
        def call():
            A = unsym(5)
            return umf.umf_solve(A, b5, pivot_tol=HookedNumber(0.1, spoil(A)))
        return call

    rows += [
        ("umfpack-umf_solve-setting-spoils-indices", umf_solve_setting_spoils(spoil_indices), solves(b5, A5)),
        ("umfpack-umf_solve-setting-spoils-indptr", umf_solve_setting_spoils(spoil_indptr), solves(b5, A5)),
    ]

    # factorize(A): the input check's hook starts the factor afresh.
    def factorize_check_restarts(B):
        def call():

            class Restarting(umf.UMFFactor):
                def _check_input_matrix(self, A, itype):
                    super()._check_input_matrix(A, itype)
                    restart(self, B)()

            F = Restarting(unsym(5))
            F.factorize(unsym(5))
            return F, list(F)
        return call

    rows += [
        ("umfpack-factorize-check-restarts-smaller", factorize_check_restarts(A3), lu_reproduces(A3, A5)),
        ("umfpack-factorize-check-restarts-complex", factorize_check_restarts(C5), lu_reproduces(A5, C5)),
    ]
    return rows


def spqr_dense(m=70, n=40):
    """A full-rank m-by-n matrix (tall, square or wide) with a structured pattern, large
    enough that its index arrays do not come from NumPy's small-block cache
    (so the sanitizer sees their memory)."""
    D = np.zeros((m, n))
    k = min(m, n)
    D[np.arange(k), np.arange(k)] = np.arange(4.0, 4.0 + k)
    D[np.arange(k - 1), np.arange(1, k)] = 1.0
    D[k:, :] = 1.0
    D[:, k:] = 0.5
    return D


def spqr_matrix(m=70, n=40, itype=np.int32, dtype=np.float64):
    return with_itype(spqr_dense(m, n), itype, dtype)


def least_squares(m=70, n=40):
    """check(x): x is the least-squares (for a wide matrix minimum-norm) solution for b = 1..m."""
    b = np.arange(1.0, m + 1.0)
    expected = np.linalg.lstsq(spqr_dense(m, n), b, rcond=None)[0]
    return b, lambda x: np.allclose(x, expected, atol=1e-10)


def refused(result):
    """For rows whose hook corrupts the input: only an exception is right."""
    return False


def with_filler(wrap, call):
    """call() with morlax.spqr's global `_cholmod_sparse_from_csc` replaced by wrap(original)."""
    import morlax.spqr as spqr

    original = spqr._cholmod_sparse_from_csc
    spqr._cholmod_sparse_from_csc = wrap(original)
    try:
        return call()
    finally:
        spqr._cholmod_sparse_from_csc = original


def filling_copies(fill):
    """Fills the header over temporary copies, which die when the call returns."""
    return lambda shape, p, i, x, stype, header: fill(shape, p.copy(), i.copy(), x.copy(), stype, header)


def filling_then(hook):
    """Fills the header over the arrays it is given, then runs `hook`."""
    def wrap(fill):
        def filler(*args):
            fill(*args)
            hook()
        return filler
    return wrap


class HookedCSC(sp.csc_array):
    """A sparse subclass whose `format` and `dtype` run `hook` on every read
    after the first `skip` (the entry point's own checks read them first,
    validation later)."""

    hook, skip = staticmethod(lambda: None), 0

    def _read(self):
        self.skip -= 1
        if self.skip < 0:
            self.hook()

    @property
    def format(self):
        self._read()
        return "csc"

    @property
    def dtype(self):
        self._read()
        return self.data.dtype


def hooked_csc(X, hook, skip=0):
    Y = HookedCSC(X)
    Y.hook, Y.skip = hook, skip
    return Y


def quietly(call):
    """call() with its warnings ignored."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return call()


def spoiled(spoil, call, m=70, n=40):
    """call(A, hook) on a fresh matrix A, where hook = spoil(A)."""
    def run():
        A = spqr_matrix(m, n)
        return call(A, spoil(A))
    return run


def spqr_rows():
    import morlax.spqr as spqr
    from morlax.spqr import SPQRFactor

    def numeric(A):
        # Without singletons, so that factorize reaches the library.
        return SPQRFactor(A).factorize(A)

    def other():
        """Another size and index type than spqr_matrix()."""
        return spqr_matrix(50, 50, np.int64)

    def house():
        H, tau, v = spqr.spqr(spqr_matrix(), mode="householder")[0]
        spqr.validate_csc_input(H)  # caches the canonical flag, as a user's call would
        return H, np.asfortranarray(tau.reshape(1, -1)), v

    rows = []

    def row(id, call, check=refused):
        rows.append((f"spqr-{id}", call, check))

    b, solves = least_squares()
    bw, solves_wide = least_squares(40, 70)

    # Construction: every conversion and option comparison runs before the
    # header is filled and checked.
    row("init-order-eq-indices", spoiled(spoil_indices, lambda A, hook: SPQRFactor(A, order=HookedStr("amd", hook))))
    row("init-tol-float-indices", spoiled(spoil_indices, lambda A, hook: SPQRFactor(A, tol=HookedNumber(1e-12, hook))))
    row("init-singletons-bool-indices",
        spoiled(spoil_indices, lambda A, hook: SPQRFactor(A, use_singletons=HookedNumber(1, hook))))
    row("spqr_factor-singletons-bool-indices",
        spoiled(spoil_indices, lambda A, hook: spqr.spqr_factor(A, use_singletons=HookedNumber(0, hook))))
    row("spqr-mode-eq-indices", spoiled(spoil_indices, lambda A, hook: spqr.spqr(A, mode=HookedStr("economic", hook))))
    row("spqr-order-eq-indices", spoiled(spoil_indices, lambda A, hook: spqr.spqr(A, order=HookedStr("colamd", hook))))
    row("spqr-tol-float-indices", spoiled(spoil_indices, lambda A, hook: spqr.spqr(A, tol=HookedNumber(0.0, hook))))
    # factorize: the tolerance's conversions and the warning's handler.
    row("factorize-tol-float-indices",
        spoiled(spoil_indices, lambda A, hook: quietly(lambda: numeric(A).factorize(A, tol=HookedNumber(1e-3, hook)))))

    def warned():
        A = spqr_matrix()
        F = numeric(A)
        with on_warning(spoil_indices(A)):
            return F.factorize(A, tol=1e-3)

    row("factorize-tol-warning-indices", warned)
    # spqr_solve: min2norm's truth runs after the validation, before the
    # wide matrix is transposed.
    row("spqr_solve-min2norm-bool-indices",
        spoiled(spoil_indices, lambda A, hook: spqr.spqr_solve(A, bw, min2norm=HookedNumber(1, hook)), 40, 70))
    row("spqr_solve-batch-index-indices",
        spoiled(spoil_indices, lambda A, hook: spqr.spqr_solve(A, bw, rhs_batch_size=HookedNumber(5, hook)), 40, 70))

    # Householder form: H is checked again after X's Python code ran.
    def qmult_sparse_x():
        H, tau, v = house()
        X = hooked_csc(sp.csc_array(np.ones((70, 2))), spoil_indices(H))
        return spqr.spqr_qmult((H, tau, v), X)

    def kernel_dense_x():
        H, tau, v = house()
        return spqr._qmult(1, H, tau, v, Exporter(np.ones((70, 2), order="F"), spoil_indices(H)))

    row("spqr_qmult-sparse-subclass-H-indices", qmult_sparse_x)
    row("_qmult-buffer-H-indices", kernel_dense_x)
    # The filler replaced: it fills over the arrays, which it then spoils.
    row("filler-then-indices-init",
        spoiled(spoil_indices, lambda A, hook: with_filler(filling_then(hook), lambda: SPQRFactor(A))))

    # v checked again after X's buffer was taken.
    def kernel_v(hook):
        H, tau, v = house()
        return spqr._qmult(1, H, tau, v, Exporter(np.ones((70, 2), order="F"), lambda: hook(v)))

    row("_qmult-buffer-v-not-a-permutation", lambda: kernel_v(lambda v: v.__setitem__(slice(None), 0)))
    row("_qmult-buffer-v-out-of-range", lambda: kernel_v(lambda v: v.__setitem__(0, 10**6)))

    # H's leading entries (the Householder vectors' 1s) checked after X's
    # buffer was taken.
    def kernel_leading_value():
        H, tau, v = house()
        return spqr._qmult(1, H, tau, v, Exporter(np.ones((70, 2), order="F"),
                                                  lambda: H.data.__setitem__(H.indptr[0], 2.0)))

    row("_qmult-buffer-H-leading-value", kernel_leading_value)

    # Hooks that start the factor afresh on a matrix of another size and
    # types: the native checks see the factor as it is now.
    def reinit(F):
        return lambda: F.__init__(other(), use_singletons=True)

    def factorize_reinit():
        A = spqr_matrix()
        F = numeric(A)
        with on_warning(reinit(F)):
            return F.factorize(A, tol=1e-3)

    def factorize_reinit_same_pattern():
        A = spqr_matrix()
        F = numeric(A)
        B = spqr_matrix()
        B.data *= 3.0
        with on_warning(lambda: F.__init__(B)):
            F.factorize(A, tol=1e-3)
        return F.solve(b)

    def nested_init():
        A = spqr_matrix()
        F = numeric(A)
        F.__init__(A, use_singletons=True, tol=HookedNumber(1e-12, reinit(F)))
        return F.solve(b)

    row("factorize-warning-reinit", factorize_reinit)
    row("factorize-warning-reinit-same-pattern", factorize_reinit_same_pattern, solves)
    row("init-tol-float-nested-init", nested_init, solves)

    def solve_reinit_transpose():
        F = numeric(spqr_matrix())
        return F.solve(b, transpose=HookedNumber(0, reinit(F)))

    def solve_reinit_batch():
        F = numeric(spqr_matrix())
        return F.solve(sp.csc_array(b[:, None]), rhs_batch_size=HookedNumber(1, reinit(F)))

    def solve_reinit_warning():
        D = spqr_dense()
        D[:, 39] = D[:, 38]  # rank deficient: solve warns
        F = numeric(with_itype(D))
        with on_warning(reinit(F)):
            return F.solve(b)

    def solve_dense_buffer():
        F = numeric(spqr_matrix())
        return F._solve_dense(Exporter(np.asfortranarray(b[:, None]), reinit(F)), False)

    def solve_dense_buffer_transposed_complex():
        # The transposed complex solve conjugates b into a copy: taken after
        # the buffer's hook made the factor real, and refused.
        F = numeric(spqr_matrix(dtype=np.complex128))
        return F._solve_dense(Exporter(np.asfortranarray(b[:40, None] * (1 + 1j)), reinit(F)), True)

    def solve_cast_reinit_real():
        # b passes the safe-cast check against the complex factor's dtype;
        # the check's hook makes the factor real, and b must not be cast to it.
        F = numeric(spqr_matrix(dtype=np.complex128))
        with hooked_numpy(spqr, lambda: F.__init__(spqr_matrix(), use_singletons=True), 1, names=("can_cast",)):
            return F.solve(b * (1 + 1j))

    def qmult_finalize():
        F = numeric(spqr_matrix())
        return F.qmult(hooked_array(b.copy(), reinit(F)))

    def qmult_sparse_subclass():
        F = numeric(spqr_matrix())
        return F.qmult(hooked_csc(sp.csc_array(np.ones((70, 2))), reinit(F), skip=1))

    def qmult_dense_buffer():
        F = numeric(spqr_matrix())
        return F._qmult_dense(1, Exporter(np.ones((70, 2), order="F"), reinit(F)))

    row("solve-transpose-bool-reinit", solve_reinit_transpose, solves)
    row("solve-batch-index-reinit", solve_reinit_batch)
    row("solve-warning-reinit", solve_reinit_warning)
    row("_solve_dense-buffer-reinit", solve_dense_buffer)
    row("_solve_dense-buffer-reinit-transposed-complex", solve_dense_buffer_transposed_complex)
    row("solve-can_cast-reinit-real", solve_cast_reinit_real, lambda x: solves(x / (1 + 1j)))
    row("qmult-finalize-reinit", qmult_finalize)
    row("qmult-sparse-subclass-reinit", qmult_sparse_subclass)
    row("_qmult_dense-buffer-reinit", qmult_dense_buffer)

    # The filler replaced by one that fills over temporary copies: the header
    # holds what it points into, and every answer is right.
    copies = filling_copies
    row("filler-copies-init",
        lambda: with_filler(copies, lambda: SPQRFactor(spqr_matrix(), use_singletons=True).solve(b)), solves)
    row("filler-copies-factorize",
        lambda: with_filler(copies, lambda: numeric(spqr_matrix()).solve(b)), solves)
    def r_factor(RE):
        R, E = RE[0].toarray(), np.arange(40) if RE[1] is None else RE[1]
        AE = spqr_dense()[:, E]
        return np.allclose(R.T @ R, AE.T @ AE, atol=1e-10)

    row("filler-copies-spqr", lambda: with_filler(copies, lambda: spqr.spqr(spqr_matrix(), mode="r")), r_factor)
    row("filler-copies-qmult",
        lambda: with_filler(copies, lambda: numeric(spqr_matrix()).qmult(sp.csc_array(np.eye(70)), "QTX").toarray()),
        lambda Q: np.allclose(Q @ Q.T, np.eye(70), atol=1e-10))
    row("filler-copies-householder",
        lambda: with_filler(copies, lambda: spqr.spqr_qmult(house(), np.eye(70))),
        lambda Q: np.allclose(Q @ Q.T, np.eye(70), atol=1e-10))
    row("filler-copies-spqr_solve-wide", lambda: with_filler(copies, lambda: spqr.spqr_solve(spqr_matrix(40, 70), bw)),
        solves_wide)
    return rows


ALLOCATIONS = ("zeros", "empty", "full", "arange", "array", "asarray", "ascontiguousarray")


@contextlib.contextmanager
def numpy_replaced(module, proxy):
    """The module's global `np` is `proxy` while the block runs."""
    saved = module.np
    module.np = proxy
    try:
        yield
    finally:
        module.np = saved


def numpy_answering(module, answer, names, missing=()):
    """The module's global `np`, whose functions `names` answer through
    `answer(count, real, args, kwargs)`: `count` numbers their calls from 1,
    `real` is NumPy's function.  The names in `missing` (a container the
    answers may fill) are not found."""
    count = 0

    class Proxy:
        def __getattr__(self, name):
            if name in missing:
                raise AttributeError(f"module 'numpy' has no attribute '{name}'")
            real = getattr(np, name)
            if name not in names:
                return real

            def answering(*args, **kwargs):
                nonlocal count
                count += 1
                return answer(count, real, args, kwargs)
            return answering

    return numpy_replaced(module, Proxy())


def hooked_numpy(module, hook, at, names=ALLOCATIONS):
    """The module's global `np`, with its `at`-th call (counting from 1) of the
    functions `names` (by default the array allocations) running `hook` first."""
    def answer(count, real, args, kwargs):
        if count == at:
            hook()
        return real(*args, **kwargs)
    return numpy_answering(module, answer, names)


# The allocations whose arrays native code reads or writes (the others make
# results that go back to the caller untouched, and a lie there is returned).
NATIVE_ALLOCATIONS = ("zeros", "empty", "ascontiguousarray")


def lying_numpy(module, lie, at, names=NATIVE_ALLOCATIONS):
    """The module's global `np`, whose `at`-th allocation (counting from 1)
    returns `lie(array, earlier)` in place of the array NumPy made, `earlier`
    being the memory the allocations before it were laid in, one after the
    other (so that a lie can be laid over them)."""
    earlier = np.zeros(1 << 17, np.uint8)
    used = 0

    def answer(count, real, args, kwargs):
        nonlocal used
        array = real(*args, **kwargs)
        if count == at:
            return lie(array, earlier)
        if count < at and array.ndim == 1 and used + array.nbytes <= earlier.size:
            placed = earlier[used : used + array.nbytes].view(array.dtype)
            placed[:] = array
            used += -(-array.nbytes // 16) * 16
            return placed
        return array
    return numpy_answering(module, answer, names)


def over_earlier(array, earlier):
    """An array of the right dtype, length and values, laid over the arrays made before it."""
    if array.ndim != 1 or array.nbytes > earlier.size:
        return array
    placed = earlier[: array.nbytes].view(array.dtype)
    placed[:] = array
    return placed


LIES = {
    "one-entry": lambda array, earlier: np.zeros(1, array.dtype),
    "None": lambda array, earlier: None,
    "over-earlier": over_earlier,
    "strided": lambda array, earlier: np.zeros(2 * max(len(array), 2), array.dtype)[::2],
    "float64": lambda array, earlier: np.zeros(array.shape, np.float64 if array.dtype != np.float64 else np.int64),
}


# Constraint sets that the identity does not keep in order: the last two
# nodes are set 0.
SETS40 = (39 - np.arange(40)) // 2


def ordering_rows():
    from morlax import amd, btf, camd, ccolamd, colamd

    def hooked_module(module, call, spoil, at):
        """call(A) with `spoil(A)` running at the at-th allocation through the module's `np`."""
        def run():
            A = spd(40)
            with hooked_numpy(module, spoil(A), at):
                return call(A)
        return run

    def lying_module(module, call, lie, at, names=NATIVE_ALLOCATIONS):
        """call(A) with the at-th allocation through the module's `np` answered by `lie`."""
        def run():
            A = spd(40)
            with lying_numpy(module, LIES[lie], at, names):
                return call(A)
        return run

    def public(call, spoil):
        """call(A, hook) where the hook corrupts A's checked arrays."""
        def run():
            A = spd(40)
            return call(A, spoil(A))
        return run

    def amd_kernel(module, kernel, itype, place):
        """The kernel with its argument `place` replaced by a hooked object that spoils Ap."""
        def run():
            A = spd(40, itype)
            args = [40, A.indptr, A.indices, np.empty(40, itype), np.array([10.0, 1, 0, 0, 0]), np.zeros(20)]
            if module is camd:
                args.append(np.zeros(40, itype))
            hook = spoil_indptr(A)
            args[place] = HookedNumber(40, hook) if place == 0 else Exporter(args[place], hook)
            getattr(module, kernel)(*args)
            return args[3]
        return run

    def colamd_kernel(module, kernel, place, with_m=True):
        def run():
            A = unsym(40) if with_m else spd(40)
            args = ([40] if with_m else []) + [40, A.indptr, A.indices, np.zeros(41, np.int32),
                                               module_knobs(module), np.zeros(20, np.int32)]
            if module is ccolamd:
                args.append(np.zeros(40, np.int32))
            hook = spoil_indptr(A)
            args[place] = HookedNumber(40, hook) if place <= 1 else Exporter(args[place], hook)
            getattr(module, kernel)(*args)
            return args[-3 if module is ccolamd else -2][:40]
        return run

    def module_knobs(module):
        knobs = np.zeros(20)
        defaults = (colamd.colamd_get_defaults() if module is colamd else ccolamd.ccolamd_get_defaults())
        knobs[:3] = [defaults["dense_row_thresh"], defaults["dense_col_thresh"], defaults["aggressive"]]
        return knobs

    def btf_kernel(kernel, place):
        def run():
            A = unsym(40)
            n = 40
            hook = spoil_indptr(A)
            if kernel == "_maxtrans":
                args = [n, n, A.indptr, A.indices, 0.0, np.zeros(n, np.int32)]
            elif kernel == "_strongcomp":
                args = [n, A.indptr, A.indices, np.arange(n, dtype=np.int32), np.zeros(n, np.int32),
                        np.zeros(n + 1, np.int32)]
            else:
                args = [n, A.indptr, A.indices, 0.0, np.zeros(n, np.int32), np.zeros(n, np.int32),
                        np.zeros(n + 1, np.int32)]
            value = args[place]
            args[place] = HookedNumber(value, hook) if np.isscalar(value) else Exporter(value, hook)
            return getattr(btf, kernel)(*args)
        return run

    perm40 = lambda p: is_permutation(p, 40)
    rows = []
    for spoil in (spoil_indices, spoil_indptr):
        s = spoil.__name__
        rows += [
            (f"amd-dense_thresh-{s}", public(lambda A, h: amd.amd(A, dense_thresh=HookedNumber(10, h)), spoil), perm40),
            (f"amd-aggressive-{s}", public(lambda A, h: amd.amd(A, aggressive=HookedNumber(1, h)), spoil), perm40),
            (f"amd-return_info-{s}",
             public(lambda A, h: amd.amd(A, return_info=HookedNumber(1, h))[0], spoil), perm40),
            (f"camd-dense_thresh-{s}",
             public(lambda A, h: camd.camd(A, dense_thresh=HookedNumber(10, h)), spoil), perm40),
            (f"camd-constraints-{s}",
             public(lambda A, h: camd.camd(A, constraints=[HookedNumber(0, h)] * 40), spoil), perm40),
            (f"camd-constraints-buffer-{s}",
             public(lambda A, h: camd.camd(A, constraints=Exporter(np.zeros(40, np.int32), h)), spoil), perm40),
            (f"colamd-thresholds-{s}",
             public(lambda A, h: colamd.colamd(A, dense_row_thresh=HookedNumber(10, h),
                                               dense_col_thresh=HookedNumber(10, h)), spoil), perm40),
            (f"colamd-aggressive-{s}",
             public(lambda A, h: colamd.colamd(A, aggressive=HookedNumber(1, h)), spoil), perm40),
            (f"symamd-threshold-{s}",
             public(lambda A, h: colamd.symamd(A, dense_row_thresh=HookedNumber(10, h)), spoil), perm40),
            (f"ccolamd-opt_lu-{s}", public(lambda A, h: ccolamd.ccolamd(A, opt_lu=HookedStr("lu", h)), spoil), perm40),
            (f"ccolamd-constraints-{s}",
             public(lambda A, h: ccolamd.ccolamd(A, constraints=[HookedNumber(0, h)] * 40), spoil), perm40),
            (f"csymamd-constraints-{s}",
             public(lambda A, h: ccolamd.csymamd(A, constraints=Exporter(np.zeros(40, np.int32), h)), spoil),
             perm40),
            (f"strongcomp-q-{s}",
             public(lambda A, h: btf.strongcomp(A, q=[HookedNumber(i, h) for i in range(40)])[0], spoil), perm40),
            (f"strongcomp-q-buffer-{s}",
             public(lambda A, h: btf.strongcomp(A, q=Exporter(np.arange(40, dtype=np.int32), h))[0], spoil), perm40),
        ]
        # Each allocation made through the module's `np` global in turn,
        # the kernels' own work arrays included.
        for at in range(1, 9):
            rows += [
                (f"amd-np{at}-{s}", hooked_module(amd, amd.amd, spoil, at), perm40),
                (f"camd-np{at}-{s}",
                 hooked_module(camd, lambda A: camd.camd(A, constraints=np.zeros(40)), spoil, at), perm40),
                (f"colamd-np{at}-{s}", hooked_module(colamd, colamd.colamd, spoil, at), perm40),
                (f"symamd-np{at}-{s}", hooked_module(colamd, colamd.symamd, spoil, at), perm40),
                (f"ccolamd-np{at}-{s}", hooked_module(ccolamd, ccolamd.ccolamd, spoil, at), perm40),
                (f"csymamd-np{at}-{s}", hooked_module(ccolamd, ccolamd.csymamd, spoil, at), perm40),
                (f"maxtrans-np{at}-{s}", hooked_module(btf, btf.maxtrans, spoil, at), perm40),
                (f"strongcomp-np{at}-{s}", hooked_module(btf, lambda A: btf.strongcomp(A)[0], spoil, at), perm40),
                (f"btf-np{at}-{s}", hooked_module(btf, lambda A: btf.btf(A)[0], spoil, at), perm40),
            ]
    # Every array a routine makes through its module's `np` in turn, answered
    # by an array that is too short, missing, laid over the routine's other
    # arrays, strided or of another dtype.
    def by_set(p):
        return np.asarray(p).tolist() == np.argsort(SETS40, kind="stable").tolist()

    def is_dict(d):
        return isinstance(d, dict)

    makers = (
        ("amd", amd, amd.amd, perm40),
        ("camd", camd, lambda A: camd.camd(A, constraints=np.zeros(40)), perm40),
        ("camd-blank", camd, lambda A: camd.camd(sp.csc_array(A.shape), constraints=SETS40), by_set),
        ("amd_default_control", amd, lambda A: amd.amd_default_control(), is_dict),
        ("camd_default_control", camd, lambda A: camd.camd_default_control(), is_dict),
        ("colamd", colamd, colamd.colamd, perm40),
        ("symamd", colamd, colamd.symamd, perm40),
        ("colamd_get_defaults", colamd, lambda A: colamd.colamd_get_defaults(), is_dict),
        ("ccolamd", ccolamd, lambda A: ccolamd.ccolamd(A, constraints=np.zeros(40)), perm40),
        ("csymamd", ccolamd, lambda A: ccolamd.csymamd(A, constraints=np.zeros(40)), perm40),
        ("ccolamd-one-row", ccolamd, lambda A: ccolamd.ccolamd(A[:1], constraints=SETS40), by_set),
        ("ccolamd_get_defaults", ccolamd, lambda A: ccolamd.ccolamd_get_defaults(), is_dict),
        ("maxtrans", btf, btf.maxtrans, perm40),
        ("strongcomp", btf, lambda A: btf.strongcomp(A)[0], perm40),
        ("strongcomp-q", btf, lambda A: btf.strongcomp(A, q=np.arange(40))[0], perm40),
        ("btf", btf, lambda A: btf.btf(A)[0], perm40),
    )
    for name, module, call, check in makers:
        for lie in LIES:
            for at in range(1, 7):
                rows.append((f"{name}-np{at}-{lie}", lying_module(module, call, lie, at), check))
            if name in ("ccolamd", "csymamd", "ccolamd-one-row"):
                # The constraints' conversion, np.asarray (the driver's
                # second np.asarray makes the result).
                rows.append((f"{name}-constraints-{lie}", lying_module(module, call, lie, 1, ("asarray",)), check))
    for itype in (np.int32, np.int64):
        for module, kernel in ((amd, "_amd_order"), (camd, "_camd_order")):
            for place, what in ((0, "N"), (3, "p"), (4, "ctrl"), (5, "info")):
                rows.append((f"{kernel}-{what}-hook-{itype.__name__}", amd_kernel(module, kernel, itype, place),
                             perm40))
    for module, kernel, with_m in ((colamd, "_colamd", True), (colamd, "_symamd", True),
                                   (ccolamd, "_ccolamd", True), (ccolamd, "_csymamd", False)):
        places = {"M": 0, "N": 1} if with_m else {"N": 0}
        shift = 1 if with_m else 0
        places.update(perm=3 + shift, knobs=4 + shift, stats=5 + shift)
        if module is ccolamd:
            places["constraints"] = 6 + shift
        for what, place in places.items():
            rows.append((f"{kernel}-{what}-hook", colamd_kernel(module, kernel, place, with_m), perm40))
    for kernel, places in (("_maxtrans", {"M": 0, "N": 1, "maxwork": 4, "jmatch": 5}),
                           ("_strongcomp", {"N": 0, "q": 3, "p": 4, "r": 5}),
                           ("_btf", {"N": 0, "maxwork": 3, "p": 4, "q": 5, "r": 6})):
        for what, place in places.items():
            rows.append((f"{kernel}-{what}-hook", btf_kernel(kernel, place), lambda r: True))
    return rows


def numpy_losing(module, lost):
    """The module's global `np`, which loses its attribute `lost` at the first
    allocation the module asks it for.  The matrix type's attribute cache is
    emptied then too: CPython 3.11 drops a pending error when it reads an
    attribute missing from that cache, so a routine that reads the matrix
    after a failed look-up would return no error."""
    gone = set()

    def answer(count, real, args, kwargs):
        gone.add(lost)
        sp.csc_array._uncached = None  # a change of the type empties its cache
        del sp.csc_array._uncached
        return real(*args, **kwargs)
    return numpy_answering(module, answer, ALLOCATIONS, missing=gone)


def ordering_calls():
    """(id, module, call of a matrix) for every ordering routine and path that makes arrays through np."""
    from morlax import amd, btf, camd, ccolamd, colamd
    return [
        ("amd", amd, amd.amd),
        ("amd_default_control", amd, lambda A: amd.amd_default_control()),
        ("camd", camd, lambda A: camd.camd(A, constraints=SETS40)),
        ("camd-blank", camd, lambda A: camd.camd(sp.csc_array(A.shape), constraints=SETS40)),
        ("colamd", colamd, colamd.colamd),
        ("symamd", colamd, colamd.symamd),
        ("colamd_get_defaults", colamd, lambda A: colamd.colamd_get_defaults()),
        ("ccolamd", ccolamd, lambda A: ccolamd.ccolamd(A, constraints=SETS40)),
        ("csymamd", ccolamd, lambda A: ccolamd.csymamd(A, constraints=SETS40)),
        ("ccolamd-one-row", ccolamd, lambda A: ccolamd.ccolamd(A[:1], constraints=SETS40)),
        ("maxtrans", btf, btf.maxtrans),
        ("strongcomp", btf, lambda A: btf.strongcomp(A, q=np.arange(40))),
        ("btf", btf, btf.btf),
        ("btf-blank", btf, lambda A: btf.btf(sp.csc_array(A.shape))),
    ]


@pytest.mark.parametrize("lost", ALLOCATIONS + ("int32", "int64", "float64", "double", "ndarray"))
@pytest.mark.parametrize("module, call", [pytest.param(m, c, id=i) for i, m, c in ordering_calls()])
def test_orderings_survive_np_losing_an_attribute_mid_call(module, call, lost):
    # Every look-up through the module's `np` is checked: a name that went
    # missing is an AttributeError, never a crash.
    A = spd(40)
    with numpy_losing(module, lost):
        try:
            call(A)
        except AttributeError as exc:
            assert lost in str(exc)


class LaterReads:
    """An attribute that reads right once and `later(obj)` from the second read on, once the object is armed."""

    def __init__(self, name, later, initial=None):
        self.key, self.later, self.initial = "_stored_" + name, later, initial

    def __get__(self, obj, objtype=None):
        if obj is None:
            return self
        if obj.__dict__.get("armed"):
            reads = obj.__dict__.setdefault("reads", {})
            reads[self.key] = reads.get(self.key, 0) + 1
            if reads[self.key] > 1:
                return self.later(obj)
        return obj.__dict__.get(self.key, self.initial)

    def __set__(self, obj, value):
        obj.__dict__[self.key] = value


TEST_DENSE = np.array([[4.0, 0, 1, 0, 0, 2], [0, 4, 0, 0, 3, 0], [1, 0, 4, 0, 0, 0],
                       [0, 0, 0, 4, 0, 1], [0, 3, 0, 0, 4, 0], [2, 0, 0, 1, 0, 4]])


def is_test_matrix(B, dense=TEST_DENSE):
    """B is a sound csc_array holding `dense`, judged from its arrays alone (scipy's own methods trust them)."""
    if type(B) is not sp.csc_array or B.shape != dense.shape:
        return False
    m, n = B.shape
    indptr, indices, data = B.indptr, B.indices, B.data
    if len(indptr) != n + 1 or indptr[0] != 0 or np.any(np.diff(indptr) < 0) or indptr[-1] > min(len(indices), len(data)):
        return False
    nnz = indptr[-1]
    if nnz and (indices[:nnz].min() < 0 or indices[:nnz].max() >= m):
        return False
    got = np.zeros(dense.shape)
    np.add.at(got, (indices[:nnz], np.repeat(np.arange(n), np.diff(indptr))), data[:nnz])
    return np.array_equal(got, dense)


def utils_rows():
    from morlax import amd, btf, colamd
    from morlax.utils import validate_csc_input

    def far(A):
        """Indices far out of range, as many as A holds."""
        stored = A.__dict__.get("_stored_indices")
        if stored is None:
            stored = A.__dict__.get("_stored_coords", (A.__dict__.get("coords"),))[0]
        return np.full(len(stored), 10**8, np.int32)

    def format_swaps(base, fmt):
        """A subclass whose `format`, from its second read on, puts far indices in place of the checked ones."""
        def swap(A):
            if fmt == "coo":
                A.__dict__["_stored_coords"] = (far(A), far(A))
            else:
                A.__dict__["_stored_indices"] = far(A)
            return fmt
        cls = type(f"Swapping{base.__name__}", (base,), {
            "format": LaterReads("format", swap, fmt),
            **({"coords": LaterReads("coords", lambda A: A.__dict__["_stored_coords"])} if fmt == "coo" else
               {"indices": LaterReads("indices", lambda A: A.__dict__["_stored_indices"])}),
        })
        A = cls(getattr(sp, f"{fmt}_array")(TEST_DENSE))
        A.armed = True
        return A

    def later_bad(base, fmt, name):
        """A subclass whose `name` reads right once and far indices (or a bad indptr) afterwards."""
        if name == "indptr":
            bad = lambda A: np.r_[0, np.full(len(A.__dict__["_stored_indptr"]) - 1, 10**6)].astype(np.int32)  # noqa: E731
        elif name == "coords":
            bad = lambda A: (far(A), far(A))  # noqa: E731
        else:
            bad = far
        cls = type(f"Later{base.__name__}", (base,), {name: LaterReads(name, bad)})
        A = cls(getattr(sp, f"{fmt}_array")(TEST_DENSE))
        A.armed = True
        return A

    class SpoilingIndices(np.ndarray):
        """Row indices whose views (taken by any slicing) spoil the matrix they belong to."""

        def __array_finalize__(self, obj):
            owner = getattr(obj, "owner", None)
            if owner is not None:
                owner.indices.view(np.ndarray)[:] = 10**8
                owner.indptr[1:-1] = owner.indptr[-1] + 1000

    def subclassed_indices():
        A = sp.csc_array(TEST_DENSE)
        A.sum_duplicates()
        indices = A.indices.view(SpoilingIndices)
        indices.owner = A
        A.indices = indices
        return A

    class BadConversion(sp.dia_array):
        def tocsc(self, copy=False):
            B = sp.csc_array(TEST_DENSE)
            B.indices = np.full(len(B.indices), 10**8, np.int32)
            return B

    validate = lambda make: lambda: validate_csc_input(make())[0]  # noqa: E731
    rows = [
        ("csc-format-property-swaps-indices", validate(lambda: format_swaps(sp.csc_array, "csc")), is_test_matrix),
        ("csr-format-property-swaps-indices", validate(lambda: format_swaps(sp.csr_array, "csr")), is_test_matrix),
        ("coo-format-property-swaps-coords", validate(lambda: format_swaps(sp.coo_array, "coo")), is_test_matrix),
        ("bsr-format-property-swaps-indices", validate(lambda: format_swaps(sp.bsr_array, "bsr")), is_test_matrix),
        ("indices-of-an-ndarray-subclass", validate(subclassed_indices), is_test_matrix),
        ("dia-conversion-gives-far-indices", validate(lambda: BadConversion(TEST_DENSE)), is_test_matrix),
    ]
    for fmt, names in (("csc", ("indptr", "indices", "data")), ("csr", ("indptr", "indices", "data")),
                       ("bsr", ("indptr", "indices")), ("coo", ("coords",))):
        base = getattr(sp, f"{fmt}_array")
        for name in names:
            rows.append((f"{fmt}-{name}-property-turns-bad", validate(lambda b=base, f=fmt, n=name: later_bad(b, f, n)),
                         is_test_matrix))
    perm6 = lambda p: is_permutation(p, 6)
    for fmt in ("csc", "csr", "coo"):
        base = getattr(sp, f"{fmt}_array")
        rows += [
            (f"amd-{fmt}-format-property", lambda b=base, f=fmt: amd.amd(format_swaps(b, f)), perm6),
            (f"colamd-{fmt}-format-property", lambda b=base, f=fmt: colamd.colamd(format_swaps(b, f)), perm6),
            (f"btf-{fmt}-format-property", lambda b=base, f=fmt: btf.btf(format_swaps(b, f))[0], perm6),
            (f"maxtrans-{fmt}-format-property", lambda b=base, f=fmt: btf.maxtrans(format_swaps(b, f)), perm6),
        ]
    return rows


def numpy_losing_attributes(module, kept):
    """The module's global `np`, whose attributes vanish after its first `kept`
    lookups: each later one raises AttributeError, as a module whose function
    deletes its siblings would."""
    looked_up = 0

    class Proxy:
        def __getattr__(self, name):
            nonlocal looked_up
            looked_up += 1
            if looked_up > kept:
                raise AttributeError(f"module 'numpy' has no attribute '{name}'")
            return getattr(np, name)

    return numpy_replaced(module, Proxy())


def numpy_losing_rows():
    """Every entry point that looks things up on its module's `np`, with the
    attributes gone after each of its lookups in turn."""
    from morlax import amd, btf, camd, ccolamd, cholmod, colamd, klu, spqr, umfpack

    n = 6
    A = with_itype(sp.diags_array([-1.0, 4.0, -2.0], offsets=[-1, 0, 1], shape=(n, n)))
    S = spd(n)
    b = np.arange(1.0, n + 1)
    B = sp.csc_array(np.eye(n))
    perm = lambda p: is_permutation(p, n)

    def solved(M, rhs):
        return lambda x: np.allclose(M @ (x.toarray() if sp.issparse(x) else x), rhs.toarray() if sp.issparse(rhs) else rhs)

    def any_result(result):
        return True

    entries = [
        ("amd", amd, lambda: amd.amd(S, return_info=True)[0], perm),
        ("amd_default_control", amd, amd.amd_default_control, any_result),
        ("camd", camd, lambda: camd.camd(S, constraints=np.zeros(n), return_info=True)[0], perm),
        ("camd_default_control", camd, camd.camd_default_control, any_result),
        ("colamd", colamd, lambda: colamd.colamd(A, return_info=True)[0], perm),
        ("symamd", colamd, lambda: colamd.symamd(S, return_info=True)[0], perm),
        ("colamd_get_defaults", colamd, colamd.colamd_get_defaults, any_result),
        ("ccolamd", ccolamd, lambda: ccolamd.ccolamd(A, constraints=np.zeros(n), return_info=True)[0], perm),
        ("csymamd", ccolamd, lambda: ccolamd.csymamd(S, constraints=np.zeros(n), return_info=True)[0], perm),
        ("ccolamd_get_defaults", ccolamd, ccolamd.ccolamd_get_defaults, any_result),
        ("maxtrans", btf, lambda: btf.maxtrans(A), perm),
        ("strongcomp", btf, lambda: btf.strongcomp(A)[0], perm),
        ("btf", btf, lambda: btf.btf(A)[0], perm),
        ("klu_solve", klu, lambda: klu.klu_solve(A, b), solved(A, b)),
        ("klu_solve-sparse", klu, lambda: klu.klu_solve(A, B), solved(A, B)),
        ("umf_solve", umfpack, lambda: umfpack.umf_solve(A, b), solved(A, b)),
        ("umf_solve-sparse", umfpack, lambda: umfpack.umf_solve(A, B), solved(A, B)),
        ("spqr_solve", spqr, lambda: spqr.spqr_solve(A, b), solved(A, b)),
        ("spqr_qmult", spqr, lambda: spqr.spqr_qmult(spqr.spqr(A, mode="householder")[0], np.eye(n)), any_result),
        ("cho_solve", cholmod, lambda: cholmod.cho_solve(S, b), solved(S, b)),
        ("CholeskyFactor.solve-sparse", cholmod, lambda: cholmod.cho_factor(S).solve(B), solved(S, B)),
        ("nesdis", cholmod, lambda: cholmod.nesdis(S, return_separator=True)[0], perm),
    ]
    lost = object()  # the lookup's AttributeError came back: a clean end
    rows = []
    for name, module, call, check in entries:
        for kept in range(10):
            def run(module=module, call=call, kept=kept):
                with numpy_losing_attributes(module, kept):
                    try:
                        return call()
                    except AttributeError as exc:
                        assert str(exc).startswith("module 'numpy' has no attribute"), exc
                        return lost
            rows.append((f"{name}-np-loses-attributes-after-{kept}", run,
                         lambda result, check=check: result is lost or check(result)))
    return rows


def empty_dicts_holding(obj):
    """Empties every dict that holds `obj`, as key or value: the dict a call
    got its keywords in among them, whose other values it alone may hold."""
    for d in gc.get_referrers(obj):
        if type(d) is dict:
            d.clear()


class EmptyingKey(str):
    """A keyword whose hash empties the dicts that hold it, from its second
    hash on (the first builds the caller's dict)."""

    def __new__(cls, text):
        self = str.__new__(cls, text)
        self.hashed = 0
        return self

    def __hash__(self):
        self.hashed += 1
        if self.hashed > 1:
            empty_dicts_holding(self)
        return str.__hash__(str(self))

    __eq__ = str.__eq__


def emptying(make):
    """make(hook): a hooked object whose hook empties the dicts that hold it."""
    holder = []
    obj = make(lambda: empty_dicts_holding(holder[0]))
    holder.append(obj)
    return obj


def keyword_dict_rows():
    """Calls whose keyword dict is emptied mid-call, by a keyword's hash or a
    value's own conversion: every value bound from it is still read."""
    from morlax import amd, klu, umfpack

    A = unsym(5)
    b5 = np.arange(1.0, 6.0)

    def solves_b5(x):
        return np.allclose(A @ x, b5)

    def amd_kernel_by_keywords():
        S = spd(40)
        p = np.empty(40, np.int32)
        amd._amd_order(**{"N": 40, "Ap": Exporter(S.indptr, lambda: None), "Ai": S.indices.copy(), "p": p,
                          "ctrl": np.array([10.0, 1, 0, 0, 0]), "info": np.zeros(20)})
        return p

    def amd_kernel_emptied():
        S = spd(40)
        p = np.empty(40, np.int32)
        exporter = emptying(lambda hook: Exporter(S.indptr.copy(), hook))
        amd._amd_order(**{"N": 40, "Ap": exporter, "Ai": S.indices.copy(), "p": p,
                          "ctrl": np.array([10.0, 1, 0, 0, 0]), "info": np.zeros(20)})
        return p

    def control_repr(make):
        def run():
            return repr(make())
        return run

    rows = [
        # A function with **kwargs: the key is hashed as it goes in.
        ("klu_solve-key-hash", lambda: klu.klu_solve(A, b=b5.copy(), **{EmptyingKey("tol"): 1e-3}), solves_b5),
        ("umf_solve-key-hash", lambda: umfpack.umf_solve(A, b=b5.copy(), **{EmptyingKey("ir_steps"): 1}),
         solves_b5),
        ("klu_factor-key-hash", lambda: klu.klu_factor(A=A.copy(), **{EmptyingKey("tol"): 1e-3}).solve(b5),
         solves_b5),
        # A method, called through its class (a bound method copies the
        # keywords first): its own conversion of one argument empties the dict
        # the others came in.
        ("KLUFactor.solve-transpose-bool",
         lambda: klu.KLUFactor.solve(klu.klu_factor(A),
                                     **{"b": b5.copy(), "transpose": emptying(lambda h: HookedNumber(0, h))}),
         solves_b5),
        ("KLUFactor.solve-batch-index",
         lambda: klu.KLUFactor.solve(klu.klu_factor(A),
                                     **{"b": b5.copy(), "rhs_batch_size": emptying(lambda h: HookedNumber(2, h))}),
         solves_b5),
        ("UMFFactor.solve-trans-compare",
         lambda: umfpack.UMFFactor.solve(umfpack.umf_factor(A),
                                         **{"b": b5.copy(), "trans": emptying(lambda h: HookedStr("N", h))}),
         solves_b5),
        # A type-generic dispatcher: the deciding argument's buffer export.
        ("_amd_order-keywords", amd_kernel_by_keywords, lambda p: is_permutation(p, 40)),
        ("_amd_order-export-empties", amd_kernel_emptied, lambda p: is_permutation(p, 40)),
        # Constructors.
        ("KLUControl-key-hash", control_repr(lambda: klu.KLUControl(**{EmptyingKey("tol"): float("0.25")})),
         lambda text: "tol=0.25" in text),
        ("UMFControl-key-hash", control_repr(lambda: umfpack.UMFControl(**{EmptyingKey("ir_steps"): 3})),
         lambda text: "ir_steps=3" in text),
        ("KLUControl-value-conversion",
         control_repr(lambda: klu.KLUControl(**{"tol": emptying(lambda h: HookedIndex(0.25, h)),
                                                "memgrow": float("1.75")})),
         lambda text: "tol=0.25" in text and "memgrow=1.75" in text),
        ("UMFControl-value-conversion",
         control_repr(lambda: umfpack.UMFControl(**{"ir_steps": emptying(lambda h: HookedNumber(3, h)),
                                                    "droptol": float("0.125")})),
         lambda text: "ir_steps=3" in text and "droptol=0.125" in text),
        ("KLUInfo-int-conversion",
         control_repr(lambda: klu.KLUInfo(**{"noffdiag": emptying(lambda h: HookedNumber(7, h)),
                                             "nrealloc": int("12345678901234567890"), "tol": float("0.75")})),
         lambda text: "nrealloc=12345678901234567890" in text and "tol=0.75" in text),
    ]
    return rows


ROWS = (cholmod_rows() + klu_rows() + umfpack_rows() + spqr_rows() + ordering_rows() + utils_rows()
        + numpy_losing_rows() + keyword_dict_rows())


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
