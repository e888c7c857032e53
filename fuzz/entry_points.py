"""The public entry points with checked answers:

- stale flags: a csc_array whose cached canonical flags SciPy no longer
  deserves (rows of a column out of order, or a row repeated through an
  explicit zero) but which still is the same matrix, given to every module's
  entry points (matrices, right-hand sides, update columns): each must
  answer as for its canonical form (refusing it is a finding where the
  canonical form is answered);
- one-shot solvers and factorizations with keyword options, control records
  and sparse right-hand sides of every format;
- the orderings with their options (thresholds, constraints, the nested
  dissection settings) and their Control arrays, whose answers must be
  permutations that keep the promises made of them.
"""
import math

import numpy as np
import scipy.sparse as sp
from morlax.utils import validate_csc_input

from life_cycles import attempt
from reference import (INDEX_TYPES, WrongAnswer, check_close, check_least_squares, check_permutation,
                       check_residual, check_solve, csc, dominant_parts, full_rank, make_stale, pattern, rhs,
                       structural, to_dense, tolerance)

ODD_VALUES = [None, True, False, 0, 1, -1, 2, 0.5, -0.5, 1e-300, 1e300, math.nan, math.inf, -math.inf, 2**31, 2**63,
              -2**63, 2**64, "", "x", "amd", b"amd", 1j, [1], np.float32(0.5), np.int64(3), np.bool_(True)]


def option(src, valid, exact=None):
    """A value for an option: one of `valid` mostly, else anything. Returns
    (value, exact): exact tells whether the value is one of `exact` (the valid
    values that keep answers checkable; all of `valid` if not given)."""
    exact = valid if exact is None else exact
    value = src.pick(valid) if src.chance(85) else src.pick(ODD_VALUES)
    return value, any(value is v or (type(value) is type(v) and value == v) for v in exact)


def options(src, table):
    """Keyword options drawn from {name: (valid, exact)}; (kwargs, all exact)."""
    kwargs, exact = {}, True
    for name, (valid, exact_values) in table.items():
        if src.chance(40):
            kwargs[name], ok = option(src, valid, exact_values)
            exact = exact and ok
    if src.chance(3):
        kwargs[src.pick(["bogus", "A", "b", "self"])] = 1
        exact = False
    return kwargs, exact


def square(src, hermitian=False, extra_zeros=False, itype=None):
    """A dominant square matrix (Hermitian positive definite with hermitian):
    (csc_array, dense)."""
    n = src.fdp.ConsumeIntInRange(0, 9)
    keep, dense = dominant_parts(src, n, src.chance(40), hermitian)
    if extra_zeros:
        keep = keep | pattern(src, n, n)  # explicit zeros where dense is zero
    return csc(keep, dense, itype or src.pick(INDEX_TYPES)), dense


# ---- stale flags ----------------------------------------------------------------------


def block_upper(what, pattern_dense, p, q, r, n):
    """pattern_dense[p][:, q] is block upper triangular with the blocks r."""
    P = pattern_dense[np.ix_(p, q)]
    ends = list(r[: list(r).index(n) + 1]) if n in list(r) else None
    if ends is None or ends[0] != 0:
        raise WrongAnswer(f"{what}: block boundaries {r!r} for n={n}")
    block_of = np.zeros(n, dtype=int)
    for b in range(len(ends) - 1):
        block_of[ends[b]:ends[b + 1]] = b
    rows, cols = np.nonzero(P)
    if np.any(block_of[rows] > block_of[cols]):
        raise WrongAnswer(f"{what}: an entry below the diagonal blocks:\n{P.astype(int)}\n r={r!r}")


def recanonical(A):
    """The canonical form of A's stored entries (a moved explicit zero moves the pattern)."""
    B = sp.csc_array((A.data.copy(), A.indices.copy(), A.indptr.copy()), shape=A.shape)
    B.sum_duplicates()
    return B


def stale_attempt(what, call, A, *args, **kwargs):
    """attempt(call, A, ...) with a stale-flag A: a refusal is a finding when
    the canonical form of A is answered (such a matrix is answered as its
    canonical form)."""
    ok, out = attempt(call, A, *args, **kwargs)
    if not ok and attempt(call, recanonical(A), *args, **kwargs)[0]:
        raise WrongAnswer(f"{what}: a csc_array whose canonical flag is stale refused, its canonical form answered:\n"
                          f"indptr={A.indptr!r}\nindices={A.indices!r}\ndata={A.data!r}")
    return ok, out


