"""Checks the test files share that are not matrices: the memory owner behind
an array, a module's start-up in a fresh interpreter, and the forms integer
values beyond int32 come in."""
import subprocess
import sys

import numpy as np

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
