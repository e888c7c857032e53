"""Several threads at once, and the GIL on a free-threaded interpreter.

Every module declares that it needs the GIL, so on a free-threaded build the
first import of one turns the GIL on. Calls from several threads must give what
the same calls give one after another, including calls on one shared factor.
Function objects' attributes stay safe even when a user forces the GIL off.
"""

import importlib
import importlib.machinery
import importlib.util
import json
import os
import pathlib
import random
import subprocess
import sys
import sysconfig
import threading

import numpy as np
import pytest
import scipy.sparse as sp

import morlax

from matrices import laplacian_2d, with_itype

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
MODULES = ["amd", "camd", "colamd", "ccolamd", "btf", "klu", "umfpack", "cholmod", "spqr"]


def built_extensions():
    """Every extension module in the installed package (test hooks included)."""
    names = set()
    for path in pathlib.Path(morlax.__file__).parent.iterdir():
        if any(path.name.endswith(s) for s in importlib.machinery.EXTENSION_SUFFIXES):
            names.add("morlax." + path.name.split(".")[0])
    return sorted(names)


# Imports NumPy, SciPy and morlax.utils first (none of them needs the GIL),
# then the module: reports the GIL before and after and what was warned.
GIL_PROBE = """
import importlib, json, sys, warnings
import numpy, scipy.sparse, morlax.utils
before = sys._is_gil_enabled()
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    importlib.import_module(sys.argv[1])
print(json.dumps({"before": before, "after": sys._is_gil_enabled(),
                  "warnings": [[w.category.__name__, str(w.message)] for w in caught]}))
"""


