"""The development scripts beside the set-up (test-leaks, test-freethreaded,
fuzz, bench) keep the set-up's promises: apt is called one way, with the wait
for the package manager's lock; no venv is changed but under its lock; the
build's tools are kept per CPython, not per venv, and a build is made again
for another interpreter. Each runs from a copy of its scripts, with stand-ins
for the set-up, apt, pip and interpreters, so none takes more than a second
or two."""
import fcntl
import json
import os
import re
import select
import shutil
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

import pytest

from test_setup import (BASE_PYTHON, Whole, altered_python, at_the_gate, can_lock, checkout,  # noqa: F401
                        clean_environment, fake_python, lock_files, locked_apt_get, set_up, set_up_venv, site_of,
                        snapshot, stand_ins, users_cache, users_venv)
from test_setup import hold as hold_lock

ROOT = Path(__file__).resolve().parents[1]
SOABI = sysconfig.get_config_var("SOABI")


@pytest.fixture
def scripts(checkout):
    """The copy's scripts folder, with every script of the checkout."""
    for script in (ROOT / "scripts").iterdir():
        shutil.copy(script, checkout / "scripts" / script.name)
    return checkout / "scripts"


def stub_setup(scripts):
    """A set-up that only records that it ran, with which test-hook setting,
    and takes the venv's lock shared on the calling script's open file, as
    the set-up does once it is done."""
    (scripts / "setup").write_text('echo "$MORLAX_TEST_HOOKS" >>"$(dirname "$0")/../setup-ran"\n'
                                   'flock -s "$MORLAX_VENV_LOCK_FD"\n')


SCRIPTS = sorted(p for p in (ROOT / "scripts").iterdir() if p.name != "common.sh") + [ROOT / ".ci" / "run"]


def code_lines(script):
    """(number, line) of each line of the script's code, without comments and
    what is only said (quoted text)."""
    for number, line in enumerate(script.read_text().splitlines(), 1):
        yield number, re.sub(r"\"[^\"]*\"|'[^']*'", "", line.split("#", 1)[0])


def function_lines(name):
    """The line numbers of a function of common.sh."""
    lines = (ROOT / "scripts" / "common.sh").read_text().splitlines()
    start = next(i for i, line in enumerate(lines, 1) if line.startswith(f"{name}() {{"))
    end = next(i for i, line in enumerate(lines[start - 1:], start) if line.startswith("}") or line.endswith("; }"))
    return range(start, end + 1)


# (what, how it is found in the code, the one function of common.sh that does it)
ONE_PLACE = [
    pytest.param(r"\bapt-get\s+(-|install|update|source)", "apt_get", id="apt-get, with the wait for its lock"),
    pytest.param(r"(^|[;&|({]|\s)rm\s|-delete\b", "remove_made", id="removal, of what the scripts made only"),
    pytest.param(r"\bflock\s+(?!-n\b|-u\b)", "lock", id="a wait for a lock, said on stderr"),
]


@pytest.mark.parametrize("pattern, function", ONE_PLACE)
def test_each_risky_thing_is_done_in_one_place(pattern, function):
    found = {}
    for script in (ROOT / "scripts").iterdir():
        for number, code in code_lines(script):
            if re.search(pattern, code):
                found.setdefault(script.name, []).append(number)
    assert list(found) == ["common.sh"] and set(found["common.sh"]) <= set(function_lines(function)), found


@pytest.mark.parametrize("script", SCRIPTS, ids=lambda p: p.name)
def test_every_script_stops_at_the_first_failure(script):
    """An unset variable, a failed command or a failure inside a pipeline
    stops it with a failure (common.sh is sourced by them)."""
    first = next(code for _, code in code_lines(script) if code.strip() and not code.startswith("#!"))
    assert first.strip() == "set -euo pipefail", script


