"""Answers that need more than a diagonally dominant matrix, checked against
dense NumPy:

- refactorizations whose new values make the old pivots tiny: the matrix
  analysed and first factored is dominant on its diagonal, the new one (same
  pattern) on a permutation of it with tiny or zero values left on the
  diagonal. It is well conditioned, so a solve after the refactorization
  must be as exact as a fresh factorization's;
- a refactorization from Python code run between the batches of one solve
  with a sparse right-hand side (a factor subclass whose per-batch method
  refactors): each column must solve the old or the new matrix (which one a
  race can give), or the call must refuse;
- LDL' factorizations of symmetric indefinite, nonsingular matrices, small
  and large enough for a supernodal analysis: a refusal is a finding too.
"""
import warnings

import numpy as np
import scipy.sparse as sp

from life_cycles import attempt
from reference import (INDEX_TYPES, WrongAnswer, check_close, check_solve, csc, dominant_parts, pattern, rhs,
                       small_values, tolerance)

TINY = [0.0, 1e-14, 1e-10, 1e-6, 1e-3]


def pivot_trap(src, n, itype, is_complex):
    """(A0, dense A0, A1, dense A1): one pattern; A0 dominant on its diagonal,
    A1 on the positions (perm[j], j) with its diagonal tiny (A1 = [[1e-14, 1,
    0], [1, 1e-14, 1], [0, 1, 2]] after A0 = [[1, 1e-3, 0], [1e-3, 1, 1], [0, 1,
    2]] is the kind)."""
    perm = np.arange(n)
    for i in range(n - 1, 0, -1):  # a permutation the fuzzer picks
        j = src.fdp.ConsumeIntInRange(0, i)
        perm[i], perm[j] = perm[j], perm[i]
    keep = pattern(src, n, n)
    keep[np.arange(n), np.arange(n)] = True
    keep[perm, np.arange(n)] = True
    off0 = np.where(keep, small_values(src, n * n, is_complex).reshape(n, n), 0)
    off0[np.arange(n), np.arange(n)] = 0
    dense0 = off0 + np.diag(1.0 + abs(off0).sum(axis=0) + abs(off0).sum(axis=1))
    off1 = np.where(keep, small_values(src, n * n, is_complex).reshape(n, n), 0)
    off1[perm, np.arange(n)] = 0
    tiny = np.array([src.pick(TINY) for _ in range(n)])
    off1[np.arange(n), np.arange(n)] = tiny * np.where(perm == np.arange(n), 0, 1)
    margin = 1.0 + abs(off1).sum(axis=0) + abs(off1).sum(axis=1)
    dense1 = off1.astype(np.complex128 if is_complex else np.float64)
    dense1[perm, np.arange(n)] = margin * np.array([src.pick([1.0, -1.0]) for _ in range(n)])
    dtype = np.complex128 if is_complex else np.float64
    return csc(keep, dense0.astype(dtype), itype), dense0.astype(dtype), csc(keep, dense1, itype), dense1


def lu_factor(modules, src, which, A):
    if which == "klu":
        klu = modules["klu"]
        settings = {}
        for name, choices in [("tol", [0.001, 0.1, 1.0]), ("btf", [True, False]), ("ordering", ["AMD", "COLAMD"]),
                              ("scale", ["none", "sum", "max"])]:
            if src.chance(40):
                settings[name] = src.pick(choices)
        return attempt(klu.KLUFactor, A, klu.KLUControl(**settings))
    return attempt(modules["umfpack"].UMFFactor, A)


def refactor_pivots(modules):
    lus = [m for m in ("klu", "umfpack") if m in modules]

    def run(src):
        if not lus:
            return
        which = src.pick(lus)
        n = src.fdp.ConsumeIntInRange(2, 9)
        A0, dense0, A1, dense1 = pivot_trap(src, n, src.pick(INDEX_TYPES), src.chance(30))
        ok, F = lu_factor(modules, src, which, A0)
        if not ok:
            return
        if src.chance(80) and not attempt(F.factorize, A0)[0]:
            return
        ok, _ = attempt(F.factorize, A1)
        if not ok:
            return
        b, bd = rhs(src, n, np.iscomplexobj(dense1))
        transpose = which == "klu" and src.chance(30) and bd.ndim == 1
        if which == "klu":
            ok, x = attempt(F.solve, b, transpose=transpose)
        else:
            ok, x = attempt(F.solve, b)
        if ok:
            check_solve(f"{which} factor of A0 refactorized with A1 (tiny old pivots), solve(transpose={transpose})",
                        dense1.T if transpose else dense1, x, bd)
    run.__name__ = "numerics.refactor_pivots"
    return run


# ---- a refactorization between the batches of a solve ----------------------------------------

BATCH_METHODS = {"klu": ("KLUFactor", "_solve"), "umfpack": ("UMFFactor", "_solve_dense"),
                 "spqr": ("SPQRFactor", "_solve_dense")}
HOOKED = {}


def hooked_class(modules, which):
    """A subclass of the factor whose per-batch private method first runs
    self.hook (when set), as a subclass or another thread may."""
    if which not in HOOKED:
        cls_name, method = BATCH_METHODS[which]
        base = getattr(modules[which], cls_name)

        def per_batch(self, *args, **kwargs):
            hook = getattr(self, "hook", None)
            if hook is not None:
                hook(self)
            return getattr(super(cls, self), method)(*args, **kwargs)

        cls = type(f"Hooked{cls_name}", (base,), {method: per_batch, "hook": None})
        HOOKED[which] = cls
    return HOOKED[which]


