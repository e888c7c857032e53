"""morlax benchmark: against the C libraries called directly and against peers.

Run it through ``scripts/bench`` (which builds morlax, the direct C++ module
and the benchmark environment first). Each section runs for the morlax
modules that import; the report (markdown), the raw numbers (JSON) and a plot
(PNG) go to benchmarks/results/.

    scripts/bench                 default run (a few minutes)
    scripts/bench --large         scaling up to 10**6 unknowns (2-D) and 262144 (3-D)
    scripts/bench --only overhead large
    scripts/bench --only large --problems lap2d_300 circuit_100k --ops btf maxtrans strongcomp
                                  a subset: these problems and operations only
    scripts/bench --out /tmp/b    results elsewhere (a subset should not replace the committed report)
"""

from __future__ import annotations

import argparse
import gc
import importlib
import json
import math
import os
import platform
import subprocess
import sys
import time
import tracemalloc
import warnings
from pathlib import Path


def _threads_argument(argv):
    for k, a in enumerate(argv):
        if a == "--threads" and k + 1 < len(argv):
            return argv[k + 1]
        if a.startswith("--threads="):
            return a.split("=", 1)[1]
    return "1"


# Thread counts are read when the BLAS libraries load, so they are set before
# NumPy and morlax are imported. One thread by default: the ratios measure
# the wrapper, and idle BLAS threads spinning on a loaded machine only add
# noise; the BLAS section measures threads on its own.
if "--probe" not in sys.argv:
    THREADS = _threads_argument(sys.argv[1:])
    if THREADS != "all":
        for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
            os.environ[_var] = THREADS

import numpy as np  # noqa: E402
import scipy  # noqa: E402
import scipy.sparse as sp  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
import problems as P  # noqa: E402
from analysis import (BTF_FAMILY, OVERHEAD_TARGET_US, RATIO_TARGET as REFACTOR_TARGET,  # noqa: E402
                      REFACTOR_FRESH_TARGET, ratio_target)

RESULTS = P.ROOT / "benchmarks" / "results"
sys.path.insert(0, str(P.ROOT / "build" / "bench"))
try:
    import _direct  # the direct C++ module that scripts/bench builds
except ImportError:
    _direct = None
SECTIONS = ("overhead", "large", "refactor", "peers", "memory", "scaling", "blas")
# --problems / --ops: the subset to run (None: all)
SELECT = {"problems": None, "ops": None}


def selected(problem, op=None):
    return ((SELECT["problems"] is None or problem in SELECT["problems"])
            and (op is None or SELECT["ops"] is None or op in SELECT["ops"]))
REFERENCE_BLAS_DIRS = ("/usr/lib/x86_64-linux-gnu/blas", "/usr/lib/x86_64-linux-gnu/lapack")

# ----------------------------------------------------------------- modules

MODULES = {}
for _name in ("cholmod", "klu", "umfpack", "spqr", "amd", "camd", "colamd", "ccolamd", "btf"):
    try:
        MODULES[_name] = importlib.import_module(f"morlax.{_name}")
    except ImportError:
        pass


def have(*names):
    return all(n in MODULES for n in names)


# ------------------------------------------------------------------ timing


def _calibrate(once):
    return max(1, math.ceil(0.02 / max(once, 1e-9)))


def _loop(fn, inner):
    t0 = time.perf_counter()
    for _ in range(inner):
        fn()
    return (time.perf_counter() - t0) / inner


class _NoGC:
    def __enter__(self):
        self.was = gc.isenabled()
        gc.disable()

    def __exit__(self, *exc):
        if self.was:
            gc.enable()


SLOW = 2.0  # seconds: a call this long is timed once, without a warm-up


def time_call(fn, reps):
    """Median of `reps` means over calibrated back-to-back calls (after a warm-up)."""
    t0 = time.perf_counter()
    fn()
    once = time.perf_counter() - t0
    if once >= SLOW:
        return once
    inner = _calibrate(once)
    with _NoGC():
        return float(np.median([_loop(fn, inner) for _ in range(reps_for(once, reps))]))


def time_group(fn, session, ops, reps, more=(), least=0):
    """morlax against one or more C++ ops, all measured the same way and
    alternated repetition by repetition: an array of seconds per call, one row
    per repetition, morlax's in the first column, the ops' after it and then
    those of the `more` morlax callables. The order of the sides turns by one
    each repetition, so that none always runs right after another. Short
    calls get one untimed call before each timed loop, so that no side starts
    with the caches full of another side's data. `least`: at least that many
    repetitions, however long the calls."""
    sides = [lambda inner: _loop(fn, inner)] + [
        lambda inner, op=op: _direct.run(session, op, inner) for op in ops] + [
        lambda inner, g=g: _loop(g, inner) for g in more]
    once = [side(1) for side in sides]
    if max(once) >= SLOW:
        return np.array([once])
    rewarm = max(once) < 0.05
    # the same number of calls on every side, calibrated on the slowest
    inner = _calibrate(max(once))
    rows = []
    with _NoGC():
        # One untimed round first: the first loops of a run are slower while
        # the processor and its caches settle.
        for side in sides:
            side(inner)
        for rep in range(max(least, reps_for(max(once), reps))):
            row = [math.nan] * len(sides)
            for k in range(len(sides)):
                j = (k + rep) % len(sides)
                if rewarm:
                    sides[j](1)
                row[j] = sides[j](inner)
            rows.append(row)
    return np.array(rows)


def time_pair(fn, session, op, reps, least=0):
    """morlax against C++ on one op (see time_group): (median morlax time,
    median C++ time, median of the per-repetition ratios, median of the
    per-repetition differences). The medians of back-to-back pairs hold up on
    a busy machine, where the load changes between one repetition and the
    next."""
    py, c = time_group(fn, session, [op], reps, least=least).T
    return float(np.median(py)), float(np.median(c)), float(np.median(py / c)), float(np.median(py - c))


def time_direct(session, op, reps):
    once = _direct.run(session, op, 1)
    inner = _calibrate(once)
    return float(np.median([_direct.run(session, op, inner) for _ in range(reps_for(once, reps))]))


def reps_for(seconds, reps):
    """Fewer repetitions for long calls, more for short ones, which a busy
    machine disturbs most."""
    if seconds >= 0.1:
        return min(reps, 3)
    if seconds >= 0.03:
        return reps
    return 2 * reps if seconds >= 1e-3 else 3 * reps


def family(op):
    head = op.split("_")[0]
    return head if head in ("klu", "umf", "chol", "spqr") else "order"


def open_direct(name, ops):
    """The direct C++ session for a problem, set up for the families of the ops
    (and for morlax's structure check alone, which the "order" family holds)."""
    families = {family(op) for op in ops} | ({"order"} if any(op in CHECK_OF for op in ops) else set())
    return _direct.open(str(P.path_of(name)), sorted(families))


# --------------------------------------------------------- morlax operations


def rhs(A):
    """b = A @ ones (A' A ones for the normal equations is not needed: b has A's rows)."""
    return A @ np.ones(A.shape[1], dtype=A.dtype)


def morlax_op(op, A, b):
    """A zero-argument callable doing what the direct program's `op` does."""
    m = MODULES
    if op == "klu_analyze":
        return lambda: m["klu"].KLUFactor(A)
    if op == "klu_factor":
        return lambda: m["klu"].KLUFactor(A).factorize(A)
    if op == "klu_refactor":
        f = m["klu"].KLUFactor(A).factorize(A)
        return lambda: f.factorize(A)
    if op == "klu_solve":
        f = m["klu"].KLUFactor(A).factorize(A)
        return lambda: f.solve(b)
    if op == "klu_oneshot":
        return lambda: m["klu"].klu_solve(A, b)
    if op == "umf_symbolic":
        return lambda: m["umfpack"].UMFFactor(A)
    if op == "umf_factor":
        return lambda: m["umfpack"].UMFFactor(A).factorize()
    if op == "umf_refactor":
        f = m["umfpack"].UMFFactor(A).factorize()
        return lambda: f.factorize()
    if op == "umf_solve":
        f = m["umfpack"].UMFFactor(A).factorize()
        return lambda: f.solve(b)
    if op == "umf_oneshot":
        return lambda: m["umfpack"].umf_solve(A, b)
    if op == "chol_analyze":
        return lambda: m["cholmod"].CholeskyFactor(A)
    if op == "chol_factor":
        return lambda: m["cholmod"].CholeskyFactor(A).factorize(A)
    if op == "chol_refactor":
        f = m["cholmod"].CholeskyFactor(A).factorize(A)
        return lambda: f.factorize(A)
    if op == "chol_solve":
        f = m["cholmod"].CholeskyFactor(A).factorize(A)
        return lambda: f.solve(b)
    if op == "spqr_factor":
        return lambda: m["spqr"].spqr_factor(A)
    if op == "spqr_solve":
        f = m["spqr"].spqr_factor(A)
        return lambda: f.solve(b)
    if op == "spqr_oneshot":
        return lambda: m["spqr"].spqr_solve(A, b)
    if op in ("amd", "camd", "colamd", "symamd", "ccolamd", "csymamd"):
        module = {"symamd": "colamd", "csymamd": "ccolamd"}.get(op, op)
        fn = getattr(m[module], op)
        return lambda: fn(A)
    if op in ("btf", "maxtrans", "strongcomp"):
        fn = getattr(m["btf"], op)
        return lambda: fn(A)
    raise KeyError(op)


OP_MODULE = {
    "klu": "klu", "umf": "umfpack", "chol": "cholmod", "spqr": "spqr",
    "amd": "amd", "camd": "camd", "colamd": "colamd", "symamd": "colamd", "ccolamd": "ccolamd",
    "csymamd": "ccolamd", "btf": "btf", "maxtrans": "btf", "strongcomp": "btf",
}


def op_available(op):
    return OP_MODULE[op.split("_")[0]] in MODULES


def residual(A, x, b):
    x = x.toarray().ravel() if sp.issparse(x) else np.asarray(x).ravel()
    return float(np.linalg.norm(A @ x - b) / np.linalg.norm(b))


