"""Test problems of the benchmark, generated reproducibly and kept as files.

Every problem is written once to the cache folder in a small binary CSC format
that both the Python harness and the direct C++ program read, so both time
the very same matrix. Generators are deterministic (fixed seeds), so a file
that is missing is simply made again.
"""

from __future__ import annotations

import struct
from pathlib import Path

import numpy as np
import scipy.io
import scipy.sparse as sp

ROOT = Path(__file__).resolve().parent.parent
CACHE = ROOT / "benchmarks" / "results" / "cache"
DATA = ROOT / "tests" / "data"
MAGIC = b"MLXCSC01"


# ------------------------------------------------------------------ generators


def laplacian_2d(k: int) -> sp.csc_array:
    """5-point Laplacian on a k x k grid (SPD, k**2 unknowns)."""
    T = sp.diags_array([-1.0, 2.0, -1.0], offsets=[-1, 0, 1], shape=(k, k))
    return sp.csc_array(sp.kronsum(T, T, format="csc"))


def laplacian_3d(k: int) -> sp.csc_array:
    """7-point Laplacian on a k x k x k grid (SPD, k**3 unknowns)."""
    T = sp.diags_array([-1.0, 2.0, -1.0], offsets=[-1, 0, 1], shape=(k, k))
    return sp.csc_array(sp.kronsum(sp.kronsum(T, T), T, format="csc"))


def convection_diffusion_2d(k: int, peclet: float = 50.0) -> sp.csc_array:
    """Upwinded -Laplace(u) + w . grad(u) on a k x k grid, w a rotating wind (unsymmetric)."""
    h = 1.0 / (k + 1)
    x = np.arange(1, k + 1) * h
    X, Y = np.meshgrid(x, x, indexing="ij")
    wx = (peclet * (Y - 0.5)).ravel()  # wind along the first grid axis
    wy = (-peclet * (X - 0.5)).ravel()
    n = k * k
    idx = np.arange(n).reshape(k, k)
    rows, cols, vals = [np.arange(n)], [np.arange(n)], [np.full(n, 4.0) + h * (np.abs(wx) + np.abs(wy))]
    for axis, w in ((0, wx), (1, wy)):
        for step in (-1, 1):
            src = np.take(idx, range(max(0, -step), k - max(0, step)), axis=axis).ravel()
            dst = np.take(idx, range(max(0, step), k - max(0, -step)), axis=axis).ravel()
            # upwind: the neighbour against the wind gets the convection term
            upwind = np.where(step * w[src] < 0, h * np.abs(w[src]), 0.0)
            rows.append(src)
            cols.append(dst)
            vals.append(-1.0 - upwind)
    A = sp.coo_array((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))), shape=(n, n))
    return sp.csc_array(A.tocsc())


