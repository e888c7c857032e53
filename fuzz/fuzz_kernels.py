"""Coverage-guided fuzzing of the private kernels, the factor objects' private
methods and the input validator.

Each input picks one target and decodes its arguments from the fuzzer's bytes:
integers near the edges, arrays of any dtype, length, layout and writability,
index arrays that are nearly valid (so the kernels get past the first check)
and sparse arrays whose structure was never checked. Any Python exception is an
acceptable answer except SystemError (an error without an exception, a broken
reference count); a crash, a sanitizer report or a SystemError is a finding.

The checked targets (life_cycles.py, entry_points.py) also run the public
objects and functions with well-conditioned matrices and check every answer
against dense NumPy: a wrong answer reported as success (reference.WrongAnswer)
is a finding too.

Run it through scripts/fuzz, which builds what it needs and bounds the time.
With --replay-leaks CORPUS... it instead replays the corpora, target by target,
round after round, and checks that nothing grows (the leak checks of
tests/test_leaks.py over the error paths the fuzzer found).
"""
import os
import sys
import warnings

# A legitimately huge request (2^31-1 empty rows ask UMFPACK for 16 GiB of
# workspace) must end in the library's out-of-memory error, as it does under a
# memory limit, and not in the fuzzer's malloc limit, which stops the run.
# Under AddressSanitizer (which reads its options once, at start-up) the
# process starts again with allocations above this size failing; the fuzzer's
# malloc limit (its -rss_limit_mb, 2048 by default) stays above it.
ALLOCATION_LIMIT_MB = 1024
if os.environ.get("MORLAX_SANITIZED") and "max_allocation_size_mb" not in os.environ.get("ASAN_OPTIONS", ""):
    os.environ["ASAN_OPTIONS"] = (f"{os.environ.get('ASAN_OPTIONS', '')}:allocator_may_return_null=1"
                                  f":max_allocation_size_mb={ALLOCATION_LIMIT_MB}")
    os.execv(sys.executable, [sys.executable, *sys.argv])

import atheris  # noqa: E402

if os.environ.get("MORLAX_FUZZ_GUARD"):
    # Guard bytes around every NumPy array made from here on, and the BLAS's
    # error handler replaced (scripts/fuzz builds it): loaded into the global
    # scope before the libraries, whose BLAS then finds its xerbla_ first.
    import numpy  # noqa: F401
    _flags = sys.getdlopenflags()
    sys.setdlopenflags(_flags | os.RTLD_GLOBAL)
    import _fuzz_guard
    sys.setdlopenflags(_flags)
    _fuzz_guard.install()

REPLAY = "--replay-leaks" in sys.argv
if not REPLAY:
    # The instrumentation keeps what it traces: replaying for leaks goes without it.
    with atheris.instrument_imports(include=["morlax"]):
        import morlax.utils  # noqa: F401

import importlib

import numpy as np
import scipy.sparse as sp

MODULES = {}
# MORLAX_FUZZ_MODULES=amd,btf limits the fuzzing to those modules.
_chosen = os.environ.get("MORLAX_FUZZ_MODULES", "amd,camd,colamd,ccolamd,btf,cholmod,spqr,klu,umfpack").split(",")
for name in _chosen:
    MODULES[name] = importlib.import_module(f"morlax.{name}")
from morlax.utils import validate_csc_input  # noqa: E402

EDGE_INTS = [0, 1, 2, 3, -1, -2, 7, 2**31 - 1, 2**31, -2**31, 2**63 - 1, -2**63, 2**64, 10**30]
DTYPES = [np.int32, np.int64, np.float64, np.complex128, np.float32, np.complex64, np.bool_, np.int8, np.uint32,
          np.uint64, np.int16, np.float16, object]