def checked(op, A, b):
    """The op as a callable, or the reason it does not apply (it raised or warned)."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            fn = morlax_op(op, A, b)
            fn()
        return fn, None
    except Exception as e:  # a singular matrix, a library refusal: report, don't time
        return None, f"{type(e).__name__}: {str(e)[:80]}"


# The structure check that morlax runs natively before the library call of
# these ops (for umf_refactor, the comparison with the analysed pattern),
# timed alone in C++ on the same matrix: how much of the difference to C++
# it explains.
CHECK_OF = {"btf": "pattern_check", "maxtrans": "pattern_check", "strongcomp": "pattern_check",
            "umf_solve": "pattern_check_sorted", "umf_refactor": "pattern_same"}


# Ops whose ratio is read closely on calls of up to a second, which a busy
# machine spreads widely: at least this many repetitions (umfpack's
# refactorization, whose comparison with the analysed pattern and copy of
# the values it factors are measured against the library's alone).
LEAST_REPS = {"umf_refactor": 7}


# The btf family is also timed against a minimal C caller and against the
# zero-filling caller with the structure check added (direct.cpp's "_minimal"
# and "_checked" ops), alternated with morlax and the zero-filling caller, so
# that morlax's time over the minimal caller splits into measured parts.
SPLIT_REPS = 5  # times the usual repetitions: the parts are small differences


def split_parts(times):
    """The parts of morlax's time over the minimal caller, from time_group's
    rows (morlax, zero-filling, minimal, zero-filling + check): each the
    median of the per-repetition differences."""
    mx, zeroed, minimal, checked = times.T

    def us(x):
        return float(np.median(x)) * 1e6

    return {"minimal": float(np.median(minimal)), "checked": float(np.median(checked)),
            "ratio_minimal": float(np.median(mx / minimal)), "gap_us": us(mx - minimal),
            "zero_fill_us": us(zeroed - minimal), "check_us": us(checked - zeroed), "python_us": us(mx - checked),
            "reps": len(times)}


def compare(name, ops, reps, results, label, split=False):
    """Time the available ops on a problem on both sides; append rows to results.
    With `split`, the btf family is also timed against the minimal C caller
    and the checked one (see BTF_FAMILY)."""
    ops = [op for op in ops if op_available(op) and selected(name, op)]
    if not ops:
        return
    A = P.load(name)
    b = rhs(A)
    session = open_direct(name, ops)
    direct_ops = set(_direct.ops(session))
    for op in ops:
        fn, why = checked(op, A, b)
        row = {"problem": name, "op": op, "m": A.shape[0], "n": A.shape[1], "nnz": int(A.nnz),
               "dtype": str(A.dtype), "itype": str(A.indptr.dtype), "direct": math.nan, "morlax": math.nan}
        if fn is None:
            row["note"] = why
        elif op not in direct_ops:
            row["note"] = "no direct set-up"
        else:
            variants = [f"{op}_minimal", f"{op}_checked"]
            if split and op in BTF_FAMILY and set(variants) <= direct_ops:
                times = time_group(fn, session, [op] + variants, SPLIT_REPS * reps)
                mx, zeroed = times[:, 0], times[:, 1]
                row["morlax"], row["direct"] = float(np.median(mx)), float(np.median(zeroed))
                row["ratio"], diff = float(np.median(mx / zeroed)), float(np.median(mx - zeroed))
                row.update(split_parts(times))
            else:
                row["morlax"], row["direct"], row["ratio"], diff = time_pair(fn, session, op, reps,
                                                                             LEAST_REPS.get(op, 0))
            row["overhead_us"] = diff * 1e6
            if op in CHECK_OF and CHECK_OF[op] in direct_ops:
                row["check"] = time_direct(session, CHECK_OF[op], reps)
        row.setdefault("ratio", math.nan)
        row.setdefault("overhead_us", math.nan)
        results.setdefault(label, []).append(row)
        check = f"  check alone {fmt_time(row['check'])}" if "check" in row else ""
        if "minimal" in row:
            check += (f"\n  {'':18s} {'':14s} minimal C {fmt_time(row['minimal'])}  ratio {row['ratio_minimal']:.3f}"
                      f"  (+{row['gap_us']:.2f} us: zero-fill {row['zero_fill_us']:.2f}, check "
                      f"{row['check_us']:.2f}, Python-level {row['python_us']:.2f})")
        print(f"  {name:18s} {op:14s} C++ {fmt_time(row['direct']):>10s}  morlax {fmt_time(row['morlax']):>10s}"
              f"  ratio {row['ratio']:.3f}  (+{row['overhead_us']:.2f} us){check}", flush=True)


def _finite(x):
    return x is not None and math.isfinite(x)


def fmt_time(t):
    if t is None or not math.isfinite(t):
        return "n/a"
    if t < 1e-3:
        return f"{t * 1e6:.2f} us"
    if t < 1:
        return f"{t * 1e3:.2f} ms"
    return f"{t:.2f} s"


# ------------------------------------------------------------------ sections

SOLVE_OPS = ["klu_solve", "umf_solve", "chol_solve", "spqr_solve"]
ORDER_OPS = ["amd", "camd", "colamd", "symamd", "ccolamd", "csymamd", "btf", "maxtrans", "strongcomp"]
SQUARE_OPS = ["klu_analyze", "klu_factor", "klu_refactor", "klu_solve", "klu_oneshot",
              "umf_symbolic", "umf_factor", "umf_refactor", "umf_solve", "umf_oneshot"]
CHOL_OPS = ["chol_analyze", "chol_factor", "chol_refactor", "chol_solve"]
QR_OPS = ["spqr_factor", "spqr_solve", "spqr_oneshot"]


def section_overhead(args, results):
    print("== per-call overhead on small matrices")
    compare("tridiag10", ORDER_OPS + SQUARE_OPS + CHOL_OPS + QR_OPS, args.reps, results, "overhead")
    compare("tridiag100", ORDER_OPS + SOLVE_OPS, args.reps, results, "overhead")
    compare("west0067", ["klu_factor", "klu_solve", "umf_factor", "umf_solve", "amd", "colamd", "btf"],
            args.reps, results, "overhead")
    compare("bfwa62", ["klu_solve", "umf_solve", "btf", "strongcomp"], args.reps, results, "overhead")
    compare("young1c", ["klu_factor", "klu_solve", "umf_factor", "umf_refactor", "umf_solve"], args.reps, results,
            "overhead")
    compare("ash219", ["spqr_factor", "spqr_solve", "colamd", "maxtrans"], args.reps, results, "overhead")
    compare("lp_share1b", ["spqr_factor", "spqr_solve", "colamd"], args.reps, results, "overhead")
    # UMFPACK checks the factor's arrays before every solve: its share of a solve on n = 2500
    compare("lap2d_50", ["umf_solve"], args.reps, results, "solve_check")
    if selected("tridiag10"):
        results["overhead_breakdown"] = overhead_breakdown(args.reps)


def overhead_breakdown(reps):
    """What the Python-level steps shared by every call cost on the 10x10 input."""
    from morlax.utils import validate_csc_input

    A = P.load("tridiag10")
    b = rhs(A)
    out = {
        "validate_csc_input(A) fast path": time_call(lambda: validate_csc_input(A), reps),
        "validate_csc_input(A, require_square=True)": time_call(
            lambda: validate_csc_input(A, require_square=True), reps),
        "np.empty(10, np.int32)": time_call(lambda: np.empty(10, np.int32), reps),
        "np.asfortranarray(b)": time_call(lambda: np.asfortranarray(b), reps),
        "b.astype(float64, copy=False)": time_call(lambda: b.astype(np.float64, copy=False), reps),
        "warnings.catch_warnings(record=True) block": time_call(_catch_block, reps),
        "np.finfo(np.float64).eps": time_call(lambda: np.finfo(np.float64).eps, reps),
    }
    for k, v in out.items():
        print(f"  {k:45s} {v * 1e6:7.2f} us")
    return out


def _catch_block():
    with warnings.catch_warnings(record=True):
        pass


BTF_OPS = list(BTF_FAMILY)
# The btf family runs on 10^4 and 10^5 columns with both index types.
LARGE_CASES = [
    ("lap2d_300", CHOL_OPS + ["klu_factor", "klu_solve", "umf_factor", "umf_refactor", "umf_solve"] + ORDER_OPS),
    ("lap2d_150_i64", ["chol_factor", "chol_solve", "klu_factor", "klu_solve", "umf_factor", "umf_refactor",
                       "umf_solve", "amd", "colamd"] + BTF_OPS),
    ("lap2d_200_herm", ["chol_factor", "chol_refactor", "chol_solve"]),
    ("lap3d_30", ["chol_analyze", "chol_factor", "chol_refactor", "chol_solve", "umf_factor", "umf_refactor",
                  "umf_solve", "amd", "symamd"]),
    ("convdiff_100", BTF_OPS),
    ("convdiff_100_i64", BTF_OPS),
    ("convdiff_300", ["klu_analyze", "klu_factor", "klu_refactor", "klu_solve", "umf_symbolic", "umf_factor",
                      "umf_refactor", "umf_solve", "amd", "colamd", "ccolamd"] + BTF_OPS),
    ("convdiff_300_i64", BTF_OPS),
    ("convdiff_150_i64", ["klu_factor", "klu_solve", "umf_factor", "umf_refactor", "umf_solve", "colamd"]
     + BTF_OPS),
    ("convdiff_150_cplx", ["klu_factor", "klu_refactor", "klu_solve", "umf_factor", "umf_refactor", "umf_solve"]),
    ("circuit_10k", BTF_OPS),
    ("circuit_10k_i64", BTF_OPS),
    ("circuit_100k", ["klu_analyze", "klu_factor", "klu_refactor", "klu_solve", "amd", "colamd"] + BTF_OPS),
    ("circuit_100k_i64", BTF_OPS),
    ("ls_grid_200", QR_OPS + ["colamd", "ccolamd", "maxtrans"]),
    ("ls_grid_150_cplx", ["spqr_factor", "spqr_solve"]),
]


def section_large(args, results):
    print("== morlax / direct C++ on matrices with >= 10^4 columns")
    for name, ops in LARGE_CASES:
        compare(name, ops, args.reps, results, "large", split=True)
    # what leaving the supernodal factor as it is would save (not a morlax operation)
    if have("cholmod"):
        for name in ("lap2d_300", "lap3d_30"):
            if not selected(name, "chol_factor"):
                continue
            session = open_direct(name, ["chol_factor"])
            t = {op: time_direct(session, op, args.reps) for op in ("chol_factor", "chol_factor_keep_super")}
            results.setdefault("supernodal_note", []).append({"problem": name, **t})
            print(f"  {name}: C++ factor as morlax leaves it {fmt_time(t['chol_factor'])}, "
                  f"kept supernodal {fmt_time(t['chol_factor_keep_super'])}")
    # what testing a refactorization's pivots adds to the library's refactorization
    if have("klu"):
        from bench_klu import PIVOT_TEST_PROBLEMS, pivot_test_rows

        names = [name for name in PIVOT_TEST_PROBLEMS if selected(name, "klu_refactor")]
        if names:
            results["klu_pivot_test"] = rows = pivot_test_rows(_direct, P, names, reps=max(args.reps, 7))
            for r in rows:
                print(f"  {r['problem']}: klu_refactor {fmt_time(r['refactor'])}, pivot test {fmt_time(r['test'])} "
                      f"({100 * r['test_over_refactor']:.2f}%)")


# --- the cholmod refactorization

# 2-D and 3-D Laplacians of three sizes each; a fresh factorization of the
# largest 3-D one takes a second or two.
REFACTOR_GRIDS = {"lap2d": (150, 300, 600), "lap3d": (24, 32, 40)}
REFACTOR_REPS = 7


def section_refactor(args, results):
    """CholeskyFactor.factorize on a factor that holds one already, against
    the same algorithm called from C++ (a copy of the supernodal analysis
    factored with morlax's final settings, to the same simplicial end
    state), against CHOLMOD at its defaults refactorizing a supernodal
    numeric factor in place (what that end state costs; no target) and
    against a fresh factorization, its analysis included; and, of a factor
    analysed from A's lower triangle, the refactorization of the whole A
    against that of the triangle (the other triangle is never read); the
    seven sides alternate repetition by repetition."""
    print("== cholmod refactorization: against the same algorithm in C++, the in-place supernodal one "
          "and a fresh factorization")
    if not have("cholmod"):
        return
    chol = MODULES["cholmod"].CholeskyFactor
    rows = results.setdefault("refactor", [])
    for kind, sizes in REFACTOR_GRIDS.items():
        for k in sizes:
            name = P.scaling_problem(kind, k)
            if not selected(name, "chol_refactor"):
                continue
            A = P.load(name)
            session = open_direct(name, ["chol_refactor"])
            info = _direct.info(session)
            f = chol(A).factorize(A)
            T = sp.tril(A, format="csc")
            given_whole, given_triangle = chol(T).factorize(T), chol(T).factorize(T)
            # Calls of up to a second or two, whose times a busy machine
            # spreads widely (mostly the kernel's work on the pages a new
            # factor takes): more repetitions than elsewhere.
            times = time_group(lambda: f.factorize(A), session,
                               ["chol_refactor", "chol_refactor_in_place", "chol_factor"], args.reps,
                               more=[lambda: chol(A).factorize(A), lambda: given_whole.factorize(A),
                                     lambda: given_triangle.factorize(T)], least=REFACTOR_REPS)
            # "direct": the same algorithm in C++, the baseline of the target
            ours, same, in_place, direct_fresh, fresh, whole, triangle = times.T
            row = {"kind": kind, "problem": name, "n": A.shape[0], "nnz": int(A.nnz), "order": f.order,
                   "supernodal": chol(A).is_super, "morlax": float(np.median(ours)),
                   "direct": float(np.median(same)), "in_place": float(np.median(in_place)),
                   "fresh": float(np.median(fresh)), "direct_fresh": float(np.median(direct_fresh)),
                   "ratio": float(np.median(ours / same)), "ratio_in_place": float(np.median(ours / in_place)),
                   "ratio_fresh": float(np.median(ours / fresh)),
                   "ratio_direct_fresh": float(np.median(same / direct_fresh)),
                   "whole_after_triangle": float(np.median(whole)), "triangle": float(np.median(triangle)),
                   "ratio_whole": float(np.median(whole / triangle)), "reps": len(times), **info}
            rows.append(row)
            print(f"  {name:10s} n={row['n']:7d} refactor: morlax {fmt_time(row['morlax']):>10s}  same algorithm "
                  f"in C++ {fmt_time(row['direct']):>10s}  ratio {row['ratio']:.3f}; in place, supernodal "
                  f"{fmt_time(row['in_place']):>10s}  ratio {row['ratio_in_place']:.3f}; fresh "
                  f"{fmt_time(row['fresh']):>10s}  refactor / fresh {row['ratio_fresh']:.3f}; whole A after an "
                  f"analysis of its triangle / the triangle {row['ratio_whole']:.3f}", flush=True)
            del A, T, f, given_whole, given_triangle, session
            if k >= 600 or (kind == "lap3d" and k >= 40):
                P.path_of(name).unlink()  # large files are cheap to make again


def refactor_exponents(rows):
    """(kind, side) -> fitted p of time ~ n^p over the sizes measured."""
    fits = {}
    for kind in dict.fromkeys(r["kind"] for r in rows):
        pts = [r for r in rows if r["kind"] == kind]
        if len(pts) < 2:
            continue
        n = np.log([r["n"] for r in pts])
        for side in ("morlax", "direct", "in_place", "fresh"):
            t = [r.get(side) for r in pts]
            if all(_finite(x) for x in t):
                fits[(kind, side)] = float(np.polyfit(n, np.log(t), 1)[0])
    return fits


# --- peers


class Solver:
    """A peer or morlax solver: `factor()` returns a solve callable; `analysis()`
    runs the analysis (ordering and symbolic factorization) alone, where the
    solver has one of its own; `facts()` says what its factorization produced
    (nonzeros in the factors, the ordering chosen), where it reports them."""

    def __init__(self, factor, analysis=None, facts=None):
        self.factor, self.analysis, self.facts = factor, analysis, facts


PARDISO_ORDERINGS = {0: "minimum degree", 2: "METIS", 3: "METIS (OpenMP version)"}
SUPERLU_SPD = dict(permc_spec="MMD_AT_PLUS_A", diag_pivot_thresh=0.0, options=dict(SymmetricMode=True))
SUPERLU_SPD_TEXT = 'permc_spec="MMD_AT_PLUS_A", diag_pivot_thresh=0, options=dict(SymmetricMode=True)'


def peer_solvers(A, b, kind):
    """label -> Solver for the peers that apply, and the one-shot spsolve call.

    Each peer runs with its defaults; on SPD problems the settings a careful
    user would choose for a symmetric positive definite matrix get rows of
    their own."""
    from scipy.sparse.linalg import splu, spsolve

    peers = {}
    A_csc = sp.csc_matrix(A)

    def superlu(**kw):
        def fill():
            lu = splu(A_csc, **kw)
            return {"fill": int(lu.L.nnz + lu.U.nnz), "fill_of": "L+U", "ordering": kw.get("permc_spec", "COLAMD")}

        return Solver(lambda: splu(A_csc, **kw).solve, facts=fill)

    peers["SciPy splu (SuperLU)"] = superlu()
    if kind == "spd":
        peers["SciPy splu (SuperLU), SPD settings"] = superlu(**SUPERLU_SPD)
    try:
        import pypardiso
    except ImportError:
        pypardiso = None
    if pypardiso is not None and A.dtype.kind != "c":
        def pardiso(mtype, M):
            def make():
                s = pypardiso.PyPardisoSolver(mtype=mtype)
                s.set_statistical_info_off()
                return s

            def factor():
                s = make()
                s.factorize(M)
                return lambda rhs_: s.solve(M, rhs_)

            def analysis():
                # phase 11 alone: ordering and symbolic factorization
                s = make()
                s._check_A(M)
                s.set_phase(11)
                s._call_pardiso(M, np.zeros((M.shape[0], 1)))

            def facts():
                s = make()
                s.factorize(M)
                method = int(s.get_iparm(2))  # the fill-reducing ordering it used
                return {"fill": int(s.get_iparm(18)), "fill_of": "L" if mtype == 2 else "L+U",
                        "ordering": PARDISO_ORDERINGS.get(method, f"iparm(2) = {method}")}

            return Solver(factor, analysis, facts)

        peers["PyPardiso (MKL PARDISO)"] = pardiso(11, sp.csr_matrix(A))
        if kind == "spd":
            # PARDISO reads the upper triangle of a symmetric matrix, row by row
            peers["PyPardiso (MKL PARDISO), SPD: mtype=2"] = pardiso(2, sp.triu(A, format="csr"))
    if kind == "spd":
        try:
            import qdldl

            if A.dtype.kind != "c":
                peers["qdldl (LDL')"] = Solver(lambda: qdldl.Solver(A_csc).solve)
        except ImportError:
            pass
    return peers, lambda: spsolve(A_csc, b)


def morlax_solvers(A, kind):
    out = {}
    if kind == "spd" and have("cholmod"):
        chol = MODULES["cholmod"].CholeskyFactor

        def facts():
            f = chol(A).factorize(A)
            return {"fill": int(f.nnz), "fill_of": "L", "ordering": f.order}

        out["morlax CHOLMOD"] = Solver(lambda: chol(A).factorize(A).solve, lambda: chol(A), facts)
    if have("klu"):
        klu = MODULES["klu"].KLUFactor
        out["morlax KLU"] = Solver(lambda: klu(A).factorize(A).solve, lambda: klu(A))
    if have("umfpack"):
        u = MODULES["umfpack"]
        out["morlax UMFPACK"] = Solver(lambda: u.UMFFactor(A).factorize().solve, lambda: u.UMFFactor(A))
        out["morlax UMFPACK, ir_steps=0"] = Solver(lambda: u.UMFFactor(A, u.UMFControl(ir_steps=0)).factorize().solve)
    return out


# problem, kind, solvers left out to keep the run short: KLU takes seconds on a
# 3-D mesh (see the 2-D case), and spsolve is splu plus a solve, which takes
# seconds on these two
PEER_CASES = [("lap2d_300", "spd", ()),
              ("lap3d_30", "spd", ("morlax KLU", "morlax klu_solve", "SciPy spsolve (SuperLU)")),
              ("convdiff_300", "unsym", ()),
              ("circuit_100k", "unsym", ("SciPy spsolve (SuperLU)",))]


def section_peers(args, results):
    print("== peers: factor and solve")
    rows = results.setdefault("peers", [])
    for name, kind, skip in PEER_CASES:
        if not selected(name):
            continue
        A = P.load(name)
        b = rhs(A)
        peers, spsolve_call = peer_solvers(A, b, kind)
        solvers = {**morlax_solvers(A, kind), **peers}
        solvers = {k: v for k, v in solvers.items() if k not in skip}
        for label, solver in solvers.items():
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    solve = solver.factor()
                    x = solve(b)
                    res = residual(A, x, b)
                    tf = time_call(solver.factor, reps_for(1.0, args.reps))
                    ts = time_call(lambda: solve(b), args.reps)
                    ta = time_call(solver.analysis, reps_for(1.0, args.reps)) if solver.analysis else math.nan
                    facts = solver.facts() if solver.facts else {}
            except Exception as e:
                print(f"  {name} {label}: {type(e).__name__}: {e}")
                continue
            rows.append({"problem": name, "n": A.shape[0], "solver": label, "factor": tf, "solve": ts,
                         "analysis": ta, "residual": res, **facts})
            extra = (f"  analysis {fmt_time(ta)}" if math.isfinite(ta) else "") + \
                    (f"  nnz({facts['fill_of']}) {facts['fill']:,}" if "fill" in facts else "") + \
                    (f"  ordering {facts['ordering']}" if "ordering" in facts else "")
            print(f"  {name:14s} {label:38s} factor {fmt_time(tf):>10s}  solve {fmt_time(ts):>10s}  "
                  f"residual {res:.1e}{extra}", flush=True)
        # one call doing both (the residuals are those of the factor + solve rows)
        oneshots = {"SciPy spsolve (SuperLU)": spsolve_call, **morlax_oneshots(A, b, kind)}
        for label, oneshot in oneshots.items():
            if label in skip:
                continue
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                t = time_call(oneshot, reps_for(1.0, args.reps))
            rows.append({"problem": name, "n": A.shape[0], "solver": label, "factor": math.nan, "oneshot": t,
                         "solve": math.nan, "residual": math.nan})
            print(f"  {name:14s} {label:38s} one call {fmt_time(t):>10s}")
    section_peers_ls(args, results)
    section_peers_orderings(args, results)


def morlax_oneshots(A, b, kind):
    out = {}
    if have("klu"):
        out["morlax klu_solve"] = lambda: MODULES["klu"].klu_solve(A, b)
    if have("umfpack"):
        out["morlax umf_solve"] = lambda: MODULES["umfpack"].umf_solve(A, b)
    if kind == "spd" and have("cholmod"):
        out["morlax cho_solve"] = lambda: MODULES["cholmod"].cho_solve(A, b)
    return out


def section_peers_ls(args, results):
    from scipy.sparse.linalg import lsqr

    rows = results.setdefault("peers_ls", [])
    for name in ("ls_grid_200", "ls_grid_40", "ash219"):
        if not selected(name):
            continue
        A = P.load(name)
        b = rhs(A) + 0.01 * np.sin(np.arange(A.shape[0]))  # inconsistent: a true least-squares problem
        cands = {}
        if have("spqr"):
            cands["morlax spqr_solve (QR)"] = lambda: MODULES["spqr"].spqr_solve(A, b)
        if have("cholmod"):
            def normal_equations():
                f = MODULES["cholmod"].CholeskyFactor(A, sym_kind="col").factorize(A)
                return f.solve(A.T @ b)

            cands["morlax CHOLMOD on A'A"] = normal_equations
        cands["SciPy lsqr (tol 1e-10)"] = lambda: lsqr(A, b, atol=1e-10, btol=1e-10, iter_lim=20000)[0]
        if A.shape[1] <= 3000:
            Ad = A.toarray()
            cands["NumPy dense lstsq"] = lambda: np.linalg.lstsq(Ad, b, rcond=None)[0]
        ref = None
        for label, fn in cands.items():
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    x = fn()
                    t = time_call(fn, reps_for(1.0, args.reps))
            except Exception as e:
                print(f"  {name} {label}: {type(e).__name__}: {e}")
                continue
            x = np.asarray(x).ravel()
            # optimality: the residual is orthogonal to the columns of A
            opt = float(np.linalg.norm(A.T @ (A @ x - b)) / (np.linalg.norm(A.T @ b) or 1.0))
            rows.append({"problem": name, "m": A.shape[0], "n": A.shape[1], "solver": label, "time": t,
                         "optimality": opt})
            print(f"  {name:14s} {label:26s} {fmt_time(t):>10s}  |A'(Ax-b)|/|A'b| {opt:.1e}", flush=True)


def section_peers_orderings(args, results):
    from scipy.sparse.csgraph import connected_components, maximum_bipartite_matching, reverse_cuthill_mckee

    rows = results.setdefault("peers_orderings", [])

    def add(name, task, label, fn, quality=None):
        t = time_call(fn, args.reps)
        rows.append({"problem": name, "task": task, "solver": label, "time": t, "quality": quality})
        q = f"  {quality}" if quality else ""
        print(f"  {name:14s} {task:28s} {label:34s} {fmt_time(t):>10s}{q}", flush=True)

    if selected("lap2d_300"):
        A = P.load("lap2d_300")
        fill = ordering_fill(A)
        if have("amd"):
            add("lap2d_300", "fill-reducing ordering", "morlax amd", lambda: MODULES["amd"].amd(A),
                fill.get("amd"))
        add("lap2d_300", "fill-reducing ordering", "SciPy reverse_cuthill_mckee",
            lambda: reverse_cuthill_mckee(A, symmetric_mode=True), fill.get("rcm"))
    if selected("circuit_100k"):
        C = P.load("circuit_100k")
        if have("btf"):
            add("circuit_100k", "maximum matching", "morlax maxtrans", lambda: MODULES["btf"].maxtrans(C))
        add("circuit_100k", "maximum matching", "SciPy maximum_bipartite_matching",
            lambda: maximum_bipartite_matching(C, perm_type="column"))
        if have("btf"):
            add("circuit_100k", "strongly connected components", "morlax strongcomp",
                lambda: MODULES["btf"].strongcomp(C))
        add("circuit_100k", "strongly connected components", "SciPy connected_components",
            lambda: connected_components(C, directed=True, connection="strong"))
        if have("btf"):
            add("circuit_100k", "block triangular form", "morlax btf", lambda: MODULES["btf"].btf(C))

            def scipy_btf():
                # matching, then the components of the matched graph: what btf does in one call
                q = maximum_bipartite_matching(C, perm_type="column")
                return connected_components(sp.csc_array(C[:, q]), directed=True, connection="strong")

            add("circuit_100k", "block triangular form", "SciPy matching + components", scipy_btf)


def ordering_fill(A):
    """nnz(L) of the Cholesky factor under each ordering (when cholmod is there)."""
    if not have("cholmod"):
        return {}
    from scipy.sparse.csgraph import reverse_cuthill_mckee

    out = {}
    perms = {"rcm": reverse_cuthill_mckee(A, symmetric_mode=True)}
    if have("amd"):
        perms["amd"] = MODULES["amd"].amd(A)
    for k, p in perms.items():
        Ap = sp.csc_array(A[p][:, p])
        f = MODULES["cholmod"].CholeskyFactor(Ap, order=None, supernodal_mode="simplicial")
        out[k] = f"nnz(L) = {f.nnz:,}"
    return out


# --- memory


def traced_peak(fn):
    gc.collect()
    tracemalloc.start()
    tracemalloc.reset_peak()
    try:
        base = tracemalloc.get_traced_memory()[0]
        out = fn()
        peak = tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()
    return peak, out


def _status_bytes(field):
    """A size line of /proc/self/status (VmRSS, VmHWM) in bytes."""
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return math.nan


def _factoring(op, A):
    """The factorization `op` on A, as a callable; "chol_refactor" makes its
    factor first and refactorizes it."""
    if op == "klu_factor":
        return lambda: MODULES["klu"].KLUFactor(A).factorize(A)
    if op == "umf_factor":
        return lambda: MODULES["umfpack"].UMFFactor(A).factorize()
    chol = MODULES["cholmod"].CholeskyFactor
    if op == "chol_factor":
        return lambda: chol(A).factorize(A)
    f = chol(A).factorize(A)
    return lambda: f.factorize(A)


def rss_probe(what):
    """Run inside a child process: the resident memory an operation holds
    once it has returned (its result kept) and the peak while it ran, both
    above what was resident before it, in bytes."""
    op, name = what.split(":")
    fn = _factoring(op, P.load(name))
    gc.collect()
    base = _status_bytes("VmRSS")
    with open("/proc/self/clear_refs", "w") as fh:
        fh.write("5")  # the peak starts again from what is resident now
    kept = fn()
    peak = _status_bytes("VmHWM") - base
    gc.collect()
    held = _status_bytes("VmRSS") - base
    del kept
    print(json.dumps({"held": held, "peak": peak}))


def resident(op, name):
    """rss_probe in a fresh interpreter. glibc's threshold for serving a block
    by mmap is fixed (dynamic by default, it climbs after large blocks are
    freed), so that every large block the libraries or NumPy allocate is
    resident exactly while it lives."""
    env = {**os.environ, "MALLOC_MMAP_THRESHOLD_": "65536"}
    out = subprocess.run([sys.executable, __file__, "--rss", f"{op}:{name}"], env=env, capture_output=True,
                         text=True)
    if out.returncode != 0:
        print(out.stderr[-2000:])
        return {"held": math.nan, "peak": math.nan}
    return json.loads(out.stdout.strip().splitlines()[-1])


def block_diagonal(n_blocks, size=10):
    """Block diagonal SPD matrix: the solution of a unit right-hand side has at
    most `size` entries, so a sparse solve's result stays small and its peak
    memory shows the dense batch buffers alone."""
    return sp.csc_array(sp.kron(sp.eye_array(n_blocks), P.tridiagonal(size), format="csc"))


FACTORING_LABELS = {
    "klu_factor": "KLUFactor(A).factorize(A)",
    "umf_factor": "UMFFactor(A).factorize()",
    "chol_factor": "CholeskyFactor(A).factorize(A)",
    "chol_refactor": "f.factorize(A), f factorized before (refactorization)",
}


def section_memory(args, results):
    print("== memory (resident, in a child process per operation; peak traced by tracemalloc)")
    rows = results.setdefault("memory", [])
    plan = [(op, "lap2d_300") for op in ("klu_factor", "umf_factor") if op_available(op)]
    if have("cholmod"):
        plan += [(op, name) for name in ("lap2d_300", P.scaling_problem("lap3d", 32))
                 for op in ("chol_factor", "chol_refactor")]
    for op, name in plan:
        A = P.load(name)  # the child reads the file this writes
        a_bytes = A.data.nbytes + A.indices.nbytes + A.indptr.nbytes
        row = {"what": FACTORING_LABELS[op], "op": op, "problem": name, "n": A.shape[0], "a_bytes": a_bytes,
               "reference": a_bytes, "reference_label": "bytes of A"}
        row["peak"], _ = traced_peak(_factoring(op, A))
        rss = resident(op, name)
        row["resident_held"], row["resident_peak"] = rss["held"], rss["peak"]
        if op.startswith("chol"):
            info = _direct.info(open_direct(name, ["chol_factor"]))
            row.update({k: info[f"chol_{k}"] for k in ("factor_bytes", "analysis_bytes", "pattern_bytes")})
        rows.append(row)
        print(f"  {name:10s} {row['what']:55s} resident: held {rss['held'] / 1e6:8.2f} MB, peak "
              f"{rss['peak'] / 1e6:8.2f} MB; traced peak {row['peak'] / 1e6:8.3f} MB   (A itself: "
              f"{a_bytes / 1e6:.1f} MB" + (f", numeric factor {row['factor_bytes'] / 1e6:.1f} MB, kept analysis "
                                           f"{(row['analysis_bytes'] + row['pattern_bytes']) / 1e6:.2f} MB"
                                           if "factor_bytes" in row else "") + ")", flush=True)

    n_blocks, K, batch = 2000, 1000, 100
    B_mat = block_diagonal(n_blocks)
    N = B_mat.shape[0]
    rng = np.random.default_rng(3)
    Bs = sp.csc_array((np.ones(K), (rng.integers(0, N, K), np.arange(K))), shape=(N, K))
    dense = N * K * 8
    bound = 2 * N * batch * 8
    solvers = {}
    if have("klu"):
        fk = MODULES["klu"].KLUFactor(B_mat).factorize(B_mat)
        solvers["KLU"] = lambda w: fk.solve(Bs, rhs_batch_size=w)
    if have("umfpack"):
        fu = MODULES["umfpack"].UMFFactor(B_mat).factorize()
        solvers["UMFPACK"] = lambda w: fu.solve(Bs, rhs_batch_size=w)
    if have("spqr"):
        fq = MODULES["spqr"].spqr_factor(B_mat)
        solvers["SPQR"] = lambda w: fq.solve(Bs, rhs_batch_size=w)
    for label, solve in solvers.items():
        for w in (10, batch, K):
            peak, x = traced_peak(lambda: solve(w))
            res = float(abs(B_mat @ x - Bs).max())
            rows.append({"what": f"{label} solve, sparse b ({N}x{K}, {K} nonzeros), rhs_batch_size={w}",
                         "problem": "blockdiag",
                         "peak": peak, "reference": 2 * N * w * 8, "reference_label": "2 N batch x 8 bytes",
                         "residual": res})
            print(f"  {label} sparse solve {N}x{K}, batch {w:5d}: peak {peak / 1e6:8.2f} MB "
                  f"(2 N batch doubles {2 * N * w * 8 / 1e6:.1f} MB, all dense {dense / 1e6:.0f} MB), "
                  f"max error {res:.1e}")
    if have("cholmod"):
        fc = MODULES["cholmod"].CholeskyFactor(B_mat).factorize(B_mat)
        peak, x = traced_peak(lambda: fc.solve(Bs))
        rows.append({"what": f"CHOLMOD solve, sparse b ({N}x{K}) (library memory untraced)",
                     "problem": "blockdiag", "peak": peak, "reference": dense,
                     "reference_label": "b as a dense array"})
        print(f"  CHOLMOD sparse solve: peak {peak / 1e6:.2f} MB (sparse all the way through)")


# --- scaling


def scaling_sizes(args):
    sizes2 = [50, 100, 200, 400] + ([1000] if args.large else [])
    sizes3 = [10, 15, 22, 32] + ([64] if args.large else [])
    return sizes2, sizes3


def section_scaling(args, results):
    print("== scaling on Laplacians")
    rows = results.setdefault("scaling", [])
    sizes2, sizes3 = scaling_sizes(args)
    plan = [("lap2d", k, ["chol_factor", "chol_solve", "klu_factor", "klu_solve", "umf_factor", "umf_solve"])
            for k in sizes2]
    plan += [("lap3d", k, ["chol_factor", "chol_solve"]) for k in sizes3]
    for kind, k, ops in plan:
        ops = [op for op in ops if op_available(op)]
        if kind == "lap2d" and k >= 1000:  # KLU and UMFPACK on 10**6 unknowns take long: Cholesky only
            ops = [op for op in ops if op.startswith("chol")]
        name = P.scaling_problem(kind, k)
        ops = [op for op in ops if selected(name, op)]
        if not ops:
            continue
        A = P.load(name)
        b = rhs(A)
        session = open_direct(name, ops)
        for op in ops:
            fn, why = checked(op, A, b)
            t, d = time_pair(fn, session, op, 3)[:2] if fn else (math.nan, math.nan)
            rows.append({"kind": kind, "n": A.shape[0], "op": op, "morlax": t, "direct": d})
            print(f"  {name:12s} n={A.shape[0]:8d} {op:12s} morlax {fmt_time(t):>10s}  C++ {fmt_time(d):>10s}",
                  flush=True)
        del A, session
        if k >= 400 or (kind == "lap3d" and k >= 32):
            P.path_of(name).unlink()  # large files are cheap to make again


def fit_exponents(rows):
    fits = {}
    for kind in ("lap2d", "lap3d"):
        for op in sorted({r["op"] for r in rows if r["kind"] == kind}):
            pts = [(r["n"], r["morlax"]) for r in rows if r["kind"] == kind and r["op"] == op
                   and math.isfinite(r["morlax"])]
            if len(pts) >= 3:
                n, t = np.log(np.array(pts)).T
                fits[(kind, op)] = float(np.polyfit(n, t, 1)[0])
    return fits


# --- BLAS


BLAS_PROBES = {
    "chol": "CHOLMOD factor, lap3d_30 (27k, supernodal)",
    "umf": "UMFPACK factor, lap3d_30",
    "spqr": "SPQR factor, ls_grid_200 (120k x 40k)",
}


def blas_probe(which):
    """Run inside a child process: which BLAS the libraries loaded, and the times."""
    out = {"times": {}}
    if "chol" in which and have("cholmod"):
        A = P.load("lap3d_30")
        out["times"][BLAS_PROBES["chol"]] = time_call(lambda: MODULES["cholmod"].CholeskyFactor(A).factorize(A), 3)
    if "umf" in which and have("umfpack"):
        A = P.load("lap3d_30")
        out["times"][BLAS_PROBES["umf"]] = time_call(lambda: MODULES["umfpack"].UMFFactor(A).factorize(), 3)
    if "spqr" in which and have("spqr"):
        A = P.load("ls_grid_200")
        out["times"][BLAS_PROBES["spqr"]] = time_call(lambda: MODULES["spqr"].spqr_factor(A), 3)
    out["libraries"] = loaded_blas()
    out["threadpools"] = system_threadpools()
    print(json.dumps(out))


def loaded_blas():
    libs = set()
    with open("/proc/self/maps") as f:
        for line in f:
            path = line.split()[-1]
            base = os.path.basename(path)
            if any(s in base for s in ("blas", "lapack", "mkl_rt")) and path.startswith("/"):
                libs.add(os.path.realpath(path))
    return sorted(libs)


def system_threadpools():
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return []
    return [{k: d.get(k) for k in ("internal_api", "version", "num_threads", "threading_layer", "filepath")}
            for d in threadpool_info()]


_ALL = str(os.cpu_count())
# label -> (environment, probes, time limit in seconds). Threaded BLAS on a
# machine whose other work keeps every core busy can be many times slower
# than one thread (the threads wait for each other at every barrier), so that
# configuration runs one probe under a time limit.
BLAS_CONFIGS = {
    "OpenBLAS, 1 thread": ({"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}, "chol,umf,spqr", None),
    "reference BLAS/LAPACK, 1 thread": ({"LD_LIBRARY_PATH": ":".join(REFERENCE_BLAS_DIRS),
                                         "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}, "chol,umf,spqr", None),
    f"OpenBLAS, {_ALL} threads": ({"OPENBLAS_NUM_THREADS": _ALL, "OMP_NUM_THREADS": _ALL}, "chol", 90),
}


def _unpin():
    os.sched_setaffinity(0, range(os.cpu_count()))


def section_blas(args, results):
    print("== BLAS: OpenBLAS against the reference BLAS (switched per process through the library path)")
    rows = results.setdefault("blas", {})
    if not any(have(m) for m in ("cholmod", "umfpack", "spqr")):
        return
    for label, (env, probes, limit) in BLAS_CONFIGS.items():
        if "LD_LIBRARY_PATH" in env and not all(Path(d, n).exists() for d, n in
                                                zip(REFERENCE_BLAS_DIRS, ("libblas.so.3", "liblapack.so.3"))):
            print("  reference BLAS not installed: skipped")
            continue
        e = {**os.environ, **env}
        load = os.getloadavg()[0]
        try:
            out = subprocess.run([sys.executable, __file__, "--probe", probes], env=e, capture_output=True,
                                 text=True, timeout=limit, preexec_fn=_unpin)
        except subprocess.TimeoutExpired:
            rows[label] = {"times": {}, "libraries": [], "timeout": limit, "load": load}
            print(f"  {label}: no result within {limit} s (load average {load:.1f})")
            continue
        if out.returncode != 0:
            print(out.stderr[-2000:])
            continue
        probe = json.loads(out.stdout.strip().splitlines()[-1])
        probe["load"] = load
        rows[label] = probe
        for k, v in probe["times"].items():
            print(f"  {label:34s} {k:46s} {fmt_time(v):>10s}")
        print(f"  {'':34s} libraries: {', '.join(probe['libraries'])}")


# ------------------------------------------------------------------ report


def environment():
    info = {
        "python": sys.version.split()[0],
        "numpy": np.__version__,
        "scipy": scipy.__version__,
        "machine": platform.machine(),
        "cpu": cpu_name(),
        "cores": os.cpu_count(),
        "modules": sorted(MODULES),
        "missing": sorted({"cholmod", "klu", "umfpack", "spqr", "amd", "camd", "colamd", "ccolamd", "btf"}
                          - set(MODULES)),
        "suitesparse": suitesparse_version(),
        "threadpools": system_threadpools(),
        "blas_libraries": loaded_blas(),
        "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
        "threads": os.environ.get("OPENBLAS_NUM_THREADS", "all"),
        "load_start": os.getloadavg()[0],
    }
    for mod in ("pypardiso", "qdldl", "mkl"):
        try:
            from importlib.metadata import version

            info[mod] = version(mod)
        except Exception:
            info[mod] = None
    return info


def cpu_name():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


def suitesparse_version():
    try:
        text = open("/usr/include/suitesparse/SuiteSparse_config.h").read()
        import re

        v = [re.search(rf"#define SUITESPARSE_{k}_VERSION\s+(\d+)", text).group(1) for k in ("MAIN", "SUB", "SUBSUB")]
        return ".".join(v)
    except Exception:
        return "unknown"


def md_table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def _part(us, gap):
    """A part of the gap over the minimal caller: microseconds and share."""
    if not _finite(us):
        return ""
    share = f" ({100 * us / gap:.0f}%)" if _finite(gap) and gap > 0 else ""
    return f"{us:.1f} us{share}"


def klu_pivot_test_section(results):
    rows = results.get("klu_pivot_test")
    if not rows:
        return []
    out = ["## klu: the test of a refactorization's pivots", ""]
    out.append(
        "`KLUFactor.factorize` on a factor that already has a numeric factorization calls `klu_refactor`, which "
        "keeps the old pivot order, then checks every multiplier of L against 1/tol (as partial pivoting with "
        "the factor's tol would have left them) and factors afresh when one is larger. The test is timed here "
        "against the library's refactorization alone and against everything the refactorization calls "
        "(`klu_refactor`, `klu_rgrowth`, `klu_rcond`, the `klu_refactor` rows above), all three from C++ in "
        "one process, alternated repetition by repetition; the values are those the factor was made from, so "
        "the test passes and reads all of L (its worst case). Times are medians, ratios medians of the "
        "per-repetition ratios.")
    out.append("")
    out.append(md_table(
        ["problem", "n", "nnz(L)", "klu_refactor", "pivot test", "test / klu_refactor",
         "test / (klu_refactor + rgrowth + rcond)"],
        [[r["problem"], r["n"], f"{r['lnz']:,}", fmt_time(r["refactor"]), fmt_time(r["test"]),
          f"{100 * r['test_over_refactor']:.2f}%", f"{100 * r['test_over_all']:.2f}%"] for r in rows]))
    out.append("")
    return out


def btf_family_section(results, load_line):
    rows = [r for r in results.get("large", []) if "minimal" in r]
    if not rows:
        return []
    out = ["## The btf family against a minimal C caller: where morlax's time goes", ""]
    out += load_line("large")
    reps = sorted({r["reps"] for r in rows})
    out.append(
        "btf, maxtrans and strongcomp are the cheapest library calls measured, so what morlax does around them "
        "shows most here. Four sides are timed on each problem, alternated repetition by repetition "
        f"({reps[0]}{'' if len(reps) == 1 else f' to {reps[-1]}'} repetitions, more than elsewhere, as the parts "
        "are small differences): a minimal C caller (the library call with its arrays from malloc, not "
        "zero-filled, and no structure check; the library writes every entry before reading it), the C++ caller "
        "that zero-fills its arrays as morlax does (morlax makes its outputs and work arrays with `np.zeros` "
        "through the module's `np`), the same caller running morlax's structure check (shared/csc_check.hpp, "
        "the very code morlax runs) before the call, and morlax's public function. The parts of morlax's time "
        "over the minimal caller are the medians of the per-repetition differences between neighbouring "
        "sides: zero-filling (zero-filling caller less minimal caller), the structure check (checking caller "
        "less zero-filling caller) and the Python-level steps (morlax less checking caller: validating the "
        "input, binding the arguments, looking up the kernel, and making the arrays through NumPy, whose "
        "`np.zeros` gets zeroed memory from calloc where the C callers fill theirs with memset). Being medians "
        "taken apart, the parts add up to the gap only roughly; a part within the run-to-run spread can come "
        "out slightly negative. Shares are of the gap over the minimal caller.")
    out.append("")
    out.append(md_table(
        ["problem", "n", "index", "operation", "minimal C", "zero-filling C", "zero-filling C + check", "morlax",
         "ratio to minimal", "ratio to zero-filling", "over minimal", "zero-filling", "structure check",
         "Python-level"],
        [[r["problem"], r["n"], r["itype"], r["op"], fmt_time(r["minimal"]), fmt_time(r["direct"]),
          fmt_time(r["checked"]), fmt_time(r["morlax"]), f"{r['ratio_minimal']:.3f}", f"{r['ratio']:.3f}",
          f"{r['gap_us']:.1f} us", _part(r["zero_fill_us"], r["gap_us"]), _part(r["check_us"], r["gap_us"]),
          _part(r["python_us"], r["gap_us"])] for r in rows]))
    out.append("")
    return out


def refactor_section(results, load_line):
    rows = results.get("refactor")
    if not rows:
        return []
    out = [f"## cholmod refactorization (targets: <= {REFACTOR_TARGET:.2f} of the same algorithm called from C++, "
           f"< {REFACTOR_FRESH_TARGET} of a fresh factorization)", ""]
    out += load_line("refactor")
    ok = sum(r["ratio"] <= REFACTOR_TARGET and r["ratio_fresh"] < REFACTOR_FRESH_TARGET for r in rows)
    # results saved before the in-place column have no "ratio_in_place"
    in_place = [r["ratio_in_place"] for r in rows if _finite(r.get("ratio_in_place"))]
    # and before the whole-after-triangle one no "ratio_whole"
    whole = [r["ratio_whole"] for r in rows if _finite(r.get("ratio_whole"))]
    out.append(f"{ok} of {len(rows)} problems within both targets; refactorization / same algorithm in C++ "
               f"{min(r['ratio'] for r in rows):.3f} to {max(r['ratio'] for r in rows):.3f}, "
               + (f"refactorization / in-place supernodal (no target) {min(in_place):.3f} to {max(in_place):.3f}, "
                  if in_place else "")
               + f"refactorization / fresh {min(r['ratio_fresh'] for r in rows):.3f} to "
               f"{max(r['ratio_fresh'] for r in rows):.3f}"
               + (f"; the whole matrix after an analysis of its triangle / the triangle "
                  f"{min(whole):.3f} to {max(whole):.3f}" if whole else "") + ".")
    out.append("")
    out.append(
        "`f.factorize(A)` on a `CholeskyFactor` that holds a factorization already (the pattern of every "
        "time-stepping and Newton code), timed against three C++ callers in the same process, the sides "
        "alternated repetition by repetition. The first is the same algorithm as morlax's refactorization, "
        "called from C++, the baseline of the target: `cholmod_analyze` once, keeping the supernodal symbolic "
        "factor; each time `cholmod_copy_factor` of it and `cholmod_factorize_p` on the copy with morlax's "
        "final settings, written by the very code the module writes them with (simplicial, packed and "
        "monotonic LL', reanalysed to drop the zeros that relaxed supernodal amalgamation added), then "
        "`cholmod_rcond`, the previous factor freed first. It ends in the same simplicial state the object "
        "must be in afterwards, so morlax over it is what the wrapper adds. The second is CHOLMOD used with "
        "its default settings, refactorizing a supernodal numeric factor in place: `cholmod_analyze` and one "
        "factorization once, then each time `cholmod_factorize_p` on that same factor, which stays "
        "supernodal, and `cholmod_rcond`. It does without the copy of the analysis, the conversion to a "
        "simplicial factor and a new factor's memory, so morlax over it shows the cost of the simplicial end "
        "state; it has no target, since the object's factor must be simplicial afterwards. The third is a "
        "fresh factorization, analysis included (`CholeskyFactor(A).factorize(A)` in morlax; `cholmod_analyze` "
        "and the same factorization as the first caller's in C++). Times are medians; ratios are medians of "
        "the per-repetition ratios. The kept analysis is what the object holds besides its factor to "
        "refactorize this way: the symbolic supernodal factor and the analysed pattern (the indptr and "
        "indices of the triangle CHOLMOD reads), against the numeric factor's arrays (sizes from the C++ "
        "caller's identical analysis). The last columns are two more morlax sides of the same alternation, "
        "each a factor analysed from A's lower triangle (`CholeskyFactor(tril(A))`) and factored once: one "
        "refactorizing the whole A, the other the triangle. CHOLMOD reads only that triangle, so both "
        "refactorize from the kept analysis, and the whole matrix should cost what its triangle does (about "
        f"1). At least {REFACTOR_REPS} repetitions each, since the times of these calls spread widely on a "
        "busy machine.")
    out.append("")
    out.append(md_table(
        ["problem", "n", "ordering", "nnz(L)", "same algorithm (C++)", "morlax refactorization",
         "morlax / same", "", "in place, supernodal (C++)", "morlax / in place", "fresh (morlax)", "fresh (C++)",
         "refactorization / fresh", "", "kept analysis", "numeric factor", "kept / numeric",
         "whole A after tril(A)", "tril(A)", "whole / tril"],
        [[r["problem"], r["n"], r["order"], f"{int(r['chol_factor_nnz']):,}", fmt_time(r["direct"]),
          fmt_time(r["morlax"]), f"{r['ratio']:.3f}", "" if r["ratio"] <= REFACTOR_TARGET else "**over**",
          fmt_time(r.get("in_place")),
          f"{r['ratio_in_place']:.3f}" if _finite(r.get("ratio_in_place")) else "",
          fmt_time(r["fresh"]), fmt_time(r["direct_fresh"]), f"{r['ratio_fresh']:.3f}",
          "" if r["ratio_fresh"] < REFACTOR_FRESH_TARGET else "**over**",
          f"{(r['chol_analysis_bytes'] + r['chol_pattern_bytes']) / 1e6:.2f} MB",
          f"{r['chol_factor_bytes'] / 1e6:.1f} MB",
          f"{100 * (r['chol_analysis_bytes'] + r['chol_pattern_bytes']) / r['chol_factor_bytes']:.1f}%",
          fmt_time(r.get("whole_after_triangle")), fmt_time(r.get("triangle")),
          f"{r['ratio_whole']:.3f}" if _finite(r.get("ratio_whole")) else ""]
         for r in rows]))
    out.append("")
    fits = refactor_exponents(rows)
    if fits:
        out.append("Scaling over the three sizes of each grid (time ~ n^p, least squares on the medians):")
        out.append("")
        kinds = list(dict.fromkeys(kind for kind, _ in fits))
        sides = ("morlax", "direct", "in_place", "fresh")
        out.append(md_table(
            ["grid", "sizes n", "morlax refactorization", "same algorithm (C++)", "in place, supernodal (C++)",
             "fresh (morlax)"],
            [[kind, ", ".join(str(r["n"]) for r in rows if r["kind"] == kind)]
             + [f"p = {fits[(kind, side)]:.2f}" if (kind, side) in fits else "" for side in sides]
             for kind in kinds]))
        out.append("")
    return out


def write_report(results, args, elapsed):
    env = results["environment"]
    out = ["# morlax benchmark", ""]
    out.append(f"Run {env['date']} on {env['cpu']} ({env['cores']} cores), Python {env['python']}, "
               f"NumPy {env['numpy']}, SciPy {env['scipy']}, SuiteSparse {env['suitesparse']}; "
               f"{elapsed / 60:.1f} minutes. Command: `scripts/bench {' '.join(args.argv)}`.".rstrip())
    out.append("")
    out.append(f"morlax modules measured: {', '.join(env['modules'])}."
               + (f" Not built yet (their sections are skipped): {', '.join(env['missing'])}." if env["missing"]
                  else ""))
    out.append("")
    pools = [p for p in env["threadpools"] if p["filepath"] and not ("site-packages" in p["filepath"]
                                                                      or "/.venv" in p["filepath"])]
    if pools:
        out.append("Thread pools of the libraries SuiteSparse loaded: " + "; ".join(
            f"{p['internal_api']}{' ' + p['version'] if p['version'] else ''}"
            f"{' (' + p['threading_layer'] + ')' if p['threading_layer'] else ''}, {p['num_threads']} thread(s), "
            f"`{p['filepath']}`" for p in pools) + ".")
    else:
        out.append("BLAS libraries mapped: " + ", ".join(f"`{x}`" for x in env["blas_libraries"]) + ".")
    peers = [f"SciPy {env['scipy']} (SuperLU `splu`/`spsolve`, `lsqr`, `csgraph`)", f"NumPy {env['numpy']} (`lstsq`)"]
    peers += [f"{name} {env[key]}" for key, name in (("qdldl", "qdldl"), ("pypardiso", "PyPardiso"), ("mkl", "MKL"))
              if env.get(key)]
    out.append("Peers from PyPI in the benchmark environment: " + ", ".join(peers) + ".")
    out.append(f"BLAS/OpenMP threads: {env['threads']} (the BLAS section sets its own). Load average of the "
               f"machine (1 min) at start and end: {env['load_start']:.1f}, {env.get('load_end', math.nan):.1f} "
               f"on {env['cores']} cores; each section states its own.")
    out.append("")
    cpu = results.get("cpu")
    out.append("How to read the times: absolute times depend on the machine and on what else it runs (the load "
               "average says how busy it was); the ratios and differences to the direct C++ calls, measured in "
               "the same run, are what the targets mean. The direct C++ module makes the same SuiteSparse calls "
               "on the same matrix file in the same process, and zeroes the work arrays it allocates as morlax "
               "does (the baseline of the targets); for btf, maxtrans and strongcomp a second baseline is a "
               "minimal C caller that leaves its arrays as malloc returns them and runs no structure check "
               "(see the section on the btf family). Each repetition is the mean of back-to-back calls "
               "lasting about 20 ms, after a warm-up, and morlax's repetitions alternate with C++'s, the order "
               "of the sides turning each repetition. Every time shown, in the peer tables too, is the median "
               "over the repetitions, and a ratio or difference is the median over the back-to-back "
               "repetitions, which a busy machine disturbs far less than any single time. "
               + (f"The benchmark process was pinned to CPU{'s' if ',' in cpu else ''} {cpu} (the BLAS section's "
                  f"threaded runs excepted)."
                  if cpu is not None else "The benchmark process was not pinned to a CPU."))
    out.append("")

    def load_line(section):
        load = results.get("section_load", {}).get(section)
        if not load:
            return []
        return [f"Load average (1 min) during this section: {load[0]:.1f} at its start, {load[1]:.1f} at its end, "
                f"on {env['cores']} cores.", ""]

    if "large" in results:
        rows = results["large"]
        ok = [r for r in rows if math.isfinite(r["ratio"])]
        out += ["## morlax / direct C++ (matrices with >= 10^4 columns; target <= 1.10, maxtrans <= 1.25)", ""]
        out += load_line("large")
        if ok:
            worst = max(ok, key=lambda r: r["ratio"] / ratio_target(r["op"]))
            med = float(np.median([r["ratio"] for r in ok]))
            n_ok = sum(r["ratio"] <= ratio_target(r["op"]) for r in ok)
            out.append(f"{n_ok} of {len(ok)} operations within their target; median ratio {med:.3f}, "
                       f"worst against its target {worst['ratio']:.3f} ({worst['op']} on {worst['problem']}).")
            out.append("")
        out.append("C++ and morlax: median time per call; ratio: median of the per-repetition ratios, against "
                   "the C++ caller that zero-fills its arrays as morlax does (the targets' baseline). For btf, "
                   "maxtrans and strongcomp the last two columns are the second baseline, the minimal C caller, "
                   "and morlax's ratio to it. For the operations that check the pattern natively before the "
                   "library call, the column before them is that check alone, timed in C++ on the same matrix; "
                   "for umf_refactor it is the comparison of the matrix's index arrays with the analysed "
                   "pattern, which morlax runs before the library's refactorization.")
        out.append("")
        out.append(md_table(
            ["problem", "n", "nnz", "values/index", "operation", "C++ (median)", "morlax (median)",
             "ratio (median)", "", "structure check alone", "minimal C (median)", "ratio to minimal (median)"],
            [[r["problem"], r["n"], r["nnz"], f"{r['dtype']}/{r['itype']}", r["op"], fmt_time(r["direct"]),
              fmt_time(r["morlax"]), f"{r['ratio']:.3f}" if math.isfinite(r["ratio"]) else r.get("note", "n/a"),
              "" if not math.isfinite(r["ratio"]) or r["ratio"] <= ratio_target(r["op"]) else "**over**",
              fmt_time(r["check"]) if "check" in r else "",
              fmt_time(r["minimal"]) if "minimal" in r else "",
              f"{r['ratio_minimal']:.3f}" if "minimal" in r else ""] for r in rows]))
        out.append("")
        for r in results.get("supernodal_note", []):
            out.append(f"- {r['problem']}: the same calls leaving CHOLMOD's supernodal factor as it is would take "
                       f"{fmt_time(r['chol_factor_keep_super'])} instead of {fmt_time(r['chol_factor'])} "
                       f"(`factorize` converts the factor to simplicial form).")
        out.append("")
        out += klu_pivot_test_section(results)
        out += btf_family_section(results, load_line)
    out += refactor_section(results, load_line)

    if "overhead" in results:
        rows = results["overhead"]
        small = [r for r in rows if r["problem"] == "tridiag10" and math.isfinite(r["ratio"])]
        out += [f"## Per-call overhead on small matrices (target: <= {OVERHEAD_TARGET_US:.0f} us above C++ for an "
                "ordering or a solve on the 10x10 canonical CSC input)", ""]
        out += load_line("overhead")
        target_ops = [r for r in small if r["op"] in ORDER_OPS + SOLVE_OPS]
        if target_ops:
            n_ok = sum(r["overhead_us"] <= OVERHEAD_TARGET_US for r in target_ops)
            worst = max(target_ops, key=lambda r: r["overhead_us"])
            out.append(f"{n_ok} of {len(target_ops)} orderings and solves within {OVERHEAD_TARGET_US:.0f} us; worst "
                       f"{worst['op']} +{worst['overhead_us']:.1f} us.")
            hundred = [r for r in rows if r["problem"] == "tridiag100" and math.isfinite(r["overhead_us"])]
            if hundred:
                worst = max(hundred, key=lambda r: r["overhead_us"])
                out.append(f"On the 100x100 input (no target) the worst is {worst['op']} "
                           f"+{worst['overhead_us']:.1f} us.")
            out.append("")
        out.append("C++ and morlax: median time per call; overhead: median of the per-repetition differences.")
        out.append("")
        out.append(md_table(
            ["problem", "n", "operation", "C++ (us, median)", "morlax (us, median)", "overhead (us, median)", ""],
            [[r["problem"], r["n"], r["op"], f"{r['direct'] * 1e6:.2f}", f"{r['morlax'] * 1e6:.2f}"
              if math.isfinite(r["morlax"]) else r.get("note", "n/a"),
              f"{r['overhead_us']:.2f}" if math.isfinite(r["overhead_us"]) else "",
              "**over**" if r["problem"] == "tridiag10" and r["op"] in ORDER_OPS + SOLVE_OPS
              and r["overhead_us"] > OVERHEAD_TARGET_US else ""] for r in rows]))
        out.append("")
        if "overhead_breakdown" in results:
            out.append("Cost of the Python-level steps that calls share, on the same 10x10 input:")
            out.append("")
            out.append(md_table(["step", "us"], [[k, f"{v * 1e6:.2f}"] for k, v in
                                                 results["overhead_breakdown"].items()]))
            out.append("")

    if results.get("solve_check"):
        out += ["## UMFPACK's check before every solve (n = 2500; target: below 3% of the solve)", ""]
        out += load_line("overhead")
        out.append("`UMFFactor.solve` hands its kernel the factor's CSC arrays, which the kernel checks in "
                   "full before every solve, since a caller may hand it any arrays (the library itself refines "
                   "against the factor's own copy of the matrix it factored). The check alone is timed in C++ "
                   "on the same matrix.")
        out.append("")
        out.append(md_table(
            ["problem", "n", "nnz", "C++ solve (median)", "morlax solve (median)", "ratio (median)",
             "check alone", "check / C++ solve"],
            [[r["problem"], r["n"], r["nnz"], fmt_time(r["direct"]), fmt_time(r["morlax"]),
              f"{r['ratio']:.3f}" if math.isfinite(r["ratio"]) else r.get("note", "n/a"),
              fmt_time(r.get("check")), f"{100 * r['check'] / r['direct']:.2f}%"
              if _finite(r.get("check")) and _finite(r["direct"]) else ""] for r in results["solve_check"]]))
        out.append("")

    if results.get("peers"):
        out += ["## Peers: factorization and solve", ""]
        out += load_line("peers")
        out.append("Times: medians of several repetitions (each the mean of calls lasting about 20 ms; a call "
                   f"of {SLOW:.0f} s or more is timed once). factor: "
                   "analysis (ordering, symbolic factorization) and numeric factorization together; analysis: "
                   "that part alone, where the solver has a call for it; nnz: nonzeros in the factors as the "
                   "solver reports them (L for a symmetric factorization, L+U for an LU). Each solver runs with "
                   "its defaults; on the SPD problems two more rows use the settings a careful user would "
                   f"choose for a symmetric positive definite matrix: SuperLU with {SUPERLU_SPD_TEXT}, and "
                   "PARDISO with mtype=2 (real symmetric positive definite) given the upper triangle. "
                   "MKL runs on one thread like the rest. ordering: the fill-reducing ordering used (CHOLMOD's "
                   "choice under its default settings, PARDISO's report, SuperLU's column ordering).")
        out.append("")
        out.append(md_table(
            ["problem", "n", "solver", "factor (median)", "of which analysis (median)", "solve (median)",
             "one call (median)", "ordering", "nnz (factors)", "relative residual"],
            [[r["problem"], r["n"], r["solver"], fmt_time(r["factor"]), fmt_time(r.get("analysis")),
              fmt_time(r["solve"]), fmt_time(r.get("oneshot")), r.get("ordering", ""),
              f"{r['fill']:,} ({r['fill_of']})" if r.get("fill") else "",
              f"{r['residual']:.1e}" if _finite(r["residual"]) else ""]
             for r in results["peers"]]))
        out.append("")
    if results.get("peers_ls"):
        out += ["## Peers: least squares", ""]
        out += load_line("peers")
        out.append(md_table(["problem", "m x n", "solver", "time (median)", "|A'(Ax-b)| / |A'b|"],
                            [[r["problem"], f"{r['m']} x {r['n']}", r["solver"], fmt_time(r["time"]),
                              f"{r['optimality']:.1e}"] for r in results["peers_ls"]]))
        out.append("")
    if results.get("peers_orderings"):
        out += ["## Peers: orderings and block triangular form", ""]
        out += load_line("peers")
        out.append(md_table(["problem", "task", "solver", "time (median)", "result"],
                            [[r["problem"], r["task"], r["solver"], fmt_time(r["time"]), r["quality"] or ""]
                             for r in results["peers_orderings"]]))
        out.append("")
    if results.get("memory"):
        out += ["## Memory (resident: the libraries' allocations and Python's; peak traced by tracemalloc: "
                "Python's and NumPy's alone)", ""]
        out += load_line("memory")
        factorings = [r for r in results["memory"] if "resident_held" in r]
        if factorings:
            out.append(
                "Resident memory is measured in a fresh interpreter per operation, from the kernel's count of "
                "the process's resident pages (VmRSS, and VmHWM for the peak, reset right before the call), "
                "with glibc's threshold for serving a block by mmap fixed at 64 KiB, so that every large "
                "block the libraries or NumPy allocate is resident exactly while it lives: held is what stays "
                "resident once the call has returned (its result kept), peak the most resident during the "
                "call, both above what was resident before it. For the refactorization, the factor made "
                "before the call is already resident. For CHOLMOD the numeric factor's arrays and the kept "
                "analysis (the symbolic supernodal factor and the analysed pattern, which a factor with a "
                "supernodal analysis holds for its refactorizations) come from the C++ caller's identical "
                "analysis.")
            out.append("")
            out.append(md_table(
                ["operation", "problem", "resident, held", "resident, peak", "peak traced", "for comparison"],
                [[r["what"], r["problem"], f"{r['resident_held'] / 1e6:.2f} MB", f"{r['resident_peak'] / 1e6:.2f} MB",
                  f"{r['peak'] / 1e6:.2f} MB",
                  f"A {r['a_bytes'] / 1e6:.2f} MB" + (
                      f"; numeric factor {r['factor_bytes'] / 1e6:.2f} MB; kept analysis "
                      f"{(r['analysis_bytes'] + r['pattern_bytes']) / 1e6:.2f} MB "
                      f"({100 * (r['analysis_bytes'] + r['pattern_bytes']) / r['factor_bytes']:.1f}% of it)"
                      if "factor_bytes" in r else "")] for r in factorings]))
            out.append("")
        solves = [r for r in results["memory"] if "resident_held" not in r]
        if solves:
            out.append(md_table(["operation", "peak traced", "for comparison"],
                                [[r["what"], f"{r['peak'] / 1e6:.2f} MB",
                                  f"{r['reference'] / 1e6:.2f} MB ({r['reference_label']})"] for r in solves]))
            out.append("")
    if results.get("scaling"):
        fits = fit_exponents(results["scaling"])
        out += ["## Scaling on Laplacians (time ~ n^p)", ""]
        out += load_line("scaling")
        out.append(md_table(["grid", "operation", "fitted p", "sizes n"],
                            [[kind, op, f"{p:.2f}", ", ".join(str(r["n"]) for r in results["scaling"]
                                                              if r["kind"] == kind and r["op"] == op)]
                             for (kind, op), p in fits.items()]))
        out.append("")
    if results.get("blas"):
        out += ["## BLAS", ""]
        out += load_line("blas")
        blas = results["blas"]
        keys = sorted({k for v in blas.values() for k in v["times"]})
        labels = list(blas)
        out.append(md_table(["operation"] + labels,
                            [[k] + [fmt_time(blas[l]["times"].get(k)) for l in labels] for k in keys]))
        out.append("")
        ref = "reference BLAS/LAPACK, 1 thread"
        one = "OpenBLAS, 1 thread"
        many = f"OpenBLAS, {_ALL} threads"
        if ref in blas and one in blas:
            for k in keys:
                r, a, m = (blas[c]["times"].get(k) for c in (ref, one, many)) if many in blas else \
                    (blas[ref]["times"].get(k), blas[one]["times"].get(k), None)
                if a and r:
                    line = f"- {k}: OpenBLAS on one thread is {r / a:.1f}x as fast as the reference BLAS"
                    if m:
                        line += f"; on {_ALL} threads {r / m:.1f}x"
                        if m > a:
                            line += (f" (slower than one thread: the machine's other work, load average "
                                     f"{blas[many].get('load', math.nan):.1f} on {_ALL} cores, kept the cores busy, "
                                     f"so the BLAS threads waited for each other at every synchronisation; the "
                                     f"threaded speed-up could not be measured here)")
                    out.append(line + ".")
            out.append("")
        for l in labels:
            if blas[l].get("timeout"):
                out.append(f"- {l}: no result within {blas[l]['timeout']} s; the machine's load average was "
                           f"{blas[l]['load']:.1f} on {os.cpu_count()} cores, so the BLAS threads waited for "
                           f"each other at every synchronisation.")
            else:
                out.append(f"- {l} (load average {blas[l].get('load', math.nan):.1f}): "
                           + ", ".join(f"`{x}`" for x in blas[l]["libraries"] if "site-packages" not in x))
        out.append("")
    if results.get("analysis"):
        out += ["## Analysis", ""] + results["analysis"] + [""]
    out.append("![plot](bench.png)")
    out.append("")
    return "\n".join(out)


def make_plot(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig = plt.figure(figsize=(15, 20))
    grid = fig.add_gridspec(3, 2, height_ratios=[2.2, 1, 1])
    axes = {(0, 0): fig.add_subplot(grid[0, :]), (0, 1): fig.add_subplot(grid[1, 0]),
            (1, 0): fig.add_subplot(grid[1, 1]), (1, 1): fig.add_subplot(grid[2, :])}
    ax = axes[0, 0]
    rows = [r for r in results.get("large", []) if math.isfinite(r["ratio"])]
    if rows:
        labels = [f"{r['op']} · {r['problem']}" for r in rows]
        ratios = [r["ratio"] for r in rows]
        colors = ["tab:green" if r["ratio"] <= ratio_target(r["op"]) else "tab:red" for r in rows]
        ax.barh(range(len(rows)), ratios, color=colors)
        ax.set_yticks(range(len(rows)), labels, fontsize=7)
        ax.axvline(1.0, color="k", lw=0.8)
        ax.axvline(1.10, color="tab:red", ls="--", lw=0.8, label="target 1.10 (maxtrans 1.25)")
        minimal = [(k, r["ratio_minimal"]) for k, r in enumerate(rows) if _finite(r.get("ratio_minimal"))]
        if minimal:
            k, ratio = zip(*minimal)
            ax.plot(ratio, k, "k|", ms=6, label="btf family: ratio to the minimal C caller")
        ax.invert_yaxis()
        ax.legend(fontsize=8)
    ax.set_title("morlax / direct C++ time (the C++ caller zero-fills as morlax does), n >= 10^4")
    ax = axes[0, 1]
    rows = [r for r in results.get("overhead", []) if r["problem"] == "tridiag10" and math.isfinite(r["ratio"])]
    if rows:
        targeted = ORDER_OPS + SOLVE_OPS
        ax.barh(range(len(rows)), [r["overhead_us"] for r in rows],
                color=["tab:gray" if r["op"] not in targeted else "tab:green" if r["overhead_us"] <= OVERHEAD_TARGET_US
                       else "tab:red" for r in rows])
        ax.set_yticks(range(len(rows)), [r["op"] for r in rows], fontsize=7)
        ax.axvline(OVERHEAD_TARGET_US, color="tab:red", ls="--", lw=0.8,
                   label=f"target {OVERHEAD_TARGET_US:.0f} us (orderings, solves)")
        ax.invert_yaxis()
        ax.legend(fontsize=8)
    ax.set_title("per-call overhead above C++ on a 10x10 CSC matrix (us; gray: no target)")
    ax = axes[1, 0]
    srows = results.get("scaling", [])
    fits = fit_exponents(srows) if srows else {}
    for (kind, op), p in fits.items():
        pts = sorted((r["n"], r["morlax"], r["direct"]) for r in srows if r["kind"] == kind and r["op"] == op)
        n, t, d = np.array(pts).T
        line = ax.loglog(n, t, "o-", label=f"{kind} {op} (p={p:.2f})")[0]
        ax.loglog(n, d, "x:", color=line.get_color())
    ax.set_xlabel("unknowns n")
    ax.set_ylabel("seconds (o morlax, x C++)")
    ax.legend(fontsize=7)
    ax.set_title("scaling on Laplacians")
    ax = axes[1, 1]
    prow = [r for r in results.get("peers", []) if math.isfinite(r.get("factor", math.nan))]
    if prow:
        probs = list(dict.fromkeys(r["problem"] for r in prow))
        solvers = list(dict.fromkeys(r["solver"] for r in prow))
        width = 0.8 / len(solvers)
        for i, s in enumerate(solvers):
            vals = [next((r["factor"] + r["solve"] for r in prow if r["problem"] == p and r["solver"] == s),
                         np.nan) for p in probs]
            ax.bar(np.arange(len(probs)) + i * width, vals, width, label=s)
        ax.set_xticks(np.arange(len(probs)) + 0.4 - width / 2, probs, fontsize=8)
        ax.set_yscale("log")
        ax.legend(fontsize=7)
    ax.set_title("factor + one solve (seconds)")
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def jsonable(o):
    if isinstance(o, dict):
        return {str(k): jsonable(v) for k, v in o.items()}
    if isinstance(o, (list, tuple)):
        return [jsonable(v) for v in o]
    if isinstance(o, float) and not math.isfinite(o):
        return None
    if isinstance(o, (np.floating, np.integer)):
        return o.item()
    return o


def main(argv=None):
    global RESULTS
    argv = sys.argv[1:] if argv is None else argv
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--only", nargs="+", choices=SECTIONS, help="run only these sections")
    ap.add_argument("--large", action="store_true", help="add problems of about 10**6 unknowns")
    ap.add_argument("--problems", nargs="+", metavar="NAME",
                    help="run only these problems (in the sections that measure named problems)")
    ap.add_argument("--ops", nargs="+", metavar="OP",
                    help="run only these operations in the morlax / C++ comparisons (e.g. btf maxtrans umf_solve)")
    ap.add_argument("--reps", type=int, default=5, help="repetitions per measurement (default 5)")
    ap.add_argument("--cpu", type=int, metavar="N",
                    help="pin the benchmark to this CPU (the BLAS section's threaded runs are not pinned)")
    ap.add_argument("--threads", default="1",
                    help="BLAS/OpenMP threads for all but the BLAS section: a number or 'all' (default 1)")
    ap.add_argument("--out", type=Path, default=RESULTS,
                    help="folder for report.md, results.json and bench.png (default benchmarks/results)")
    ap.add_argument("--report-only", action="store_true",
                    help="write the report and plot again from the saved results.json, without measuring")
    ap.add_argument("--probe", help=argparse.SUPPRESS)
    ap.add_argument("--rss", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    args.argv = argv
    RESULTS = args.out
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})
    SELECT["problems"] = set(args.problems) if args.problems else None
    SELECT["ops"] = set(args.ops) if args.ops else None
    if args.probe:
        blas_probe(args.probe.split(","))
        return
    if args.rss:
        rss_probe(args.rss)
        return
    if args.report_only:
        results = json.loads((RESULTS / "results.json").read_text())
        for r in results.get("large", []) + results.get("overhead", []):
            for k in ("ratio", "overhead_us", "morlax", "direct"):
                if r.get(k) is None:
                    r[k] = math.nan
        for r in results.get("peers", []) + results.get("scaling", []) + results.get("memory", []):
            for k in ("factor", "solve", "oneshot", "residual", "morlax", "direct", "resident_held",
                      "resident_peak"):
                if k in r and r[k] is None:
                    r[k] = math.nan
        args.argv = results.get("argv", [])
        finish(results, args, results.get("elapsed") or sum(results.get("section_seconds", {}).values()))
        return
    if _direct is None:
        sys.exit("build/bench/_direct is missing: run scripts/bench, which builds it")
    start = time.time()
    results = {"environment": environment()}
    # the CPUs the run may use: --cpu, or taskset from outside
    allowed = sorted(os.sched_getaffinity(0))
    results["cpu"] = ",".join(map(str, allowed)) if len(allowed) < (os.cpu_count() or 1) else None
    print(f"morlax modules: {', '.join(results['environment']['modules'])}")
    sections = args.only or SECTIONS
    for s in SECTIONS:
        if s in sections:
            t0 = time.time()
            load = os.getloadavg()[0]
            globals()[f"section_{s}"](args, results)
            results.setdefault("section_seconds", {})[s] = time.time() - t0
            # the 1-minute load average when the section started and ended
            results.setdefault("section_load", {})[s] = [load, os.getloadavg()[0]]
            print(f"   ({s}: {time.time() - t0:.0f} s, load average {load:.1f} -> {os.getloadavg()[0]:.1f})")
    elapsed = time.time() - start
    results["environment"]["load_end"] = os.getloadavg()[0]
    results["argv"] = argv
    results["elapsed"] = elapsed
    finish(results, args, elapsed)


def finish(results, args, elapsed):
    from analysis import analyse

    results["analysis"] = analyse(results)
    RESULTS.mkdir(parents=True, exist_ok=True)
    report = write_report(results, args, elapsed)
    (RESULTS / "report.md").write_text(report)
    (RESULTS / "results.json").write_text(json.dumps(jsonable(results), indent=1))
    try:
        make_plot(results, RESULTS / "bench.png")
    except ImportError:
        print("matplotlib is missing: no plot")
    print()
    print(report)
    print(f"saved {RESULTS / 'report.md'}, {RESULTS / 'results.json'}, {RESULTS / 'bench.png'}")


if __name__ == "__main__":
    main()
