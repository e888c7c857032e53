"""Every public operation repeated many times leaves the process as it found it:
Python blocks, live objects, traced memory, SuiteSparse allocations, the C heap
and the resident set stay flat.

The normal suite repeats each operation a few hundred times; scripts/test-leaks
sets MORLAX_LEAK_ITERATIONS to repeat them many thousand times."""
import ctypes
import gc
import os
import pickle
import subprocess
import sys
import sysconfig
import tracemalloc
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

import morlax.cholmod as cholmod

from helpers import base_of
from matrices import shifted_laplacian_2d, with_itype

hooks = getattr(cholmod, "_testing", None)

ITERATIONS = int(os.environ.get("MORLAX_LEAK_ITERATIONS", "60"))
# The long run covers every index and value type.
LONG = ITERATIONS >= 1000
# Under the sanitizers the allocator is the sanitizer's own (with a quarantine
# that holds freed memory back), so heap and resident-set figures say nothing.
SANITIZED = bool(os.environ.get("MORLAX_SANITIZED"))
# On a free-threaded interpreter freed blocks may be released later, at a
# point the test cannot force, so the block count says nothing there.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
# Allocation tracing is slow; the long run has it, and so have the runs where
# the block count is of no use (under the sanitizers Python objects bypass it).
TRACED = LONG or SANITIZED or FREE_THREADED


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def _libc_mallinfo2():
    try:
        libc = ctypes.CDLL(None)
        fn = libc.mallinfo2
    except (OSError, AttributeError):
        return None
    fn.restype = _MallInfo2
    return fn


_mallinfo2 = None if SANITIZED else _libc_mallinfo2()


def heap_in_use():
    """Bytes the C allocator has handed out and not got back (0 where unknown)."""
    if _mallinfo2 is None:
        return 0
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


def resident_set():
    if SANITIZED:
        return 0
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def suitesparse_live():
    return hooks["live_allocations"]() if hooks else 0


def settled_live():
    """SuiteSparse allocations alive once the collector has freed what earlier
    tests in this process left to it, which it would otherwise free mid-test."""
    gc.collect()
    return suitesparse_live()


def snapshot():
    gc.collect()
    return {"blocks": 0 if FREE_THREADED else sys.getallocatedblocks(), "objects": len(gc.get_objects()), "suitesparse": suitesparse_live(),
            "heap": heap_in_use(), "rss": resident_set()}


def repeat(op, n):
    for _ in range(n):
        op()


def growth(op, n, rounds=3):
    """What n more calls of op leave behind, after a warm-up that fills every cache.

    Only growth that shows in every round counts: one-off effects (an arena, a
    cache that warms late) show in some rounds only, a leak in all of them."""
    repeat(op, n)
    snapshots = [snapshot()]
    for _ in range(rounds):
        repeat(op, n)
        snapshots.append(snapshot())
    grown = {k: min(b[k] - a[k] for a, b in zip(snapshots, snapshots[1:])) for k in snapshots[0]}
    grown["suitesparse"] = snapshots[-1]["suitesparse"] - snapshots[0]["suitesparse"]
    grown["traced"] = 0
    if not TRACED:
        return grown
    tracemalloc.start()
    try:
        traced = []
        for _ in range(rounds):
            repeat(op, n)
            gc.collect()
            traced.append(tracemalloc.get_traced_memory()[0])
        grown["traced"] = min(b - a for a, b in zip(traced, traced[1:]))
    finally:
        tracemalloc.stop()
    return grown