def stale_orderings(modules, A, dense, canonical):
    n = A.shape[0]
    canonical = recanonical(A)
    stored = structural(canonical)
    for module, name in [("amd", "amd"), ("camd", "camd"), ("colamd", "colamd"), ("colamd", "symamd"),
                         ("ccolamd", "ccolamd"), ("ccolamd", "csymamd")]:
        if module in modules:
            ok, p = stale_attempt(name, getattr(modules[module], name), A)
            if ok:
                check_permutation(f"{name} of a stale csc_array", p, n)
    if "btf" in modules:
        btf = modules["btf"]
        ok, out = stale_attempt("btf", btf.btf, A)
        if ok:
            p, q, r = out
            q = btf.btf_q_permutation(q)
            check_permutation("btf p of a stale csc_array", p, n)
            check_permutation("btf q of a stale csc_array", q, n)
            block_upper("btf of a stale csc_array", stored, p, q, r, n)
        ok, out = stale_attempt("strongcomp", btf.strongcomp, A)
        if ok:
            p, r = out
            check_permutation("strongcomp of a stale csc_array", p, n)
            block_upper("strongcomp of a stale csc_array", stored, p, p, r, n)
        ok, jmatch = stale_attempt("maxtrans", btf.maxtrans, A)
        if ok:
            want = btf.maxtrans(canonical)
            matched = [(i, j) for i, j in enumerate(jmatch) if j >= 0]
            if np.sum(want >= 0) != len(matched) or any(not stored[i, j] for i, j in matched) or \
                    len({j for _, j in matched}) != len(matched):
                raise WrongAnswer(f"maxtrans of a stale csc_array: {jmatch!r}, canonical {want!r}")


def stale_lu(modules, src, A, dense, canonical):
    n = A.shape[0]
    b, bd = rhs(src, n, dense.dtype.kind == "c")
    for module, solve, factor in [("klu", "klu_solve", "KLUFactor"), ("umfpack", "umf_solve", "UMFFactor"),
                                  ("spqr", "spqr_solve", "SPQRFactor")]:
        if module not in modules:
            continue
        ok, x = stale_attempt(solve, getattr(modules[module], solve), A, b)
        if ok:
            check_solve(f"{solve} of a stale csc_array", dense, x, bd)
        # Analysed canonical, refactored stale.
        ok, F = attempt(getattr(modules[module], factor), canonical)
        if ok and stale_attempt(f"{factor}.factorize", lambda M: getattr(modules[module], factor)(canonical).factorize(M),
                                A)[0] and attempt(F.factorize, A)[0]:
            ok, x = attempt(F.solve, b)
            if ok:
                check_solve(f"{factor}.factorize of a stale csc_array", dense, x, bd)
    if "spqr" in modules:
        ok, out = stale_attempt("spqr", modules["spqr"].spqr, A, mode="economic")
        if ok:
            Q, R, E = out
            E = np.arange(n) if E is None else E
            rel = tolerance(dense)
            if rel is not None:
                check_close("spqr of a stale csc_array: Q R against A E", (Q @ R).toarray(), dense[:, E], rel)


