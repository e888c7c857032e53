"""Timings of morlax.spqr on an overdetermined least-squares problem (a 2-D
Laplacian stacked on a scaled identity): analysis, numeric factorization,
solves, multiplication by Q, sparse right-hand sides in batches, the deep copy
and the one-shot QR in its four modes, with NumPy's dense lstsq for scale.

Run: python benchmarks/bench_spqr.py [n]   (the grid is n x n)

The fronts of this problem are small, so a multithreaded BLAS can spend more
time waking its threads than computing on a busy machine; compare runs with
OPENBLAS_NUM_THREADS=1 (or the variable of your BLAS) before reading much into
the solve and multiplication timings.
"""
import sys
import time

import numpy as np
import scipy.sparse as sp

from morlax.spqr import SPQRFactor, spqr, spqr_qmult


def least_squares_matrix(n):
    T = sp.diags_array([-np.ones(n - 1), 2 * np.ones(n), -np.ones(n - 1)], offsets=[-1, 0, 1])
    L = sp.kronsum(T, T)
    return sp.csc_array(sp.vstack([L, 0.1 * sp.eye_array(n * n)]))


def best_of(fn, repeat=5):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main(n):
    A = least_squares_matrix(n)
    m, N = A.shape
    print(f"stacked 2-D Laplacian, shape = {A.shape}, nnz = {A.nnz}")
    print(f"analysis              {best_of(lambda: SPQRFactor(A)):9.4f} s")
    f = SPQRFactor(A)
    print(f"factorize             {best_of(lambda: f.factorize(A)):9.4f} s")
    print(f"analysis + factorize  {best_of(lambda: SPQRFactor(A, use_singletons=True)):9.4f} s  (singletons)")
    b = np.ones(m)
    B = np.asfortranarray(np.ones((m, 8)))
    print(f"solve, 1 column       {best_of(lambda: f.solve(b)):9.4f} s")
    print(f"solve, 8 columns      {best_of(lambda: f.solve(B)):9.4f} s")
    print(f"solve transposed      {best_of(lambda: f.solve(np.ones(N), transpose=True)):9.4f} s")
    print(f"Q' X, 8 columns       {best_of(lambda: f.qmult(B, 'QTX')):9.4f} s")
    S = sp.random_array((m, 200), density=2.0 / m, rng=0, format="csc")
    for batch in (10, 100):
        print(f"sparse b, batch {batch:3d}   {best_of(lambda: f.solve(S, rhs_batch_size=batch), 3):9.4f} s")
    print(f"copy                  {best_of(lambda: f.copy()):9.4f} s")
    for mode in ("r", "economic", "householder", "full"):
        print(f"spqr, {mode:<12}    {best_of(lambda: spqr(A, mode=mode), 3):9.4f} s")
    house = spqr(A, mode="householder")[0]
    print(f"spqr_qmult, 8 columns {best_of(lambda: spqr_qmult(house, B, 'QTX')):9.4f} s")
    if N <= 3000:
        D = A.toarray()
        print(f"numpy lstsq (dense)   {best_of(lambda: np.linalg.lstsq(D, b, rcond=None), 1):9.4f} s")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 40)
