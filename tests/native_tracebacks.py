"""Checks on the traceback entries that the native modules add."""
import re
import traceback
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

# What the statement an entry points at must contain: the runtime's failure
# and entry macros, a raising helper, a module's status wrapper, or a Python
# error call.
RAISING = re.compile(r"RT_FAIL|RT_TRACE|RT_STMT|RT_ASSERT|add_traceback|handle_status|raise|PyErr_|\.fail\(")


def native_entry_faults(exc):
    """What is wrong with the native entries of exc's traceback: each must name
    a source file of the repository and a line of it that is a raising statement."""
    faults = []
    for entry in traceback.extract_tb(exc.__traceback__):
        if not entry.filename.startswith("src/morlax/"):
            continue
        where = f"{entry.name} at {entry.filename}:{entry.lineno}"
        path = ROOT / entry.filename
        if not path.is_file():
            faults.append(f"{where}: no such file")
            continue
        lines = path.read_text().splitlines()
        if not 1 <= entry.lineno <= len(lines):
            faults.append(f"{where}: the file has {len(lines)} lines")
        elif not RAISING.search(lines[entry.lineno - 1]):
            faults.append(f"{where}: {lines[entry.lineno - 1].strip()!r} is not a raising statement")
    return faults