def stale_cholmod(modules, src, A, dense, canonical):
    cholmod = modules["cholmod"]
    n = A.shape[0]
    b, bd = rhs(src, n, dense.dtype.kind == "c")
    lower = src.chance(50)
    for name, call in [("cho_solve", lambda M: cholmod.cho_solve(M, b, lower=lower)),
                       ("ldl_factor", lambda M: cholmod.ldl_factor(M, lower=lower).solve(b)),
                       ("cho_factor", lambda M: cholmod.cho_factor(M, lower=lower).solve(b)),
                       ("CholeskyFactor.factorize",
                        lambda M: cholmod.CholeskyFactor(canonical, lower=lower).factorize(M).solve(b))]:
        ok, x = stale_attempt(name, call, A)
        if ok:
            check_solve(f"{name} of a stale csc_array", dense, x, bd)
    stored = recanonical(A)  # a moved explicit zero moves the pattern
    for name in ("etree", "symbfact"):
        ok, got = stale_attempt(name, getattr(cholmod, name), A)
        if ok:
            want = getattr(cholmod, name)(stored)
            for g, w in zip(got if isinstance(got, tuple) else (got,), want if isinstance(want, tuple) else (want,)):
                if isinstance(w, np.ndarray) and not np.array_equal(g, w):
                    raise WrongAnswer(f"{name} of a stale csc_array: {got!r}, canonical {want!r}")
    for name in ("nesdis", "metis", "bisect"):
        stale_attempt(name, getattr(cholmod, name), A)
    ok, F = attempt(cholmod.cho_factor, canonical)
    if ok:
        # Update columns and row additions with stale flags.
        C = canonical[:, [src.fdp.ConsumeIntInRange(0, n - 1)]] * 0.25
        C = sp.csc_array(C)
        C.indptr, C.indices = C.indptr.astype(A.indptr.dtype), C.indices.astype(A.indptr.dtype)
        if dense.dtype.kind != "c" and make_stale(src, C):
            c = C.toarray()
            if attempt(F.update, C)[0]:
                ok, x = attempt(F.solve, bd)
                if ok:
                    check_solve("CholeskyFactor.update with a stale column", dense + c @ c.T, x, bd)
        attempt(F.resymbol, A, src.chance(50))


def stale_target(modules):
    def run(src):
        hermitian = src.chance(60)
        A, dense = square(src, hermitian=hermitian, extra_zeros=True)
        canonical = A.copy()
        if not make_stale(src, A):
            return
        if hermitian and "cholmod" in modules and src.chance(50):
            stale_cholmod(modules, src, A, dense, canonical)
        elif src.chance(30):
            stale_orderings(modules, A, dense, canonical)
        else:
            stale_lu(modules, src, A, dense, canonical)
        ok, out = stale_attempt("validate_csc_input", validate_csc_input, A)
        if ok:
            B = out[0]
            if B is not A and not np.array_equal(B.toarray(), dense):
                raise WrongAnswer("validate_csc_input changed the matrix")
    run.__name__ = "stale_flags"
    return run


# ---- one-shot solvers and factorizations with options ---------------------------------

KLU_OPTIONS = {
    "tol": ([0.0, 0.001, 0.1, 1.0, 1.5, -0.1], [0.0, 0.001, 0.1, 1.0]),
    "memgrow": ([1.2, 1.0, 0.5, 10.0], [1.2, 10.0]),
    "initmem_amd": ([1.2, 1.0, 0.5, 20.0], [1.2, 20.0]),
    "initmem": ([10.0, 0.0, 1e-3], [10.0, 1e-3]),
    "maxwork": ([0.0, -1.0, 1.0, 1e9], None),
    "btf": ([True, False, 0, 1], None),
    "ordering": (["AMD", "COLAMD", "user_perm", "user_func", "amd", 0, 1], ["AMD", "COLAMD", 0, 1]),
    "scale": (["none_no_check", "none", "sum", "max", "bogus", 2, -1], ["none_no_check", "none", "sum", "max"]),
}

UMF_OPTIONS = {
    "print_level": ([0, -1, 0], [0, -1]),
    "dense_row": ([0.2, 0.0, -1.0, 10.0], None),
    "dense_col": ([0.2, 0.0, -1.0, 10.0], None),
    "blas3_block_size": ([32, 1, 0, -1], [32, 1]),
    "strategy": (["auto", "unsymmetric", "symmetric", "bogus", 0, 3], ["auto", "unsymmetric", "symmetric"]),
    "ordering_method": (["cholmod", "amd", "given", "none", "metis", "best", "user", "metis_guard", 7],
                        ["cholmod", "amd", "none", "metis", "best", "metis_guard"]),
    "fixQ": ([-1, 0, 1, 5], [-1, 0, 1]),
    "amd_dense": ([10, -1, 0, 1e9], None),
    "aggressive": ([True, False], None),
    "singletons": ([True, False], None),
    "pivot_tol": ([0.1, 0.5, 1.0, 0.0, -1.0, 2.0], [0.1, 0.5, 1.0]),
    "alloc_init": ([0.7, 0.0, -1.0, 1.0, 1e-9], None),
    "sym_pivot_tol": ([0.001, 0.1, 1.0, 0.0, 2.0], [0.001, 0.1, 1.0]),
    "row_scale": (["none", "sum", "max", "x", 9], ["none", "sum", "max"]),
    "front_alloc_init": ([0.5, 0.0, -1.0, 1.0, -0.5], None),
    "droptol": ([0.0, 0.0, 1e-3, 1.0, -1.0], [0.0, -1.0]),
    "ir_steps": ([2, 0, 1, 100, -1], [2, 0, 1, 100]),
    "sym_thresh": ([0.3, 0.0, 1.0, -1.0], None),
    "nnzdiag_thresh": ([0.9, 0.0, 1.0, -1.0], None),
    "compiled_with_blas": ([True, False], []),
}


