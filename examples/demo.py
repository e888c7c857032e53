"""morlax on a few small sparse problems, one section per module.

Run it with scripts/demo.
"""

import importlib

import numpy as np
import scipy.sparse as sp

rng = np.random.default_rng(0)


def laplacian_2d(k):
    """The 5-point Laplacian on a k x k grid: symmetric positive definite."""
    T = sp.diags_array([-1.0, 2.0, -1.0], offsets=[-1, 0, 1], shape=(k, k))
    return sp.kronsum(T, T, format="csc")


def convection_diffusion_2d(k, wind=0.4):
    """The Laplacian plus an upwind first difference: nonsymmetric, nonsingular."""
    D = sp.diags_array([-1.0, 1.0], offsets=[-1, 0], shape=(k, k))
    return (laplacian_2d(k) + wind * sp.kron(sp.eye_array(k), D)).tocsc()


def cholesky_nnz(A):
    """Entries below the diagonal of the Cholesky factor of a symmetric pattern.

    Column j of L holds A's entries below j plus the pattern its children pass
    up the elimination tree, each child to its first off-diagonal row.
    """
    L = sp.tril(A, -1, format="csc")
    cols = [set(L.indices[L.indptr[j]:L.indptr[j + 1]]) for j in range(A.shape[0])]
    total = 0
    for j, pattern in enumerate(cols):
        total += len(pattern)
        if pattern:
            parent = min(pattern)
            cols[parent] |= pattern - {parent}
    return total


def relres(A, x, b):
    return np.linalg.norm(A @ x - b) / np.linalg.norm(b)


def demo_amd(amd):
    A = laplacian_2d(40)
    p, info = amd.amd(A, return_info=True)
    print(f"2-D Laplacian, n = {A.shape[0]}, nnz = {A.nnz}")
    print(f"  entries below the diagonal of L, natural order: {cholesky_nnz(A)}")
    print(f"  entries below the diagonal of L, AMD order:     {cholesky_nnz(A[p][:, p])}"
          f" (AMD's own count: {info.Lnz:.0f})")


def demo_klu(klu):
    A = convection_diffusion_2d(40)
    b = rng.standard_normal(A.shape[0])
    x = klu.klu_solve(A, b)
    print(f"convection-diffusion, n = {A.shape[0]}: relative residual {relres(A, x, b):.1e}")


def demo_umfpack(umfpack):
    A = convection_diffusion_2d(40)
    b = rng.standard_normal(A.shape[0])
    x = umfpack.umf_solve(A, b)
    print(f"convection-diffusion, n = {A.shape[0]}: relative residual {relres(A, x, b):.1e}")


def demo_cholmod(cholmod):
    A = laplacian_2d(40)
    b = rng.standard_normal(A.shape[0])
    x = cholmod.cho_factor(A).solve(b)
    print(f"2-D Laplacian, n = {A.shape[0]}: relative residual {relres(A, x, b):.1e}")


def regularized_fit(k, lam=0.1):
    """Least-squares system [I; sqrt(lam) L]: smooth a noisy signal on a k x k grid."""
    A = sp.vstack([sp.eye_array(k * k), np.sqrt(lam) * laplacian_2d(k)], format="csc")
    signal = np.sin(np.linspace(0, 3, k * k))
    b = np.concatenate([signal + 0.1 * rng.standard_normal(k * k), np.zeros(k * k)])
    return A, b


def demo_spqr(spqr):
    A, b = regularized_fit(20)
    x = spqr.spqr_solve(A, b)
    # At the least-squares solution the residual is orthogonal to A's columns.
    r = b - A @ x
    print(f"least squares, {A.shape[0]} x {A.shape[1]}: residual {np.linalg.norm(r):.3f},"
          f" |A^T r| / |A^T b| = {np.linalg.norm(A.T @ r) / np.linalg.norm(A.T @ b):.1e}")


def demo_colamd(colamd):
    A, _ = regularized_fit(20)
    A = A[:, rng.permutation(A.shape[1])]  # hide the grid order
    q = colamd.colamd(A)
    AtA = (A.T @ A).tocsc()
    print(f"column ordering of a {A.shape[0]} x {A.shape[1]} matrix; entries below the diagonal of R:")
    print(f"  given order: {cholesky_nnz(AtA)}, COLAMD order: {cholesky_nnz(AtA[q][:, q])}")


def demo_btf(btf):
    # Three irreducible blocks (cycles), coupled upwards, then shuffled.
    sizes = [5, 3, 4]
    blocks = [sp.eye_array(s) + sp.eye_array(s, k=1) + sp.eye_array(s, k=1 - s) for s in sizes]
    B = sp.block_diag(blocks, format="lil")
    B[0, 7] = B[5, 11] = 1.0
    n = B.shape[0]
    A = B.tocsc()[rng.permutation(n)][:, rng.permutation(n)]
    p, q, r = btf.btf(A)
    nblocks = int(np.argmax(r[1:] == n)) + 1
    C = A[p][:, q].toarray()
    below = sum(np.count_nonzero(C[r[k + 1]:, r[k]:r[k + 1]]) for k in range(nblocks))
    print(f"{n} x {n} matrix: {nblocks} blocks of sizes {np.diff(r[:nblocks + 1]).tolist()},"
          f" {below} entries below the blocks")


SECTIONS = [
    ("AMD ordering", "amd", demo_amd),
    ("KLU sparse LU", "klu", demo_klu),
    ("UMFPACK sparse LU", "umfpack", demo_umfpack),
    ("CHOLMOD sparse Cholesky", "cholmod", demo_cholmod),
    ("SPQR least squares", "spqr", demo_spqr),
    ("COLAMD column ordering", "colamd", demo_colamd),
    ("BTF block triangular form", "btf", demo_btf),
]

if __name__ == "__main__":
    for title, name, run in SECTIONS:
        print(f"\n== {title}")
        run(importlib.import_module(f"morlax.{name}"))
