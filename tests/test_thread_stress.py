"""Factor objects under several threads at once: one shared factor solved,
refactored, copied and read from many threads, and many factors each in its
own thread. The GIL is handed over as often as the interpreter allows, so
every callback into Python inside a method is a chance for another thread to
change the factor under it: the results must stay correct and nothing may crash."""
import importlib
import os
import random
import threading
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

from matrices import shifted_laplacian_2d, with_itype

# The long leak run (scripts/test-leaks) also lengthens the stress.
ROUNDS = 250 if int(os.environ.get("MORLAX_LEAK_ITERATIONS", "0")) >= 1000 else 8
THREADS = 8


def convection(k, itype, dtype=np.float64):
    D = sp.diags_array([-1.0, 1.0], offsets=[-1, 0], shape=(k, k))
    A = (shifted_laplacian_2d(k) + 0.7 * sp.kron(sp.eye_array(k), D)).astype(dtype)
    if np.dtype(dtype).kind == "c":
        A = A + 0.3j * sp.kron(D, sp.eye_array(k))
    return with_itype(A, itype)


def tall(k, itype, dtype=np.float64):
    A = convection(k, itype, dtype)
    return with_itype(sp.vstack([A, sp.eye_array(A.shape[1], dtype=dtype)], format="csc"), itype)


def residual(A, x, b):
    """Relative residual of the system, or of the normal equations for a tall A."""
    if A.shape[0] != A.shape[1]:
        r = A.T.conj() @ (A @ x - b)
        return np.linalg.norm(r) / (np.linalg.norm(A.T.conj() @ b) + 1e-300)
    return np.linalg.norm(A @ x - b) / np.linalg.norm(b)


class Kind:
    """How to build, refactor and use the factor object of one module."""

    def __init__(self, module, matrix, make, refactor, extract, failing):
        self.module, self.matrix, self.make, self.refactor = module, matrix, make, refactor
        self.extract, self.failing = extract, failing


def kinds():
    return {
        "cholmod": Kind("cholmod", shifted_laplacian_2d,
                        lambda m, A: m.CholeskyFactor(A).factorize(A),
                        lambda F, A: F.factorize(A),
                        lambda F: (F.L, F.perm, F.D, F.logdet()),
                        lambda A: -A),  # not positive definite
        "klu": Kind("klu", convection,
                    lambda m, A: m.KLUFactor(A).factorize(A),
                    lambda F, A: F.factorize(A),
                    lambda F: (F.L, F.U, F.F, F.perm_r, F.perm_c, F.rscale, F.info),
                    lambda A: 0 * A),  # singular, same pattern
        "umfpack": Kind("umfpack", convection,
                        lambda m, A: m.UMFFactor(A).factorize(),
                        lambda F, A: F.factorize(A),
                        lambda F: (F.L, F.U, F.perm_r, F.perm_c, F.rscale, F.slogdet()),
                        lambda A: 0 * A),
        "spqr": Kind("spqr", tall,
                     lambda m, A: m.SPQRFactor(A).factorize(A),
                     lambda F, A: F.factorize(A),
                     lambda F: (F.perm, F.rank, F.info),
                     lambda A: 0 * A),  # rank zero
    }


KIND_NAMES = list(kinds())
VARIANTS = [(np.int32, np.float64), (np.int64, np.complex128)]
VARIANT_IDS = ["int32-real", "int64-complex"]


def load(kind):
    return importlib.import_module(f"morlax.{kind.module}")


def run_threads(workers):
    """Starts every worker at once; returns what they raised unexpectedly."""
    start = threading.Barrier(len(workers))
    failures = []

    def wrap(work, seed):
        rng = random.Random(seed)
        start.wait()
        try:
            work(rng)
        except BaseException as exc:  # collected and reported by the test
            failures.append(repr(exc))

    threads = [threading.Thread(target=wrap, args=(w, seed)) for seed, w in enumerate(workers)]
    # The filter is set here once: catch_warnings in each thread would race.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    return failures


