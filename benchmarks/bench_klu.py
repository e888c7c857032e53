"""Timings and memory of morlax.klu: factorization against refactorization on
the circuit matrices of tests/data, the cost of the pivot test after a
refactorization, then analysis, factorization, dense and sparse solves on a
2-D convection-diffusion matrix, with the memory a solve needs beyond its
result.

Run: python benchmarks/bench_klu.py [n]   (the grid is n x n)
     python benchmarks/bench_klu.py --pivots   (the pivot test alone)
The pivot test is timed through the direct C++ module that scripts/bench
builds (build/bench/_direct); without it that part is skipped.
"""
import sys
import time
import tracemalloc
from pathlib import Path

import scipy.io

import numpy as np
import scipy.sparse as sp

from morlax.klu import KLUFactor


def convection_diffusion(n, wind=0.3):
    """Unsymmetric 5-point operator: -Laplace(u) + wind * du/dx."""
    T = sp.diags_array([-(1 + wind) * np.ones(n - 1), 4 * np.ones(n), -(1 - wind) * np.ones(n - 1)],
                       offsets=[-1, 0, 1])
    S = sp.diags_array([-np.ones(n - 1), -np.ones(n - 1)], offsets=[-1, 1])
    I = sp.eye_array(n)
    return sp.csc_array(sp.kron(I, T) + sp.kron(S, I))


def best_of(fn, repeat=5):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def extra_memory(fn):
    """Peak bytes NumPy allocates during fn beyond what fn returns."""
    tracemalloc.start()
    result = fn()
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    if isinstance(result, np.ndarray):
        kept = result.nbytes
    else:
        kept = result.data.nbytes + result.indices.nbytes + result.indptr.nbytes
    return peak - kept


def refactor_against_fresh():
    """Refactorization reuses the pivot order: no pivot search, no reallocation."""
    print("matrix      N     fresh factorize   refactorize   ratio")
    for name in ("west0067", "bfwa62", "impcol_a", "arrow", "young1c"):
        A = sp.csc_array(scipy.io.mmread(Path(__file__).parents[1] / "tests" / "data" / f"{name}.mtx",
                                         spmatrix=False))
        A = A.astype(np.complex128 if A.dtype.kind == "c" else np.float64)
        f = KLUFactor(A).factorize(A)
        B = A.copy()
        B.data = B.data * 1.01
        fresh = best_of(lambda: KLUFactor(A).factorize(A), 50)
        again = best_of(lambda: f.factorize(B), 50)
        print(f"{name:9s} {A.shape[0]:5d}   {fresh * 1e6:10.1f} us   {again * 1e6:8.1f} us   {fresh / again:5.1f}")


PIVOT_TEST_PROBLEMS = ("circuit_10k", "circuit_10k_i64", "circuit_100k", "lap2d_300", "convdiff_300",
                       "convdiff_150_cplx")


def pivot_test_rows(direct, problems, names=PIVOT_TEST_PROBLEMS, reps=7):
    """The test of a refactorization's pivots (every multiplier of L within
    1/tol, else a fresh factorization) against klu_refactor itself and against
    all a refactorization calls (klu_refactor, klu_rgrowth, klu_rcond), on the
    benchmark's circuit and mesh matrices. All three are called directly from
    C++ in this one process, alternated repetition by repetition; the values
    are those the factor was made from, so the test reads all of L. One dict
    per matrix: medians of the times and of the per-repetition ratios."""

    def calls_per_run(session, op):  # about 50 ms of calls
        return max(1, int(0.05 / max(direct.run(session, op, 1), 1e-7)))

    ops = ("klu_refactor_alone", "klu_pivot_test", "klu_refactor")
    out = []
    for name in names:
        session = direct.open(str(problems.path_of(name)), ["klu"])
        A = problems.load(name)
        inner = {op: calls_per_run(session, op) for op in ops}
        rows = []
        for rep in range(reps):
            order = ops[rep % 3:] + ops[:rep % 3]
            t = {op: direct.run(session, op, inner[op]) for op in order}
            rows.append([t[op] for op in ops])
        alone, test, full = np.median(np.array(rows), axis=0)
        out.append({"problem": name, "n": A.shape[0], "lnz": KLUFactor(A).factorize(A).lnz,
                    "refactor": float(alone), "test": float(test), "refactor_rgrowth_rcond": float(full),
                    "test_over_refactor": float(np.median([r[1] / r[0] for r in rows])),
                    "test_over_all": float(np.median([r[1] / r[2] for r in rows]))})
    return out


def pivot_test_cost():
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "build" / "bench"))
    try:
        import _direct
    except ImportError:
        print("pivot test: build/bench/_direct is missing (scripts/bench builds it); skipped")
        return
    import problems as P

    print("pivot test after a refactorization, against the library's refactorization (medians)")
    print("matrix               N       lnz       refactor    test     test/refactor  test/(refactor+rgrowth+rcond)")
    for r in pivot_test_rows(_direct, P):
        print(f"{r['problem']:18s} {r['n']:7d} {r['lnz']:9d}   {r['refactor'] * 1e3:8.3f} ms {r['test'] * 1e3:7.3f} ms"
              f"   {r['test_over_refactor'] * 100:6.2f} %        {r['test_over_all'] * 100:6.2f} %")


def main(n):
    refactor_against_fresh()
    pivot_test_cost()
    A = convection_diffusion(n)
    N = A.shape[0]
    print(f"convection-diffusion, N = {N}, nnz = {A.nnz}")
    print(f"analysis              {best_of(lambda: KLUFactor(A)):9.4f} s")
    print(f"factorize (fresh)     {best_of(lambda: KLUFactor(A).factorize(A)):9.4f} s  (analysis included)")
    f = KLUFactor(A).factorize(A)
    B = A.copy()
    B.data = B.data * (1 + 0.01 * np.random.default_rng(0).random(B.nnz))
    print(f"refactorize           {best_of(lambda: f.factorize(B)):9.4f} s  (same pattern, new values)")
    b = np.ones(N)
    Bf = np.asfortranarray(np.ones((N, 16)))
    Bc = np.ascontiguousarray(Bf)
    print(f"solve, 1 column       {best_of(lambda: f.solve(b)):9.4f} s")
    print(f"solve, 16 columns F   {best_of(lambda: f.solve(Bf)):9.4f} s")
    print(f"solve, 16 columns C   {best_of(lambda: f.solve(Bc)):9.4f} s")
    print(f"solve, 16 rows, T     {best_of(lambda: f.solve(Bc.T, transpose=True)):9.4f} s")
    for name, rhs in (("F", Bf), ("C", Bc), ("int64", Bc.astype(np.int64))):
        extra = extra_memory(lambda: f.solve(rhs))
        print(f"extra memory, {name:6s}  {extra / Bf.nbytes:9.2f} x b  (the result itself not counted)")
    S = sp.random_array((N, 400), density=20.0 / N, rng=1, format="csc")
    for batch in (10, 100, 400):
        t = best_of(lambda: f.solve(S, rhs_batch_size=batch), repeat=3)
        extra = extra_memory(lambda: f.solve(S, rhs_batch_size=batch))
        print(f"sparse b, 400 columns, batch {batch:3d}  {t:8.4f} s  extra {extra / (8 * N):7.1f} dense columns")
    print("  (the extra memory of a sparse solve is the batch buffer plus the pieces that hstack joins)")
    print(f"copy                  {best_of(lambda: f.copy()):9.4f} s")


if __name__ == "__main__":
    if sys.argv[1:] == ["--pivots"]:
        pivot_test_cost()
    else:
        main(int(sys.argv[1]) if len(sys.argv) > 1 else 150)
