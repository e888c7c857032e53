"""The development scripts beside the set-up (test-leaks, test-freethreaded,
fuzz, bench) keep the set-up's promises: apt is called one way, with the wait
for the package manager's lock; no venv is changed but under its lock; the
build's tools are kept per CPython, not per venv, and a build is made again
for another interpreter. Each runs from a copy of its scripts, with stand-ins
for the set-up, apt, pip and interpreters, so none takes more than a second
or two."""
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

from test_setup import (BASE_PYTHON, Whole, checkout, fake_python, lock_files, locked_apt_get,  # noqa: F401
                        set_up, set_up_venv, site_of, snapshot, users_venv)

ROOT = Path(__file__).resolve().parents[1]
SOABI = sysconfig.get_config_var("SOABI")


@pytest.fixture
def scripts(checkout):
    """The copy's scripts folder, with every script of the checkout."""
    for script in (ROOT / "scripts").iterdir():
        shutil.copy(script, checkout / "scripts" / script.name)
    return checkout / "scripts"


def stub_setup(scripts):
    """A set-up that only records that it ran."""
    (scripts / "setup").write_text('echo ran >>"$(dirname "$0")/../setup-ran"\n')


def test_every_apt_get_goes_through_the_one_with_the_lock_wait():
    """apt-get is run in one place, which waits for the package manager's lock;
    every script reaches it through common.sh."""
    calls = {}
    for script in sorted((ROOT / "scripts").iterdir()):
        for number, line in enumerate(script.read_text().splitlines(), 1):
            # The code alone, without comments and what is only said.
            code = re.sub(r"\"[^\"]*\"|'[^']*'", "", line.split("#", 1)[0])
            if re.search(r"\bapt-get\s+(-|install|update|source)", code):
                calls.setdefault(script.name, []).append(number)
    assert list(calls) == ["common.sh"] and len(calls["common.sh"]) == 1, calls
    common = (ROOT / "scripts" / "common.sh").read_text()
    assert "DPkg::Lock::Timeout" in common


@pytest.mark.skipif(os.geteuid() != 0, reason="the scripts run apt-get through sudo")
def test_the_free_threaded_run_waits_for_the_package_managers_lock(scripts, tmp_path):
    """A new machine's automatic updates hold the lock: the index update finds
    it held once, the install waits for it; the run goes on past apt."""
    bin_ = tmp_path / "bin"
    bin_.mkdir()
    (bin_ / "dpkg-query").write_text('#!/bin/sh\ncase $* in *uuid-dev*) exit 1;; esac\necho "install ok installed"\n')
    (bin_ / "dpkg-query").chmod(0o755)
    locked_apt_get(bin_, tmp_path / "apt-calls")
    # CPython's sources already downloaded, but for the tarball: the run stops
    # right after apt, at the first thing it cannot find.
    cache = tmp_path / "cache"
    cache.mkdir()
    (cache / "python3.13_3.13.5-2.dsc").write_text("")
    run, message = set_up(scripts / "test-freethreaded", MORLAX_CACHE=cache, PATH=f"{bin_}:{os.environ['PATH']}")
    assert "waiting for the package manager's lock, held by process 4242 (apt-get)" in message, message
    assert "waiting for the package manager's lock, held by process 4343 (unattended-upgr)," in message, message
    assert "python3.13_3.13.5.orig.tar.xz is missing" in message, message
    calls = (tmp_path / "apt-calls").read_text().splitlines()
    assert len(calls) == 3 and all("DPkg::Lock::Timeout=" in call for call in calls), calls
    assert calls[-1].endswith("install -y --no-install-recommends uuid-dev"), calls


@pytest.mark.parametrize("start, args", [("tests", ["test_x.py", "-x"]), (".", ["-k", "cholmod"])])
def test_the_leak_run_finds_its_files_wherever_the_caller_stands(start, args, scripts, checkout, tmp_path):
    stub_setup(scripts)
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    (venv / "bin" / "python").write_text(f'#!/bin/sh\n{{ pwd; printf "%s\\n" "$@"; }} >{tmp_path / "ran"}\n')
    (venv / "bin" / "python").chmod(0o755)
    (checkout / "tests").mkdir()
    for name in ("test_x.py", "test_leaks.py", "test_thread_stress.py"):
        (checkout / "tests" / name).write_text("")
    where = checkout / start
    run, message = set_up(scripts / "test-leaks", cwd=where, args=args, MORLAX_VENV=venv)
    assert run.returncode == 0, message
    ran = (tmp_path / "ran").read_text().splitlines()
    assert Path(ran[0]) == where
    assert ran[1:] == ["-m", "pytest", "-c", f"{checkout}/pyproject.toml", "--rootdir", str(checkout),
                       f"{checkout}/tests/test_leaks.py", f"{checkout}/tests/test_thread_stress.py",
                       "-p", "no:cacheprovider", *args]


ATHERIS_PIP = r'''
"""Stands in for pip: installs an importable atheris where --target says."""
import os, sys
args = sys.argv[1:]
target = args[args.index("--target") + 1]
with open(os.environ["FAKE_PIP_LOG"], "a") as log:
    print(" ".join(args), file=log)
os.makedirs(os.path.join(target, "atheris"))
with open(os.path.join(target, "atheris", "__init__.py"), "w") as f:
    f.write("")
'''