class Source:
    """Arguments decoded from the fuzzer's bytes."""

    def __init__(self, data):
        self.fdp = atheris.FuzzedDataProvider(data)

    def pick(self, options):
        return options[self.fdp.ConsumeIntInRange(0, len(options) - 1)]

    def chance(self, percent):
        return self.fdp.ConsumeIntInRange(0, 99) < percent

    def size(self, high=9):
        return self.pick(EDGE_INTS) if self.chance(4) else self.fdp.ConsumeIntInRange(0, high)

    def int(self, low=-2, high=12):
        return self.pick(EDGE_INTS) if self.chance(10) else self.fdp.ConsumeIntInRange(low, high)

    def shape_of(self, array):
        """Most arrays stay as they are; some get a layout or flags the kernels must refuse or handle."""
        how = self.fdp.ConsumeIntInRange(0, 19)
        if how == 0 and array.size:
            array = np.repeat(array, 2)[::2]  # not contiguous
        elif how == 1:
            array = array.copy()
            array.flags.writeable = False
        elif how == 2:
            array = array.reshape(1, -1)
        elif how == 3:
            return None
        elif how == 4:
            return array.tolist()
        elif how == 5:
            array = array.astype(self.pick(DTYPES))
        return array

    def ints(self, n, bound, dtype=None):
        """An index array of length n, mostly within [0, bound)."""
        dtype = dtype or self.pick([np.int32, np.int64] * 4 + DTYPES)
        n = max(0, min(n, 4096)) if isinstance(n, int) else 0
        values = [self.int(-1, max(bound, 0)) if self.chance(90) else self.int() for _ in range(n)]
        try:
            return np.array(values, dtype=dtype)
        except (OverflowError, ValueError, TypeError):
            return np.array(values, dtype=object)

    def pointers(self, ncols, nnz, dtype=None):
        """Column pointers: nondecreasing from 0 to nnz most of the time."""
        dtype = dtype or self.pick([np.int32, np.int64] * 4 + DTYPES)
        ncols = max(0, min(ncols, 4096)) if isinstance(ncols, int) else 0
        if self.chance(80):
            cuts = sorted(self.fdp.ConsumeIntInRange(0, max(nnz, 0)) for _ in range(max(ncols - 1, 0)))
            values = [0] + cuts + [max(nnz, 0)] if ncols else [0]
        else:
            values = [self.int() for _ in range(ncols + self.fdp.ConsumeIntInRange(0, 2))]
        try:
            return np.array(values, dtype=dtype)
        except (OverflowError, ValueError, TypeError):
            return np.array(values, dtype=object)

    def values(self, n, dtype=None):
        dtype = dtype or self.pick([np.float64, np.complex128] * 3 + DTYPES)
        n = max(0, min(n, 4096)) if isinstance(n, int) else 0
        raw = [self.fdp.ConsumeRegularFloat() if self.chance(90) else self.pick([np.nan, np.inf, -np.inf, 0.0, 1e308])
               for _ in range(n)]
        try:
            return np.array(raw, dtype=np.float64).astype(dtype)
        except (TypeError, ValueError):
            return np.array(raw, dtype=object)

    def csc_parts(self, m=None, n=None):
        m = self.size() if m is None else m
        n = self.size() if n is None else n
        itype = self.pick([np.int32, np.int64] * 4 + DTYPES)
        nnz = self.fdp.ConsumeIntInRange(0, 30)
        return m, n, self.pointers(n, nnz, itype), self.ints(nnz, m, itype), self.values(nnz)

    def matrix(self, square=False):
        """A sparse array whose arrays were put in place without any check, or an odd object."""
        kind = self.fdp.ConsumeIntInRange(0, 19)
        if kind == 0:
            return self.pick([None, 3.0, "A", [[1.0, 2.0]], np.ones((2, 2, 2)), np.eye(3), sp.eye(3)])
        m = self.fdp.ConsumeIntInRange(0, 8)
        n = m if square or self.chance(50) else self.fdp.ConsumeIntInRange(0, 8)
        dense = np.zeros((m, n))
        for _ in range(self.fdp.ConsumeIntInRange(0, m * n)):
            dense[self.fdp.ConsumeIntInRange(0, m - 1), self.fdp.ConsumeIntInRange(0, n - 1)] = \
                self.fdp.ConsumeRegularFloat()
        if self.chance(30):
            dense = dense + dense.T if m == n else dense
            dense += np.eye(m, n) * (abs(dense).sum() + 1.0)
        fmt = self.pick(["csc", "csr", "coo", "lil", "dense"])
        if fmt == "dense":
            return dense
        A = sp.csc_array(dense) if fmt == "csc" else getattr(sp, f"{fmt}_array")(dense)
        if self.chance(30) and fmt in ("csc", "csr"):
            _, _, indptr, indices, data = self.csc_parts(m, n)
            # Broken structure on purpose: the validator must catch it.
            A.indptr, A.indices, A.data = indptr, indices, data
        elif self.chance(20) and fmt in ("csc", "csr"):
            A = A.astype(self.pick(DTYPES[:12]))
        return A

    def rhs(self, n):
        if self.chance(10):
            return self.pick([None, "b", 1.0, np.ones((2, 2, 2))])
        k = self.fdp.ConsumeIntInRange(0, 3)
        b = self.values(n * max(k, 1))
        b = b.reshape(n, -1) if k and b.size == n * k and n else b
        return self.shape_of(b)