@pytest.mark.skipif(not FREE_THREADED, reason="needs a free-threaded interpreter")
@pytest.mark.parametrize("name", built_extensions())
def test_import_turns_the_gil_on(name, tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    run = subprocess.run([sys.executable, "-c", GIL_PROBE, name], capture_output=True, text=True,
                         cwd=tmp_path, env=env, timeout=120)
    assert run.returncode == 0, run.stderr
    probe = json.loads(run.stdout)
    assert probe["before"] is False, "the GIL was on before the morlax module was imported"
    assert probe["after"] is True
    gil_warnings = [(cls, text) for cls, text in probe["warnings"] if "(GIL)" in text]
    assert len(gil_warnings) == 1, probe["warnings"]
    [(cls, text)] = gil_warnings
    assert cls == "RuntimeWarning"
    assert text.startswith(f"The global interpreter lock (GIL) has been enabled to load module '{name}'")


# With the GIL forced off, threads replace and read a function object's
# attributes at once: a read must never take a reference to a value that a
# concurrent write is releasing (that crashes or returns garbage).
ATTRIBUTE_RACE = """
import sys, threading
import morlax.amd
f = morlax.amd.amd
assert not sys._is_gil_enabled()
nthreads, rounds = 8, 20000
start = threading.Barrier(nthreads)
bad = []
def worker(t):
    start.wait()
    for i in range(rounds):
        f.__doc__ = f"doc {t} {i}"
        f.__defaults__ = (None, None, bool(i & 1))
        f.__annotations__ = {"A": str(i)}
        doc, defaults, annotations = f.__doc__, f.__defaults__, f.__annotations__
        if not (doc.startswith("doc ") and len(defaults) == 3 and type(annotations) is dict):
            bad.append((doc, defaults, annotations))
threads = [threading.Thread(target=worker, args=(t,)) for t in range(nthreads)]
for t in threads: t.start()
for t in threads: t.join()
print(len(bad))
"""


@pytest.mark.skipif(not FREE_THREADED, reason="needs a free-threaded interpreter")
def test_function_attributes_without_the_gil(tmp_path):
    env = dict(os.environ, PYTHON_GIL="0")
    run = subprocess.run([sys.executable, "-c", ATTRIBUTE_RACE], capture_output=True, text=True,
                         cwd=tmp_path, env=env, timeout=300)
    assert (run.returncode, run.stdout.strip()) == (0, "0"), run.stderr


def convection_diffusion(k, itype):
    """2-D convection-diffusion on a k x k grid: nonsymmetric and nonsingular."""
    D = sp.diags_array([-1.0, 1.0], offsets=[-1, 0], shape=(k, k))
    return with_itype(laplacian_2d(k) + 0.4 * sp.kron(sp.eye_array(k), D), itype)


def calls(name, m):
    """(label, call) pairs for module `m`; the factor ones share one object."""
    lu32, lu64 = convection_diffusion(9, np.int32), convection_diffusion(12, np.int64)
    spd32, spd64 = laplacian_2d(10, np.int32), laplacian_2d(13, np.int64)
    b = np.linspace(1.0, 2.0, lu32.shape[0])
    B = np.linspace(-1.0, 1.0, 3 * lu64.shape[0]).reshape(-1, 3)
    c = np.linspace(1.0, 2.0, spd32.shape[0])
    if name == "amd":
        return [("amd 32", lambda: m.amd(spd32)), ("amd 64", lambda: m.amd(spd64, aggressive=False))]
    if name == "camd":
        groups = np.arange(spd64.shape[0]) % 3
        return [("camd 32", lambda: m.camd(spd32)), ("camd 64", lambda: m.camd(spd64, constraints=groups))]
    if name == "colamd":
        return [("colamd", lambda: m.colamd(lu32)), ("symamd", lambda: m.symamd(spd64))]
    if name == "ccolamd":
        return [("ccolamd", lambda: m.ccolamd(lu64)), ("csymamd", lambda: m.csymamd(spd32))]
    if name == "btf":
        return [("btf", lambda: m.btf(lu32)), ("strongcomp", lambda: m.strongcomp(lu64)),
                ("maxtrans", lambda: m.maxtrans(spd64))]
    if name == "klu":
        factor = m.klu_factor(lu32)
        return [("klu_solve", lambda: m.klu_solve(lu64, B)), ("KLUFactor.solve", lambda: factor.solve(b))]
    if name == "umfpack":
        factor = m.umf_factor(lu64)
        return [("umf_solve", lambda: m.umf_solve(lu32, b)), ("UMFFactor.solve", lambda: factor.solve(B))]
    if name == "cholmod":
        factor = m.cho_factor(spd32)
        return [("cho_solve", lambda: m.cho_solve(spd32, c)), ("CholeskyFactor.solve", lambda: factor.solve(c))]
    if name == "spqr":
        factor = m.spqr_factor(lu32)
        return [("spqr_solve", lambda: m.spqr_solve(lu64, B)), ("SPQRFactor.solve", lambda: factor.solve(b))]
    raise AssertionError(name)


def same(a, b):
    if isinstance(a, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(map(same, a, b))
    if sp.issparse(a):
        return sp.issparse(b) and same(a.toarray(), b.toarray())
    if isinstance(a, np.ndarray):
        if not (isinstance(b, np.ndarray) and a.dtype == b.dtype and a.shape == b.shape):
            return False
        # BLAS kernels may round differently with the alignment of their work arrays.
        return np.allclose(a, b, rtol=1e-12, atol=0) if a.dtype.kind in "fc" else np.array_equal(a, b)
    return a == b


def test_threads_agree_with_serial_calls(frequent_switches):
    work = []
    for name in MODULES:
        work += calls(name, importlib.import_module(f"morlax.{name}"))
    expected = {label: call() for label, call in work}

    nthreads, rounds = 8, 6
    start = threading.Barrier(nthreads)
    mismatches, errors = [], []

    def worker(seed):
        order = work * rounds
        random.Random(seed).shuffle(order)
        start.wait()
        for label, call in order:
            try:
                if not same(call(), expected[label]):
                    mismatches.append(label)
            except Exception as exc:  # reported below with the call that raised
                errors.append((label, repr(exc)))

    threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(nthreads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert mismatches == []