def refactor_mid_solve(modules):
    choices = [m for m in BATCH_METHODS if m in modules]

    def run(src):
        if not choices:
            return
        which = src.pick(choices)
        n = src.fdp.ConsumeIntInRange(1, 7)
        itype, is_complex = src.pick(INDEX_TYPES), src.chance(30)
        keep, dense0 = dominant_parts(src, n, is_complex)
        A0 = csc(keep, dense0, itype)
        # New values on the same pattern, dominant too.
        off = np.where(keep, small_values(src, n * n, is_complex).reshape(n, n), 0)
        off[np.arange(n), np.arange(n)] = 0
        dense1 = off + np.diag((1.0 + abs(off).sum(axis=0) + abs(off).sum(axis=1)) *
                               np.array([src.pick([1.0, -1.0]) for _ in range(n)]))
        dense1 = dense1.astype(dense0.dtype)
        A1 = csc(keep, dense1, itype)
        ok, F = attempt(hooked_class(modules, which), A0)
        if not ok or not attempt(F.factorize, A0)[0]:
            return
        k = src.fdp.ConsumeIntInRange(2, 6)
        dense_b = small_values(src, n * k, is_complex).reshape(n, k)
        b = sp.csc_array(dense_b)
        b.indptr, b.indices = b.indptr.astype(itype), b.indices.astype(itype)
        batch = src.pick([1, 1, 2, 3])
        when = src.fdp.ConsumeIntInRange(1, 3)
        calls = [0]

        def hook(self):
            calls[0] += 1
            if calls[0] == when:
                self.hook = None
                self.factorize(A1)
        F.hook = hook
        ok, x = attempt(F.solve, b, rhs_batch_size=batch)
        F.hook = None
        if not ok:
            return
        x = x.toarray() if sp.issparse(x) else np.asarray(x)
        for j in range(k):
            answers = []
            for M in (dense0, dense1):
                try:
                    check_solve("", M, x[:, j], dense_b[:, j])
                    break
                except WrongAnswer as e:
                    answers.append(str(e))
            else:
                raise WrongAnswer(f"{which}: a refactorization between the batches of a sparse solve (batch "
                                  f"{batch}, before batch {when}) left column {j} solving neither matrix:\n"
                                  + "\n".join(answers))
    run.__name__ = "numerics.refactor_mid_solve"
    return run


# ---- LDL' of indefinite matrices --------------------------------------------------------------


def indefinite(src, n, is_complex):
    """A Hermitian, nonsingular, well-conditioned matrix with pivots of both
    signs: dominant, its diagonal's signs the fuzzer's (or a dense one, all
    off-diagonal entries equal, as the 100 x 100 diag([4]*99 + [-4]) + 0.01)."""
    if n > 9 and src.chance(50):
        dense = np.full((n, n), 0.01) + np.diag([4.0] * (n - 1) + [-4.0])
        return dense.astype(np.complex128) if is_complex else dense
    keep = pattern(src, n, n) if n <= 9 else np.random.default_rng(src.fdp.ConsumeIntInRange(0, 99)).random((n, n)) < 0.3
    keep = np.tril(keep, -1)
    count = int(keep.sum())
    if n <= 9:
        values = small_values(src, count, is_complex)
    else:
        values = np.random.default_rng(count).integers(-8, 9, count) / 4
    off = np.zeros((n, n), dtype=np.complex128 if is_complex else np.float64)
    off[keep] = values
    off = off + off.conj().T
    margin = 1.0 + 2 * abs(off).sum(axis=1)
    signs = np.array([src.pick([1.0, -1.0]) for _ in range(n)])
    if n and np.all(signs > 0):
        signs[src.fdp.ConsumeIntInRange(0, n - 1)] = -1.0
    return off + np.diag(margin * signs)


def indefinite_ldl(modules):
    def run(src):
        if "cholmod" not in modules:
            return
        cholmod = modules["cholmod"]
        n = src.pick([1, 2, 3, 4, 5, 6, 7, 8, 9, 40, 100])
        is_complex = src.chance(30)
        dense = indefinite(src, n, is_complex)
        itype = src.pick(INDEX_TYPES)
        A = csc(dense != 0, dense, itype)
        lower = src.chance(50)
        mode = src.pick(["auto", "auto", "simplicial", "supernodal"])
        order = src.pick(["default", "natural", "amd", "metis", None])
        call = src.pick(["ldl_factor", "ldl", "factorize"])
        what = f"{call} of an indefinite {n} x {n} matrix (supernodal_mode={mode!r}, order={order!r})"
        b, bd = rhs(src, n, is_complex)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                if call == "ldl_factor":
                    x = cholmod.ldl_factor(A, lower=lower, order=order, supernodal_mode=mode).solve(b)
                elif call == "factorize":
                    F = cholmod.CholeskyFactor(A, lower=lower, order=order, supernodal_mode=mode)
                    x = F.factorize(A, ldl=True).solve(b)
                else:
                    out = cholmod.ldl(A, lower=lower, order=order, supernodal_mode=mode)
            except (SystemError, WrongAnswer):
                raise
            except cholmod.CholmodNotPositiveDefiniteError as e:
                if mode == "supernodal":
                    return  # an LDL' asked of an analysis made supernodal on purpose may be refused
                raise WrongAnswer(f"{what}: refused as not positive definite ({e})") from None
            except Exception:
                return
        if call != "ldl":
            check_solve(what, dense, x, bd)
            return
        rel = tolerance(dense)
        if rel is None:
            return
        T, D = out[0].toarray(), out[1].toarray()
        p = out[-1] if order is not None and len(out) > 2 else np.arange(n)
        L = T if lower else T.conj().T
        check_close(f"{what}: L D L^H against P A P^T", L @ D @ L.conj().T, dense[np.ix_(p, p)], rel)
    run.__name__ = "numerics.indefinite_ldl"
    return run


def targets(modules):
    return [refactor_pivots(modules), refactor_mid_solve(modules), indefinite_ldl(modules)]