def control_record(src, cls, table):
    """A control record with options set as keywords or as attributes (any
    of them may be refused): (record or None, exact)."""
    kwargs, exact = options(src, table)
    if src.chance(50):
        ok, record = attempt(cls, **kwargs)
        return (record, exact) if ok else (None, True)
    ok, record = attempt(cls)
    if not ok:
        return None, True
    for name, value in kwargs.items():
        if not attempt(setattr, record, name, value)[0]:
            pass
    return record, exact


def one_shot_lu(modules, src):
    A, dense = square(src)
    b, bd = rhs(src, A.shape[0], dense.dtype.kind == "c")
    batch, batch_exact = option(src, [100, 1, 2, 10**9], [100, 1, 2, 10**9])
    which = src.pick([m for m in ("klu", "umfpack") if m in modules])
    if which == "klu":
        klu = modules["klu"]
        transpose = src.chance(30)
        if src.chance(50):
            control, exact = control_record(src, klu.KLUControl, KLU_OPTIONS)
            ok, x = attempt(klu.klu_solve, A, b, control=control, transpose=transpose, rhs_batch_size=batch)
        else:
            kwargs, exact = options(src, KLU_OPTIONS)
            ok, x = attempt(klu.klu_solve, A, b, transpose=transpose, rhs_batch_size=batch, **kwargs)
        if ok and exact and batch_exact:
            if transpose and bd.ndim == 2:
                check_solve("klu_solve(transpose=True)", dense.T, to_dense(x).T, bd.T) \
                    if bd.shape[0] == bd.shape[1] else None
            else:
                check_solve(f"klu_solve(transpose={transpose})", dense.T if transpose else dense, x, bd)
    else:
        umfpack = modules["umfpack"]
        trans, trans_exact = option(src, ["N", "T", "H"], ["N", "T", "H"])
        if src.chance(50):
            control, exact = control_record(src, umfpack.UMFControl, UMF_OPTIONS)
            if control is not None:
                attempt(setattr, control, "print_level", 0)
            ok, x = attempt(umfpack.umf_solve, A, b, trans=trans, rhs_batch_size=batch, control=control)
        else:
            kwargs, exact = options(src, UMF_OPTIONS)
            kwargs["print_level"] = 0
            ok, x = attempt(umfpack.umf_solve, A, b, trans=trans, rhs_batch_size=batch, **kwargs)
        if ok and exact and batch_exact and trans_exact:
            M = {"N": dense, "T": dense.T, "H": dense.conj().T}[trans]
            check_solve(f"umf_solve(trans={trans!r})", M, x, bd)


