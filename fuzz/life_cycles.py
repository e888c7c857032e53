"""Factor life cycles: a factor object of klu, umfpack, spqr or cholmod goes
through a sequence of operations the fuzzer chooses (analysis, factorization,
refactorization with new values, updates, copies, extraction of the factors,
re-initialisation, solves with dense and sparse right-hand sides), on int32 or
int64 indices and real or complex values. A dense model of the matrix each
factor holds follows along, and every answer is checked against it.

An operation may refuse (raise); the model then allows the factor to be as it
was before or as the operation would have left it, and a later solve must
either refuse or match one of them. A factor copied goes its own way, and its
model with it.
"""
import copy
import warnings

import numpy as np
import scipy.sparse as sp

from reference import (INDEX_TYPES, WrongAnswer, check_close, check_least_squares, check_permutation,
                       check_residual, check_solve, dominant, full_rank, revalue, rhs, thinned, to_dense,
                       tolerance)


def attempt(call, *args, **kwargs):
    """(True, result) or (False, None) when the call raises; a SystemError is a
    finding. The names of the warnings the call issued are left in attempt.warned."""
    with warnings.catch_warnings(record=True) as issued:
        warnings.simplefilter("always")
        try:
            return True, call(*args, **kwargs)
        except (SystemError, WrongAnswer):
            raise
        except Exception:
            return False, None
        finally:
            attempt.warned = [w.category.__name__ for w in issued]


attempt.warned = []


def warned_singular():
    """The last call warned that its matrix is singular or rank deficient: its
    factors then need not reproduce the matrix (a zero pivot may even make
    them infinite), so nothing is checked until a factorization succeeds
    without that warning."""
    return any("Singular" in name or "RankDeficiency" in name for name in attempt.warned)


class Tracked:
    """A factor object and what it may hold: `models` lists the dense matrices a
    successful solve may match (empty: it must refuse to solve)."""

    def __init__(self, factor, analysed, analysed_dense):
        self.factor = factor
        self.analysed = analysed          # the matrix of the analysis (its pattern counts)
        self.analysed_dense = analysed_dense
        self.models = []
        self.unknown = False              # after a singular warning: nothing to check
        self.extra = {}                   # per-library state (last matrix given, updates, deleted rows)

    def settle(self, ok, new_model):
        """After an operation that sets a new matrix: that one, or either on failure."""
        self.unknown = warned_singular()
        if ok:
            self.models = [new_model]
        elif new_model is not None:
            self.models = self.models + [new_model]

    def clone(self, factor):
        other = Tracked(factor, self.analysed, self.analysed_dense)
        other.models = list(self.models)
        other.unknown = self.unknown
        other.extra = copy.deepcopy(self.extra)
        return other


def check_any(what, tracked, check, *args):
    """The answer matches one of the models (check(what, model, *args) raises otherwise)."""
    if to_dense(args[0]).size == 0 or tracked.unknown:
        return  # nothing to answer (an empty factor may count as numeric), or nothing to check
    if not tracked.models:
        raise WrongAnswer(f"{what}: answered although the factor holds no numeric factorization")
    errors = []
    for model in tracked.models:
        try:
            check(what, model, *args)
            return
        except WrongAnswer as e:
            errors.append(str(e))
    raise WrongAnswer("\n".join(errors))


def batch_size(src):
    return src.pick([100, 1, 2, 3, 100, 10**9])


def copy_of(src, factor):
    how = src.pick(["copy", "deepcopy"])
    return factor.copy() if how == "copy" else copy.deepcopy(factor)


def run_steps(src, tracked_list, operations):
    """Applies the chosen operations, each to one of the tracked factors."""
    for _ in range(src.fdp.ConsumeIntInRange(1, 10)):
        if src.fdp.remaining_bytes() == 0:
            return
        tracked = src.pick(tracked_list)
        name = src.pick(sorted(operations))
        result = operations[name](src, tracked)
        if isinstance(result, Tracked):
            tracked_list.append(result)


