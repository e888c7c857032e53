"""Checks on the traceback entries that the native modules add, and on the
source site a native function's code object names."""
import re
import traceback
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

# What the statement an entry points at must contain: the runtime's failure
# and entry macros, a raising helper, a module's status wrapper, or a Python
# error call.
RAISING = re.compile(r"RT_FAIL|RT_TRACE|RT_STMT|RT_ASSERT|add_traceback|handle_status|raise|PyErr_|\.fail\(")

# Where a FuncSpec records its file and line, the code object's.
SITE = re.compile(r"RT_HERE|__LINE__")


def _source_lines(where, filename, lineno):
    """(lines of the package source `filename`, '') when it has a line `lineno`,
    else (None, what is wrong)."""
    if not filename.startswith("src/morlax/"):
        return None, f"{where}: not a source file of the package"
    path = ROOT / filename
    if not path.is_file():
        return None, f"{where}: no such file"
    lines = path.read_text().splitlines()
    if not 1 <= lineno <= len(lines):
        return None, f"{where}: the file has {len(lines)} lines"
    return lines, ""


def entry_fault(entry):
    """'' when a traceback entry names a source file of the package and a line of
    it that is a raising statement, wherever that is; else what is wrong."""
    where = f"{entry.name} at {entry.filename}:{entry.lineno}"
    lines, fault = _source_lines(where, entry.filename, entry.lineno)
    if fault:
        return fault
    if not RAISING.search(lines[entry.lineno - 1]):
        return f"{where}: {lines[entry.lineno - 1].strip()!r} is not a raising statement"
    return ""


def native_entry_faults(exc):
    """What is wrong with the native entries of exc's traceback (those naming a
    file under src/morlax/): see entry_fault."""
    entries = traceback.extract_tb(exc.__traceback__)
    return [fault for entry in entries if entry.filename.startswith("src/morlax/") and (fault := entry_fault(entry))]


def definition_fault(func):
    """'' when a native function's code object names a source file of the package
    and, at its first line, the site (RT_HERE, or __FILE__, __LINE__) of the
    FuncSpec that names the function, wherever that is; else what is wrong."""
    code = func.__code__
    where = f"{code.co_qualname} at {code.co_filename}:{code.co_firstlineno}"
    lines, fault = _source_lines(where, code.co_filename, code.co_firstlineno)
    if fault:
        return fault
    line = lines[code.co_firstlineno - 1]
    site = SITE.search(line)
    if not site:
        return f"{where}: {line.strip()!r} holds no definition site"
    before = "\n".join(lines[: code.co_firstlineno - 1] + [line[: site.start()]])
    if f'"{code.co_name}"' not in before[before.rfind("FuncSpec"):]:
        return f"{where}: the FuncSpec there does not name {code.co_name!r}"
    return ""