@pytest.mark.parametrize("itype, dtype", VARIANTS, ids=VARIANT_IDS)
@pytest.mark.parametrize("name", KIND_NAMES)
def test_one_factor_shared_by_solvers_refactorers_and_copiers(name, itype, dtype, frequent_switches):
    """Every solve answers one of the matrices the factor held; copies too."""
    kind = kinds()[name]
    m = load(kind)
    A0 = kind.matrix(5, itype, dtype)
    A1 = with_itype(A0 * 2.0, itype)  # same pattern, other values
    n = A0.shape[1]
    b = np.linspace(1.0, 2.0, A0.shape[0]).astype(dtype)
    F = kind.make(m, A0)
    bad = []

    def check(x):
        if min(residual(A0, x, b), residual(A1, x, b)) > 1e-8:
            bad.append(x)

    def solver(rng):
        for _ in range(ROUNDS * 4):
            check(F.solve(b))

    def refactorer(rng):
        for _ in range(ROUNDS):
            kind.refactor(F, A1 if rng.random() < 0.5 else A0)

    def copier(rng):
        for _ in range(ROUNDS):
            check(F.copy().solve(b))

    def reader(rng):
        for _ in range(ROUNDS):
            kind.extract(F)

    failures = run_threads([solver, solver, solver, refactorer, refactorer, copier, copier, reader])
    assert failures == []
    assert bad == []
    assert F.solve(b).shape == (n,)


@pytest.mark.parametrize("name", KIND_NAMES)
def test_failing_refactorizations_among_solves_never_crash(name, frequent_switches):
    """Failures leave the shared factor in a state every method refuses cleanly."""
    kind = kinds()[name]
    m = load(kind)
    A0 = kind.matrix(5, np.int32)
    broken = with_itype(kind.failing(A0), np.int32)
    b = np.linspace(1.0, 2.0, A0.shape[0])
    F = kind.make(m, A0)
    errors = tuple(c for c in vars(m).values() if isinstance(c, type) and issubclass(c, Exception)) + (
        ValueError, RuntimeError, TypeError, ZeroDivisionError, np.linalg.LinAlgError)

    def tolerant(call):
        try:
            call()
        except errors:
            pass

    def solver(rng):
        for _ in range(ROUNDS * 4):
            tolerant(lambda: F.solve(b))

    def refactorer(rng):
        for _ in range(ROUNDS):
            tolerant(lambda: kind.refactor(F, broken if rng.random() < 0.5 else A0))

    def user(rng):
        for _ in range(ROUNDS):
            tolerant(lambda: F.copy().solve(b))
            tolerant(lambda: kind.extract(F))

    assert run_threads([solver, solver, refactorer, refactorer, user, user]) == []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        kind.refactor(F, A0)
    assert residual(A0, F.solve(b), b) < 1e-10


def ordering_calls(itype):
    A = shifted_laplacian_2d(6, itype)
    U = convection(6, itype)
    calls = []
    for module, fn, arg in [("amd", "amd", A), ("camd", "camd", A), ("colamd", "colamd", U),
                            ("colamd", "symamd", A), ("ccolamd", "ccolamd", U), ("ccolamd", "csymamd", A),
                            ("btf", "btf", U), ("cholmod", "metis", A), ("cholmod", "nesdis", A),
                            ("cholmod", "etree", A), ("cholmod", "symbfact", A)]:
        f = getattr(importlib.import_module(f"morlax.{module}"), fn)
        calls.append((fn, lambda f=f, arg=arg: f(arg)))
    return calls


def same(a, b):
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, np.ndarray):
        return np.array_equal(a, b)
    return True


@pytest.mark.parametrize("itype", [np.int32, np.int64])
def test_every_thread_with_its_own_factors_and_orderings(itype, frequent_switches):
    """Private factors of different matrices, refactored and solved in every
    thread, and orderings in between, agree with what one thread computes."""
    available = list(kinds().values())
    orderings = ordering_calls(itype)
    expected = {name: call() for name, call in orderings}
    bad = []

    def worker(rng):
        shift = 1.0 + rng.random()
        own = []
        for kind in available:
            m = importlib.import_module(f"morlax.{kind.module}")
            A = with_itype(kind.matrix(4 + rng.randrange(3), itype) * shift, itype)
            own.append((kind, A, kind.make(m, A)))
        for _ in range(ROUNDS):
            kind, A, F = own[rng.randrange(len(own))]
            A2 = with_itype(A * (1.0 + rng.random()), itype)
            kind.refactor(F, A2)
            b = np.arange(1.0, A.shape[0] + 1.0)
            if residual(A2, F.solve(b), b) > 1e-8:
                bad.append(kind.module)
            name, call = orderings[rng.randrange(len(orderings))]
            if not same(call(), expected[name]):
                bad.append(name)

    assert run_threads([worker] * THREADS) == []
    assert bad == []