# ---- targets ------------------------------------------------------------------------


def ordering_kernel(module, name, extra_m=False, constraints=False, stats_len=20):
    def run(src):
        m, n, Ap, Ai, _ = src.csc_parts()
        args = ([m] if extra_m else []) + [n, src.shape_of(Ap), src.shape_of(Ai),
                                           src.shape_of(src.ints(src.size() + 1, n)),
                                           src.shape_of(src.values(stats_len, np.float64)),
                                           src.shape_of(src.values(stats_len, np.float64))]
        if constraints:
            args.append(src.shape_of(src.ints(n, 3)))
        getattr(MODULES[module], name)(*args)
    run.__name__ = f"{module}.{name}"
    return run


def amd_kernel(module, name, constraints=False):
    def run(src):
        _, n, Ap, Ai, _ = src.csc_parts()
        n = src.int() if src.chance(10) else n
        args = [n, src.shape_of(Ap), src.shape_of(Ai), src.shape_of(src.ints(max(n, 0) if isinstance(n, int)
                                                                              else 0, n)),
                src.shape_of(src.values(5, np.float64)), src.shape_of(src.values(20, np.float64))]
        if constraints:
            args.append(src.shape_of(src.ints(n, 3)))
        getattr(MODULES[module], name)(*args)
    run.__name__ = f"{module}.{name}"
    return run


def btf_kernel(name):
    def run(src):
        m, n, Ap, Ai, _ = src.csc_parts()
        btf = MODULES["btf"]
        out = [src.shape_of(src.ints(max(min(n, 64), 0) + src.fdp.ConsumeIntInRange(-1, 1), n)) for _ in range(3)]
        if name == "_btf":
            btf._btf(n, src.shape_of(Ap), src.shape_of(Ai), src.fdp.ConsumeRegularFloat(), *out)
        elif name == "_maxtrans":
            btf._maxtrans(m, n, src.shape_of(Ap), src.shape_of(Ai), src.fdp.ConsumeRegularFloat(), out[0])
        else:
            btf._strongcomp(n, src.shape_of(Ap), src.shape_of(Ai), *out)
    run.__name__ = f"btf.{name}"
    return run


def validator(src):
    validate_csc_input(src.matrix(), src.chance(50), require_square=src.chance(50), ensure_double=src.chance(50))


def public_on_matrix(src):
    """A public function of some module on a matrix that may be broken."""
    A = src.matrix()
    calls = []
    for module, fns in [("amd", ["amd"]), ("camd", ["camd"]), ("colamd", ["colamd", "symamd"]),
                        ("ccolamd", ["ccolamd", "csymamd"]), ("btf", ["btf", "maxtrans", "strongcomp"]),
                        ("cholmod", ["symbfact", "etree", "nesdis", "metis", "bisect", "cholesky", "ldl"]),
                        ("spqr", ["spqr", "spqr_factor"]), ("klu", ["klu_factor"]), ("umfpack", ["umf_factor"])]:
        if module in MODULES:
            calls += [getattr(MODULES[module], f) for f in fns]
    src.pick(calls)(A)


def solve_on_matrix(src):
    A = src.matrix(square=True)
    n = getattr(A, "shape", (0,))[0]
    b = src.rhs(n if src.chance(90) else src.size())
    fns = [getattr(MODULES[m], f) for m, f in [("klu", "klu_solve"), ("umfpack", "umf_solve"),
                                              ("spqr", "spqr_solve"), ("cholmod", "cho_solve")] if m in MODULES]
    src.pick(fns)(A, b)


