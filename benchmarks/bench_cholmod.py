"""Timings of morlax.cholmod on 3-D Laplacians: analysis, factorization,
refactorization, solves, a rank-k update against refactoring, and the cost of
handing b over.

Run: python benchmarks/bench_cholmod.py [n]   (the grid is n x n x n)
"""
import sys
import time

import numpy as np
import scipy.sparse as sp

from morlax.cholmod import CholeskyFactor


def laplacian_3d(n):
    T = sp.diags_array([-np.ones(n - 1), 2 * np.ones(n), -np.ones(n - 1)], offsets=[-1, 0, 1])
    I = sp.eye_array(n)
    return sp.csc_array(sp.kron(sp.kron(T, I), I) + sp.kron(sp.kron(I, T), I) + sp.kron(sp.kron(I, I), T))


def best_of(fn, repeat=5):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main(n):
    A = laplacian_3d(n)
    N = A.shape[0]
    print(f"3-D Laplacian, N = {N}, nnz = {A.nnz}")
    f = CholeskyFactor(A)
    print(f"analysis            {best_of(lambda: CholeskyFactor(A)):9.4f} s")
    print(f"analysis + factor   {best_of(lambda: CholeskyFactor(A).factorize(A)):9.4f} s")
    print(f"refactorize         {best_of(lambda: f.factorize(A)):9.4f} s  (from the kept analysis)")
    b = np.ones(N)
    B = np.asfortranarray(np.ones((N, 8)))
    print(f"solve, 1 column     {best_of(lambda: f.solve(b)):9.4f} s")
    print(f"solve, 8 columns F  {best_of(lambda: f.solve(B)):9.4f} s")
    print(f"solve, 8 columns C  {best_of(lambda: f.solve(np.ascontiguousarray(B))):9.4f} s  (copied to column-major)")
    C = sp.random_array((N, 4), density=4.0 / N, rng=0, format="csc")
    g = f.copy()

    def update_downdate():
        g.update(C)
        g.downdate(C)

    print(f"rank-4 up+downdate  {best_of(update_downdate):9.4f} s")
    # A + C C' has entries outside the analysed pattern: refactorized by the
    # simplicial method, or analysed afresh.
    B = A + C @ C.T
    print(f"refactor A + C C'   {best_of(lambda: f.factorize(B)):9.4f} s  (outside the analysed pattern)")
    print(f"factor A + C C'     {best_of(lambda: CholeskyFactor(B).factorize(B)):9.4f} s  (analysis included)")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 20)