def one_shot_spqr(modules, src):
    spqr = modules["spqr"]
    m, n = src.fdp.ConsumeIntInRange(1, 8), src.fdp.ConsumeIntInRange(1, 8)
    A, dense = full_rank(src, m, n, src.pick(INDEX_TYPES), src.chance(40))
    order, order_exact = option(src, ["default", "fixed", "natural", "colamd", "amd", "metis", "best", "cholmod",
                                      "bestamd", None])
    tol, tol_exact = option(src, [None, 0.0, -1.0, 1e-12], [None, 0.0, -1.0, 1e-12])
    call = src.pick(["solve", "spqr", "factor"])
    if call == "solve":
        transpose, min2norm = src.chance(40), src.chance(70)
        b, bd = rhs(src, n if transpose else m, dense.dtype.kind == "c")
        batch, batch_exact = option(src, [100, 1, 2], [100, 1, 2])
        ok, x = attempt(spqr.spqr_solve, A, b, transpose=transpose, min2norm=min2norm, rhs_batch_size=batch)
        if not ok or not batch_exact:
            return
        system = dense.T if transpose else dense  # the plain transpose, for complex A too
        what = f"spqr_solve(transpose={transpose}, min2norm={min2norm}) of a {m} x {n} {dense.dtype} matrix"
        if system.shape[0] >= system.shape[1] or min2norm:
            check_least_squares(what, system, x, bd)
        else:
            check_residual(what, system, x, bd)
    elif call == "spqr":
        mode, mode_exact = option(src, ["full", "economic", "r", "householder"])
        ok, out = attempt(spqr.spqr, A, mode=mode, order=order, tol=tol)
        if not (ok and mode_exact and order_exact and tol_exact) or mode in ("r", "householder"):
            if ok and mode == "householder" and mode_exact:
                house = out[0]
                X = np.eye(m)
                method, method_exact = option(src, ["QX", "QTX", "XQ", "XQT"])
                ok, Y = attempt(spqr.spqr_qmult, house, sp.csc_array(X) if src.chance(40) else X, method)
                if ok and method_exact:
                    Q = to_dense(Y)
                    Q = Q if method in ("QX", "XQ") else Q.conj().T
                    check_close("spqr_qmult(householder) is unitary", Q.conj().T @ Q, np.eye(m), 1e-10)
            return
        Q, R, E = out
        E = np.arange(n) if E is None else E  # None stands for the identity
        rel = tolerance(dense)
        if rel is not None:
            check_permutation("spqr E", E, n)
            check_close(f"spqr(mode={mode!r}) Q R against A E", (Q @ R).toarray(), dense[:, E], rel)
    else:
        singletons, _ = option(src, [True, False])
        ok, F = attempt(spqr.spqr_factor, A, use_singletons=singletons, order=order, tol=tol)
        if ok and order_exact and tol_exact and m >= n:
            b, bd = rhs(src, m, dense.dtype.kind == "c")
            ok, x = attempt(F.solve, b)
            if ok and F.rank == n:
                check_least_squares(f"spqr_factor of a {m} x {n} matrix", dense, x, bd)


def one_shot_cholmod(modules, src):
    cholmod = modules["cholmod"]
    A, dense = square(src, hermitian=True)
    n = A.shape[0]
    beta, beta_exact = option(src, [0.0, 0.5, 2.0, -0.0], [0.0, 0.5, 2.0, -0.0])
    lower, lower_exact = option(src, [True, False])
    order, order_exact = option(src, ["default", "best", "natural", "amd", "metis", "nesdis", "colamd",
                                      "postordered", "given", None])
    sym_kind, kind_exact = option(src, ["sym", "row", "col"])
    mode, mode_exact = option(src, ["auto", "simplicial", "supernodal"])
    exact = beta_exact and lower_exact and order_exact and kind_exact and mode_exact
    M = {"row": dense @ dense.conj().T, "col": dense.conj().T @ dense}.get(sym_kind if kind_exact else "", dense)
    M = M + (beta if isinstance(beta, float) else 0.0) * np.eye(n)
    b, bd = rhs(src, n, dense.dtype.kind == "c")
    call = src.pick(["cho_solve", "cho_factor", "ldl_factor", "cholesky", "ldl"])
    if call == "cho_solve":
        ok, x = attempt(cholmod.cho_solve, A, b, lower=lower, order=order)
        if ok and lower_exact and order_exact:
            check_solve("cho_solve", dense, x, bd)
        return
    kwargs = dict(lower=lower, order=order, sym_kind=sym_kind, supernodal_mode=mode)
    ok, out = attempt(getattr(cholmod, call), A, beta, **kwargs)
    if not ok or not exact:
        return
    rel = tolerance(M)
    if call in ("cho_factor", "ldl_factor"):
        system, system_exact = option(src, ["A", "LDLt", "LD", "DLt", "L", "Lt", "D"], ["A"])
        ok, x = attempt(out.solve, b, system=system)
        if ok and system_exact:
            check_solve(f"{call}(...).solve", M, x, bd)
    elif rel is not None:
        parts = out if isinstance(out, tuple) else (out,)
        T = parts[0].toarray()
        p = parts[-1] if order is not None else np.arange(n)
        D = parts[1].toarray() if call == "ldl" else np.eye(n)
        L = T if lower else T.conj().T
        check_close(f"{call}(lower={lower}, order={order!r}) factors against P A P^T", L @ D @ L.conj().T,
                    M[np.ix_(p, p)], rel)