# ---- KLU ------------------------------------------------------------------------------


def klu_control(src, klu):
    """A control record with settings that keep answers exact."""
    if src.chance(30):
        return None
    settings = {}
    for name, choices in [("tol", [0.0, 0.001, 0.1, 1.0]), ("btf", [True, False]),
                          ("ordering", ["AMD", "COLAMD"]), ("scale", ["none", "sum", "max", "none_no_check"]),
                          ("memgrow", [1.2, 1.0001, 10.0]), ("initmem", [0.0001, 10.0, 1.0]),
                          ("initmem_amd", [1.2, 1.0001, 20.0]), ("maxwork", [0.0, 1.0, 1e9])]:
        if src.chance(40):
            settings[name] = src.pick(choices)
    return klu.KLUControl(**settings)


def klu_life(modules):
    klu = modules["klu"]

    def factorize(src, t):
        B, dense = revalue(src, t.analysed, t.analysed_dense)
        if src.chance(30):
            B = thinned(B)  # within the analysed pattern: accepted
        ok, _ = attempt(t.factor.factorize, B)
        t.settle(ok, dense)

    def solve(src, t):
        transpose = src.chance(40)
        n = t.analysed.shape[0]
        b, bd = rhs(src, n, t.analysed_dense.dtype.kind == "c", transposed_2d=transpose)
        ok, x = attempt(t.factor.solve, b, transpose=transpose, rhs_batch_size=batch_size(src))
        if not ok:
            return
        if sp.issparse(b) != sp.issparse(x):
            raise WrongAnswer(f"KLUFactor.solve: a {type(b).__name__} b gave a {type(x).__name__} x")
        if transpose and bd.ndim == 2:
            # x A = b, one right-hand side per row.
            check_any("KLUFactor.solve(transpose=True)", t, lambda w, M, x, b: check_solve(w, M.T, to_dense(x).T, b.T),
                      x, bd)
        else:
            check_any(f"KLUFactor.solve(transpose={transpose})", t,
                      lambda w, M, x, b: check_solve(w, M.T if transpose else M, x, b), x, bd)

    def extract(src, t):
        ok, parts = attempt(lambda: tuple(t.factor))
        if not ok or len(t.models) != 1 or t.unknown:
            return
        L, U, p, q, r, F, blocks = parts
        M = t.models[0]
        n = M.shape[0]
        check_permutation("KLUFactor.perm_r", p, n)
        check_permutation("KLUFactor.perm_c", q, n)
        rel = tolerance(M)
        if rel is not None:
            check_close("KLUFactor L U + F against R P A Q", (L @ U + F).toarray(), M[p][:, q] * r[:, None], rel)
        for name in ("lnz", "unz", "nzoff", "nblocks", "nnz", "info", "rblocks", "is_numeric"):
            getattr(t.factor, name)

    def copy_factor(src, t):
        ok, other = attempt(copy_of, src, t.factor)
        return t.clone(other) if ok else None

    def reinit(src, t):
        n = src.fdp.ConsumeIntInRange(1, 8)
        itype = src.pick(INDEX_TYPES)
        A, dense = dominant(src, n, itype, src.chance(50))
        ok, _ = attempt(t.factor.__init__, A, klu_control(src, klu))
        if ok:
            t.analysed, t.analysed_dense, t.models = A, dense, []
        else:
            t.models = []  # a failed analysis may leave any state but must not answer wrongly

    ops = {"factorize": factorize, "solve": solve, "extract": extract, "copy": copy_factor, "reinit": reinit}

    def run(src):
        n = src.fdp.ConsumeIntInRange(0, 10)
        A, dense = dominant(src, n, src.pick(INDEX_TYPES), src.chance(50))
        ok, F = attempt(klu.KLUFactor, A, klu_control(src, klu))
        if not ok:
            return
        tracked = Tracked(F, A, dense)
        if src.chance(70):
            factorize(src, tracked)
        run_steps(src, [tracked], ops)
    run.__name__ = "klu.life_cycle"
    return run