def sparse_header(src):
    hooks = getattr(MODULES.get("cholmod"), "_testing", None)
    if hooks is None:
        return
    m, n, Ap, Ai, x = src.csc_parts()
    shape = (m, n) if src.chance(90) else src.pick([(m,), None, (m, n, 1), "x"])
    hooks["sparse_header"](shape, src.shape_of(Ap), src.shape_of(Ai), src.shape_of(x), src.int(-2, 2))


def dense_header(src):
    hooks = getattr(MODULES.get("cholmod"), "_testing", None)
    if hooks is None:
        return
    n = src.fdp.ConsumeIntInRange(0, 6)
    array = src.values(n * src.fdp.ConsumeIntInRange(0, 4), src.pick([np.float32, np.float64, np.complex64,
                                                                       np.complex128]))
    if n and array.size % n == 0:
        array = array.reshape(n, -1, order=src.pick(["C", "F"]))
        if src.chance(30):
            array = array[::2]
    hooks["dense_header"](array)


def qmult_kernel(src):
    spqr = MODULES["spqr"]
    A = sp.random_array((6, 4), density=0.5, rng=1, format="csc") + sp.eye_array(6, 4)
    H, tau, v = spqr.spqr(A, mode="householder")[0]
    H = src.pick([H, src.matrix(), H.T.tocsc()])
    tau = src.shape_of(tau) if src.chance(70) else src.values(src.size())
    v = src.shape_of(v) if src.chance(70) else src.ints(src.size(), 6)
    X = src.rhs(src.pick([6, 4, src.size()]))
    spqr._qmult(src.int(-1, 4), H, tau, v, X)


def householder_triple(src):
    """A caller-built (H, tau, v) for spqr_qmult and _qmult: H of any pattern
    (empty columns too), some columns taken from a real factorization; tau
    and v valid or nearly so. An answer must be a linear map consistent
    across the four methods: Q X, Q^H X, X Q and X Q^H agree with the Q that
    Q I gives."""
    from reference import csc, pattern, small_values
    spqr = MODULES["spqr"]
    m = src.fdp.ConsumeIntInRange(0, 8)
    h = src.fdp.ConsumeIntInRange(0, max(m, 1) + 1)
    is_complex = src.chance(30)
    itype = src.pick([np.int32, np.int64])
    keep = pattern(src, m, h)
    if src.chance(60) and m and h:
        # Most columns hold an entry, as a factorization's do; a few stay empty.
        for k in range(h):
            if src.chance(85):
                keep[src.fdp.ConsumeIntInRange(0, m - 1), k] = True
    values = small_values(src, m * h, is_complex).reshape(m, h) + np.where(keep, 0.25, 0)
    H = csc(keep, values, itype)
    tau = np.array([src.fdp.ConsumeIntInRange(0, 8) / 4 for _ in range(h)])
    v = np.array(src.pick([list(range(m)), list(np.random.default_rng(src.fdp.ConsumeIntInRange(0, 99)).permutation(m))]),
                 dtype=itype)
    if src.chance(10):
        tau = src.shape_of(tau)
    checkable = True
    if src.chance(10):
        v = src.shape_of(src.ints(src.size(), m, itype))
        checkable = False
    house = (H, tau, v)
    k = src.fdp.ConsumeIntInRange(1, 3)
    X = small_values(src, m * k, is_complex).reshape(m, k)
    method = src.pick(["QX", "QTX", "XQ", "XQT"])
    Xm = X if method in ("QX", "QTX") else np.ascontiguousarray(X.T)
    public = src.chance(50)
    sparse = public and src.chance(30)

    def call(meth, Y):
        if public:
            return spqr.spqr_qmult(house, Y, meth)
        code = {"QTX": 0, "QX": 1, "XQT": 2, "XQ": 3}[meth]
        return spqr._qmult(code, H, tau, v, np.asfortranarray(Y, dtype=H.dtype))

    try:
        Y = call(method, sp.csc_array(Xm) if sparse else Xm)
        Q = call("QX", np.eye(m, dtype=X.dtype))
    except (SystemError, WrongAnswer):
        raise
    except Exception:
        return
    if not checkable:
        return
    Y = Y.toarray() if sp.issparse(Y) else np.asarray(Y)
    Q = np.asarray(Q)
    want = {"QX": lambda: Q @ Xm, "QTX": lambda: Q.conj().T @ Xm, "XQ": lambda: Xm @ Q,
            "XQT": lambda: Xm @ Q.conj().T}[method]()
    if Y.shape != want.shape or not np.allclose(Y, want, rtol=1e-10, atol=1e-10):
        raise WrongAnswer(f"spqr {method} with a caller-built Householder triple: {Y!r}, from Q I {want!r}\n"
                          f"H={H.toarray()!r} tau={tau!r} v={v!r}")