def one_shot_target(modules):
    choices = []
    if "klu" in modules or "umfpack" in modules:
        choices.append(one_shot_lu)
    if "spqr" in modules:
        choices.append(one_shot_spqr)
    if "cholmod" in modules:
        choices.append(one_shot_cholmod)

    def run(src):
        src.pick(choices)(modules, src)
    run.__name__ = "solvers_with_options"
    return run


# ---- orderings with options -----------------------------------------------------------


def wrapped(src, values):
    """int64 values some of which lie a multiple of 2^32 away from their own
    (2^32 + 2 in place of 2): narrowed to int32 they would pass."""
    values = np.array(values, dtype=np.int64)
    for k in {src.fdp.ConsumeIntInRange(0, len(values) - 1) for _ in range(src.fdp.ConsumeIntInRange(1, 2))}:
        values[k] += src.pick([2**32, -2**32, 2**33, 2**62])
    return values


def constraints_of(src, n):
    """(constraints, valid, must_refuse): a valid array, or one a call may
    refuse or read as it likes, or int64 values beyond int32 it must refuse."""
    valid = np.array([src.fdp.ConsumeIntInRange(0, max(n - 1, 0)) for _ in range(n)], dtype=np.int64)
    if src.chance(75):
        return valid, True, False
    if n and src.chance(40):
        return wrapped(src, valid), False, True
    return src.pick([valid[:-1] if n else [0], valid + n, -valid - 1, valid.astype(float) + 0.5, "x",
                     [list(valid)]]), False, False


def orderings_target(modules):
    def run(src):
        m, n = src.fdp.ConsumeIntInRange(0, 9), src.fdp.ConsumeIntInRange(0, 9)
        keep = pattern(src, m, n)
        A = csc(keep, np.ones((m, n)), src.pick(INDEX_TYPES))
        if src.chance(40) and m == n:
            A = sp.csc_array(A + A.T)
        m, n = A.shape
        thresh = ([10.0, 0.0, -1.0, 0.5, 1e9], None)
        which = src.pick(["amd", "camd", "colamd", "symamd", "ccolamd", "csymamd", "cholmod", "control",
                          "thresholds", "strongcomp"])
        if which == "thresholds":
            dense_thresholds(modules, src)
            return
        if which == "strongcomp":
            if "btf" in modules and m == n:
                strongcomp_q(modules["btf"], src, A)
            return
        if which == "cholmod":
            if "cholmod" in modules:
                ordering_cholmod(modules["cholmod"], src, A)
            return
        if which == "control":
            if "amd" in modules or "camd" in modules:
                control_arrays(modules, src, A)
            return
        module = {"amd": "amd", "camd": "camd", "colamd": "colamd", "symamd": "colamd", "ccolamd": "ccolamd",
                  "csymamd": "ccolamd"}[which]
        if module not in modules:
            return
        fn = getattr(modules[module], which)
        table = {"aggressive": ([True, False, None], None), "return_info": ([True, False], None)}
        if which in ("amd", "camd"):
            table["dense_thresh"] = thresh
        else:
            table["dense_row_thresh"] = table["dense_col_thresh"] = thresh
        if which == "ccolamd":
            table["opt_lu"] = (["lu", "cholesky", None], None)
        kwargs, exact = options(src, table)
        constrained = which in ("camd", "ccolamd", "csymamd") and src.chance(70)
        must_refuse = False
        if constrained:
            kwargs["constraints"], ok, must_refuse = constraints_of(src, n)
            exact = exact and ok
        ok, out = attempt(fn, A, **kwargs)
        if ok and must_refuse:
            raise WrongAnswer(f"{which} accepted constraints beyond int32 that wrap into range: "
                              f"{kwargs['constraints']!r} -> {out!r}")
        if ok and m != n and which in ("amd", "camd", "symamd", "csymamd"):
            raise WrongAnswer(f"{which} of a {m} x {n} matrix answered {out!r}: a symmetric ordering needs a square one")
        if not ok or not exact:
            return
        p = out[0] if isinstance(out, tuple) else out
        check_permutation(f"{which}({kwargs})", p, n)
        if constrained:
            c = np.asarray(kwargs["constraints"])[p]
            if np.any(np.diff(c) < 0):
                raise WrongAnswer(f"{which}: constraints[p] decreases: p={p!r}, constraints={kwargs['constraints']!r}")
    run.__name__ = "orderings_with_options"
    return run