# ---- UMFPACK --------------------------------------------------------------------------


def umf_control(src, umfpack):
    """A control record with settings that keep answers exact (nothing dropped)."""
    if src.chance(30):
        return None
    control = umfpack.UMFControl(print_level=0)
    for name, choices in [("strategy", ["auto", "unsymmetric", "symmetric"]),
                          ("ordering_method", ["amd", "cholmod", "metis", "best", "none", "metis_guard"]),
                          ("pivot_tol", [0.1, 0.5, 1.0]), ("sym_pivot_tol", [0.001, 0.1, 1.0]),
                          ("ir_steps", [0, 1, 2]), ("row_scale", ["none", "sum", "max"]),
                          ("singletons", [True, False]), ("fixQ", [-1, 0, 1]), ("aggressive", [True, False]),
                          ("blas3_block_size", [1, 32]), ("dense_row", [0.2, 0.0, 10.0]),
                          ("dense_col", [0.2, 0.0, 10.0]), ("amd_dense", [10, -1, 0])]:
        if src.chance(30):
            setattr(control, name, src.pick(choices))
    return control


def umfpack_life(modules):
    umfpack = modules["umfpack"]

    def new_values(src, t):
        m, n = t.analysed.shape
        if m == n:
            return revalue(src, t.analysed, t.analysed_dense)
        B, dense = revalue(src, t.analysed, t.analysed_dense)
        return B, dense

    def factorize(src, t):
        if src.chance(30):
            # The matrix given last, factored again.
            ok, _ = attempt(t.factor.factorize)
            t.settle(ok, t.extra["last"])
            return
        B, dense = new_values(src, t)
        ok, _ = attempt(t.factor.factorize, B)
        if ok:
            t.extra["last"] = dense
        t.settle(ok, dense)

    def solve(src, t):
        m, n = t.analysed.shape
        trans = src.pick(["N", "T", "H"])
        b, bd = rhs(src, m, t.analysed_dense.dtype.kind == "c")
        ok, x = attempt(t.factor.solve, b, trans=trans, rhs_batch_size=batch_size(src))
        if not ok:
            return
        if m != n:
            raise WrongAnswer(f"UMFFactor.solve answered for a {m} x {n} matrix")
        check_any(f"UMFFactor.solve(trans={trans!r})", t,
                  lambda w, M, x, b: check_solve(w, {"N": M, "T": M.T, "H": M.conj().T}[trans], x, b), x, bd)

    def extract(src, t):
        f = t.factor
        ok, parts = attempt(lambda: (f.L, f.U, f.perm_r, f.perm_c, f.rscale))
        if not ok or len(t.models) != 1 or t.unknown:
            return
        L, U, p, q, r = parts
        M = t.models[0]
        check_permutation("UMFFactor.perm_r", p, M.shape[0])
        check_permutation("UMFFactor.perm_c", q, M.shape[1])
        rel = tolerance(M)
        if rel is not None:
            check_close("UMFFactor L U against P R A Q", (L @ U).toarray(), (r[:, None] * M)[p][:, q], rel)
        if M.shape[0] == M.shape[1]:
            ok, result = attempt(f.slogdet)
            if ok:
                sign, logabs = result
                want_sign, want_log = np.linalg.slogdet(M)
                if rel is not None and not (abs(sign - want_sign) <= 1e-8 and abs(logabs - want_log) <= 1e-8 * max(1.0, abs(want_log)) + M.shape[0] * rel):
                    raise WrongAnswer(f"UMFFactor.slogdet: {(sign, logabs)}, expected {(want_sign, want_log)}")

    def change_control(src, t):
        control = t.factor.control
        other = umf_control(src, umfpack)
        if other is None:
            return
        for name in ("strategy", "pivot_tol", "ir_steps", "row_scale", "ordering_method"):
            if src.chance(50):
                attempt(setattr, control, name, getattr(other, name))

    def copy_factor(src, t):
        ok, other = attempt(t.factor.copy)
        return t.clone(other) if ok else None

    ops = {"factorize": factorize, "solve": solve, "extract": extract, "copy": copy_factor,
           "control": change_control}

    def run(src):
        itype, is_complex = src.pick(INDEX_TYPES), src.chance(50)
        if src.chance(80):
            n = src.fdp.ConsumeIntInRange(0, 10)
            A, dense = dominant(src, n, itype, is_complex)
        else:
            A, dense = full_rank(src, src.fdp.ConsumeIntInRange(1, 8), src.fdp.ConsumeIntInRange(1, 8), itype,
                                 is_complex)
        ok, F = attempt(umfpack.UMFFactor, A, control=umf_control(src, umfpack))
        if not ok:
            return
        tracked = Tracked(F, A, dense)
        tracked.extra["last"] = dense
        if src.chance(70):
            factorize(src, tracked)
        run_steps(src, [tracked], ops)
    run.__name__ = "umfpack.life_cycle"
    return run