def kernels_at_small_n(src):
    """The private kernels on valid arguments at N = 0, 1 and 2, where a
    library may still write an entry of a work array the kernel made empty
    (the guard bytes find such a write). A permutation that comes back must
    be one."""
    from reference import check_permutation, csc, pattern
    n = src.pick([0, 0, 1, 1, 2])
    m = n if src.chance(70) else src.pick([0, 1, 2, 3])
    itype = src.pick([np.int32, np.int64])
    A = csc(pattern(src, m, n), np.ones((m, n)), itype)
    if src.chance(30) and m == n:
        A = csc(pattern(src, m, n) | np.eye(n, dtype=bool), np.ones((m, n)), itype)
    Ap, Ai = A.indptr.copy(), A.indices.copy()

    def zeros(k):
        return np.zeros(k, itype)

    def knobs():
        values = np.zeros(20)
        values[:3] = src.pick([10.0, 0.0, -1.0, 1e300]), src.pick([10.0, 0.0, -1.0]), src.pick([1.0, 0.0])
        return values

    def constraints(k):
        return None if src.chance(30) else np.array([src.fdp.ConsumeIntInRange(0, max(k - 1, 0)) for _ in range(k)],
                                                    dtype=itype)
    calls = []
    if "btf" in MODULES and m == n:
        btf = MODULES["btf"]
        calls += [("_strongcomp", lambda: (btf._strongcomp(n, Ap, Ai, src.pick([None, np.arange(n, dtype=itype)]),
                                                            p := zeros(n), zeros(n + 1)), p)),
                  ("_btf", lambda: (btf._btf(n, Ap, Ai, src.pick([0.0, 1.0, -1.0]), p := zeros(n), zeros(n),
                                             zeros(n + 1)), p))]
    if "btf" in MODULES:
        calls.append(("_maxtrans", lambda: (MODULES["btf"]._maxtrans(m, n, Ap, Ai, src.pick([0.0, 1.0, -1.0]),
                                                                     zeros(m)), None)))
    if "amd" in MODULES and m == n:
        calls.append(("_amd_order", lambda: (MODULES["amd"]._amd_order(
            n, Ap, Ai, p := zeros(n), src.pick([None, np.array([10.0, 1.0, 0.0, 0.0, 0.0])]),
            src.pick([None, np.zeros(20)])), p)))
    if "camd" in MODULES and m == n:
        calls.append(("_camd_order", lambda: (MODULES["camd"]._camd_order(
            n, Ap, Ai, p := zeros(n), np.array([10.0, 1.0, 0.0, 0.0, 0.0]), np.zeros(20), constraints(n)), p)))
    if "colamd" in MODULES:
        colamd = MODULES["colamd"]
        calls.append(("_colamd", lambda: (colamd._colamd(m, n, Ap, Ai, p := zeros(n + 1), knobs(), zeros(20)),
                                          p[:n])))
        if m == n:
            calls.append(("_symamd", lambda: (colamd._symamd(n, n, Ap, Ai, p := zeros(n + 1), knobs(), zeros(20)),
                                              p[:n])))
    if "ccolamd" in MODULES:
        ccolamd = MODULES["ccolamd"]
        calls.append(("_ccolamd", lambda: (ccolamd._ccolamd(m, n, Ap, Ai, p := zeros(n + 1), knobs(), zeros(20),
                                                            constraints(n)), p[:n])))
        if m == n:
            calls.append(("_csymamd", lambda: (ccolamd._csymamd(n, Ap, Ai, p := zeros(n + 1), knobs(), zeros(20),
                                                                constraints(n)), p[:n])))
    if not calls:
        return
    name, call = src.pick(calls)
    try:
        _, p = call()
    except (SystemError, WrongAnswer):
        raise
    except Exception:
        return
    if p is not None:
        check_permutation(f"{name} at N={n}", p, n)