REINIT = {
    "cholmod": lambda F, A: (F.__init__(A), F.factorize(A)),
    "klu": lambda F, A: (F.__init__(A), F.factorize(A)),
    "umfpack": lambda F, A: (F.__init__(A), F.factorize()),
    "spqr": lambda F, A: (F.__init__(A), F.factorize(A)),
}


@pytest.mark.parametrize("name", KIND_NAMES)
def test_reinitialising_threads_among_readers_and_solvers(name, frequent_switches):
    """Threads that start a shared factor afresh on matrices of other sizes and
    types while others solve, copy and extract: every answer that comes back
    solves one of the matrices, every failure is a clean exception."""
    kind = kinds()[name]
    m = load(kind)
    matrices = [kind.matrix(5, np.int32), kind.matrix(4, np.int64, np.complex128), kind.matrix(3, np.int32)]
    F = kind.make(m, matrices[0])
    errors = tuple(c for c in vars(m).values() if isinstance(c, type) and issubclass(c, Exception)) + (
        ValueError, RuntimeError, TypeError, ZeroDivisionError, np.linalg.LinAlgError)
    if name == "spqr":
        # Between another thread's __init__ and factorize the factor holds an
        # analysis only: SPQRFactor's precondition check answers a solve then
        # with AssertionError.
        errors += (AssertionError,)
    bad = []

    def check(x, b):
        # x has a row per column of the matrix it solves (tall QR factors).
        if all(A.shape[0] != b.shape[0] or x.shape != (A.shape[1],) + b.shape[1:] or residual(A, x, b) > 1e-8
               for A in matrices):
            bad.append(x.shape)

    def tolerant(call):
        try:
            return call()
        except errors:
            return None

    def reinitialiser(rng):
        for _ in range(ROUNDS):
            tolerant(lambda: REINIT[name](F, matrices[rng.randrange(len(matrices))]))

    def solver(rng):
        for _ in range(ROUNDS * 4):
            b = np.linspace(1.0, 2.0, matrices[rng.randrange(len(matrices))].shape[0])
            x = tolerant(lambda: F.solve(b))
            if x is not None:
                check(x, b)

    def user(rng):
        for _ in range(ROUNDS):
            tolerant(lambda: kind.extract(F))
            G = tolerant(F.copy)
            if G is not None:
                tolerant(lambda: kind.extract(G))

    assert run_threads([reinitialiser, reinitialiser, solver, solver, user, user, user]) == []
    assert bad == []


@pytest.mark.parametrize("itype, dtype", VARIANTS, ids=VARIANT_IDS)
def test_umfpack_sparse_solves_among_refactorizations(itype, dtype, frequent_switches):
    """A sparse b is solved a batch at a time, and the library refines every
    column against the factored matrix: another thread refactoring between two
    batches must not leave a column refined against the other matrix's values."""
    m = importlib.import_module("morlax.umfpack")
    A0 = convection(5, itype, dtype)
    A1 = A0.copy()
    A1.data = np.random.default_rng(0).uniform(-1.0, 1.0, A1.data.size).astype(dtype)
    A1.data[A1.indices == np.repeat(np.arange(A1.shape[1]), np.diff(A1.indptr))] = 4.0
    dense = np.random.default_rng(1).standard_normal((A0.shape[0], 12)).astype(dtype)
    B = sp.csc_array(dense)
    F = m.UMFFactor(A0).factorize()
    bad = []
    solvers = 3
    done = []

    def residuals(A, X):
        return np.linalg.norm(A @ X - dense, axis=0) / np.linalg.norm(dense, axis=0)

    def solver(rng):
        try:
            for _ in range(ROUNDS * 2):
                X = F.solve(B, rhs_batch_size=1).toarray()
                bad.extend(np.flatnonzero(np.minimum(residuals(A0, X), residuals(A1, X)) > 1e-8))
        finally:
            done.append(True)

    def refactorer(rng):
        # Until every solver is done, so that any of their batches may meet a
        # refactorization.
        while len(done) < solvers:
            F.factorize(A1 if rng.random() < 0.5 else A0)

    assert run_threads([solver] * solvers + [refactorer] * 2) == []
    assert bad == []
