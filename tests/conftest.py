"""What every test file may use: the `needs_hooks` marker and shared fixtures.

Matrices come from matrices.py (and spqr_matrices.py), other shared checks
from helpers.py and native_tracebacks.py."""
import gc
import importlib.util
import sys

import pytest

# A build with MORLAX_TEST_HOOKS=ON has the hook module and a `_testing`
# table in every extension module; the normal build has neither.
TEST_BUILD = importlib.util.find_spec("morlax._rt_test") is not None


def pytest_configure(config):
    config.addinivalue_line("markers", "needs_hooks: needs the test hooks of a MORLAX_TEST_HOOKS build")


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
