"""What every test file may use: the `needs_hooks` marker and shared fixtures;
and, on a pytest-xdist worker, its share of the cores for the BLAS.

Matrices come from matrices.py (and spqr_matrices.py), other shared checks
from helpers.py and native_tracebacks.py."""
import contextlib
import gc
import importlib.util
import os
import sys

import pytest

# A build with MORLAX_TEST_HOOKS=ON has the hook module and a `_testing`
# table in every extension module; the normal build has neither.
TEST_BUILD = importlib.util.find_spec("morlax._rt_test") is not None


def pytest_configure(config):
    config.addinivalue_line("markers", "needs_hooks: needs the test hooks of a MORLAX_TEST_HOOKS build")
    # pytest-xdist's own marker, known without the plugin too (a serial run).
    config.addinivalue_line("markers", "xdist_group(name): run on the same worker as the other tests of the group")
    workers = getattr(config, "workerinput", {}).get("workercount")
    if workers:
        # A worker among others, one per core: the BLAS and OpenMP under
        # SuiteSparse (and NumPy's BLAS) get this worker's share of the cores,
        # set before any of them loads, instead of a thread per core in every
        # worker, which would spin waiting for one another. A caller's own
        # setting stays.
        share = str(max(1, len(os.sched_getaffinity(0)) // workers))
        for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
            os.environ.setdefault(name, share)


def pytest_collection_modifyitems(config, items):
    if TEST_BUILD:
        return
    skip = pytest.mark.skip(reason="needs the MORLAX_TEST_HOOKS build")
    for item in items:
        if item.get_closest_marker("needs_hooks"):
            item.add_marker(skip)


@pytest.fixture
def live():
    """live(): SuiteSparse allocations alive now (after a collection), as the
    test build of morlax.cholmod counts them."""
    import morlax.cholmod as cholmod

    if not TEST_BUILD:
        pytest.skip("needs the MORLAX_TEST_HOOKS build")
    count = cholmod._testing["live_allocations"]

    def live():
        gc.collect()
        return count()

    return live


@pytest.fixture
def allocations_failing_after():
    """allocations_failing_after(k): a context manager in which SuiteSparse's
    allocator, which the test build of morlax.cholmod replaces for the whole
    process (every module's), lets k allocations succeed and fails every later
    one.  What it yields has, on exit, the number of allocations `requested`
    inside: at most k when none failed.  Allocations succeed again on exit,
    and after the test whatever happened."""
    import morlax.cholmod as cholmod

    if not TEST_BUILD:
        pytest.skip("needs the MORLAX_TEST_HOOKS build")
    fail_allocations = cholmod._testing["fail_allocations"]

    class Budget:
        requested = None

    @contextlib.contextmanager
    def failing_after(k):
        budget = Budget()
        fail_allocations(k)
        try:
            yield budget
        finally:
            budget.requested = fail_allocations(None)

    try:
        yield failing_after
    finally:
        fail_allocations(None)


@pytest.fixture
def frequent_switches():
    """The GIL handed to another thread as often as the interpreter allows."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


@pytest.fixture
def warn_calls(monkeypatch):
    """warn_calls(module): replaces the module's global `warnings` by a recorder
    and returns the list of (message, category, stacklevel) its warn() calls add."""
    def record(module):
        seen = []

        class Recorder:
            @staticmethod
            def warn(message, category, stacklevel=1):
                seen.append((message, category, stacklevel))

        monkeypatch.setattr(module, "warnings", Recorder)
        return seen

    return record