def strongcomp_q(btf, src, A):
    """strongcomp with a column permutation q: a valid one (int32, int64 or
    flipped entries) gives a block upper triangular A[p][:, q]; int64 values
    that wrap to a permutation in int32 must be refused."""
    n = A.shape[0]
    q = np.random.default_rng(src.fdp.ConsumeIntInRange(0, 999)).permutation(n).astype(src.pick(INDEX_TYPES))
    must_refuse = n > 0 and src.chance(40)
    if must_refuse:
        q = wrapped(src, q)
    ok, out = attempt(btf.strongcomp, A, q=q.copy())
    if ok and must_refuse:
        raise WrongAnswer(f"strongcomp accepted q beyond int32 that wraps into a permutation: {q!r} -> {out!r}")
    if ok:
        p, qout, r = out
        check_permutation("strongcomp p", p, n)
        block_upper("strongcomp with q", structural(A), p, btf.btf_q_permutation(qout), r, n)


def full_columns(rows, cols, itype):
    """A rows x cols csc_array with every entry stored, built without a dense copy."""
    indptr = np.arange(0, rows * cols + 1, max(rows, 1), dtype=itype)[: cols + 1]
    indices = np.tile(np.arange(rows, dtype=itype), cols)
    return sp.csc_array((np.ones(rows * cols), indices, indptr), shape=(rows, cols))


def dense_thresholds(modules, src):
    """colamd, ccolamd, symamd and csymamd with dense thresholds from 0 to inf
    on tall and wide matrices, some with full columns of tens of thousands of
    entries. No row or column is empty, so colamd's and ccolamd's stats count
    only dense ones; a threshold at or above every row's (column's) count
    means none is dense (the library's bound, threshold x sqrt(size) or 16,
    is never below it)."""
    itype = src.pick(INDEX_TYPES)
    if src.chance(30):
        long, short = src.pick([50000, 65000, 70000]), src.fdp.ConsumeIntInRange(1, 3)
        A = full_columns(long, short, itype)
        if src.chance(30):
            A = sp.csc_array(A.T)
    else:
        m, n = src.fdp.ConsumeIntInRange(1, 9), src.fdp.ConsumeIntInRange(1, 9)
        if src.chance(50):
            m, n = max(m, n) + src.fdp.ConsumeIntInRange(0, 30), min(m, n)
        keep = pattern(src, m, n)
        keep[np.arange(m), np.arange(m) % n] = True
        keep[np.arange(n) % m, np.arange(n)] = True
        if src.chance(40):
            keep[:, src.fdp.ConsumeIntInRange(0, n - 1)] = True  # a full column
        if src.chance(40):
            keep[src.fdp.ConsumeIntInRange(0, m - 1), :] = True  # a full row
        A = csc(keep, np.ones((m, n)), itype)
    m, n = A.shape
    if m == n and src.chance(30):
        A = sp.csc_array(A + A.T)
    thresholds = [0.0, 0.5, 1.0, 10.0, 16.0, 1e3, 1e5, 1e9, 1e300, math.inf, -1.0, None]
    row_t, col_t = src.pick(thresholds), src.pick(thresholds)
    names = [("colamd", "colamd"), ("ccolamd", "ccolamd")]
    if m == n:
        names += [("colamd", "symamd"), ("ccolamd", "csymamd")]
    module, name = src.pick([(mod, f) for mod, f in names if mod in modules] or [(None, None)])
    if module is None:
        return
    kwargs = {"dense_row_thresh": row_t, "dense_col_thresh": col_t, "return_info": True}
    ok, out = attempt(getattr(modules[module], name), A, **kwargs)
    if not ok:
        return
    what = f"{name}(a {m} x {n} matrix, dense_row_thresh={row_t}, dense_col_thresh={col_t})"
    # One row or one column takes a shortcut: the bare permutation.
    p, stats = out if isinstance(out, tuple) else (out, None)
    check_permutation(what, p, n)
    if name in ("symamd", "csymamd") or stats is None:
        return
    # Dense columns removed may leave rows empty, which count as ignored too, and the other way round.
    row_counts, col_counts = np.diff(A.tocsr().indptr), np.diff(A.indptr)
    rows_sparse = row_t is not None and row_t >= row_counts.max()
    cols_sparse = col_t is not None and col_t >= col_counts.max()
    if rows_sparse and (cols_sparse or not stats.N_cols_ignored) and stats.N_rows_ignored:
        raise WrongAnswer(f"{what}: {stats.N_rows_ignored} rows ignored, though none has more than "
                          f"{row_counts.max()} entries: {stats!r}")
    if cols_sparse and (rows_sparse or not stats.N_rows_ignored) and stats.N_cols_ignored:
        raise WrongAnswer(f"{what}: {stats.N_cols_ignored} columns ignored, though none has more than "
                          f"{col_counts.max()} entries: {stats!r}")