def test_every_script_passes_shellcheck():
    """Quoting, statuses lost in a subshell or a pipeline, and the other
    faults ShellCheck knows, in every script and in what they share."""
    if shutil.which("shellcheck") is None:
        pytest.skip("needs Debian's shellcheck (the test set-up, scripts/test, installs it)")
    # All at once: each takes a second or more.
    checks = [subprocess.Popen(["shellcheck", "-x", "-s", "bash", str(p.relative_to(ROOT))], cwd=ROOT,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
              for p in [*SCRIPTS, ROOT / "scripts" / "common.sh"]]
    said = [check.communicate()[0] for check in checks]
    assert all(check.returncode == 0 for check in checks), "".join(said)


# (what is asked to be removed, relative to a checkout beside a user's folder
# and a venv's site-packages, and whether it goes)
REMOVALS = [
    ("checkout/build/tools/cpython-313", True),
    ("marked/interpreter", True),
    ("marked", True),
    ("site-packages/morlax", True),
    ("site-packages/morlax-0.1.0.dist-info", True),
    ("site-packages/morlax_extras", False),
    ("site-packages/morlax_extras-1.0.dist-info", False),
    ("users/data", False),
    ("checkout/build", False),
    ("checkout/build/../../users/data", False),
    ("checkout/build/link-to-users", True),
]


@pytest.mark.parametrize("path, goes", REMOVALS)
def test_the_scripts_remove_only_what_they_made(path, goes, checkout, tmp_path):
    """What lies in build/, in a folder that carries the scripts' mark, and
    morlax's own install; a link goes, not what it points to."""
    for made in ("checkout/build/tools/cpython-313/pip", "marked/interpreter/bin", "site-packages/morlax",
                 "site-packages/morlax-0.1.0.dist-info", "site-packages/morlax_extras",
                 "site-packages/morlax_extras-1.0.dist-info", "users/data"):
        (tmp_path / made).mkdir(parents=True)
    (tmp_path / "marked" / ".made-by-morlax-scripts").write_text("")
    (tmp_path / "checkout" / "build" / "link-to-users").symlink_to(tmp_path / "users")
    before = snapshot(tmp_path)
    run = subprocess.run(["bash", "-c", f'set -eu; root={checkout}; . {checkout}/scripts/common.sh; remove_made "$1"',
                          "-", tmp_path / path], capture_output=True, text=True)
    assert (run.returncode == 0) == goes, run.stderr
    gone = {p for p in before if not (tmp_path / p).exists() and not (tmp_path / p).is_symlink()}
    if goes:
        target = os.path.normpath(path)
        assert gone == {p for p in before if p == target or p.startswith(target + "/")}, gone
    else:
        assert "they would remove" in run.stderr and not gone, run.stderr
    assert (tmp_path / "users" / "data").exists()


def stamp(checkout, python, setting="hooks=ON", **env):
    """The stamp a build of the checkout would get for that Python and setting,
    with the SuiteSparse headers of the checkout's include/ folder."""
    script = (f'set -euo pipefail; root={checkout}; . {checkout}/scripts/common.sh; ss_include={checkout}/include; '
              f'build_stamp "$(build_identity "$1")" "$2"')
    return subprocess.run(["bash", "-c", script, "-", python, setting], check=True, capture_output=True, text=True,
                          env={**clean_environment(), **env}).stdout


def python_telling(tmp_path, sitecustomize, numpy=None):
    """The tests' interpreter, with the sitecustomize code run first and,
    if given, a NumPy release on its path."""
    python = altered_python(tmp_path, "python", sitecustomize)
    if numpy:
        info = tmp_path / "python-site" / f"numpy-{numpy}.dist-info"
        info.mkdir()
        (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: numpy\nVersion: {numpy}\n")
    return python


def edit(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    with path.open("a") as f:
        f.write("\n// changed\n")


# (what changes; what the build is then stamped with, given the checkout and tmp_path)
BUILD_INPUTS = [
    pytest.param(lambda c, t: edit(c / "src/morlax/shared/sizes.hpp"), None, id="a-header"),
    pytest.param(lambda c, t: edit(c / "src/morlax/klu/new.cpp"), None, id="a-new-source"),
    pytest.param(lambda c, t: edit(c / "src/morlax/__init__.py"), None, id="python-code"),
    pytest.param(lambda c, t: edit(c / "CMakeLists.txt"), None, id="the-build-file"),
    pytest.param(lambda c, t: edit(c / "pyproject.toml"), None, id="pyproject"),
    pytest.param(lambda c, t: edit(c / "include/SuiteSparse_config.h"), None, id="the-installed-suitesparse"),
    pytest.param(None, lambda c, t: interpreter_copy(t, "elsewhere").parent / "python3", id="the-interpreters-path"),
    pytest.param(None, lambda c, t: python_telling(t, "import sys\nsys.version = '3.99.0 ' + sys.version.split(' ', 1)[1]\n"),
                 id="the-interpreters-release"),
    pytest.param(None, lambda c, t: python_telling(
        t, "import sysconfig\nget = sysconfig.get_config_var\n"
           "sysconfig.get_config_var = lambda n: 'cpython-399-x' if n == 'SOABI' else get(n)\n"), id="its-abi"),
    pytest.param(None, lambda c, t: python_telling(t, "", numpy="9.9.9"), id="its-numpy"),
]


@pytest.mark.parametrize("change, python", BUILD_INPUTS)
def test_every_build_is_made_again_when_anything_it_depends_on_changes(change, python, checkout, tmp_path):
    """The one stamp of what a build depends on, which the set-up's, the
    sanitized and the fuzzing builds are all stamped with."""
    (checkout / "src" / "morlax" / "shared").mkdir()
    (checkout / "src" / "morlax" / "shared" / "sizes.hpp").write_text("#pragma once\n")
    (checkout / "include").mkdir()
    (checkout / "include" / "SuiteSparse_config.h").write_text("#define SUITESPARSE_MAIN_VERSION 7\n")
    before = stamp(checkout, BASE_PYTHON)
    assert stamp(checkout, BASE_PYTHON) == before and stamp(checkout, BASE_PYTHON, "hooks=OFF") != before
    if change:
        change(checkout, tmp_path)
        assert stamp(checkout, BASE_PYTHON) != before
    else:
        assert stamp(checkout, python(checkout, tmp_path)) != before


HELD = "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4343 (unattended-upgr)"
AFTER = [f"E: and then line {i}" for i in range(6)]
OTHER = ["E: Unable to locate package nothing-such"]
# (what apt says on each call that fails, which an earlier call's held lock
# precedes in the log; whether a call then succeeds)
APT_FAILURES = [
    pytest.param([[HELD, *AFTER]], True, id="a-held-lock-before-the-end"),
    pytest.param([OTHER], False, id="another-failure"),
    pytest.param([[HELD], OTHER], False, id="another-failure-after-a-held-lock"),
]


@pytest.mark.parametrize("failures, succeeds", APT_FAILURES)
def test_apt_is_called_again_only_when_its_lock_was_held(failures, succeeds, checkout, tmp_path):
    bin_ = tmp_path / "bin"
    bin_.mkdir()
    calls = tmp_path / "apt-calls"
    answers = "".join(f"  {i}) " + "".join(f"echo '{line}'; " for line in lines) + "exit 100;;\n"
                      for i, lines in enumerate(failures, 1))
    stand_ins(bin_, {"apt-get": f'echo called >>{calls}\ncase $(wc -l <{calls}) in\n{answers}esac',
                     "sudo": 'exec "$@"'})
    (checkout / "build").mkdir()
    (checkout / "build" / "apt.log").write_text(
        "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)\n")
    run = subprocess.run(["bash", "-c", f"set -euo pipefail; root={checkout}; . {checkout}/scripts/common.sh; "
                                        "apt_wait=5; apt_get install -y nothing-such"],
                         env={**clean_environment(), "PATH": f"{bin_}:{os.environ['PATH']}"}, capture_output=True,
                         text=True, timeout=60)
    assert (run.returncode == 0) == succeeds, run.stderr
    assert len(calls.read_text().splitlines()) == len(failures) + succeeds
    told = "waiting for the package manager's lock, held by process 4343 (unattended-upgr)"
    assert (told in run.stderr) == (HELD in failures[0]), run.stderr


def test_ci_ends_with_the_status_of_the_stage_that_fails_and_each_stages_time_and_counts(checkout, tmp_path):
    """Each stage a stand-in that records that it ran, ends as pytest does
    with its counts (the fuzzing replay with none) and fails, when asked,
    with a status of its own. No stage after a failed one runs; the report
    at the end has a line for each stage that ran, the failed one included,
    and each stage's output is kept."""
    (checkout / ".ci").mkdir()
    shutil.copy(ROOT / ".ci" / "run", checkout / ".ci" / "run")
    ran = tmp_path / "ran"
    for script in (ROOT / "scripts").iterdir():
        (checkout / "scripts" / script.name).write_text(
            f'echo "$0" >>{ran}\nstage=$(wc -l <{ran})\n'
            f'[ "${{0##*/}}" = fuzz ] || echo "$stage passed, 2 skipped, 1 xfailed in 0.05s"\n'
            f'[ "$stage" != "${{FAILING:-}}" ] || exit $((40 + stage))\n')

    def ci(**env):
        ran.unlink(missing_ok=True)
        run = subprocess.run(["bash", checkout / ".ci" / "run"], capture_output=True, text=True, timeout=60,
                             env={**clean_environment(), **env})
        report = [line for line in run.stdout.splitlines() if line.startswith("ci: ")]
        return run.returncode, ran.read_text().splitlines(), report

    status, stages, report = ci()
    assert status == 0 and len(stages) > 1
    logs = sorted((checkout / "build" / "ci").iterdir())
    assert sorted("passed" in log.read_text() for log in logs) == [False] + [True] * (len(stages) - 1), logs
    for failing in range(len(stages) + 1):
        status, ran_, report = ci(FAILING=str(failing))
        assert status == (40 + failing if failing else 0) and len(ran_) == (failing or len(stages)), report
        assert report[-1].startswith("ci: in all") and len(report) == len(ran_) + 2, report
        for stage, (script, line) in enumerate(zip(ran_, report[1:-1]), 1):
            counts = "" if script.endswith("fuzz") else f"{stage} passed, 2 skipped, 0 failed, 1 xfailed"
            assert re.fullmatch(rf"ci: \S.* +\d+ s{'   ' + counts if counts else ''}"
                                rf"{f'   FAILED with status {40 + stage}' if stage == failing else ''}", line), line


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


WHERE_IT_RAN = """import os
def test_where_it_ran():
    with open(os.environ["SAW"], "a") as f:
        print(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "serially"), os.environ.get("OPENBLAS_NUM_THREADS", "-"),
              os.environ.get("OMP_NUM_THREADS", "-"), file=f)
    assert not os.environ.get("FAIL")
"""
# (the cores the run may use, its arguments, whether its Python loads
# pytest-xdist, the caller's BLAS setting, whether the test fails; how the
# test ran: its workers or serially, and the threads of the BLAS and of
# OpenMP; the run's status)
SPREADS = [
    pytest.param(2, [], True, None, False, "2 1 1", 0, id="two-cores"),
    pytest.param(2, [], True, "3", False, "2 3 1", 0, id="the-callers-blas-setting"),
    pytest.param(2, [], True, None, True, "2 1 1", 1, id="a-failure-on-a-worker"),
    pytest.param(1, [], True, None, False, "serially - -", 0, id="one-core"),
    pytest.param(2, ["-n", "0"], True, None, False, "serially - -", 0, id="serially-as-asked"),
    pytest.param(2, [], False, None, False, "serially - -", 0, id="without-the-plugin"),
]


@pytest.mark.parametrize("cores, args, plugin, blas, fails, ran, status", SPREADS)
def test_the_tests_run_on_every_core_the_run_may_use(cores, args, plugin, blas, fails, ran, status, checkout,
                                                     tmp_path):
    """One worker per core the run is given (taskset's), each with its share
    of the cores for the BLAS and OpenMP, unless asked to run serially; a
    Python that cannot load the plugin runs them serially and says so once."""
    available = sorted(os.sched_getaffinity(0))
    if len(available) < cores:
        pytest.skip(f"needs {cores} cores")
    (checkout / "tests").mkdir()
    shutil.copy(ROOT / "tests" / "conftest.py", checkout / "tests" / "conftest.py")
    (checkout / "tests" / "test_where.py").write_text(WHERE_IT_RAN)
    python = sys.executable
    if not plugin:
        python = tmp_path / "python"
        stand_ins(tmp_path, {"python": f'[ "$1" != -c ] || exit 1\nexec {sys.executable} "$@"'})
    saw = tmp_path / "saw"
    # Without the threads this test's own worker was given.
    env = {k: v for k, v in clean_environment().items() if not k.endswith("_NUM_THREADS")}
    env.update(SAW=str(saw), FAIL="1" if fails else "", **({"OPENBLAS_NUM_THREADS": blas} if blas else {}))
    run = subprocess.run(["taskset", "-c", ",".join(map(str, available[:cores])), "bash", "-c",
                          f'set -euo pipefail; root={checkout}; . {checkout}/scripts/common.sh; run_pytest "$@"', "-",
                          python, "-p", "no:cacheprovider", *args], env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == status, run.stdout + run.stderr
    assert saw.read_text() == f"{ran}\n"
    assert run.stderr.count("does not load") == (not plugin), run.stderr
    if not plugin:
        assert f"pytest-xdist (2.5 or later) does not load in {python}: the tests run serially" in run.stderr


# (where the caller stands, the arguments, MORLAX_LEAK_ITERATIONS)
LEAK_RUNS = [("tests", ["test_x.py", "-x"], "10000"), (".", ["-k", "cholmod"], None)]


@pytest.mark.parametrize("start, args, iterations", LEAK_RUNS)
def test_the_leak_run_finds_its_files_wherever_the_caller_stands(start, args, iterations, scripts, checkout,
                                                                 tmp_path):
    """And repeats each operation as often as MORLAX_LEAK_ITERATIONS asks."""
    stub_setup(scripts)
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    (venv / "bin" / "python").write_text(
        f'#!/bin/sh\n{{ echo "$MORLAX_LEAK_ITERATIONS"; pwd; printf "%s\\n" "$@"; }} >{tmp_path / "ran"}\n')
    (venv / "bin" / "python").chmod(0o755)
    (checkout / "tests").mkdir()
    for name in ("test_x.py", "test_leaks.py", "test_thread_stress.py"):
        (checkout / "tests" / name).write_text("")
    where = checkout / start
    run, message = set_up(scripts / "test-leaks", cwd=where, args=args, MORLAX_VENV=venv,
                          **({"MORLAX_LEAK_ITERATIONS": iterations} if iterations else {}))
    assert run.returncode == 0, message
    told, *ran = (tmp_path / "ran").read_text().splitlines()
    assert told.isdigit() and (iterations is None or told == iterations), told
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
    tools = checkout / "build" / "tools"
    others = ["cpython-312-x86_64-linux-gnu", "cpython-312-x86_64-linux-gnu-fuzz", f"{SOABI}-fuzz"]
    for name in ["0123456789abcdef", *others]:
        (tools / name).mkdir(parents=True)
    first = set_up_venv(checkout, tmp_path)
    expected = sorted([SOABI, *others])
    assert sorted(p.name for p in tools.iterdir()) == expected, "one folder per CPython, the old per-venv one gone"
    # A second venv of the same CPython needs no tools of its own.
    (tmp_path / "second").mkdir()
    second = Whole(checkout, tmp_path / "second", tmp_path / "second" / "venv",
                   MORLAX_PYTHON=fake_python(tmp_path / "second"))
    run, message = second.run(MORLAX_TEST_HOOKS="ON")
    assert run.returncode == 0, message
    assert [c["requirements"] for c in second.calls() if c["target"] is not None] == [], second.calls()
    assert sorted(p.name for p in tools.iterdir()) == expected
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
    # Its path file pointing elsewhere (at another venv's packages) is made
    # to point at the venv's again.
    path_file = site_of(bench_venv) / "morlax-base.pth"
    venvs_site = path_file.read_text()
    assert venvs_site == subprocess.run([venv / "bin" / "python", "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                                        check=True, capture_output=True, text=True, env=clean_environment()).stdout
    # The benchmark's packages, as pip would leave them.
    for module in ("matplotlib", "threadpoolctl", "qdldl", "pypardiso"):
        (site_of(bench_venv) / f"{module}.py").write_text("")
    path_file.write_text(f"{tmp_path / 'another-venv'}\n")
    run, message = set_up(scripts / "bench", MORLAX_VENV=venv, FAKE_PIP_LOG=log, PATH=f"{bin_}:{os.environ['PATH']}",
                          FAKE_PIP_LOCKS=f"{bench_lock}{os.pathsep}{setup_lock}", PYTHONDONTWRITEBYTECODE=1)
    assert run.returncode == 0, message
    assert path_file.read_text() == venvs_site


BUILDING_PIP = r'''
"""Stands in for pip's build of morlax: numbers each build it makes where
--target says; with BUILD_GATE, waits for that file first."""
import os, sys, time
args = sys.argv[1:]
target = args[args.index("--target") + 1]
count = os.path.join(os.environ["BUILDS"], "count")
number = int(open(count).read()) + 1 if os.path.exists(count) else 1
open(count, "w").write(str(number))
if os.environ.get("BUILD_GATE"):
    open(os.environ["BUILD_GATE"] + ".started", "w").close()
    while not os.path.exists(os.environ["BUILD_GATE"]):
        time.sleep(0.02)
if os.environ.get("BUILD_FAILS"):
    sys.exit(1)
os.makedirs(os.path.join(target, "morlax"))
open(os.path.join(target, "morlax", "__init__.py"), "w").write(str(number))
'''


@pytest.fixture
def sanitized(scripts, checkout, tmp_path):
    """test-sanitize and fuzz over a stand-in venv whose Python builds with
    the stand-in pip above and whose pytest records where it ran, with what."""
    stub_setup(scripts)
    builds = tmp_path / "builds"
    builds.mkdir()
    (builds / "pip.py").write_text(BUILDING_PIP)
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    (venv / "bin" / "python").write_text(f"""#!/bin/sh
case "$1 $2" in
  "-m pip") shift 2; exec {BASE_PYTHON} {builds / 'pip.py'} "$@";;
  "-m pytest") {{ pwd; printf '%s\\n' "$@"; }} >{tmp_path / 'pytest-ran'}; exit "${{RUN_STATUS:-0}}";;
esac
# Not the sanitized process these scripts run in: a free-threaded CPython, say, has no plain malloc.
exec env -u LD_PRELOAD -u PYTHONMALLOC {BASE_PYTHON} "$@"
""")
    (venv / "bin" / "python").chmod(0o755)
    (checkout / "tests").mkdir()
    (checkout / "tests" / "test_x.py").write_text("")
    return {"MORLAX_VENV": venv, "BUILDS": builds}


def test_the_sanitized_run_takes_paths_where_the_caller_stands_and_ends_with_their_status(sanitized, scripts,
                                                                                           checkout, tmp_path):
    run, message = set_up(scripts / "test-sanitize", cwd=checkout / "tests", args=["test_x.py", "-x"], RUN_STATUS=3,
                          **sanitized)
    assert run.returncode == 3, message
    assert (checkout / "setup-ran").read_text() == "ON\n", "set up with the test hooks"
    ran = (tmp_path / "pytest-ran").read_text().splitlines()
    assert Path(ran[0]) == checkout / "tests"
    assert ran[1:] == ["-m", "pytest", "-c", f"{checkout}/pyproject.toml", "--rootdir", str(checkout),
                       "-p", "no:cacheprovider", "test_x.py", "-x"]


HOLDING_RUN = """#!/bin/sh
# A sanitized run that reads its build as it starts, waits for the test, and reads it again.
build=${PYTHONPATH%%:*}
{ echo "$build"; cat "$build/morlax/__init__.py"; echo; } >>"$1"
while [ ! -e "$2" ]; do sleep 0.05; done
cat "$build/morlax/__init__.py" >>"$1"
"""


def test_a_sanitized_run_keeps_its_build_while_another_builds_anew(sanitized, scripts, checkout, tmp_path):
    """Run A starts on one build; after a change to the sources run B builds
    another and runs on it at once; A ends on the build it started with,
    which goes once no run holds it."""
    program = tmp_path / "holding-run"
    program.write_text(HOLDING_RUN)
    program.chmod(0o755)
    saw_a, go = tmp_path / "a-saw", tmp_path / "go"
    env = {**clean_environment(), **{k: str(v) for k, v in sanitized.items()}, "MORLAX_SANITIZE_RUN": str(program)}
    a = subprocess.Popen(["bash", scripts / "test-sanitize", saw_a, go], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    try:
        for _ in range(400):
            if saw_a.exists() and len(saw_a.read_text().splitlines()) == 2:
                break
            time.sleep(0.05)
        build_a, number_a = saw_a.read_text().splitlines()
        # Meanwhile another run of the same build starts and ends; neither
        # holds the set-up lock while it runs.
        assert can_lock(checkout / "build" / ".setup.lock", fcntl.LOCK_EX)
        run, message = set_up(scripts / "test-sanitize", args=[tmp_path / "same-saw", tmp_path],
                              MORLAX_SANITIZE_RUN=program, **sanitized)
        assert run.returncode == 0 and (tmp_path / "same-saw").read_text().splitlines()[:2] == [build_a, number_a]
        (checkout / "src" / "morlax" / "shared.hpp").write_text("// changed\n")
        run, message = set_up(scripts / "test-sanitize", args=[tmp_path / "b-saw", tmp_path],
                              MORLAX_SANITIZE_RUN=program, **sanitized)
        assert run.returncode == 0, message
        build_b, number_b = (tmp_path / "b-saw").read_text().splitlines()[:2]
        assert (build_b, number_b) != (build_a, number_a) and Path(build_a).is_dir()
    finally:
        go.touch()
        out, _ = a.communicate(timeout=20)
    assert a.returncode == 0, out
    assert saw_a.read_text().splitlines() == [build_a, number_a, number_a]
    # The next run, with A ended, finds B's build up to date and removes A's.
    run, message = set_up(scripts / "test-sanitize", args=[tmp_path / "c-saw", tmp_path],
                          MORLAX_SANITIZE_RUN=program, **sanitized)
    assert run.returncode == 0 and "building" not in message, message
    assert not Path(build_a).exists() and Path(build_b).is_dir()
    assert (tmp_path / "builds" / "count").read_text() == "2"
    # Another NumPy in the venv: a build against it.
    numpy = tmp_path / "numpy-site" / "numpy-9.9.9.dist-info"
    numpy.mkdir(parents=True)
    (numpy / "METADATA").write_text("Metadata-Version: 2.1\nName: numpy\nVersion: 9.9.9\n")
    run, message = set_up(scripts / "test-sanitize", args=[tmp_path / "d-saw", tmp_path], MORLAX_SANITIZE_RUN=program,
                          PYTHONPATH=numpy.parent, **sanitized)
    assert run.returncode == 0 and (tmp_path / "builds" / "count").read_text() == "3", message


def test_sanitized_runs_started_together_build_once(sanitized, scripts, tmp_path):
    """The second waits for the first's build, says so, and runs on it."""
    gate = tmp_path / "gate"
    env = {**clean_environment(), **{k: str(v) for k, v in sanitized.items()}, "MORLAX_SANITIZE_RUN": "true",
           "BUILD_GATE": str(gate)}
    first = subprocess.Popen(["bash", scripts / "test-sanitize"], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
    second = None
    try:
        at_the_gate(gate, first)
        second = subprocess.Popen(["bash", scripts / "test-sanitize"], env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        said = second.stderr.readline() if select.select([second.stderr], [], [], 20)[0] else "nothing in 20 s"
        assert "waiting for another run to finish building in" in said, said
    finally:
        gate.touch()
    for run in (first, second):
        out, _ = run.communicate(timeout=20)
        assert run.returncode == 0, out
    assert (tmp_path / "builds" / "count").read_text() == "1"


def test_a_set_up_goes_on_while_a_sanitized_build_runs_and_waits_only_to_change_its_tools(checkout, tmp_path):
    """The set-up made the venv; a sanitized run is building (its stand-in
    pip waits). A set-up with nothing to do ends at once; one without the
    test hooks builds at once, then waits for the run to install; one that
    must install the build's tools again waits for that build; each wait is
    said."""
    shutil.copy(ROOT / "scripts" / "test-sanitize", checkout / "scripts" / "test-sanitize")
    whole = set_up_venv(checkout, tmp_path)
    gate = tmp_path / "gate"
    sanitizing = subprocess.Popen(["bash", checkout / "scripts" / "test-sanitize"], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True,
                                  env={**whole.env, "MORLAX_SANITIZE_RUN": "true", "FAKE_PIP_BLOCKS": "build",
                                       "FAKE_PIP_GATE": str(gate), "PATH": os.environ["PATH"]})
    other = Whole(checkout, tmp_path, whole.venv, MORLAX_PYTHON=whole.env["MORLAX_PYTHON"])
    tools = checkout / "build" / "tools" / SOABI
    try:
        at_the_gate(gate, sanitizing)
        run, message = whole.run(MORLAX_TEST_HOOKS="ON")
        assert run.returncode == 0 and "up to date" in message and "waiting" not in message, message
        whole.start(MORLAX_TEST_HOOKS="OFF")
        whole.line("waiting for the other runs using")
        build = builds(whole)[-1]
        assert build["hooks"] == "OFF" and "/build/setup/" in build["target"], build
        (tools / ".morlax-tools-stamp").unlink()
        before = snapshot(tools)
        other.start(MORLAX_TEST_HOOKS="ON")
        other.line("waiting for the sanitized or fuzzing builds using the build's tools in")
        assert snapshot(tools) == before
    finally:
        gate.touch()
    for setup in (whole, other):
        status, out = setup.finish()
        assert status == 0, out
    assert (tools / ".morlax-tools-stamp").exists()
    out, _ = sanitizing.communicate(timeout=20)
    assert sanitizing.returncode == 0, out


RECORDING_FUZZER = f"""import os, subprocess, sys
with open({{saw!r}}, "a") as f:
    print(os.getcwd(), *sys.argv[1:], sep="\\n", file=f)
    if "--replay-leaks" in sys.argv:
        can = [subprocess.run(["flock", "-n", how, os.environ["VENV_LOCK"], "true"]).returncode == 0
               for how in ("-s", "-x")]
        print("the venv held shared" if can == [True, False] else f"the venv's lock, shared and exclusive: {{{{can}}}}",
              file=f)
print("CHOLMOD version 5, a line the run leaves out", file=sys.stderr)
sys.exit(int(os.environ["LEAKS_STATUS" if "--replay-leaks" in sys.argv else "SANITIZED_STATUS"]))
"""


@pytest.fixture
def fuzzing(sanitized, scripts, checkout, tmp_path):
    """fuzz over the stand-in venv, with the fuzzer already beside the build's
    tools and a fuzzing program that records where it ran, with what."""
    (checkout / "build" / "tools" / f"{SOABI}-fuzz" / "atheris").mkdir(parents=True)
    # Where the fuzzer's runtime would be, for the instrumented run.
    (checkout / "build" / "tools" / f"{SOABI}-fuzz" / "atheris" / "__init__.py").write_text(
        "import os\ndef path():\n    return os.path.dirname(__file__)\n")
    (checkout / "fuzz").mkdir()
    (checkout / "fuzz" / "fuzz_kernels.py").write_text(RECORDING_FUZZER.format(saw=str(tmp_path / "fuzzer-ran")))
    (checkout / "fuzz" / "guard.c").write_text("")
    return {**sanitized, "VENV_LOCK": lock_files(checkout, sanitized["MORLAX_VENV"])[0]}


# (what the sanitized corpus run ends with, what the replay for leaks ends with, what fuzz ends with)
REPLAYS = [
    pytest.param(0, 0, 0, id="clean"),
    pytest.param(134, 0, 134, id="a-sanitizer-report"),
    pytest.param(0, 1, 1, id="a-leak"),
]


@pytest.mark.parametrize("sanitized_status, leaks_status, status", REPLAYS)
def test_the_replay_ends_with_the_status_of_its_runs(sanitized_status, leaks_status, status, fuzzing, scripts,
                                                     tmp_path):
    """The corpus on the sanitized build, then replayed for leaks; the
    libraries' chatter left out."""
    run, message = set_up(scripts / "fuzz", args=["replay"], SANITIZED_STATUS=sanitized_status,
                          LEAKS_STATUS=leaks_status, **fuzzing)
    assert run.returncode == status, message
    assert "CHOLMOD" not in run.stdout + run.stderr
    ran = (tmp_path / "fuzzer-ran").read_text()
    runs = ran.count("-runs=0"), ran.count("--replay-leaks"), ran.count("the venv held shared")
    assert runs == (1, int(sanitized_status == 0), int(sanitized_status == 0)), ran


def clang(tmp_path):
    """Stand-ins for clang and for the check that its OpenMP is installed;
    clang builds fuzz/guard.c without a word."""
    bin_ = tmp_path / "bin"
    bin_.mkdir(exist_ok=True)
    stand_ins(bin_, {"clang++": "echo 'clang version 0'", "clang": "exit 0",
                     "dpkg-query": "echo 'install ok installed'"})
    return f"{bin_}:{os.environ['PATH']}"


# (script, its arguments, what it is also given, a file of its own that its build compiles)
OWN_BUILDS = [
    pytest.param("test-sanitize", [], {"MORLAX_SANITIZE_RUN": "true"}, None, id="sanitized"),
    pytest.param("fuzz", ["1"], {"SANITIZED_STATUS": 0}, "fuzz/guard.c", id="fuzzing"),
]


@pytest.mark.parametrize("script, args, env, own_file", OWN_BUILDS)
def test_a_build_is_taken_as_done_once_made_and_until_what_it_compiles_changes(script, args, env, own_file,
                                                                                fuzzing, scripts, checkout,
                                                                                tmp_path):
    """A build that failed is made again by the next run; one made serves
    every run until a file it compiles changes."""
    env = {**fuzzing, **env, "PATH": clang(tmp_path)}

    def built(**also):
        run, message = set_up(scripts / script, args=args, **env, **also)
        return run, run.stdout + message, int((tmp_path / "builds" / "count").read_text())

    run, said, count = built(BUILD_FAILS=1)
    assert count == 1 and "build failed" in said, said
    run, said, count = built()
    assert run.returncode == 0 and count == 2, said
    run, said, count = built()
    assert run.returncode == 0 and count == 2, said
    if own_file:
        edit(checkout / own_file)
        run, said, count = built()
        assert run.returncode == 0 and count == 3, said


# (script, its arguments)
HIDING_THE_SET_UPS_CHATTER = [("test-sanitize", []), ("fuzz", ["replay"])]


@pytest.mark.parametrize("script, args", HIDING_THE_SET_UPS_CHATTER)
def test_runs_that_hide_the_set_ups_chatter_show_what_it_says_on_stderr(script, args, fuzzing, scripts, checkout):
    """Its waits, and the build it starts, each time it runs."""
    stub_setup(scripts)
    with (scripts / "setup").open("a") as setup:
        setup.write('echo "setup: chatter"\necho "setup: waiting for something" >&2\n')
    run, message = set_up(scripts / script, args=args, MORLAX_SANITIZE_RUN="true", SANITIZED_STATUS=0,
                          LEAKS_STATUS=0, **fuzzing)
    assert run.returncode == 0, message
    set_ups = len((checkout / "setup-ran").read_text().splitlines())
    # (The replay's sanitized run shows all it says on stdout, past the filter of the libraries' chatter.)
    assert (run.stdout + run.stderr).count("setup: waiting for something") == set_ups, message
    assert "chatter" not in run.stdout + run.stderr, message


def test_the_fuzzers_paths_are_taken_where_the_caller_stands(fuzzing, scripts, checkout, tmp_path):
    """scripts/fuzz 1 -merge=1 DIR from a folder of the caller's, without an
    instrumented build (its build fails here): the fuzzer runs in build/fuzz
    and merges into the caller's DIR."""
    where = tmp_path / "callers"
    where.mkdir()
    run, message = set_up(scripts / "fuzz", cwd=where, args=["1", "-merge=1", "merged", "-artifact_prefix=found/"],
                          BUILD_FAILS=1, SANITIZED_STATUS=0, PATH=clang(tmp_path), **fuzzing)
    assert run.returncode == 0 and "the instrumented build failed" in run.stdout, message
    ran = (tmp_path / "fuzzer-ran").read_text().splitlines()
    assert Path(ran[0]) == checkout / "build" / "fuzz"
    assert ran[-5:] == ["-merge=1", f"{where}/merged", f"-artifact_prefix={where}/found/",
                        f"{checkout}/build/fuzz/corpus", f"{checkout}/fuzz/corpus"], ran


FREE_THREADED = "#!/bin/sh\n# Stands in for the free-threaded interpreter: answers its check.\nexit 0\n"


@pytest.fixture
def free_threaded(scripts, tmp_path):
    """test-freethreaded with a stand-in for scripts/test that records what it
    was given, and CPython's sources as a tarball whose build (stand-ins for
    configure and make) installs a stand-in interpreter."""
    (scripts / "test").write_text(
        f'printf "%s\\n" "$MORLAX_VENV" "$MORLAX_PYTHON" "$@" >{tmp_path / "test-given"}\n')
    cache = tmp_path / "cache"
    sources = tmp_path / "sources" / "Python-3.13.5"
    sources.mkdir(parents=True)
    (sources / "configure").write_text('#!/bin/sh\nfor a; do case $a in --prefix=*) echo "${a#*=}" >prefix;; esac; done\n')
    (sources / "configure").chmod(0o755)
    cache.mkdir()
    subprocess.run(["tar", "-cJf", cache / "python3.13_3.13.5.orig.tar.xz", "-C", sources.parent, sources.name],
                   check=True)
    (cache / "python3.13_3.13.5-2.dsc").write_text("")
    bin_ = tmp_path / "bin"
    bin_.mkdir()
    (tmp_path / "python3.13t").write_text(FREE_THREADED)
    programs = {
        "dpkg-query": "echo 'install ok installed'",
        "make": f'[ "$1" != install ] || {{ mkdir -p "$(cat prefix)/bin"; '
                f'cp {tmp_path / "python3.13t"} "$(cat prefix)/bin/python3.13t"; chmod +x "$(cat prefix)/bin/python3.13t"; }}',
    }
    stand_ins(bin_, programs)
    return {"MORLAX_CACHE": cache, "PATH": f"{bin_}:{os.environ['PATH']}"}


def interpreter_in(cache, complete, marked):
    """An interpreter in the cache: complete, or cut short (executable, but
    its build never finished); in a folder the scripts made, or not."""
    bin_ = cache / "python3.13t" / "bin"
    bin_.mkdir(parents=True)
    (bin_ / "python3.13t").write_text(FREE_THREADED)
    (bin_ / "python3.13t").chmod(0o755)
    if complete:
        (cache / "python3.13t" / ".morlax-complete").touch()
    if marked:
        (cache / "python3.13t" / ".made-by-morlax-scripts").touch()


# (the interpreter found in the cache: complete, in a folder the scripts
# made; whether it is built again; whether the run goes on)
FOUND_INTERPRETERS = [
    pytest.param(True, True, False, True, id="complete"),
    pytest.param(False, True, True, True, id="cut-short"),
    pytest.param(False, False, False, False, id="cut-short-in-a-folder-of-the-users"),
]


@pytest.mark.parametrize("complete, marked, built, goes_on", FOUND_INTERPRETERS)
def test_the_free_threaded_run_tests_in_its_own_venv_with_a_complete_interpreter(complete, marked, built, goes_on,
                                                                                free_threaded, scripts, checkout,
                                                                                tmp_path):
    cache = free_threaded["MORLAX_CACHE"]
    interpreter_in(cache, complete, marked)
    before = snapshot(cache / "python3.13t")
    run, message = set_up(scripts / "test-freethreaded", args=["-k", "threads"], **free_threaded)
    assert (run.returncode == 0) == goes_on, message
    assert ("building free-threaded CPython 3.13.5" in run.stdout) == built, run.stdout
    python = cache / "python3.13t" / "bin" / "python3.13t"
    if goes_on:
        assert (tmp_path / "test-given").read_text().splitlines() == [
            str(checkout / ".venv-ft"), str(python), "-k", "threads"]
    else:
        assert "did not make it" in message and "remove it yourself" in message, message
        assert snapshot(cache / "python3.13t") == before


def test_the_free_threaded_run_waits_for_another_at_its_interpreter_and_says_so(free_threaded, scripts, tmp_path):
    """Another run holds the cache (as it would to build the interpreter):
    this one waits, saying so, before it looks at the interpreter."""
    cache = free_threaded["MORLAX_CACHE"]
    interpreter_in(cache, complete=True, marked=True)
    held = hold_lock(cache / ".lock", fcntl.LOCK_SH)
    try:
        run = subprocess.Popen(["bash", scripts / "test-freethreaded"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, env={**clean_environment(), **{k: str(v) for k, v in free_threaded.items()}})
        said = run.stderr.readline() if select.select([run.stderr], [], [], 20)[0] else "nothing in 20 s"
        assert "waiting for another run to finish with the free-threaded interpreter" in said, said
        assert not (tmp_path / "test-given").exists()
    finally:
        os.close(held)
    out, err = run.communicate(timeout=20)
    assert run.returncode == 0, err
    assert (tmp_path / "test-given").exists()