def circuit(n: int, seed: int = 7) -> sp.csc_array:
    """A circuit-like matrix: small strongly coupled blocks (sub-circuits) along
    the diagonal, links from each block to nearby later ones (nearly block
    triangular), a few short feedback links that merge neighbouring blocks, and
    a few dense rows and columns (supply rails). Diagonally dominant, so
    nonsingular."""
    rng = np.random.default_rng(seed)
    sizes = []
    while sum(sizes) < n:
        sizes.append(int(rng.integers(1, 40)))
    sizes[-1] -= sum(sizes) - n
    starts = np.concatenate([[0], np.cumsum(sizes)])
    rows, cols = [], []
    for s, size in zip(starts[:-1], sizes):
        if size > 1:  # a ring inside the block plus random chords: strongly connected
            local = np.arange(size)
            rows += [s + local, s + np.roll(local, 1)]
            cols += [s + np.roll(local, 1), s + local]
            rows.append(s + rng.integers(0, size, size))
            cols.append(s + rng.integers(0, size, size))
    # links into nearby later blocks (below the diagonal)
    c = rng.integers(0, n, 2 * n)
    rows.append(np.minimum(c + rng.integers(1, 200, len(c)), n - 1))
    cols.append(c)
    # a few short feedback links (above the diagonal)
    c = rng.integers(0, n, n // 1000)
    rows.append(np.maximum(c - rng.integers(1, 100, len(c)), 0))
    cols.append(c)
    # dense rows and columns
    for r in rng.choice(n, 3, replace=False):
        c = rng.choice(n, n // 50, replace=False)
        rows += [np.full(len(c), r), c]
        cols += [c, np.full(len(c), r)]
    rows, cols = np.concatenate(rows), np.concatenate(cols)
    off = rows != cols
    rows, cols = rows[off], cols[off]
    vals = -rng.uniform(0.1, 1.0, len(rows))
    A = sp.coo_array((vals, (rows, cols)), shape=(n, n)).tocsc()
    A.sum_duplicates()
    diag = np.abs(A).sum(axis=0) + np.abs(A).sum(axis=1) + 1.0
    return sp.csc_array(A + sp.diags_array(diag))


def least_squares_grid(k: int, alpha: float = 0.1) -> sp.csc_array:
    """Tall sparse least-squares matrix: the gradient of a k x k grid (edges x
    nodes) stacked on sqrt(alpha) times the identity: (2 k (k-1) + k**2) x k**2,
    full column rank."""
    D = sp.diags_array([-1.0, 1.0], offsets=[0, 1], shape=(k - 1, k))
    I = sp.eye_array(k)
    G = sp.vstack([sp.kron(I, D), sp.kron(D, I)])
    return sp.csc_array(sp.vstack([G, np.sqrt(alpha) * sp.eye_array(k * k)]).tocsc())


def tridiagonal(n: int = 10) -> sp.csc_array:
    """Small SPD tridiagonal matrix: the input of the per-call overhead measurements."""
    return sp.csc_array(sp.diags_array([-1.0, 4.0, -1.0], offsets=[-1, 0, 1], shape=(n, n), format="csc"))


def complex_shift(A: sp.csc_array, shift: complex) -> sp.csc_array:
    """A + shift * I as a complex matrix (a Helmholtz-like variant of A)."""
    return sp.csc_array((A.astype(np.complex128) + shift * sp.eye_array(A.shape[0])).tocsc())


def hermitian_variant(A: sp.csc_array) -> sp.csc_array:
    """A Hermitian positive definite complex matrix with A's pattern: A + I/2 + i*S
    with S real skew-symmetric, |S| <= 0.4 (A symmetric positive semidefinite
    with at most four off-diagonal entries a column)."""
    U = sp.triu(A, 1, format="csc")
    S = 0.1 * (U - U.T)
    return sp.csc_array((A.astype(np.complex128) + 0.5 * sp.eye_array(A.shape[0]) + 1j * S).tocsc())


def real_matrix(name: str) -> sp.csc_array:
    return sp.csc_array(scipy.io.mmread(DATA / f"{name}.mtx"))


# ------------------------------------------------------------------ registry


# kind "spd" | "unsym" | "ls" and the builder; names ending in _i64 are
# stored with 64-bit indices, all others with 32-bit ones.
PROBLEMS = {
    "tridiag10": ("spd", lambda: tridiagonal(10)),
    "tridiag100": ("spd", lambda: tridiagonal(100)),
    "lap2d_50": ("spd", lambda: laplacian_2d(50)),
    "lap2d_300": ("spd", lambda: laplacian_2d(300)),
    "lap2d_150_i64": ("spd", lambda: laplacian_2d(150)),
    "lap2d_200_herm": ("spd", lambda: hermitian_variant(laplacian_2d(200))),
    "lap3d_30": ("spd", lambda: laplacian_3d(30)),
    "convdiff_100": ("unsym", lambda: convection_diffusion_2d(100)),
    "convdiff_100_i64": ("unsym", lambda: convection_diffusion_2d(100)),
    "convdiff_300": ("unsym", lambda: convection_diffusion_2d(300)),
    "convdiff_300_i64": ("unsym", lambda: convection_diffusion_2d(300)),
    "convdiff_150_i64": ("unsym", lambda: convection_diffusion_2d(150)),
    "convdiff_150_cplx": ("unsym", lambda: complex_shift(convection_diffusion_2d(150), 0.5j)),
    "circuit_10k": ("unsym", lambda: circuit(10_000)),
    "circuit_10k_i64": ("unsym", lambda: circuit(10_000)),
    "circuit_100k": ("unsym", lambda: circuit(100_000)),
    "circuit_100k_i64": ("unsym", lambda: circuit(100_000)),
    "ls_grid_200": ("ls", lambda: least_squares_grid(200)),
    "ls_grid_40": ("ls", lambda: least_squares_grid(40)),
    "ls_grid_150_cplx": ("ls", lambda: complex_shift_tall(least_squares_grid(150))),
    # real matrices shipped with the tests
    "west0067": ("unsym", lambda: real_matrix("west0067")),
    "young1c": ("unsym", lambda: real_matrix("young1c")),
    "bfwa62": ("unsym", lambda: real_matrix("bfwa62")),
    "ash219": ("ls", lambda: real_matrix("ash219")),
    "lp_share1b": ("ls", lambda: real_matrix("lp_share1b").T),
}


def complex_shift_tall(A: sp.csc_array) -> sp.csc_array:
    """A tall complex variant: the values of A rotated by a pattern-dependent phase."""
    B = A.astype(np.complex128)
    B.data = B.data * np.exp(1j * np.linspace(0.0, np.pi, B.nnz))
    return sp.csc_array(B)


def scaling_problem(kind: str, k: int) -> str:
    name = f"{kind}_{k}"
    if name not in PROBLEMS:
        PROBLEMS[name] = ("spd", (lambda: laplacian_2d(k)) if kind == "lap2d" else (lambda: laplacian_3d(k)))
    return name


# --------------------------------------------------------------- file format


def write_csc(path: Path, A: sp.csc_array) -> None:
    cplx = A.dtype.kind == "c"
    width = A.indptr.dtype.itemsize
    tmp = path.with_suffix(".tmp")
    with open(tmp, "wb") as f:
        f.write(MAGIC)
        f.write(struct.pack("<qqqii", A.shape[0], A.shape[1], A.nnz, width, int(cplx)))
        f.write(np.ascontiguousarray(A.indptr).tobytes())
        f.write(np.ascontiguousarray(A.indices).tobytes())
        f.write(np.ascontiguousarray(A.data, dtype=np.complex128 if cplx else np.float64).tobytes())
    tmp.replace(path)


def read_csc(path: Path) -> sp.csc_array:
    with open(path, "rb") as f:
        if f.read(8) != MAGIC:
            raise ValueError(f"{path} is not a benchmark matrix file")
        m, n, nnz, width, cplx = struct.unpack("<qqqii", f.read(32))
        itype = np.int32 if width == 4 else np.int64
        indptr = np.fromfile(f, dtype=itype, count=n + 1)
        indices = np.fromfile(f, dtype=itype, count=nnz)
        data = np.fromfile(f, dtype=np.complex128 if cplx else np.float64, count=nnz)
    A = sp.csc_array((data, indices, indptr), shape=(m, n))
    # Generated canonical; let scipy check and remember it once, as a user's
    # first call would.
    A.has_canonical_format
    return A


def path_of(name: str) -> Path:
    """The file of a problem, written first if it is not in the cache yet."""
    CACHE.mkdir(parents=True, exist_ok=True)
    path = CACHE / f"{name}.csc"
    if not path.exists():
        A = PROBLEMS[name][1]()
        A = sp.csc_array(A.tocsc())
        A.sum_duplicates()
        A.sort_indices()
        itype = np.int64 if name.endswith("_i64") else np.int32
        A = sp.csc_array((A.data, A.indices.astype(itype), A.indptr.astype(itype)), shape=A.shape)
        write_csc(path, A)
    return path


def load(name: str) -> sp.csc_array:
    return read_csc(path_of(name))


def kind(name: str) -> str:
    return PROBLEMS[name][0]