def test_the_fuzzing_adds_nothing_to_the_venv(scripts, checkout, tmp_path):
    """A user's venv named by MORLAX_VENV: the fuzzer goes beside the build's
    tools, and the fuzzing (here the corpus replay) imports it from there."""
    stub_setup(scripts)
    (scripts / "test-sanitize").write_text(
        'printf "%s\\n" "$PYTHONPATH" >"$(dirname "$0")/../sanitize-path"\necho replayed\n')
    (checkout / "fuzz").mkdir()
    (checkout / "fuzz" / "fuzz_kernels.py").write_text(
        f"import atheris\nopen({str(tmp_path / 'imported')!r}, 'w').write(atheris.__file__)\nprint('replayed')\n")
    venv = users_venv(tmp_path)
    (site_of(venv) / "pip").mkdir()
    (site_of(venv) / "pip" / "__init__.py").write_text("")
    (site_of(venv) / "pip" / "__main__.py").write_text(ATHERIS_PIP)
    before = snapshot(venv)
    log = tmp_path / "pip-calls"
    run, message = set_up(scripts / "fuzz", args=["replay"], MORLAX_VENV=venv, FAKE_PIP_LOG=log, PYTHONDONTWRITEBYTECODE=1)
    assert run.returncode == 0, message
    assert snapshot(venv) == before
    fuzzer = checkout / "build" / "tools" / f"{SOABI}-fuzz"
    assert log.read_text().splitlines() == [f"install -q --disable-pip-version-check --target {fuzzer} atheris"]
    assert Path((tmp_path / "imported").read_text()) == fuzzer / "atheris" / "__init__.py"
    assert str(fuzzer) in (checkout / "sanitize-path").read_text().strip().split(":")
    # Installed once.
    run, message = set_up(scripts / "fuzz", args=["replay"], MORLAX_VENV=venv, FAKE_PIP_LOG=log, PYTHONDONTWRITEBYTECODE=1)
    assert run.returncode == 0, message
    assert len(log.read_text().splitlines()) == 1


def interpreter_copy(tmp_path, name):
    """A copy of the tests' interpreter in a folder of its own (as Debian's
    3.11 beside one of pyenv's), making venvs with the stand-in for pip."""
    other = tmp_path / name / "python3"
    other.parent.mkdir()
    shutil.copy(BASE_PYTHON, other)
    return fake_python(tmp_path / name, base=other)


def builds(whole):
    return [c for c in whole.calls() if c["requirements"] == ["."]]


def test_the_build_tools_serve_every_venv_of_a_cpython_and_a_build_follows_the_interpreter(checkout, tmp_path):
    legacy = checkout / "build" / "tools" / "0123456789abcdef"
    legacy.mkdir(parents=True)
    first = set_up_venv(checkout, tmp_path)
    tools = checkout / "build" / "tools"
    assert sorted(p.name for p in tools.iterdir()) == [SOABI], "one folder per CPython, the old per-venv one gone"
    # A second venv of the same CPython needs no tools of its own.
    (tmp_path / "second").mkdir()
    second = Whole(checkout, tmp_path / "second", tmp_path / "second" / "venv",
                   MORLAX_PYTHON=fake_python(tmp_path / "second"))
    run, message = second.run(MORLAX_TEST_HOOKS="ON")
    assert run.returncode == 0, message
    assert [c["requirements"] for c in second.calls() if c["target"] is not None] == [], second.calls()
    assert sorted(p.name for p in tools.iterdir()) == [SOABI]
    # The first venv made again with another interpreter of the same release
    # and ABI: morlax is built again against it.
    assert len(builds(first)) == 1
    run, message = first.run(MORLAX_TEST_HOOKS="ON", MORLAX_PYTHON=interpreter_copy(tmp_path, "other"))
    assert run.returncode == 0, message
    assert "making" in message and len(builds(first)) == 2, message


def test_the_benchmarks_venv_is_changed_only_under_its_lock(scripts, checkout, tmp_path):
    """Its venv is made and filled under its lock held exclusive, which the
    benchmark then holds shared while it runs."""
    stub_setup(scripts)
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    # The venv's Python makes venvs with the stand-in for pip.
    shutil.copy(fake_python(tmp_path), venv / "bin" / "python")
    bench_venv = checkout / ".venv-bench"
    bench_lock, _, setup_lock = lock_files(checkout, bench_venv)
    direct = checkout / "build" / "bench" / f"_direct{sysconfig.get_config_var('EXT_SUFFIX')}"
    direct.parent.mkdir(parents=True)
    direct.write_text("")
    (checkout / "benchmarks").mkdir()
    (checkout / "benchmarks" / "bench.py").write_text(f"""import subprocess
def can(how):
    return subprocess.run(["flock", "-n", how, {str(bench_lock)!r}, "true"]).returncode == 0
open({str(tmp_path / 'ran')!r}, 'w').write(f"{{can('-x')}} {{can('-s')}}")
""")
    bin_ = tmp_path / "bin"
    bin_.mkdir()
    (bin_ / "apt-get").write_text("#!/bin/sh\nexit 0\n")
    (bin_ / "apt-get").chmod(0o755)
    log = tmp_path / "pip-calls.jsonl"
    run, message = set_up(scripts / "bench", MORLAX_VENV=venv, FAKE_PIP_LOG=log, PATH=f"{bin_}:{os.environ['PATH']}",
                          FAKE_PIP_LOCKS=f"{bench_lock}{os.pathsep}{setup_lock}", PYTHONDONTWRITEBYTECODE=1)
    assert run.returncode == 0, message
    assert f"creating {bench_venv} with {venv}'s Python" in run.stdout, run.stdout
    calls = [json.loads(line) for line in log.read_text().splitlines()]
    assert [c["requirements"] for c in calls] == [["matplotlib", "threadpoolctl"], ["qdldl"], ["pypardiso"]]
    assert all(c["venv_exclusive"] for c in calls), calls
    # While it runs, another benchmark may use the venv, but no set-up change it.
    assert (tmp_path / "ran").read_text() == "False True"
