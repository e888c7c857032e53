"""Timings of morlax.umfpack on a 2-D convection-diffusion operator (unsymmetric):
analysis, factorization, solves for dense and sparse right-hand sides, factor
extraction and copies, with SciPy's splu as a peer.

Run: python benchmarks/bench_umfpack.py [n]   (the grid is n x n)
"""
import sys
import time

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as sla

from morlax.umfpack import UMFFactor


def convection_diffusion(n, wind=20.0):
    h = 1.0 / (n + 1)
    T = sp.diags_array([-(1 + wind * h / 2) * np.ones(n - 1), 2 * np.ones(n), -(1 - wind * h / 2) * np.ones(n - 1)],
                       offsets=[-1, 0, 1])
    I = sp.eye_array(n)
    return sp.csc_array(sp.kron(T, I) + sp.kron(I, T))


def best_of(fn, repeat=5):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main(n):
    A = convection_diffusion(n)
    N = A.shape[0]
    print(f"2-D convection-diffusion, N = {N}, nnz = {A.nnz}")
    f = UMFFactor(A)
    print(f"analysis               {best_of(lambda: UMFFactor(A)):9.4f} s")
    print(f"factorize              {best_of(lambda: f.factorize(A)):9.4f} s")
    print(f"scipy splu             {best_of(lambda: sla.splu(A)):9.4f} s  (peer)")
    b = np.ones(N)
    B = np.asfortranarray(np.ones((N, 16)))
    print(f"solve, 1 column        {best_of(lambda: f.solve(b)):9.4f} s")
    print(f"solve, 16 columns F    {best_of(lambda: f.solve(B)):9.4f} s")
    C = np.ascontiguousarray(B)
    print(f"solve, 16 columns C    {best_of(lambda: f.solve(C)):9.4f} s  (a copy per column)")
    S = sp.random_array((N, 400), density=2.0 / N, rng=0, format="csc")
    for batch in (10, 100, 400):
        print(f"sparse b, batch {batch:4d}   {best_of(lambda: f.solve(S, rhs_batch_size=batch), 3):9.4f} s")

    def extract():
        f.factorize()
        return f.L

    print(f"refactor + extract L   {best_of(extract):9.4f} s")
    print(f"copy                   {best_of(f.copy):9.4f} s")
    print(f"slogdet                {best_of(f.slogdet):9.4f} s")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 100)
