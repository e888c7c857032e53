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


class Exporter:
    """A buffer exporter over `array` whose __buffer__ runs `hook` first."""

    def __init__(self, array, hook):
        self.array, self.hook = array, hook

    def __buffer__(self, flags):
        self.hook()
        return memoryview(self.array)


@contextlib.contextmanager
def hooked_numpy(module, hook, at):
    """The module's global `np`, with its `at`-th array allocation (counting from 1) running `hook` first."""
    count = 0

    class Proxy:
        def __getattr__(self, name):
            real = getattr(np, name)
            if name in ("zeros", "empty", "full", "arange", "array", "asarray", "ascontiguousarray"):
                def allocate(*args, **kwargs):
                    nonlocal count
                    count += 1
                    if count == at:
                        hook()
                    return real(*args, **kwargs)
                return allocate
            return real

    saved = module.np
    module.np = Proxy()
    try:
        yield
    finally:
        module.np = saved


def is_permutation(n):
    return lambda p: sorted(np.asarray(p).tolist()) == list(range(n))


def ordering_rows():
    from morlax import amd, btf, camd, ccolamd, colamd

    def hooked_module(module, call, spoil, at):
        """call(A) with `spoil(A)` running at the at-th allocation through the module's `np`."""
        def run():
            A = spd(40)
            with hooked_numpy(module, spoil(A), at):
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

    perm40 = is_permutation(40)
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
    perm6 = is_permutation(6)
    for fmt in ("csc", "csr", "coo"):
        base = getattr(sp, f"{fmt}_array")
        rows += [
            (f"amd-{fmt}-format-property", lambda b=base, f=fmt: amd.amd(format_swaps(b, f)), perm6),
            (f"colamd-{fmt}-format-property", lambda b=base, f=fmt: colamd.colamd(format_swaps(b, f)), perm6),
            (f"btf-{fmt}-format-property", lambda b=base, f=fmt: btf.btf(format_swaps(b, f))[0], perm6),
            (f"maxtrans-{fmt}-format-property", lambda b=base, f=fmt: btf.maxtrans(format_swaps(b, f)), perm6),
        ]
    return rows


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