def assert_flat(op, n=ITERATIONS, blocks=None):
    """blocks: the allowance for Python blocks, where op's own noise is larger than one call's."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        g = growth(op, n)
    # SuiteSparse allocations and live objects are counted exactly; the other
    # figures carry a bounded noise of caches and free lists, which the
    # allowances cover and a leak of one block per call outgrows.
    assert g["suitesparse"] == 0, g
    assert g["objects"] <= 4, g
    assert g["blocks"] <= (128 + n // 25 if blocks is None else blocks), g
    assert g["traced"] <= 32 * 1024 + 16 * n, g
    assert g["heap"] <= 16 * 1024 + 16 * n, g
    assert g["rss"] <= 1024 * 1024 + 64 * n, g


def raises(fn, *args, **kwargs):
    """An operation that must fail, as a leak-check operation."""
    def op():
        try:
            fn(*args, **kwargs)
        except Exception:
            return
        raise AssertionError(f"{fn} did not fail")
    return op


# ---- inputs ----------------------------------------------------------------------


def unsymmetric(n=20, itype=np.int32, dtype=np.float64, seed=0):
    rng = np.random.default_rng(seed)
    A = sp.random_array((n, n), density=0.2, rng=rng, format="csc") + 4 * sp.eye_array(n)
    if np.dtype(dtype).kind == "c":
        A = A + 1j * sp.random_array((n, n), density=0.1, rng=rng)
    return with_itype(A.astype(dtype), itype)


def rectangular(m=15, n=9, itype=np.int32, dtype=np.float64, seed=1):
    rng = np.random.default_rng(seed)
    A = sp.random_array((m, n), density=0.3, rng=rng, format="csc")
    A = A + sp.eye_array(m, n)
    return with_itype(A.astype(dtype), itype)


VARIANTS = [(np.int32, np.float64), (np.int64, np.complex128)][:2 if LONG else 1]
VARIANT_IDS = ["int32-real", "int64-complex"][:len(VARIANTS)]


# ---- the operations ----------------------------------------------------------------


def ordering_ops(itype, dtype):
    from morlax.amd import amd
    from morlax.btf import btf, maxtrans, strongcomp
    from morlax.camd import camd
    from morlax.ccolamd import ccolamd, csymamd
    from morlax.colamd import colamd, symamd
    from morlax.utils import validate_csc_input
    A, R = shifted_laplacian_2d(5, itype, dtype), rectangular(itype=itype, dtype=dtype)
    U = unsymmetric(itype=itype, dtype=dtype)
    n = A.shape[0]
    constraints = np.arange(n) % 3
    return {
        "validate": lambda: validate_csc_input(A.tocsr(), require_square=True),
        "validate-error": raises(validate_csc_input, R, require_square=True),
        "amd": lambda: amd(A, return_info=True),
        "record-pickle": lambda: pickle.loads(pickle.dumps(amd(A, return_info=True)[1])),
        "amd-error": raises(amd, R),
        "camd": lambda: camd(A, constraints=constraints, return_info=True),
        "camd-error": raises(camd, A, constraints=constraints[:-1]),
        "colamd": lambda: colamd(R, return_info=True),
        "symamd": lambda: symamd(A, return_info=True),
        "symamd-error": raises(symamd, R),
        "ccolamd": lambda: ccolamd(R, constraints=np.arange(R.shape[1]) % 2, return_info=True),
        "csymamd": lambda: csymamd(A, constraints=constraints),
        "csymamd-error": raises(csymamd, A, constraints="bad"),
        "btf": lambda: btf(U),
        "maxtrans": lambda: maxtrans(R),
        "strongcomp": lambda: strongcomp(A),
        "btf-error": raises(btf, "not a matrix"),
    }


def cholmod_ops(itype, dtype):
    from morlax.cholmod import (CholeskyFactor, bisect, cho_factor, cho_solve, cholesky, etree, ldl, metis, nesdis,
                                symbfact)
    A = shifted_laplacian_2d(5, itype, dtype)
    n = A.shape[0]
    b = np.ones((n, 2), dtype=dtype)
    C = with_itype(sp.random_array((n, 2), density=0.3, rng=3, format="csc").astype(dtype), itype)
    # CHOLMOD modifies real factors only.
    A_real = shifted_laplacian_2d(5, itype)
    C_real = with_itype(C.real, itype)
    not_pd = with_itype(-A, itype)

    def numeric(**kwargs):
        return CholeskyFactor(A, **kwargs).factorize(A)

    factor = numeric()

    def update_downdate():
        f = CholeskyFactor(A_real).factorize(A_real)
        f.update(C_real)
        f.downdate(C_real)

    def rowdel_rowadd():
        f = CholeskyFactor(A_real).factorize(A_real)
        f.rowdel(2)
        f.rowadd(2, A_real[:, [2]])

    # Indefinite: the supernodal LL' attempt fails and the simplicial LDL' runs.
    indefinite = with_itype(A - 7.9 * sp.eye_array(n), itype)
    upper = with_itype(sp.triu(A), itype)
    wide = with_itype(sp.random_array((n - 5, n + 5), density=0.3, rng=4, format="csc").astype(dtype), itype)

    def resymbol_kinds():
        CholeskyFactor(upper, lower=False).factorize(upper).resymbol(upper)
        for kind in ("row", "col"):
            f = CholeskyFactor(wide, sym_kind=kind).factorize(wide, beta=1.0)
            f.copy().resymbol(wide, is_permuted=False)
            f.copy().resymbol(wide[f.perm, :] if kind == "row" else wide[:, f.perm])

    def views_across_a_change_of_kind():
        f = numeric()
        _ = (f.L, f.R, f.D, f.factor)
        f.get_factor("LDL")
        return (f.L, f.R, f.D, f.factor)

    narrow = CholeskyFactor(A).factorize(with_itype(A, itype, np.complex64 if np.dtype(dtype).kind == "c"
                                                    else np.float32))
    # Refactorizations from the kept supernodal analysis: on its pattern, a
    # failing one, one outside it (simplicial), and copies that keep it.
    supernodal = numeric(supernodal_mode="supernodal")
    corners = A.tolil()
    corners[0, n - 1] = corners[n - 1, 0] = 0.5
    corners = with_itype(corners, itype, dtype)

    def refactorize_supernodal():
        supernodal.factorize(A)
        supernodal.factorize(A, ldl=True)
        raises(supernodal.factorize, not_pd, ldl=False)()
        supernodal.factorize(corners)
        supernodal.copy().factorize(A)

    # A simplicial refactorization that stops at a column the library
    # reports as a success: the previous factor lacks the corners' entries.
    simplicial = numeric(supernodal_mode="simplicial")
    not_pd_corners = with_itype(-corners, itype)

    def refactorize_stopping_outside():
        simplicial.factorize(A)
        raises(simplicial.factorize, not_pd_corners)()

    # Refactorizations whose allocations fail from the first on (the copy of
    # the kept analysis), and from later ones.
    def refactorize_out_of_memory():
        for k in (0, 1, 4, 12):
            supernodal.factorize(A)
            hooks["fail_allocations"](k)
            try:
                supernodal.factorize(A, ldl=True)
            except cholmod.CholmodOutOfMemoryError:
                pass
            finally:
                hooks["fail_allocations"](None)

    other_order = shifted_laplacian_2d(4, itype, dtype)
    return {
        "construct": lambda: CholeskyFactor(A),
        "construct-factorize": numeric,
        "construct-supernodal": lambda: numeric(supernodal_mode="supernodal"),
        "not-positive-definite": raises(lambda: CholeskyFactor(not_pd).factorize(not_pd)),
        "symbolic-error": raises(lambda: CholeskyFactor(A).solve(b)),
        "refactorize": lambda: factor.factorize(A, beta=1.0),
        "refactorize-supernodal": refactorize_supernodal,
        "refactorize-stopping-outside-pattern": refactorize_stopping_outside,
        "refactorize-other-order-error": raises(factor.factorize, other_order),
        **({"refactorize-out-of-memory": refactorize_out_of_memory} if hooks else {}),
        "solve": lambda: factor.solve(b),
        "solve-sparse": lambda: factor.solve(C),
        "solve-systems": lambda: [factor.solve(b, system=s) for s in ("L", "Lt", "D", "LD", "DLt", "LDLt")],
        "solve-error": raises(factor.solve, np.ones(n + 1)),
        "copy": lambda: factor.copy(),
        "extract": lambda: numeric().get_factor(),
        "extract-properties": lambda: (lambda f: (f.L, f.D, f.perm, f.colcount))(numeric()),
        "change-factor": lambda: numeric().change_factor("LDL"),
        "update-downdate": update_downdate,
        "rowdel-rowadd": rowdel_rowadd,
        "ldl-indefinite-supernodal":
            lambda: CholeskyFactor(indefinite, supernodal_mode="supernodal").factorize(indefinite, ldl=True),
        "resymbol-kinds": resymbol_kinds,
        "views-across-a-change-of-kind": views_across_a_change_of_kind,
        "refactorize-wider-dtype-error": raises(narrow.factorize, A),
        "determinants": lambda: (factor.logdet(), factor.slogdet(), factor.det()),
        "inv": lambda: factor.inv(),
        "cho_factor-solve": lambda: (cho_factor(A), cho_solve(A, b)),
        "cholesky": lambda: cholesky(A),
        "ldl": lambda: ldl(A),
        "symbfact": lambda: symbfact(A, return_factor=True),
        "etree": lambda: etree(A, return_post=True),
        "nesdis": lambda: nesdis(A, return_separator=True),
        "metis": lambda: metis(A),
        "bisect": lambda: bisect(A),
        "symbfact-error": raises(symbfact, A, kind="bad"),
    }


def spqr_ops(itype, dtype):
    from morlax.spqr import SPQRFactor, spqr, spqr_factor, spqr_qmult, spqr_solve
    A = rectangular(itype=itype, dtype=dtype)
    m, n = A.shape
    b = np.ones((m, 2), dtype=dtype)
    F = SPQRFactor(A, use_singletons=True)
    house = spqr(A, mode="householder")
    # A refactorization of a pattern with entries dropped goes through the analysed one.
    thinned = A.copy()
    thinned.data[::3] = 0
    thinned.eliminate_zeros()
    analysed = SPQRFactor(A)
    wide = with_itype(A.T, itype, dtype)
    # Householder vectors with an empty column, which the check refuses.
    H, tau, v = house[0]
    emptied = (sp.csc_array((H.data, H.indices, np.append(H.indptr, H.indptr[-1])), shape=(m, H.shape[1] + 1)),
               np.append(tau, 1.0), v)
    return {
        "construct": lambda: SPQRFactor(A),
        "construct-factorize": lambda: SPQRFactor(A).factorize(A),
        "factorize-thinned": lambda: analysed.factorize(thinned),
        "copy-analysed": lambda: analysed.copy(),
        "construct-error": raises(SPQRFactor, np.ones(3)),
        "solve": lambda: F.solve(b),
        "solve-transpose": lambda: F.solve(np.ones((n, 2), dtype=dtype), transpose=True),
        "solve-transpose-sparse": lambda: F.solve(sp.csc_array(np.ones((n, 2), dtype=dtype)), transpose=True),
        "solve-error": raises(F.solve, np.ones(m + 1)),
        "qmult": lambda: [F.qmult(X, method=k) for k, X in (("QX", b), ("QTX", b), ("XQ", b.T), ("XQT", b.T))],
        "copy": lambda: F.copy(),
        "extract": lambda: (F.perm, F.info, F.rank),
        "info-pickle": lambda: pickle.loads(pickle.dumps(F.info)),
        "spqr-modes": lambda: [spqr(A, mode=k) for k in ("full", "economic", "householder")],
        "spqr_factor": lambda: spqr_factor(A),
        "spqr_solve": lambda: spqr_solve(A, b),
        "spqr_qmult": lambda: spqr_qmult(house[0], b),
        "spqr_qmult-error": raises(spqr_qmult, "bad", b),
        "spqr_solve-wide": lambda: [spqr_solve(wide, np.ones(n, dtype=dtype)),
                                    spqr_solve(wide, np.ones(m, dtype=dtype), transpose=True)],
        "spqr_qmult-sparse": lambda: spqr_qmult(house[0], sp.csc_array(b)),
        "spqr_qmult-empty-column-error": raises(spqr_qmult, emptied, b),
    }


def klu_ops(itype, dtype):
    import morlax.klu as klu
    A = unsymmetric(itype=itype, dtype=dtype)
    n = A.shape[0]
    b = np.ones((n, 2), dtype=dtype)
    singular = with_itype(sp.csc_array((n, n), dtype=dtype) + sp.eye_array(n, k=1).astype(dtype), itype)
    F = klu.KLUFactor(A).factorize(A)
    # Same pattern; each makes the other's pivots tiny, so every
    # refactorization between them factors afresh.
    strong = with_itype(np.array([[1.0, 1e-3, 0.0], [1e-3, 1.0, 1.0], [0.0, 1.0, 2.0]]), itype, dtype)
    weak = with_itype(np.array([[1e-14, 1.0, 0.0], [1.0, 1e-14, 1.0], [0.0, 1.0, 2.0]]), itype, dtype)
    swapped = klu.klu_factor(strong)
    empty = with_itype(sp.csc_array((0, 0)), itype, dtype)
    return {
        "construct": lambda: klu.KLUFactor(A),
        "construct-factorize": lambda: klu.KLUFactor(A).factorize(A),
        "construct-error": raises(klu.KLUFactor, np.ones(3)),
        "refactorize": lambda: F.factorize(A),
        "refactorize-afresh": lambda: (swapped.factorize(weak), swapped.factorize(strong)),
        "empty": lambda: (lambda f: (f.solve(np.zeros((0, 2))), f.solve(sp.csc_array((0, 2))), f.copy(), f.L,
                                     f.rblocks, f.info, f.factorize(empty)))(klu.klu_factor(empty)),
        "singular": lambda: klu.KLUFactor(singular).factorize(singular),
        "solve": lambda: F.solve(b),
        "solve-transpose": lambda: F.solve(b.T, transpose=True),
        "solve-error": raises(F.solve, np.ones(n + 1)),
        "copy": lambda: F.copy(),
        "extract": lambda: (lambda f: (f.L, f.U, f.F, f.perm_r, f.perm_c, f.rscale, f.rblocks, f.info))(
            klu.KLUFactor(A).factorize(A)),
        "info-pickle": lambda: pickle.loads(pickle.dumps(F.info)),
        "klu_factor": lambda: klu.klu_factor(A),
        "klu_solve": lambda: klu.klu_solve(A, b),
        "klu_solve-error": raises(klu.klu_solve, A, np.ones(n - 1)),
    }


def umfpack_ops(itype, dtype):
    import morlax.umfpack as umf
    A = unsymmetric(itype=itype, dtype=dtype)
    R = rectangular(itype=itype, dtype=dtype)
    n = A.shape[0]
    b = np.ones((n, 2), dtype=dtype)
    singular = with_itype(sp.csc_array((n, n), dtype=dtype) + sp.eye_array(n, k=1).astype(dtype), itype)
    F = umf.UMFFactor(A)
    F.factorize()
    return {
        "construct": lambda: umf.UMFFactor(A),
        "construct-factorize": lambda: umf.UMFFactor(A).factorize(),
        "construct-rectangular": lambda: umf.UMFFactor(R).factorize(),
        "construct-error": raises(umf.UMFFactor, np.ones(3)),
        "singular": lambda: umf.UMFFactor(singular).factorize(),
        "refactorize": lambda: F.factorize(A),
        "reinitialise": lambda: (F.__init__(A), F.factorize()),
        "solve": lambda: F.solve(b),
        "solve-transposes": lambda: [F.solve(b, trans=t) for t in ("T", "H")],
        "solve-error": raises(F.solve, np.ones(n + 1)),
        "copy": lambda: F.copy(),
        "extract": lambda: (lambda f: (f.L, f.U, f.perm_r, f.perm_c, f.rscale, f.info))(umf.UMFFactor(A).factorize()),
        "slogdet": lambda: F.slogdet(),
        "info-pickle": lambda: pickle.loads(pickle.dumps(F.info)),
        "umf_factor": lambda: umf.umf_factor(A),
        "umf_solve": lambda: umf.umf_solve(A, b),
        "umf_solve-error": raises(umf.umf_solve, A, np.ones(n - 1)),
    }


OP_TABLES = {"orderings": ordering_ops, "cholmod": cholmod_ops, "spqr": spqr_ops, "klu": klu_ops,
             "umfpack": umfpack_ops}


def op_cases():
    for module, table in OP_TABLES.items():
        for op in table(np.int32, np.float64):
            yield pytest.param(module, op, id=f"{module}-{op}")


@pytest.mark.parametrize("itype, dtype", VARIANTS, ids=VARIANT_IDS)
@pytest.mark.parametrize("module, op", list(op_cases()))
def test_repeated_operation_leaves_nothing_behind(module, op, itype, dtype):
    assert_flat(OP_TABLES[module](itype, dtype)[op])


def test_the_checks_see_a_leak():
    """A deliberately kept reference, a kept array and unreleased C memory are each caught."""
    kept = []
    with pytest.raises(AssertionError):
        assert_flat(lambda: kept.append([1, 2, 3]))
    with pytest.raises(AssertionError):
        assert_flat(lambda: kept.append(np.ones(64)))
    if not SANITIZED:
        libc = ctypes.CDLL(None)
        libc.malloc.restype = ctypes.c_void_p
        libc.malloc.argtypes = [ctypes.c_size_t]
        with pytest.raises(AssertionError, match="heap"):
            assert_flat(lambda: libc.malloc(4096))
    kept.clear()


# Another process that grows each time it is told to: Python objects, the C
# heap and resident pages, 128 KiB a time.
GROWING = """
import ctypes, sys
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.memset.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_size_t]
kept = []
for _ in sys.stdin:
    kept.append([object() for _ in range(100)])
    kept.append(b"x" * 65536)
    libc.memset(libc.malloc(65536), 1, 65536)
    print("grown", flush=True)
