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


def klu_rows():
    return []


def _umfpack():
    return pytest.importorskip("morlax.umfpack")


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

            umf = _umfpack()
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
            umf = _umfpack()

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
        umf = _umfpack()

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
            umf = _umfpack()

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
            F = _umfpack().UMFFactor(unsym(5)).factorize()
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
            F = _umfpack().UMFFactor(A).factorize()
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
            umf = _umfpack()
            S = canonical(np.array([[1.0, 2.0], [2.0, 4.0]]))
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
            F = _umfpack().UMFFactor(A).factorize()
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
            return _umfpack().umf_solve(A, b5, pivot_tol=HookedNumber(0.1, spoil(A)))
        return call

    rows += [
        ("umfpack-umf_solve-setting-spoils-indices", umf_solve_setting_spoils(spoil_indices), solves(b5, A5)),
        ("umfpack-umf_solve-setting-spoils-indptr", umf_solve_setting_spoils(spoil_indptr), solves(b5, A5)),
    ]

    # factorize(A): the input check's hook starts the factor afresh.
    def factorize_check_restarts(B):
        def call():
            umf = _umfpack()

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