def factor_private(src):
    """A private method of a factor object, on a factor in any state."""
    A = (sp.random_array((7, 7), density=0.3, rng=2, format="csc") + 3 * sp.eye_array(7)).tocsc()
    S = (A + A.T).tocsc()
    choices = []
    if "klu" in MODULES:
        choices.append("klu")
    if "umfpack" in MODULES:
        choices.append("umfpack")
    if "cholmod" in MODULES:
        choices.append("cholmod")
    if "spqr" in MODULES:
        choices.append("spqr")
    which = src.pick(choices)
    _, _, Ap, Ai, x = src.csc_parts(7, 7)
    Ap, Ai, x = src.shape_of(Ap), src.shape_of(Ai), src.shape_of(x)
    if which == "klu":
        F = MODULES["klu"].KLUFactor(A)
        if src.chance(50):
            F.factorize(A)
        method = src.pick(["_factorize", "_refactorize", "_rgrowth", "_solve", "_tsolve", "_extract"])
        if method in ("_solve", "_tsolve"):
            F_method = getattr(F, method)
            F_method(src.int(), src.rhs(7))
        elif method == "_extract":
            F._extract(*[src.shape_of(src.ints(src.size(40), 7)) for _ in range(13)])
        else:
            getattr(F, method)(Ap, Ai, x)
    elif which == "umfpack":
        F = MODULES["umfpack"].UMFFactor(A)
        method = src.pick(["_factorize", "_solve_dense", "_init_symbolic"])
        if method == "_factorize":
            F._factorize(Ap, Ai, x)
        elif method == "_init_symbolic":
            F._init_symbolic(src.int(), src.int(), Ap, Ai, x)
        else:
            if src.chance(50):
                F.factorize()
            F._solve_dense(src.int(-1, 20), src.rhs(7), Ap, Ai, x, src.rhs(7))
    elif which == "cholmod":
        F = MODULES["cholmod"].CholeskyFactor(S)
        if src.chance(60):
            F.factorize(S)
        method = src.pick(["_solve_dense", "_update", "rowadd", "rowdel", "resymbol"])
        if method == "_solve_dense":
            F._solve_dense(src.rhs(7), src.pick(["A", "LDLt", "LD", "DLt", "L", "Lt", "D", "P", "Pt", "x", 3]))
        elif method == "_update":
            F._update(src.matrix(), src.pick(["up", "down", "x", None]))
        elif method == "rowadd":
            F.rowadd(src.int(), src.matrix())
        elif method == "rowdel":
            F.rowdel(src.int())
        else:
            F.resymbol(src.matrix(), src.chance(50))
    else:
        F = MODULES["spqr"].SPQRFactor(A)
        if src.chance(60):
            F.factorize(A)
        if src.chance(50):
            F._qmult_dense(src.int(-1, 4), src.rhs(7))
        else:
            F._solve_dense(src.rhs(7), src.int(-1, 2))


def separator_prune(src):
    cholmod = MODULES["cholmod"]
    A = (sp.random_array((12, 12), density=0.2, rng=3, format="csc") + 4 * sp.eye_array(12)).tocsc()
    tree = cholmod.nesdis(A + A.T, return_separator=True)[-1]
    n = src.size(14)
    tree._prune(src.shape_of(src.ints(n, n)), src.shape_of(src.ints(12, n)), src.fdp.ConsumeRegularFloat(),
                src.int())


TARGETS = [validator, public_on_matrix, solve_on_matrix]
for module, name, kwargs in [("colamd", "_colamd", {"extra_m": True}), ("colamd", "_symamd", {"extra_m": True}),
                             ("ccolamd", "_ccolamd", {"extra_m": True, "constraints": True}),
                             ("ccolamd", "_csymamd", {"constraints": True})]:
    if module in MODULES:
        TARGETS.append(ordering_kernel(module, name, **kwargs))
if "amd" in MODULES:
    TARGETS.append(amd_kernel("amd", "_amd_order"))
