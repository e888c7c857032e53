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
