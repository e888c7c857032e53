"""A module whose start-up failed is imported again: what the failed start-up
made is dropped or replaced, the types it readied refuse to make objects until
a start-up has finished, and everything works once one has.  Each module in a
fresh interpreter, since the tests share one."""
import subprocess
import sys

import pytest
from conftest import TEST_BUILD
from native_tracebacks import ROOT

MODULES = ["amd", "camd", "colamd", "ccolamd", "btf", "klu", "umfpack", "spqr", "cholmod"]

# The child: fails the module's start-up from outside (its `utils` import)
# several times, then (test builds) at each step of its start-up in turn,
# trying the module's types after each failure, then imports it for good and
# uses every public function and record of it.
_CHILD = r'''
import copy, os, pickle, sys, types
import numpy as np, scipy.sparse as sp
import morlax.utils

NAME = {name!r}
FULL = "morlax." + NAME
STEPS = {steps}


def module_types():
    """The module's static types, found as any code can find them."""
    seen, todo = set(), [object]
    while todo:
        for t in type.__subclasses__(todo.pop()):
            if t not in seen:
                seen.add(t)
                todo.append(t)
    return [t for t in seen if t.__module__ == FULL and not t.__flags__ & (1 << 9)]


def refused(make, t):
    try:
        make()
    except (RuntimeError, TypeError) as e:
        assert t.__name__ in str(e), (t, e)
        return
    raise AssertionError(f"{{t.__name__}} made an object before the start-up of {{FULL}} finished")


def try_types():
    for t in module_types():
        refused(t, t)
        refused(lambda: t.__new__(t), t)
        try:
            sub = type(t.__name__ + "Subclass", (t,), {{}})
        except TypeError:
            continue  # a final type
        refused(sub, sub)


class ProbingUtils(types.ModuleType):
    """morlax.utils whose validator, looked up by the module's start-up, is
    missing: the lookup tries the half-started module's types first."""

    def __getattr__(self, name):
        if name == "validate_csc_input" and FULL in sys.modules:
            try_types()
        raise AttributeError(name)


for attempt in range(3):
    sys.modules["morlax.utils"] = ProbingUtils("morlax.utils")
    try:
        __import__(FULL)
    except ImportError:
        pass
    else:
        raise AssertionError("imported without its validator")
    sys.modules["morlax.utils"] = morlax.utils
    assert FULL not in sys.modules
    try_types()

failed = 0
if STEPS:
    step = 0
    while True:
        step += 1
        os.environ["MORLAX_TEST_FAIL_STEP"] = f"{{NAME}}:{{step}}"
        try:
            __import__(FULL)
        except RuntimeError as e:
            assert "failed on purpose" in str(e), e
            failed += 1
            try_types()
            continue
        break
    del os.environ["MORLAX_TEST_FAIL_STEP"]

import importlib
m = importlib.import_module(FULL)
n = 6
A = sp.csc_array(sp.diags_array([-1.0, 4.0, -1.0], offsets=[-1, 0, 1], shape=(n, n)))
b = np.arange(1.0, n + 1)
records, controls = [], []


def solves(x, M=A, rhs=b):
    assert np.allclose(M @ np.asarray(x), rhs), x


def permutation(p, k=n):
    assert sorted(np.asarray(p).tolist()) == list(range(k)), p


{smoke}

for r in records:
    repr(r)
    if hasattr(type(r), "__iter__"):
        list(r)
    clone = pickle.loads(pickle.dumps(r))
    assert type(clone) is type(r) and repr(clone) == repr(r), (r, clone)
    assert repr(copy.copy(r)) == repr(r)
for c in controls:
    repr(c)
    list(c)
    try:
        pickle.dumps(c)
    except TypeError:
        pass
    else:
        raise AssertionError("a control record pickled")
print(failed)
'''

SMOKE = {
    "amd": """
permutation(m.amd(A))
p, info = m.amd(A, return_info=True)
records.append(info)
assert isinstance(m.amd_default_control(), dict)
records.append(m.AMDInfo.from_array(np.zeros(20)))
""",
    "camd": """
permutation(m.camd(A, constraints=np.zeros(n)))
p, info = m.camd(A, return_info=True)
records.append(info)
assert isinstance(m.camd_default_control(), dict)
records.append(m.CAMDInfo.from_array(np.zeros(20)))
""",
    "colamd": """
permutation(m.colamd(A))
p, stats = m.symamd(A, return_info=True)
records.append(stats)
records.append(m.COLAMDStats.from_array(np.zeros(20, np.int32)))
assert isinstance(m.colamd_get_defaults(), dict)
""",
    "ccolamd": """
permutation(m.ccolamd(A, constraints=np.zeros(n)))
p, stats = m.csymamd(A, return_info=True)
records.append(stats)
records.append(m.CCOLAMDStats.from_array(np.zeros(20, np.int32)))
assert isinstance(m.ccolamd_get_defaults(), dict)
""",
    "btf": """
permutation(m.maxtrans(A))
permutation(m.strongcomp(A)[0])
permutation(m.btf(A)[0])
permutation(m.btf_q_permutation(np.arange(n)))
""",
    "klu": """
info = m.KLUInfo()
records += [info, m.KLUInfo(lnz=3, ordering="AMD")]
controls.append(m.KLUControl(tol=0.5))
F = m.KLUFactor(A)
records.append(F.info)
solves(F.factorize(A).solve(b))
records.append(F.info)
solves(m.klu_factor(A, tol=0.1).solve(b))
solves(m.klu_solve(A, b, control=m.KLUControl()))
""",
    "umfpack": """
records.append(m.UMFInfo())
controls.append(m.UMFControl(strategy="symmetric"))
F = m.UMFFactor(A)
records.append(F.info)
solves(F.factorize(A).solve(b))
records.append(F.info)
solves(m.umf_factor(A, control=m.UMFControl()).solve(b))
solves(m.umf_solve(A, b, ir_steps=1))
""",
    "spqr": """
records.append(m.SPQRInfo())
F = m.SPQRFactor(A)
records.append(F.info)
solves(F.factorize(A).solve(b))
records.append(F.info)
solves(m.spqr_factor(A).solve(b))
solves(m.spqr_solve(A, b))
Q, R, E = m.spqr(A)
H = m.spqr(A, mode="householder")[0]
assert isinstance(H, m.SPQRHouseholder)
m.spqr_qmult(H, np.eye(n))
""",
    "cholmod": """
F = m.CholeskyFactor(A)
solves(F.factorize(A).solve(b))
solves(m.cho_factor(A).solve(b))
solves(m.ldl_factor(A).solve(b))
solves(m.cho_solve(A, b))
L = m.cholesky(A)
m.ldl(A)
m.etree(A)
m.symbfact(A)
permutation(m.nesdis(A))
permutation(m.metis(A))
m.bisect(A)
assert isinstance(m.SymbolicCholFactor(1, 2, 3, 4, 5), tuple)
tree = m.nesdis(A, return_separator=True)[1]
assert isinstance(tree, m.SeparatorTree)
""",
}


@pytest.mark.parametrize("name", MODULES)
def test_failed_start_up_then_import_again(name):
    code = _CHILD.format(name=name, steps=TEST_BUILD, smoke=SMOKE[name])
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=ROOT / "tests")
    assert done.returncode == 0, done.stderr[-3000:]
    if TEST_BUILD:
        # Every step of the start-up failed once before the import that worked.
        assert int(done.stdout.split()[-1]) >= 5, done.stdout