# ---- SPQR -----------------------------------------------------------------------------

SPQR_ORDERS = ["default", "fixed", "natural", "colamd", "amd", "metis", "best", "cholmod", "bestamd", None]


def spqr_life(modules):
    spqr = modules["spqr"]

    def full_rank_now(t):
        return t.factor.rank == min(t.analysed.shape)

    def factorize(src, t):
        B, dense = revalue(src, t.analysed, t.analysed_dense)
        ok, _ = attempt(t.factor.factorize, B, tol=src.pick([None, 0.0]))
        t.settle(ok, dense)

    def solve(src, t):
        m, n = t.analysed.shape
        transpose = src.chance(40)
        b, bd = rhs(src, n if transpose else m, t.analysed_dense.dtype.kind == "c")
        ok, x = attempt(t.factor.solve, b, transpose=transpose, rhs_batch_size=batch_size(src))
        if not ok:
            return
        ok, full = attempt(full_rank_now, t)
        if not ok or not full:
            return
        what = f"SPQRFactor.solve(transpose={transpose}) of a {m} x {n} {t.analysed_dense.dtype} matrix"
        if not transpose and m >= n:
            check_any(what, t, check_least_squares, x, bd)
        elif not transpose:
            check_any(what, t, check_residual, x, bd)
        elif m >= n:
            # The minimum-norm solution of A^T x = b (the plain transpose, for complex A too).
            check_any(what, t, lambda w, M, x, b: check_least_squares(w, M.T, x, b), x, bd)

    def qmult(src, t):
        m, _ = t.analysed.shape
        method = src.pick(["QX", "QTX", "XQ", "XQT"])
        k = src.fdp.ConsumeIntInRange(0, 3)
        X = np.eye(m, dtype=t.analysed_dense.dtype) if src.chance(30) else np.zeros((m, k))
        if method in ("XQ", "XQT"):
            X = np.ascontiguousarray(X.T)
        ok, Y = attempt(t.factor.qmult, sp.csc_array(X) if src.chance(30) else X, method)
        if not ok or len(t.models) != 1 or t.unknown:
            return
        back = {"QX": "QTX", "QTX": "QX", "XQ": "XQT", "XQT": "XQ"}[method]
        ok, Z = attempt(t.factor.qmult, to_dense(Y), back)
        if ok:
            check_close(f"SPQRFactor.qmult {method} then {back}", Z, X, 1e-10)
        if method == "QX" and X.shape == (m, m) and np.array_equal(X, np.eye(m)):
            # Q^H A E is upper trapezoidal.
            ok, perm = attempt(lambda: t.factor.perm)
            M = t.models[0]
            if ok and tolerance(M) is not None and t.factor.rank == min(M.shape):
                R = to_dense(Y).conj().T @ M[:, perm]
                below = np.tril(R, -1)
                if np.linalg.norm(below) > 1e-10 * max(np.linalg.norm(M), 1.0):
                    raise WrongAnswer(f"SPQRFactor: Q^H A E is not upper trapezoidal:\n{R!r}")

    def attributes(src, t):
        ok, perm = attempt(lambda: t.factor.perm)
        if ok and perm is not None:
            check_permutation("SPQRFactor.perm", perm, t.analysed.shape[1])
        attempt(lambda: (t.factor.rank, t.factor.info, t.factor.is_numeric, repr(t.factor)))

    def copy_factor(src, t):
        ok, other = attempt(t.factor.copy)
        return t.clone(other) if ok else None

    ops = {"factorize": factorize, "solve": solve, "qmult": qmult, "attributes": attributes, "copy": copy_factor}

    def run(src):
        itype, is_complex = src.pick(INDEX_TYPES), src.chance(50)
        m, n = src.fdp.ConsumeIntInRange(1, 8), src.fdp.ConsumeIntInRange(1, 8)
        A, dense = full_rank(src, m, n, itype, is_complex)
        singletons = src.chance(40)
        ok, F = attempt(spqr.SPQRFactor, A, use_singletons=singletons, order=src.pick(SPQR_ORDERS),
                        tol=src.pick([None, 0.0]))
        if not ok:
            return
        tracked = Tracked(F, A, dense)
        if singletons:
            tracked.models = [dense]
        elif src.chance(70):
            factorize(src, tracked)
        run_steps(src, [tracked], ops)
    run.__name__ = "spqr.life_cycle"
    return run