def ordering_cholmod(cholmod, src, A):
    m, n = A.shape
    kind, kind_exact = option(src, ["sym", "row", "col", "lo"])
    size = n if kind == "col" else m
    # A "row" matrix without columns takes the empty shortcut: no permutation.
    kind_exact = kind_exact and not (kind == "row" and n == 0)
    call = src.pick(["nesdis", "metis", "bisect", "symbfact", "etree", "prune"])
    if call == "nesdis" or call == "prune":
        kwargs, exact = options(src, {"nd_small": ([200, 1, 2, 0, -1, 10**9], None),
                                      "nd_components": ([True, False], None),
                                      "nd_oksep": ([1.0, 0.0, 0.5, 2.0, -1.0], None),
                                      "nd_camd": ([0, 1, 2, 3, -1], None)})
        ok, out = attempt(cholmod.nesdis, A, kind=kind, return_separator=True, **kwargs)
        if ok and exact and kind_exact:
            check_permutation(f"nesdis(kind={kind!r}, {kwargs})", out[0], size)
        if ok and call == "prune":
            prune, _ = options(src, {"nd_oksep": ([1.0, 0.0, 0.5, -1.0], None), "nd_small": ([200, 1, 0, -1], None)})
            attempt(out[-1].prune, **prune)
    elif call in ("metis", "bisect"):
        ok, out = attempt(getattr(cholmod, call), A, kind=kind)
        if ok and kind_exact and call == "metis":
            check_permutation(f"metis(kind={kind!r})", out, size)
    elif call == "symbfact":
        kwargs, exact = options(src, {"lower": ([True, False], None), "return_factor": ([True, False], None)})
        attempt(cholmod.symbfact, A, kind=kind, **kwargs)
    else:
        ok, out = attempt(cholmod.etree, A, kind=kind, return_post=src.chance(50))
        if ok and kind_exact and isinstance(out, tuple):
            check_permutation(f"etree(kind={kind!r}) postorder", out[1], size)


def control_arrays(modules, src, A):
    """The private amd/camd kernels with Control arrays of any settings."""
    n = A.shape[1]
    if A.shape[0] != n:
        return
    name = src.pick([m for m in ("amd", "camd") if m in modules])
    control = np.array([src.pick([10.0, 1.0, 0.0, -1.0, 1e300, math.nan, math.inf]) for _ in range(5)])
    p = np.zeros(n, dtype=A.indptr.dtype)
    info = np.zeros(20)
    args = [n, A.indptr, A.indices, p, control, info]
    if name == "camd":
        args.append(np.array([src.fdp.ConsumeIntInRange(0, max(n - 1, 0)) for _ in range(n)], dtype=A.indptr.dtype))
    kernel = getattr(modules[name], f"_{name}_order")
    ok, _ = attempt(kernel, *args)
    if ok:
        check_permutation(f"_{name}_order with Control {control!r}", p, n)
