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

def after(calls, hook):
    """`hook` from its `calls`-th run on (counted from 0): reaches the comparison
    that comes after a check, wherever the check falls."""
    seen = []

    def run():
        seen.append(None)
        if len(seen) > calls:
            hook()

    return run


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


class HookedArray(np.ndarray):
    """An ndarray whose derived arrays (reshape, views) run its `hook` when made."""

    def __array_finalize__(self, obj):
        self.hook = getattr(obj, "hook", None)
        if self.hook is not None:
            self.hook()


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
        return canonical(sp.diags_array([1.0, 1.0, 1e-20, 1.0, 1.0]), itype)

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

    # Numbers converted mid-call.
    def rowadd_reference():
        F = factor(order="natural")
        return F.rowadd(1, canonical(sp.csc_array(np.c_[[-1.0, 5.0, -1.0, 0.0, 0.0]])))

    for spoil_name, spoil in spoilers.items():
        def run(spoil=spoil):
            F = factor(order="natural")
            C = canonical(sp.csc_array(np.c_[[-1.0, 5.0, -1.0, 0.0, 0.0]]))
            return F.rowadd(HookedIndex(1, spoil(C)), C)

        rows.append((f"cholmod-rowadd-k-{spoil_name}", run,
                     lambda F: np.allclose(F.solve(b), rowadd_reference().solve(b))))
        rows.append((f"cholmod-factorize-beta-{spoil_name}",
                     lambda spoil=spoil: (lambda A: factor(A).factorize(A, beta=HookedNumber(0.0, spoil(A))))(spd()),
                     lambda F: np.allclose(spd() @ F.solve(b), b)))
        rows.append((f"cholmod-nesdis-settings-{spoil_name}",
                     lambda spoil=spoil: (lambda A: cholmod.nesdis(A, nd_small=HookedNumber(2, spoil(A)),
                                                                   nd_oksep=HookedNumber(1.0, spoil(A))))(spd()),
                     lambda p: sorted(p) == list(range(5))))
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

    # A right-hand side whose derived arrays run Python code: they reset the
    # factor or make it complex between the checks and the library.
    def hooked_b(F, hook, shape=(5,)):
        rhs = np.arange(1.0, 6.0).reshape(shape).view(HookedArray)
        rhs.hook = hook
        return rhs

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
        "makes-factor-complex": lambda F: F.factorize(canonical(nearly_singular().astype(np.complex128))),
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
            A = canonical(sp.diags_array([4.0, 1e-12, 4.0, 4.0, 4.0]) + 0.0 * spd())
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
    return rows


def klu_rows():
    return []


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
