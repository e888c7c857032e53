"""Every module's `__test__` registry runs as doctests."""
import doctest
import importlib

import pytest

MODULES = ["amd", "camd", "colamd", "ccolamd", "btf", "klu", "umfpack", "cholmod", "spqr"]


@pytest.mark.parametrize("name", MODULES)
def test_module_doctests(name):
    module = importlib.import_module(f"morlax.{name}")
    finder = doctest.DocTestFinder(exclude_empty=False)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    tests = []
    for key, doc in module.__test__.items():
        tests.extend(finder.find(doc, f"{module.__name__}.__test__.{key}", globs={}))
    for test in tests:
        runner.run(test)
    result = runner.summarize(verbose=False)
    assert result.failed == 0
