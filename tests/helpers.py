"""Checks the test files share that are not matrices: relative errors,
permutations and their matrices, the memory owner behind an array, a module's
start-up in a fresh interpreter, calls in a child process under a memory
limit, the forms integer values beyond int32 come in, and a stacking of a
sparse solve's pieces whose index arrays they reach."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp


def rel_err(X, Y):
    """max |X - Y| / max |Y| over all entries, for dense or sparse X and Y of one
    shape: 0 when X equals a zero (or empty) Y, inf when it differs from one."""
    X = X.toarray() if sp.issparse(X) else np.asarray(X)
    Y = Y.toarray() if sp.issparse(Y) else np.asarray(Y)
    assert X.shape == Y.shape, (X.shape, Y.shape)
    error = np.abs(X - Y).max(initial=0.0)
    scale = np.abs(Y).max(initial=0.0)
    if scale == 0:
        return 0.0 if error == 0 else np.inf
    return error / scale


def is_permutation(p, n):
    """Whether p is a 1-D array (or sequence) of integers holding each of 0 .. n-1 once."""
    p = np.asarray(p)
    return p.shape == (n,) and p.dtype.kind in "iu" and np.array_equal(np.sort(p), np.arange(n))


def perm_matrix(p):
    """The permutation matrix P with P @ A == A[p] (and P @ A @ P.T == A[p][:, p])."""
    n = len(p)
    return sp.csc_array((np.ones(n), (np.arange(n), np.asarray(p))), shape=(n, n))


# Runs in a fresh interpreter: imports the module while morlax.utils lacks the
# validator its start-up takes from there, prints the error and the innermost
# traceback entry, then puts the validator back and imports it again.
_START_UP_WITHOUT_VALIDATOR = """
import traceback, morlax.utils as utils
saved = utils.validate_csc_input
del utils.validate_csc_input
try:
    import {module}
except ImportError as e:
    print(e)
    print(traceback.extract_tb(e.__traceback__)[-1].name)
utils.validate_csc_input = saved
import {module} as m
print({then})
"""


def start_up_without_validator(module, then):
    """The lines printed by a failed start-up of `module` (its error, its innermost
    traceback entry), then `then` evaluated with the module imported again as `m`."""
    code = _START_UP_WITHOUT_VALIDATOR.format(module=module, then=then)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.splitlines()


def run_with_memory_limit(code, gib=20):
    """Run `code` in a child process whose allocations beyond `gib` GiB fail
    (an address-space limit; under the sanitizers, their allocator's limit),
    whatever the machine's overcommit policy."""
    # The GIL on from the start: a free-threaded interpreter would otherwise
    # say on stderr that the import turned it back on.
    env = dict(os.environ, PYTHON_GIL="1")
    if env.get("MORLAX_SANITIZED"):
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") +
                               f":allocator_may_return_null=1:max_allocation_size_mb={gib << 10}")
    else:
        code = f"import resource\nresource.setrlimit(resource.RLIMIT_AS, ({gib} << 30, resource.RLIM_INFINITY))\n" + code
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=600)
    # The sanitizer's allocator reports each refusal itself.
    done.stderr = re.sub(r"==\d+==WARNING: AddressSanitizer failed to allocate \w+ bytes\n", "", done.stderr)
    return done


# Runs in the child of outcomes_under_memory_limit.
_OUTCOMES = """
import sys
sys.path.insert(0, {tests!r})
import numpy as np
import scipy.sparse as sp
from matrices import with_itype
{setup}
for call in {calls!r}:
    try:
        eval(call)
        print("returned")
    except Exception as e:
        if type(e).__module__.startswith("morlax"):
            print(f"{{type(e).__name__}}: {{e}}")
        else:
            print("MemoryError" if isinstance(e, MemoryError) else repr(e))
"""


def outcomes_under_memory_limit(setup, calls, gib=6):
    """How each of `calls`, expressions evaluated in turn after the statements
    `setup` (with np, sp and matrices.with_itype imported) in a child process
    under a memory limit (run_with_memory_limit), ends: "returned",
    "<class>: <message>" for an error of morlax's, "MemoryError" for NumPy's
    and Python's own."""
    code = _OUTCOMES.format(tests=os.path.dirname(os.path.abspath(__file__)), setup=setup, calls=list(calls))
    done = run_with_memory_limit(code, gib)
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    return done.stdout.splitlines()


def beyond_int32(subject, alternative=""):
    """The refusal of `subject`, which 32-bit index arithmetic cannot address,
    with the advice to pass 64-bit indices (after `alternative`, given as
    "<what> or ")."""
    return (f"{subject} has more entries than 32-bit index arithmetic can address; pass {alternative}a matrix with "
            "64-bit index arrays (int64 indptr and indices).")


def base_of(array):
    """The object that owns the memory behind an array and all its views."""
    while isinstance(array, np.ndarray):
        array = array.base
    return array


# Forms of integer values beyond int32, which a cast to int32 wraps
# (2**32 + 2 becomes 2): wide(values) for an int64 array of them.
WIDE_FORMS = {
    "list": lambda values: values.tolist(),
    "int64-array": lambda values: values,
    "uint64-array": lambda values: values.astype(np.uint64),
    "numpy-scalars": lambda values: list(values),
}


# A sparse solve's stacking of its pieces picks int64 index arrays once the
# solution has more entries than int32 counts.  SciPy's stacking with int64
# index arrays and `shift` added to one entry stands in for such a solution:
# (array, position, shift); a shift of +-2**32 leaves the value that a cast to
# int32 wraps it to as it was.
STACKING_SHIFTS = [("indptr", -1, 0), ("indptr", -1, 2**32), ("indices", 0, -(2**32))]


def shifted_stacking(array, position, shift):
    """A module's `hstack` global: SciPy's, with int64 index arrays and `shift`
    added to the entry `position` of the index array `array`."""
    def hstack(blocks, **kwargs):
        x = sp.hstack(blocks, **kwargs)
        x.indptr, x.indices = x.indptr.astype(np.int64), x.indices.astype(np.int64)
        getattr(x, array)[position] += shift
        return x
    return hstack


def check_solve_with_shifted_stacking(module, solve, X, array, position, shift):
    """solve(), a sparse solve of a factor of int32 indices whose solution is
    X, with the module's stacking shifted: X with int32 index arrays when the
    shifted entry fits int32, else refused."""
    saved = module.hstack
    module.hstack = shifted_stacking(array, position, shift)
    try:
        if shift:
            with pytest.raises(OverflowError) as info:
                solve()
            assert str(info.value) == "The solution has indices too large for the 32-bit index type of the factor."
            return
        x = solve()
    finally:
        module.hstack = saved
    assert x.indptr.dtype == x.indices.dtype == np.int32
    np.testing.assert_allclose(x.toarray(), X, atol=1e-10)