if "camd" in MODULES:
    TARGETS.append(amd_kernel("camd", "_camd_order", constraints=True))
if "btf" in MODULES:
    TARGETS += [btf_kernel("_btf"), btf_kernel("_maxtrans"), btf_kernel("_strongcomp")]
if "cholmod" in MODULES:
    TARGETS += [sparse_header, dense_header, separator_prune]
if "spqr" in MODULES:
    TARGETS += [qmult_kernel, householder_triple]
TARGETS.append(kernels_at_small_n)
if any(m in MODULES for m in ("klu", "umfpack", "cholmod", "spqr")):
    TARGETS.append(factor_private)

# The checked targets.
import entry_points  # noqa: E402
import life_cycles  # noqa: E402
import numerics  # noqa: E402
import reentry  # noqa: E402
from reference import WrongAnswer  # noqa: E402

TARGETS += life_cycles.targets(MODULES)
TARGETS += numerics.targets(MODULES)
TARGETS += reentry.targets(MODULES)
TARGETS += [entry_points.stale_target(MODULES), entry_points.orderings_target(MODULES)]
if any(m in MODULES for m in ("klu", "umfpack", "cholmod", "spqr")):
    TARGETS.append(entry_points.one_shot_target(MODULES))

# MORLAX_FUZZ_TARGETS=btf.,klu.refactor limits the fuzzing to the targets whose names start so.
if os.environ.get("MORLAX_FUZZ_TARGETS"):
    _prefixes = tuple(os.environ["MORLAX_FUZZ_TARGETS"].split(","))
    TARGETS = [t for t in TARGETS if t.__name__.startswith(_prefixes)]

COUNTS = {}


def tally():
    """Inputs per target so far (the fuzzer ends the process without Python's exit handlers)."""
    total = sum(COUNTS.values())
    names = ", ".join(f"{t.__name__}={c}"
                      for t, c in sorted(COUNTS.items(), key=lambda kv: -kv[1]))
    print(f"fuzz: {total} inputs: {names}", file=sys.stderr, flush=True)


def one_input(data):
    src = Source(data)
    target = src.pick(TARGETS)
    COUNTS[target] = COUNTS.get(target, 0) + 1
    if sum(COUNTS.values()) % 100000 == 0:
        tally()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            target(src)
        except (SystemError, WrongAnswer):
            raise
        except Exception:
            pass


def replay_leaks(corpora):
    """Replays each target's inputs in rounds; returns the number of targets that grew."""
    from pathlib import Path
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
    import test_leaks

    inputs = {}
    for path in sorted(p for corpus in corpora for p in Path(corpus).iterdir()):
        data = path.read_bytes()
        inputs.setdefault(Source(data).pick(TARGETS), []).append(data)
    grown = 0
    for target, batch in inputs.items():
        replays = [0]

        def replay():
            replays[0] += 1
            for data in batch:
                one_input(data)
        # Decoding the inputs (the data provider, NumPy and SciPy constructors)
        # keeps filling caches of its own for hundreds of replays, at a falling
        # rate, with every morlax call stubbed out too. After a longer warm-up
        # that noise stays well below a quarter block per call, which a leak of
        # one block per call outgrows.
        for _ in range(6):
            replay()
        per_round = 4
        try:
            test_leaks.assert_flat(replay, n=per_round, blocks=128 + per_round * len(batch) // 4)
            verdict = "flat"
        except AssertionError as e:
            grown += 1
            verdict = f"GREW {e}"
        print(f"fuzz: {target.__name__}: {len(batch)} inputs x {replays[0]} replays: {verdict}", file=sys.stderr, flush=True)
    return grown


def main():
    if REPLAY:
        sys.exit(1 if replay_leaks(sys.argv[sys.argv.index("--replay-leaks") + 1:]) else 0)
    print(f"fuzz: {len(TARGETS)} targets over morlax.{', morlax.'.join(MODULES)}", file=sys.stderr)
    if not MODULES:
        sys.exit("fuzz: no morlax extension module could be imported")

    # The fuzzer starts copies of itself (merging, -jobs) by this command.
    atheris.Setup([f"{sys.executable} {os.path.abspath(__file__)}"] + sys.argv[1:], one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    os.environ.setdefault("PYTHONHASHSEED", "0")
    main()
