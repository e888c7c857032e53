"""Every module's `__test__` registry runs as doctests, and docstrings say
what a user needs to know to read a result right."""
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


def _doc(module, path):
    obj = importlib.import_module(f"morlax.{module}")
    for name in path.split("."):
        obj = getattr(obj, name)
    return " ".join(obj.__doc__.split())


@pytest.mark.parametrize("module, path, sentence", [
    # The call that keeps L right, where the natural one prunes it wrongly.
    ("cholmod", "CholeskyFactor.resymbol", "``f.resymbol(A, is_permuted=False)``"),
    ("cholmod", "CholmodNotPositiveDefiniteError", "counts in the factor's permuted order"),
    ("cholmod", "CholeskyFactor.nnz", "as the symbolic analysis counted them"),
    ("cholmod", "CholeskyFactor.colcount", "The column counts of L from the symbolic analysis"),
    ("klu", "KLUInfo", "The ratio of the smallest to the largest pivot magnitude"),
    ("umfpack", "UMFInfo", "Ratio of the smallest to the largest pivot magnitude"),
    ("spqr", "spqr_solve", "The method assumes that such an A has full row rank"),
], ids=["resymbol", "failed-column", "nnz", "colcount", "klu-rcond", "umfpack-rcond", "min2norm"])
def test_docstrings_say_what_a_result_means(module, path, sentence):
    assert sentence in _doc(module, path)