# ---- CHOLMOD --------------------------------------------------------------------------

CHOLMOD_ORDERS = ["default", "best", "natural", "amd", "metis", "nesdis", "colamd", "postordered", None]


def spd_eigen_ok(M):
    """M is Hermitian positive definite with a condition number a check can judge."""
    w = np.linalg.eigvalsh(M) if M.size else np.ones(1)
    return w[0] > 1e-6 * w[-1]


def permuted(M, p):
    return M[np.ix_(p, p)]


def unpermuted(Mp, p):
    M = np.empty_like(Mp)
    M[np.ix_(p, p)] = Mp
    return M


def cholmod_life(modules):
    cholmod = modules["cholmod"]

    def factored(t, B_dense, beta):
        """The matrix a factorization of B_dense stands for, with the shift beta."""
        kind = t.extra["sym_kind"]
        M = {"sym": B_dense, "row": B_dense @ B_dense.conj().T, "col": B_dense.conj().T @ B_dense}[kind]
        return M + beta * np.eye(M.shape[0])

    def new_matrix(src, t):
        hermitian = t.extra["sym_kind"] == "sym"
        B, dense = revalue(src, t.analysed, t.analysed_dense, hermitian=hermitian)
        if hermitian and src.chance(30):
            # Only the triangle the factor reads.
            B = sp.csc_array(sp.tril(B) if t.extra["lower"] else sp.triu(B))
            B.indptr, B.indices = B.indptr.astype(t.analysed.indptr.dtype), B.indices.astype(t.analysed.indptr.dtype)
        return B, dense

    def factorize(src, t):
        B, dense = new_matrix(src, t)
        beta = src.pick([0.0, 0.0, 0.5, 2.0])
        ok, _ = attempt(t.factor.factorize, B, ldl=src.pick([None, True, False]), beta=beta)
        t.settle(ok, factored(t, dense, beta))
        t.extra["given"] = dense if ok else None
        if ok:
            t.extra["deleted"] = []

    def solve(src, t):
        n = t.factor_n
        b, bd = rhs(src, n, t.analysed_dense.dtype.kind == "c")
        system = src.pick(["A", "A", "LDLt"])
        ok, x = attempt(t.factor.solve, b, system=system)
        if not ok:
            return
        if system == "A":
            check_any("CholeskyFactor.solve(system='A')", t, check_solve, x, bd)
        else:
            p = t.factor.perm
            check_any("CholeskyFactor.solve(system='LDLt')", t,
                      lambda w, M, x, b: check_solve(w, permuted(M, p), x, b), x, bd)

    def change_matrix(t, new_model, call, *args):
        """An operation that changes the factored matrix: must end as new_model,
        or refuse and leave the old one (or none)."""
        ok, _ = attempt(call, *args)
        t.unknown = t.unknown or warned_singular()
        if call.__name__ != "resymbol":
            t.extra["given"] = None
        if ok:
            t.models = [new_model]
        else:
            t.models = t.models + [new_model] if t.models else []
        return ok

    def update(src, t):
        if len(t.models) != 1 or t.unknown:
            return
        n = t.factor_n
        if n == 0:
            return
        k = src.fdp.ConsumeIntInRange(1, 3)
        keep = np.array([[src.chance(40) for _ in range(k)] for _ in range(n)], dtype=bool).reshape(n, k)
        C = np.where(keep, np.array([src.fdp.ConsumeIntInRange(-4, 4) / 4 for _ in range(n * k)]).reshape(n, k), 0)
        M = t.models[0]
        down = src.chance(40)
        if down:
            if not t.extra["updates"]:
                return
            C = np.array(src.pick(t.extra["updates"]))
            if C.shape[0] != n or not spd_eigen_ok(M - C @ C.T):
                return
        new = M - C @ C.T if down else M + C @ C.T
        Cs = sp.csc_array(C)
        Cs.indptr, Cs.indices = Cs.indptr.astype(t.analysed.indptr.dtype), Cs.indices.astype(t.analysed.indptr.dtype)
        if C.shape[1] == 1 and src.chance(20):
            Cs = sp.coo_array(C[:, 0])  # one column as a 1-D array
        elif src.chance(20):
            Cs = sp.csr_array(C)
        if t.analysed_dense.dtype.kind == "c":
            Cs = Cs.astype(np.complex128)
        ok = change_matrix(t, new, t.factor.downdate if down else t.factor.update, Cs)
        # A deleted row may be deleted no more: adding it back is left alone.
        t.extra["deleted"] = []
        if ok and not down:
            t.extra["updates"].append(C.tolist())

    def rowdel(src, t):
        if len(t.models) != 1 or t.unknown:
            return
        n = t.factor_n
        if n == 0:
            return
        k = src.fdp.ConsumeIntInRange(0, n - 1)
        p = t.factor.perm
        Mp = permuted(t.models[0], p)
        Mp[k, :] = 0
        Mp[:, k] = 0
        Mp[k, k] = 1
        if change_matrix(t, unpermuted(Mp, p), t.factor.rowdel, k):
            t.extra["deleted"].append(k)

    def rowadd(src, t):
        # Only on a row deleted before: the library requires it.
        if len(t.models) != 1 or t.unknown or not t.extra["deleted"]:
            return
        k = src.pick(t.extra["deleted"])
        n = t.factor_n
        p = t.factor.perm
        c = np.array([src.fdp.ConsumeIntInRange(-4, 4) / 4 if src.chance(40) else 0.0 for _ in range(n)],
                     dtype=t.analysed_dense.dtype)
        c[k] = 1.0 + abs(c).sum() + src.fdp.ConsumeIntInRange(0, 8)
        base = permuted(t.models[0], p)
        for _ in range(4):
            Mp = base.copy()
            Mp[:, k] = c
            Mp[k, :] = c.conj()
            if spd_eigen_ok(Mp):
                break
            c[np.arange(n) != k] /= 4
        else:
            return
        C = sp.csc_array(c.reshape(n, 1))
        C.indptr, C.indices = C.indptr.astype(t.analysed.indptr.dtype), C.indices.astype(t.analysed.indptr.dtype)
        if change_matrix(t, unpermuted(Mp, p), t.factor.rowadd, k, C):
            t.extra["deleted"].remove(k)

    def change_factor(src, t):
        # Every model is positive definite, so either form exists.
        attempt(t.factor.change_factor, src.pick(["LL", "LDL", None]))

    def get_factor(src, t):
        kind, lower = src.pick(["LL", "LDL", None]), src.pick([True, False, None])
        ok, parts = attempt(t.factor.get_factor, kind, lower)
        if not ok or len(t.models) != 1 or t.unknown:
            return
        M = permuted(t.models[0], t.factor.perm)
        rel = tolerance(M)
        if rel is None:
            return
        T, D = (parts if isinstance(parts, tuple) else (parts, None))
        T = T.toarray()
        lower_now = t.extra["lower"] if lower is None else lower
        L = T if lower_now else T.conj().T
        product = L @ (D.toarray() if D is not None else np.eye(len(M))) @ L.conj().T
        check_close(f"CholeskyFactor.get_factor({kind!r}, {lower!r}) product against P A P^T", product, M, rel)

    def determinant(src, t):
        ok, result = attempt(t.factor.slogdet)
        if not ok or len(t.models) != 1 or t.unknown:
            return
        sign, logabs = result
        M = t.models[0]
        rel = tolerance(M)
        want_sign, want_log = np.linalg.slogdet(M)
        if rel is not None and not (abs(sign - want_sign) <= 1e-8 and
                                    abs(logabs - want_log) <= 1e-8 * max(1.0, abs(want_log)) + len(M) * rel):
            raise WrongAnswer(f"CholeskyFactor.slogdet: {(sign, logabs)}, expected {(want_sign, want_log)}")

    def inverse(src, t):
        ok, inv = attempt(t.factor.inv)
        if ok:
            check_any("CholeskyFactor.inv", t, lambda w, M, inv: check_solve(w, M, inv, np.eye(len(M))), inv)

    def resymbol(src, t):
        """resymbol with the matrix factored (a symmetric one whole or as the
        triangle the factor reads, an unsymmetric one as given): the factor
        must still solve it."""
        if len(t.models) != 1 or t.unknown:
            return
        M = t.models[0]
        kind = t.extra["sym_kind"]
        if kind == "sym":
            is_permuted = src.chance(50)
            A = permuted(M, t.factor.perm) if is_permuted else M
            form = src.pick(["whole", "triangle", "triangle"])
            if form == "triangle":
                A = np.tril(A) if t.extra["lower"] else np.triu(A)
        elif t.extra.get("given") is not None:
            is_permuted, A = False, t.extra["given"]
        else:
            return
        A = sp.csc_array(A)
        A.indptr, A.indices = A.indptr.astype(t.analysed.indptr.dtype), A.indices.astype(t.analysed.indptr.dtype)
        if change_matrix(t, M, t.factor.resymbol, A, is_permuted):
            b = np.arange(1.0, t.factor_n + 1)
            ok, x = attempt(t.factor.solve, b)
            if ok:
                check_any(f"CholeskyFactor.solve after resymbol ({kind}, lower={t.extra['lower']}, "
                          f"is_permuted={is_permuted})", t, check_solve, x, b)

    def check_views(t, what):
        """L, D and R are the factor's as it is now: L D L^H = P M P^T, R = L^H,
        D the identity of an LL' factor and L unit triangular in an LDL' one."""
        if len(t.models) != 1 or t.unknown:
            return
        f = t.factor
        ok, parts = attempt(lambda: (f.L, f.D, f.R, f.is_ll, f.perm))
        if not ok:
            return
        L, D, R, is_ll, perm = parts
        M = permuted(t.models[0], perm)
        rel = tolerance(M)
        if rel is None:
            return
        L, D, R = L.toarray(), D.toarray(), R.toarray()
        check_close(f"CholeskyFactor.L @ D @ L^H {what}", L @ D @ L.conj().T, M, rel)
        check_close(f"CholeskyFactor.R against L^H {what}", R, L.conj().T, 1e-15)
        if is_ll and not np.array_equal(D, np.eye(len(M))):
            raise WrongAnswer(f"CholeskyFactor.D of an LL' factor is not the identity {what}: {np.diag(D)!r}")
        if not is_ll and not np.allclose(np.diag(L), 1.0, rtol=0, atol=1e-15):
            raise WrongAnswer(f"CholeskyFactor.L of an LDL' factor is not unit triangular {what}: {np.diag(L)!r}")

    def views(src, t):
        """The views read, then the kind changed (get_factor or change_factor), then read again."""
        f = t.factor
        if src.chance(70):
            attempt(lambda: [getattr(f, name) for name in src.pick([("L",), ("D",), ("R",), ("L", "D", "R"),
                                                                     ("D", "L"), ("R", "L")])])
        how, kind = src.pick(["get_factor", "change_factor", "none"]), src.pick(["LL", "LDL", None])
        if how == "get_factor":
            attempt(f.get_factor, kind, src.pick([True, False, None]))
        elif how == "change_factor":
            attempt(f.change_factor, kind)
        check_views(t, f"after {how}({kind!r})")

    def attributes(src, t):
        ok, perm = attempt(lambda: t.factor.perm)
        if ok:
            check_permutation("CholeskyFactor.perm", perm, t.factor_n)
        attempt(lambda: (t.factor.L, t.factor.D, t.factor.R, t.factor.factor, t.factor.colcount, t.factor.nnz,
                         t.factor.rcond, t.factor.is_ll, t.factor.is_super, repr(t.factor)))

    def copy_factor(src, t):
        ok, other = attempt(t.factor.copy)
        if not ok:
            return None
        clone = t.clone(other)
        clone.factor_n = t.factor_n
        return clone

    ops = {"factorize": factorize, "solve": solve, "update": update, "rowdel": rowdel, "rowadd": rowadd,
           "change_factor": change_factor, "get_factor": get_factor, "determinant": determinant,
           "inverse": inverse, "resymbol": resymbol, "attributes": attributes, "copy": copy_factor, "views": views}

    def run(src):
        itype, is_complex = src.pick(INDEX_TYPES), src.chance(40)
        sym_kind = src.pick(["sym", "sym", "sym", "row", "col"])
        if sym_kind == "sym":
            n = src.fdp.ConsumeIntInRange(0, 10)
            A, dense = dominant(src, n, itype, is_complex, hermitian=True)
            order_n = n
        else:
            m, k = src.fdp.ConsumeIntInRange(1, 6), src.fdp.ConsumeIntInRange(1, 6)
            # Full rank on the side that is factored.
            A, dense = full_rank(src, m, max(m, k) if sym_kind == "row" else min(m, k), itype, is_complex)
            order_n = A.shape[0] if sym_kind == "row" else A.shape[1]
        lower = src.pick([True, False])
        ok, F = attempt(cholmod.CholeskyFactor, A, lower=lower, order=src.pick(CHOLMOD_ORDERS), sym_kind=sym_kind,
                        supernodal_mode=src.pick(["auto", "simplicial", "supernodal"]))
        if not ok:
            return
        tracked = Tracked(F, A, dense)
        tracked.factor_n = order_n
        tracked.extra.update(sym_kind=sym_kind, lower=lower, deleted=[], updates=[], given=None)
        if src.chance(80):
            factorize(src, tracked)
        run_steps(src, [tracked], ops)
    run.__name__ = "cholmod.life_cycle"
    return run


def targets(modules):
    made = []
    for name, make in [("klu", klu_life), ("umfpack", umfpack_life), ("spqr", spqr_life), ("cholmod", cholmod_life)]:
        if name in modules:
            made.append(make(modules))
    return made