"""


def test_the_checks_see_this_process_only():
    """The suite runs on every core, a test beside this one in another
    process: what that process allocates meanwhile shows in none of the
    figures, though in one process it would outgrow each allowance."""
    other = subprocess.Popen([sys.executable, "-c", GROWING], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)

    def grow_the_other():
        other.stdin.write("grow\n")
        other.stdin.flush()
        assert other.stdout.readline() == "grown\n"

    try:
        assert_flat(grow_the_other, n=20)
    finally:
        other.kill()
        other.wait()


# ---- the CHOLMOD result wrappers free their memory exactly once ------------------------


@pytest.mark.needs_hooks
def test_dense_result_freed_once_when_its_last_view_dies():
    baseline = settled_live()
    for _ in range(ITERATIONS):
        X = hooks["dense_result"](6, 3, "complex128", False)
        views = [X[1:, :], X.T, X.real, X[::2, 1]]
        assert type(base_of(X)) is cholmod._CholmodDenseDestructor
        del X
        while views:
            assert suitesparse_live() > baseline
            views.pop()
        assert suitesparse_live() == baseline


@pytest.mark.needs_hooks
@pytest.mark.parametrize("survivor", ["indptr", "indices", "data"])
def test_sparse_result_freed_once_when_its_last_array_dies(survivor):
    A = shifted_laplacian_2d(3)
    baseline = settled_live()
    for _ in range(ITERATIONS):
        B = hooks["sparse_result"](A, False)
        kept = getattr(B, survivor)
        assert type(base_of(kept)) is cholmod._CholmodSparseDestructor
        del B
        assert suitesparse_live() > baseline
        del kept
        assert suitesparse_live() == baseline


@pytest.mark.needs_hooks
def test_factor_results_outlive_their_factor_and_are_freed_once():
    from morlax.cholmod import CholeskyFactor
    A = shifted_laplacian_2d(4)
    baseline = settled_live()
    for _ in range(max(10, ITERATIONS // 10)):
        f = CholeskyFactor(A).factorize(A)
        L, x = f.L, f.solve(np.ones(A.shape[0]))
        del f
        gc.collect()
        # Both read memory CHOLMOD allocated for the factor that is gone.
        assert np.allclose(A @ x, 1.0)
        assert L.shape == A.shape and np.isfinite(L.data).all()
        del L, x
        gc.collect()
        assert suitesparse_live() == baseline
