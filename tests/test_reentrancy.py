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


def umfpack_rows():
    return []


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
    return canonical(spqr_dense(m, n), itype, dtype)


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
    """A sparse subclass whose `dtype` runs `hook` once, at the (skip + 1)-th
    read (the entry point's own checks read it first, validation later)."""

    hook, skip = staticmethod(lambda: None), 0

    @property
    def dtype(self):
        self.skip -= 1
        if self.skip == -1:
            self.hook()
        return self.data.dtype


def hooked_csc(X, hook, skip=0):
    Y = HookedCSC(X)
    Y.hook, Y.skip = hook, skip
    return Y


class Exporter:
    """A buffer exporter whose __buffer__ runs `hook` first."""

    def __init__(self, array, hook):
        self.array, self.hook = array, hook

    def __buffer__(self, flags):
        self.hook()
        return memoryview(self.array)


class FinalizedArray(np.ndarray):
    """An ndarray subclass whose views (reshape) run `hook`."""

    hook = staticmethod(lambda: None)

    def __array_finalize__(self, obj):
        type(self).hook()


def finalized(x, hook):
    cls = type("Finalized", (FinalizedArray,), {"hook": staticmethod(lambda: None)})
    y = x.view(cls)
    cls.hook = staticmethod(hook)
    return y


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
        F = numeric(canonical(D))
        with on_warning(reinit(F)):
            return F.solve(b)

    def solve_dense_buffer():
        F = numeric(spqr_matrix())
        return F._solve_dense(Exporter(np.asfortranarray(b[:, None]), reinit(F)), False)

    def qmult_finalize():
        F = numeric(spqr_matrix())
        return F.qmult(finalized(b.copy(), reinit(F)))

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
