"""scripts/setup and the venvs and interpreters a user names (MORLAX_VENV,
MORLAX_PYTHON): it never deletes or changes a venv it cannot use, never
removes a folder it did not make, and stops with a message that says what to
do; every change to a venv happens under the venv's lock held exclusive, the
build under the set-up lock, and a set-up waits only while a change it needs
is pending, saying so; scripts/demo and scripts/test run in the venv it set up.

The set-up runs from a copy of its scripts in a folder of its own, so its
build/ folder, locks and default .venv are not the project's. Its venvs hold a
stand-in for pip that records each call, with the locks held while it runs,
and installs only the records of what it is asked for (the build included),
so a whole set-up takes about a second."""
import fcntl
import hashlib
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import sysconfig
import threading
import time
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
RUNNING = "%d.%d" % sys.version_info[:2]
OTHER = "3.11" if RUNNING != "3.11" else "3.13"
# The interpreter the tests run on, as a venv's base: a venv of it made here
# runs the same interpreter the set-up probes.
BASE_PYTHON = os.path.realpath(getattr(sys, "_base_executable", None) or sys.executable)
# The oldest releases morlax supports: {"numpy": "1.24.4", ...}
OLDEST = dict(d.split(">=") for d in tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["dependencies"])


@pytest.fixture(autouse=True)
def users_cache(tmp_path, monkeypatch):
    """The user's cache, where the venvs' locks live: the test's own."""
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "users-cache"))
    return tmp_path / "users-cache"


def a_checkout(folder):
    """A copy of the set-up's scripts in the folder, with what the build stamp hashes."""
    scripts = folder / "scripts"
    scripts.mkdir(parents=True)
    for name in ("setup", "common.sh"):
        shutil.copy(ROOT / "scripts" / name, scripts / name)
    shutil.copy(ROOT / "pyproject.toml", folder / "pyproject.toml")
    (folder / "src" / "morlax").mkdir(parents=True)
    (folder / "src" / "morlax" / "__init__.py").write_text("")
    (folder / "CMakeLists.txt").write_text("")
    return folder


@pytest.fixture
def checkout(tmp_path):
    if not (ROOT / "scripts" / "setup").exists():
        pytest.skip("needs the source tree")
    return a_checkout(tmp_path / "checkout")


def clean_environment():
    """The caller's environment without what the test scripts set for the run
    (MORLAX_VENV and MORLAX_PYTHON in the free-threaded run, the sanitizer's
    preloads and PYTHONPATH in the sanitized one, pytest's and its workers'
    own)."""
    dropped = ("LD_PRELOAD", "VIRTUAL_ENV", "ASAN_OPTIONS", "UBSAN_OPTIONS")
    return {k: v for k, v in os.environ.items()
            if not k.startswith(("MORLAX_", "PYTHON", "PIP_", "PYTEST_")) and k not in dropped}


def snapshot(folder):
    """Every path under the folder, with each file's content hash and each link's target."""
    seen = {}
    for path in sorted(Path(folder).rglob("*")):
        if path.is_symlink():
            seen[str(path.relative_to(folder))] = "-> " + os.readlink(path)
        elif path.is_file():
            seen[str(path.relative_to(folder))] = hashlib.sha256(path.read_bytes()).hexdigest()
        else:
            seen[str(path.relative_to(folder))] = "dir"
    return seen


def users_venv(tmp_path):
    """A working venv of the running CPython, as a user's own, with a package of theirs."""
    venv = tmp_path / "users-venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", venv], check=True, env=clean_environment())
    site = subprocess.run([venv / "bin" / "python", "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                          check=True, capture_output=True, text=True, env=clean_environment()).stdout.strip()
    (Path(site) / "users_package").mkdir()
    (Path(site) / "users_package" / "__init__.py").write_text("answer = 42\n")
    return venv


def add_release(venv, name, version):
    """The installed-package record of a release, as pip leaves it, without the package."""
    lib = next((venv / "lib").glob("python3*")) / "site-packages"
    info = lib / f"{name.replace('-', '_')}-{version}.dist-info"
    info.mkdir()
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n")


def old_numpy_venv(tmp_path):
    """A user's venv with releases older than morlax supports."""
    venv = users_venv(tmp_path)
    add_release(venv, "numpy", "1.23.5")
    add_release(venv, "scipy", "1.10.1")
    return venv


def numpy_2_venv(tmp_path):
    """A user's venv with supported releases, but not the NumPy a run pins."""
    venv = users_venv(tmp_path)
    add_release(venv, "numpy", "2.1.0")
    add_release(venv, "scipy", "1.15.0")
    return venv


def broken_venv(tmp_path):
    """A venv whose interpreter was removed (its base Python uninstalled)."""
    venv = tmp_path / "broken-venv"
    (venv / "bin").mkdir(parents=True)
    (venv / "pyvenv.cfg").write_text("home = /nonexistent/python/bin\nversion = 3.12.0\n")
    (venv / "bin" / "python").symlink_to("/nonexistent/python/bin/python3")
    (venv / "lib" / "users_data.txt").parent.mkdir()
    (venv / "lib" / "users_data.txt").write_text("kept\n")
    return venv


def not_a_venv(tmp_path):
    """A folder of the user's that is no venv at all (MORLAX_VENV set by mistake)."""
    folder = tmp_path / "users-project"
    (folder / "src").mkdir(parents=True)
    (folder / "src" / "work.py").write_text("print('mine')\n")
    return folder


def set_up(script, cwd=None, args=(), **env):
    """Runs a script of the copy as a user would, from cwd, with env added to
    the caller's environment; returns the run and its stderr on one line."""
    run = subprocess.run(["bash", script, *args], capture_output=True, text=True, timeout=120, cwd=cwd,
                         env={**clean_environment(), **{k: str(v) for k, v in env.items()}})
    return run, " ".join(run.stderr.split())


def stopped_before_anything(checkout):
    return not (checkout / ".venv").exists() and not (checkout / "build" / "apt.log").exists()


def hidden_files_only(tmp_path):
    """A folder of the user's that holds only hidden files."""
    folder = tmp_path / "dotfiles"
    folder.mkdir()
    (folder / ".config").write_text("mine\n")
    return folder


# (how the venv is made, what is asked for, what the message must tell,
# whether MORLAX_VENV is given relative to the folder the set-up starts in)
CASES = [
    pytest.param(users_venv, {"MORLAX_PYTHON_VERSION": OTHER},
                 [f"has CPython {RUNNING}", f"{OTHER} was asked for", f"MORLAX_PYTHON_VERSION={RUNNING}",
                  "another MORLAX_VENV", "remove it yourself"], False, id="other-version-asked"),
    pytest.param(users_venv, {"MORLAX_PYTHON_VERSION": "3.10"}, [f"has CPython {RUNNING}", "3.10 was asked for"],
                 True, id="relative-path"),
    pytest.param(broken_venv, {}, ["whose Python runs", "another MORLAX_VENV", "remove it yourself"], False,
                 id="broken"),
    pytest.param(not_a_venv, {}, ["whose Python runs", "another MORLAX_VENV", "remove it yourself"], False,
                 id="not-a-venv"),
    pytest.param(hidden_files_only, {}, ["whose Python runs", "another MORLAX_VENV"], False, id="hidden-files-only"),
    pytest.param(old_numpy_venv, {},
                 ["has NumPy 1.23.5 and SciPy 1.10.1",
                  f"needs NumPy >= {OLDEST['numpy']} and SciPy >= {OLDEST['scipy']}",
                  f"pip install 'numpy>={OLDEST['numpy']}' 'scipy>={OLDEST['scipy']}'", "another MORLAX_VENV"],
                 False, id="old-numpy"),
    pytest.param(numpy_2_venv, {"MORLAX_NUMPY": "1.24.4"},
                 ["has NumPy 2.1.0,", "needs NumPy 1.24.4 (MORLAX_NUMPY=1.24.4)", "another MORLAX_VENV"], False,
                 id="other-numpy-pinned"),
]


@pytest.mark.parametrize("make, asked, told, relative", CASES)
def test_a_venv_it_did_not_make_and_cannot_use_is_left_as_it_is(make, asked, told, relative, checkout, tmp_path):
    venv = make(tmp_path)
    before = snapshot(venv)
    run, message = set_up(checkout / "scripts" / "setup", cwd=tmp_path,
                          MORLAX_VENV=venv.name if relative else venv, **asked)
    assert snapshot(venv) == before
    assert run.returncode != 0
    assert f"{venv} " in message and "did not make" in message, message
    for words in told:
        assert words in message, message
    # It stopped before installing or building anything, and made no venv of
    # that name in the checkout.
    assert stopped_before_anything(checkout)
    assert not (checkout / venv.name).exists()


def answers_anything(tmp_path):
    """A program that answers every question with a version, and does nothing."""
    program = tmp_path / "python3.12"
    program.write_text("#!/bin/sh\necho 3.12\n")
    program.chmod(0o755)
    return program


def altered_python(tmp_path, name, sitecustomize):
    """The tests' interpreter as a program of that name, which runs the
    sitecustomize code first."""
    folder = tmp_path / f"{name}-site"
    folder.mkdir()
    (folder / "sitecustomize.py").write_text(sitecustomize)
    python = tmp_path / name
    python.write_text(f"#!/bin/sh\nPYTHONPATH={folder} exec {BASE_PYTHON} \"$@\"\n")
    python.chmod(0o755)
    return python


def cpython_3_10(tmp_path):
    """The tests' interpreter, telling it is CPython 3.10."""
    return altered_python(tmp_path, "python3.10", "import sys\nsys.version_info = (3, 10, 13, 'final', 0)\n")


# (MORLAX_PYTHON, or what makes it, what else is asked for, what the message must tell)
INTERPRETERS = [
    pytest.param("/nonexistent/python3", {}, ["MORLAX_PYTHON=/nonexistent/python3 does not run"], id="missing"),
    pytest.param(sys.executable, {"MORLAX_PYTHON_VERSION": OTHER},
                 [f"MORLAX_PYTHON={sys.executable} is CPython {RUNNING}", f"MORLAX_PYTHON_VERSION={OTHER}"],
                 id="other-version"),
    pytest.param(answers_anything, {}, ["python3.12 does not run as a Python", "point it at a CPython 3.11 to 3.13"],
                 id="not-a-python"),
    pytest.param(cpython_3_10, {}, ["python3.10 is CPython 3.10.13, which morlax does not support",
                                    "point it at a CPython 3.11 to 3.13"], id="unsupported"),
]


@pytest.mark.parametrize("python, asked, told", INTERPRETERS)
def test_an_interpreter_it_cannot_use_stops_the_set_up(python, asked, told, checkout, tmp_path):
    python = python(tmp_path) if callable(python) else python
    run, message = set_up(checkout / "scripts" / "setup", MORLAX_PYTHON=python, **asked)
    assert run.returncode != 0
    for words in told:
        assert f"MORLAX_PYTHON={python}" in message and words in message, message
    # The set-up's own words only: no shell error.
    assert all(line.startswith("setup: ") for line in run.stderr.splitlines()), run.stderr
    assert stopped_before_anything(checkout)


def test_an_empty_folder_gets_the_venv_inside_it(checkout, tmp_path):
    """The folder keeps its inode and mode. The interpreter makes its venvs
    without pip, so the set-up stops when a fresh look finds the venv it made
    unfit."""
    python = tmp_path / "python"
    python.write_text(f"""#!/bin/sh
if [ "$1" = -m ] && [ "$2" = venv ]; then shift 2; exec {sys.executable} -m venv --without-pip "$@"; fi
exec {sys.executable} "$@"
""")
    python.chmod(0o755)
    folder = tmp_path / "empty"
    folder.mkdir()
    folder.chmod(0o751)
    # Held open, its inode is not handed to a folder made again in its place.
    held = os.open(folder, os.O_RDONLY)
    try:
        run, message = set_up(checkout / "scripts" / "setup", MORLAX_VENV=folder, MORLAX_PYTHON=python)
        assert os.path.samestat(os.fstat(held), os.stat(folder)), message
    finally:
        os.close(held)
    assert folder.stat().st_mode & 0o7777 == 0o751
    assert (folder / "pyvenv.cfg").exists() and (folder / ".made-by-morlax-scripts").exists(), message
    assert not (checkout / ".venv").exists()


# (script, where it is started from within the checkout, its arguments, what
# the venv's Python is given, where it runs)
RUNS = [
    ("demo", ".", [], ["{checkout}/examples/demo.py"], "."),
    ("test", ".", [], ["-m", "pytest"], "{checkout}"),
    ("test", "tests", ["test_x.py", "-x"],
     ["-m", "pytest", "-c", "{checkout}/pyproject.toml", "--rootdir", "{checkout}", "test_x.py", "-x"], "tests"),
    ("test", "tests", ["-k", "utils"], ["-m", "pytest", "-k", "utils"], "{checkout}"),
    ("test", "tests", ["test_x.py::test_a[1]"],
     ["-m", "pytest", "-c", "{checkout}/pyproject.toml", "--rootdir", "{checkout}", "test_x.py::test_a[1]"], "tests"),
]


@pytest.mark.parametrize("script, start, args, argv, ran_in", RUNS)
def test_the_scripts_run_in_the_venv_they_set_up(script, start, args, argv, ran_in, checkout, tmp_path):
    """MORLAX_VENV given relative to where the caller stands: the set-up (here
    one that only says which venv it was given) and the run both use that
    venv; paths given to pytest are taken there too, and with none the whole
    suite runs from the checkout."""
    scripts = checkout / "scripts"
    shutil.copy(ROOT / "scripts" / script, scripts / script)
    (scripts / "setup").write_text('printf "%s\\n" "$MORLAX_VENV" >"$(dirname "$0")/../setup-was-given"\n')
    venv = tmp_path / "a user's venv"
    (venv / "bin").mkdir(parents=True)
    (venv / "bin" / "python").write_text(f'#!/bin/sh\n{{ pwd; printf "%s\\n" "$0" "$@"; }} >{tmp_path / "ran"}\n')
    (venv / "bin" / "python").chmod(0o755)
    (checkout / "tests").mkdir()
    (checkout / "tests" / "test_x.py").write_text("")
    where = tmp_path if start == "." else checkout / start
    run, message = set_up(scripts / script, cwd=where, args=args, MORLAX_VENV=os.path.relpath(venv, where))
    assert run.returncode == 0, message
    assert (checkout / "setup-was-given").read_text() == f"{venv}\n"
    ran = (tmp_path / "ran").read_text().splitlines()
    assert Path(ran[1]) == venv / "bin" / "python"
    assert ran[2:] == [a.format(checkout=checkout) for a in argv]
    assert Path(ran[0]) == (where if ran_in in (".", "tests") else checkout)


# --- whole set-ups, with a stand-in for pip -----------------------------------


FAKE_PIP = r'''
"""Stands in for pip: records each call, with whether the venv's lock is held
exclusive (a shared lock on it cannot be had) and whether the set-up lock is
held, and installs only the records of what it is asked for. The call
FAKE_PIP_BLOCKS names (venv: an install into the venv; build: a build of
morlax) waits until the file FAKE_PIP_GATE is there, and ends as pip does on
Ctrl-C."""
import fcntl, json, os, re, shutil, sys, sysconfig, time

def cannot_lock(path, how):
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    try:
        fcntl.flock(fd, how | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)

args = sys.argv[1:]
venv_lock, setup_lock = os.environ["FAKE_PIP_LOCKS"].split(os.pathsep)
target, constraints, requirements, rest = None, [], [], iter(args[1:])
for arg in rest:
    if arg == "-c":
        constraints += open(next(rest)).read().split()
    elif arg == "--target":
        target = next(rest)
    elif arg in ("-C", "--config-settings"):
        next(rest)
    elif not arg.startswith("-"):
        requirements.append(arg)
with open(os.environ["FAKE_PIP_LOG"], "a") as log:
    print(json.dumps({"requirements": requirements, "target": target, "constraints": constraints,
                      "hooks": os.environ.get("MORLAX_TEST_HOOKS"),
                      "venv_exclusive": cannot_lock(venv_lock, fcntl.LOCK_SH),
                      "setup_lock": cannot_lock(setup_lock, fcntl.LOCK_EX)}), file=log)
if os.environ.get("FAKE_PIP_BLOCKS") == ("build" if requirements == ["."] else "venv" if target is None else "tools"):
    gate = os.environ["FAKE_PIP_GATE"]
    open(gate + ".started", "w").close()
    try:
        while not os.path.exists(gate):
            time.sleep(0.02)
    except KeyboardInterrupt:
        print("ERROR: Operation cancelled by user")
        sys.exit(1)
if target is None and os.environ.get("FAKE_PIP_SAYS"):
    print(os.environ["FAKE_PIP_SAYS"])
    sys.exit(1)
if target is not None and "pip" in requirements and os.environ.get("FAKE_PIP_TOOLS_FAIL"):
    os.makedirs(os.path.join(target, "pip"))
    print("ERROR: the build's tools were cut short")
    sys.exit(1)
if os.environ.get("FAKE_PIP_NOOP"):
    sys.exit(0)
site = target or sysconfig.get_path("purelib")
for requirement in requirements:
    if requirement == ".":
        name, version = "morlax", "0.1.0"
        os.makedirs(os.path.join(site, "morlax"))
        with open(os.path.join(site, "morlax", "__init__.py"), "w") as f:
            print(f"hooks = {os.environ.get('MORLAX_TEST_HOOKS')!r}", file=f)
    else:
        name, _, version = re.fullmatch(r"([\w.-]+)(>=|==)?(.*)", requirement).groups()
    # Another release of it goes, as pip replaces it; pip names the record
    # with the name's dashes as underscores.
    name = name.replace("-", "_")
    for old in os.listdir(site):
        if old.startswith(f"{name}-") and old.endswith(".dist-info"):
            shutil.rmtree(os.path.join(site, old))
    info = os.path.join(site, f"{name}-{version or '1.0'}.dist-info")
    os.makedirs(info, exist_ok=True)
    with open(os.path.join(info, "METADATA"), "w") as f:
        print(f"Metadata-Version: 2.1\nName: {name}\nVersion: {version or '1.0'}", file=f)
'''


def site_of(venv):
    return next((Path(venv) / "lib").glob("python3*")) / "site-packages"


def add_fake_pip(venv):
    (site_of(venv) / "pip").mkdir()
    (site_of(venv) / "pip" / "__init__.py").write_text("")
    (site_of(venv) / "pip" / "__main__.py").write_text(FAKE_PIP)


def fake_python(tmp_path, base=BASE_PYTHON):
    """The tests' interpreter (or base), whose venvs get the stand-in for pip."""
    fake_pip = tmp_path / "fake-pip"
    fake_pip.mkdir()
    (fake_pip / "__init__.py").write_text("")
    (fake_pip / "__main__.py").write_text(FAKE_PIP)
    python = tmp_path / "python"
    python.write_text(f"""#!/bin/sh
if [ "$1" = -m ] && [ "$2" = venv ]; then
  shift 2
  {base} -m venv --without-pip "$@" || exit
  for venv; do :; done
  cp -r {fake_pip} "$(echo "$venv"/lib/python3*/site-packages)/pip"
  exit
fi
exec {base} "$@"
""")
    python.chmod(0o755)
    return python


def lock_files(checkout, venv):
    """The venv's lock, its change lock and the set-up lock of the checkout."""
    script = f'root={checkout}; . {checkout}/scripts/common.sh; venv_lock_file {venv}; venv_change_lock_file {venv}'
    venv_lock, change_lock = subprocess.run(["bash", "-c", script], check=True, capture_output=True,
                                            text=True).stdout.split()
    Path(venv_lock).parent.mkdir(parents=True, exist_ok=True)
    (checkout / "build").mkdir(exist_ok=True)
    return Path(venv_lock), Path(change_lock), checkout / "build" / ".setup.lock"


class Whole:
    """Set-ups of one venv in one checkout, with the stand-in for pip."""

    def __init__(self, checkout, tmp_path, venv, **env):
        self.checkout, self.venv = checkout, venv
        self.log = tmp_path / "pip-calls.jsonl"
        self.venv_lock, self.change_lock, self.setup_lock = lock_files(checkout, venv)
        # The set-up only asks the system's build tools their version: these
        # answer at once (a launcher such as pyenv's takes a tenth of a
        # second), whether the machine has the tools or not.
        tools = tmp_path / "system-tools"
        tools.mkdir(exist_ok=True)
        for name in ("cmake", "ninja", "pkg-config", "g++"):
            (tools / name).write_text("#!/bin/sh\necho 1.0\n")
            (tools / name).chmod(0o755)
        self.env = {**clean_environment(), "MORLAX_VENV": str(venv), "FAKE_PIP_LOG": str(self.log),
                    "FAKE_PIP_LOCKS": f"{self.venv_lock}{os.pathsep}{self.setup_lock}",
                    "PATH": f"{tools}{os.pathsep}{os.environ['PATH']}", **{k: str(v) for k, v in env.items()}}

    def calls(self):
        return [json.loads(line) for line in self.log.read_text().splitlines()] if self.log.exists() else []

    def run(self, *args, script="setup", cwd=None, **env):
        run = subprocess.run(["bash", self.checkout / "scripts" / script, *args], capture_output=True, text=True,
                             timeout=60, cwd=cwd, env={**self.env, **{k: str(v) for k, v in env.items()}})
        return run, " ".join((run.stdout + run.stderr).split())

    def start(self, **env):
        """A set-up in the background, whose stderr lines `line(words)` reads as they come."""
        self.process = subprocess.Popen(["bash", self.checkout / "scripts" / "setup"], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True,
                                        env={**self.env, **{k: str(v) for k, v in env.items()}})
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(line) for line in self.process.stderr] + [self.lines.put("")],
                         daemon=True).start()

    def line(self, words):
        seen = []
        while True:
            try:
                line = self.lines.get(timeout=20)
            except queue.Empty:
                pytest.fail(f"the set-up said no {words!r} in time: {seen}")
            if not line:
                pytest.fail(f"the set-up ended without saying {words!r}: {seen} {self.process.stdout.read()}")
            seen.append(line)
            if words in line:
                return seen

    def finish(self):
        self.process.wait(timeout=20)
        return self.process.returncode, self.process.stdout.read()


def hold(path, how):
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    fcntl.flock(fd, how)
    return fd


def held_while(whole, lock, how, words, check, **env):
    """Starts a set-up while the test holds the lock; once the set-up says
    the words, checks, and lets go of the lock. Returns the set-up's status
    and output."""
    held = hold(lock, how)
    try:
        whole.start(**env)
        whole.line(words)
        check()
    finally:
        os.close(held)
    return whole.finish()


def set_up_venv(checkout, tmp_path, hooks="ON", **env):
    """A venv the set-up made and set up (test hooks ON), with the stand-in for pip."""
    whole = Whole(checkout, tmp_path, tmp_path / "venv", MORLAX_PYTHON=fake_python(tmp_path), **env)
    run, message = whole.run(MORLAX_TEST_HOOKS=hooks)
    assert run.returncode == 0, message
    return whole


def installed_hooks(venv):
    return (site_of(venv) / "morlax" / "__init__.py").read_text()


def test_every_change_to_a_venv_is_made_under_its_lock(checkout, tmp_path):
    whole = set_up_venv(checkout, tmp_path)
    calls = whole.calls()
    into_venv = [c for c in calls if c["target"] is None]
    assert [c["requirements"] for c in into_venv] == [["numpy>=2.0", f"scipy>={OLDEST['scipy']}", "pytest", "pytest-xdist",
                                                       "hypothesis"]]
    assert all(c["venv_exclusive"] for c in into_venv), calls
    # The build's tools go outside the venv, and the build runs under the set-up lock.
    tools, build = [c for c in calls if c["target"] is not None]
    assert Path(tools["target"]) == whole.checkout / "build" / "tools" / sysconfig.get_config_var("SOABI")
    assert tools["requirements"] == ["pip", "scikit-build-core>=0.11", "cmake>=3.24", "ninja"]
    assert build["requirements"] == ["."] and build["hooks"] == "ON" and build["setup_lock"], build
    assert tools["setup_lock"], tools
    assert installed_hooks(whole.venv) == "hooks = 'ON'\n"
    # A second set-up finds nothing to change.
    run, message = whole.run(MORLAX_TEST_HOOKS="ON")
    assert run.returncode == 0 and "up to date" in message, message
    assert whole.calls() == calls


# (test-hook setting asked for after a set-up with the hooks, what the plan says)
HOOK_PLANS = [
    ("ON", ["nothing to change"]),
    ("either", ["nothing to change"]),
    ("OFF", ["building morlax (test hooks OFF)", "installing morlax (test hooks OFF)"]),
]


@pytest.mark.parametrize("hooks, told", HOOK_PLANS)
def test_the_plan_follows_the_test_hook_setting(hooks, told, checkout, tmp_path):
    whole = set_up_venv(checkout, tmp_path)
    run, message = whole.run("--plan", MORLAX_TEST_HOOKS=hooks)
    assert run.returncode == 0, message
    for words in told:
        assert words in message, message
    assert installed_hooks(whole.venv) == "hooks = 'ON'\n"


def test_a_users_venv_keeps_its_releases_and_gets_no_build_tools(checkout, tmp_path):
    venv = users_venv(tmp_path)
    add_fake_pip(venv)
    for name, version in [("numpy", "2.1.0"), ("scipy", "1.15.0"), ("pytest", "8.0"), ("packaging", "20.9"),
                          ("pip", "23.0.1"), ("cmake", "3.22.6"), ("morlax_extras", "1.0"), ("morlax", "0.0.9")]:
        add_release(venv, name, version)
    (site_of(venv) / "morlax_extras").mkdir()
    whole = Whole(checkout, tmp_path, venv)
    run, message = whole.run(MORLAX_TEST_HOOKS="ON")
    assert run.returncode == 0, message
    # morlax replaces its own release; a package of a name like its own stays.
    assert (site_of(venv) / "morlax_extras").is_dir()
    [into_venv] = [c for c in whole.calls() if c["target"] is None]
    assert into_venv["requirements"] == ["pytest-xdist", "hypothesis"] and into_venv["venv_exclusive"]
    assert {"numpy==2.1.0", "scipy==1.15.0", "pytest==8.0", "packaging==20.9", "pip==23.0.1", "cmake==3.22.6"} <= set(
        into_venv["constraints"]), into_venv
    releases = sorted(p.name for p in site_of(venv).glob("*.dist-info"))
    assert releases == ["cmake-3.22.6.dist-info", "hypothesis-1.0.dist-info", "morlax-0.1.0.dist-info",
                        "morlax_extras-1.0.dist-info", "numpy-2.1.0.dist-info", "packaging-20.9.dist-info", "pip-23.0.1.dist-info",
                        "pytest-8.0.dist-info", "pytest_xdist-1.0.dist-info", "scipy-1.15.0.dist-info"]
    assert (site_of(venv) / "users_package" / "__init__.py").read_text() == "answer = 42\n"


def test_a_set_up_waits_for_the_runs_using_the_venv_before_it_changes_it(checkout, tmp_path):
    whole = set_up_venv(checkout, tmp_path)

    def as_the_run_found_it():
        # The build went on beside the run; the venv is as the run found it.
        build = whole.calls()[-1]
        assert build["hooks"] == "OFF" and not build["venv_exclusive"] and build["setup_lock"], build
        assert installed_hooks(whole.venv) == "hooks = 'ON'\n"

    status, out = held_while(whole, whole.venv_lock, fcntl.LOCK_SH, "waiting for the other runs using",
                             as_the_run_found_it, MORLAX_TEST_HOOKS="OFF")
    assert status == 0, out
    assert installed_hooks(whole.venv) == "hooks = 'OFF'\n"


def test_a_set_up_of_another_checkout_waits_for_the_runs_using_the_same_venv(checkout, tmp_path):
    """Two checkouts (clones or worktrees of the project) and one venv, which
    the second names through a link: while a run of the first uses it, the
    second's set-up, whose sources differ, builds beside the run, then waits
    for it to end before it installs."""
    first = set_up_venv(checkout, tmp_path)
    installed = (first.venv / ".morlax-build-stamp").read_text()
    other = a_checkout(tmp_path / "other-checkout")
    (other / "src" / "morlax" / "__init__.py").write_text("# another build\n")
    (tmp_path / "link-to-venv").symlink_to(first.venv)
    second = Whole(other, tmp_path, tmp_path / "link-to-venv", MORLAX_PYTHON=first.env["MORLAX_PYTHON"])

    def as_the_run_found_it():
        build = second.calls()[-1]
        assert build["requirements"] == ["."] and not build["venv_exclusive"], build
        assert (first.venv / ".morlax-build-stamp").read_text() == installed

    status, out = held_while(second, first.venv_lock, fcntl.LOCK_SH, "waiting for the other runs using",
                             as_the_run_found_it, MORLAX_TEST_HOOKS="ON")
    assert status == 0, out
    assert (first.venv / ".morlax-build-stamp").read_text() not in ("", installed)


def test_a_set_up_whose_change_another_made_does_not_wait_for_the_runs(checkout, tmp_path):
    """Another set-up (the test) is changing the venv: this one waits for it,
    then finds nothing left to change, and does not wait for the run the
    other one starts."""
    whole = set_up_venv(checkout, tmp_path)
    pytest_record = next(site_of(whole.venv).glob("pytest-*.dist-info"))
    shutil.rmtree(pytest_record)
    calls = whole.calls()
    changing = hold(whole.change_lock, fcntl.LOCK_EX)
    run_using_it = None
    try:
        whole.start(MORLAX_TEST_HOOKS="ON")
        whole.line("waiting for another set-up to finish changing")
        add_release(whole.venv, "pytest", "1.0")
        run_using_it = hold(whole.venv_lock, fcntl.LOCK_SH)
        os.close(changing)
        changing = None
        status, out = whole.finish()
    finally:
        for fd in (changing, run_using_it):
            if fd is not None:
                os.close(fd)
    assert status == 0, out
    assert whole.calls() == calls


def test_a_set_up_waits_for_the_set_up_lock_and_says_so(checkout, tmp_path):
    whole = Whole(checkout, tmp_path, tmp_path / "venv", MORLAX_PYTHON=fake_python(tmp_path))

    def nothing_done():
        assert not whole.venv.exists() and whole.calls() == []

    status, out = held_while(whole, whole.setup_lock, fcntl.LOCK_EX, "waiting for another set-up of", nothing_done,
                             MORLAX_TEST_HOOKS="ON")
    assert status == 0, out
    assert installed_hooks(whole.venv) == "hooks = 'ON'\n"


def at_the_gate(gate, process):
    """Waits, up to 20 s, until a stand-in pip has come to the gate (a file it
    waits for), or the process has ended."""
    for _ in range(1000):
        if Path(f"{gate}.started").exists() or process.poll() is not None:
            return
        time.sleep(0.02)


# (the script run, the pip call Ctrl-C cuts short, what a set-up still has to do after it)
INTERRUPTS = [
    pytest.param("setup", "venv", "installing into", id="pip"),
    pytest.param("setup", "build", "building morlax", id="the-build"),
    pytest.param("test", "build", "building morlax", id="the-build-under-scripts-test"),
]


@pytest.mark.parametrize("script, blocks, left", INTERRUPTS)
def test_ctrl_c_ends_a_set_up_as_an_interrupt_said_once(script, blocks, left, checkout, tmp_path):
    """Sent to every process of the run, as a terminal sends it: pip ends with
    its own failure, which is not reported as one; the script the user ran
    says it was interrupted and ends with 130, as a shell does."""
    shutil.copy(ROOT / "scripts" / "test", checkout / "scripts" / "test")
    whole = Whole(checkout, tmp_path, tmp_path / "venv", MORLAX_PYTHON=fake_python(tmp_path), MORLAX_TEST_HOOKS="ON")
    gate = tmp_path / "gate"
    run = subprocess.Popen(["bash", checkout / "scripts" / script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, env={**whole.env, "FAKE_PIP_BLOCKS": blocks, "FAKE_PIP_GATE": str(gate)},
                           start_new_session=True, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        at_the_gate(gate, run)
        os.killpg(run.pid, signal.SIGINT)
        out, err = run.communicate(timeout=20)
    finally:
        gate.touch()
        run.kill()
    assert run.returncode == 130, out + err
    assert [line for line in err.splitlines() if "interrupted" in line or "error" in line] == [
        f"{script}: interrupted"], err
    run, message = whole.run("--plan")
    assert run.returncode == 0 and f"plan: {left}" in message, message


def test_a_pip_that_installs_nothing_stops_the_set_up(checkout, tmp_path):
    whole = Whole(checkout, tmp_path, tmp_path / "venv", MORLAX_PYTHON=fake_python(tmp_path), FAKE_PIP_NOOP=1)
    run, message = whole.run()
    assert run.returncode != 0
    assert "still finds" in message and "pytest" in message and "PIP_TARGET" in message, message
    assert not (site_of(whole.venv) / "morlax").exists()


def test_the_build_tools_cut_short_are_installed_again(checkout, tmp_path):
    """pip fails halfway through installing them: the next set-up installs
    them again instead of trusting the folder."""
    whole = Whole(checkout, tmp_path, tmp_path / "venv", MORLAX_PYTHON=fake_python(tmp_path))
    run, message = whole.run(FAKE_PIP_TOOLS_FAIL=1)
    assert run.returncode != 0 and "could not install the build's tools" in message, message
    run, message = whole.run("--plan")
    assert run.returncode == 0 and "installing the build's tools" in message, message
    run, message = whole.run()
    assert run.returncode == 0 and "installing the build's tools" in message, message


CONFLICT = """ERROR: Cannot install pytest because these package versions have conflicting dependencies.

The conflict is caused by:
    pytest 8.3.4 depends on packaging>=22
    The user requested (constraint) packaging==20.9

ERROR: ResolutionImpossible: for help visit https://pip.pypa.io/"""
NO_INDEX = """WARNING: Retrying (Retry(total=4)) after connection broken by 'NewConnectionError: Failed to establish a new connection: [Errno 101] Network is unreachable'
ERROR: Could not find a version that satisfies the requirement pytest (from versions: none)
ERROR: No matching distribution found for pytest"""

# (what pip says as it fails, or None for a venv without pip; what the
# set-up must tell; what it must not)
PIP_FAILURES = [
    pytest.param(None, ["has no pip", "ensurepip", "another MORLAX_VENV"], ["pip could not"], id="no-pip"),
    pytest.param(CONFLICT, ["pip could not install pytest pytest-xdist hypothesis into", "The conflict is caused by:",
                            "pytest 8.3.4 depends on packaging>=22", "which the set-up keeps as they are"], [], id="conflict"),
    pytest.param(NO_INDEX, ["pip could not install pytest pytest-xdist hypothesis into", "No matching distribution found for pytest",
                            "could not reach the package index"], ["releases it has", "keeps"], id="no-index"),
]


@pytest.mark.parametrize("says, told, untold", PIP_FAILURES)
def test_a_failure_of_pip_is_said_as_pip_explains_it(says, told, untold, checkout, tmp_path):
    venv = users_venv(tmp_path)
    add_release(venv, "numpy", "2.1.0")
    add_release(venv, "scipy", "1.15.0")
    if says is not None:
        add_fake_pip(venv)
    before = snapshot(venv)
    whole = Whole(checkout, tmp_path, venv, FAKE_PIP_SAYS=says or "")
    run, message = whole.run(MORLAX_TEST_HOOKS="ON")
    assert run.returncode != 0
    for words in told:
        assert words in message, message
    for words in untold:
        assert words not in message, message
    if says is None:
        assert snapshot(venv) == before
    assert not (site_of(venv) / "morlax").exists()


def test_a_venv_that_cannot_be_written_stops_the_set_up_before_anything(checkout, tmp_path):
    venv = users_venv(tmp_path)
    add_fake_pip(venv)
    before = snapshot(venv)
    site = site_of(venv)
    if os.geteuid() != 0 or subprocess.run(["chattr", "+i", site], capture_output=True).returncode != 0:
        pytest.skip("needs root and a file system with the immutable flag")
    try:
        whole = Whole(checkout, tmp_path, venv)
        run, message = whole.run()
    finally:
        subprocess.run(["chattr", "-i", site], check=True)
    assert run.returncode != 0
    assert f"{venv} cannot be changed: {site} is not writable" in message, message
    assert "another MORLAX_VENV" in message, message
    # Nothing but the set-up's own words: no shell error.
    assert all(line.startswith("setup: ") for line in run.stderr.splitlines()), run.stderr
    assert snapshot(venv) == before and whole.calls() == []


# (where the venv is to be made, below tmp_path; the nearest path there, which
# decides; whether the set-up goes on)
DEEP_VENVS = [
    pytest.param("new/deeper/still/venv", ".", True, id="under-a-writable-folder"),
    pytest.param("a-file/deeper/still/venv", "a-file", False, id="under-a-file"),
]


@pytest.mark.parametrize("venv, nearest, goes_on", DEEP_VENVS)
def test_whether_a_new_venv_can_be_made_is_judged_from_the_nearest_folder_there(venv, nearest, goes_on, checkout,
                                                                               tmp_path):
    (tmp_path / "a-file").write_text("")
    run, message = Whole(checkout, tmp_path, tmp_path / venv, MORLAX_PYTHON=fake_python(tmp_path)).run("--plan")
    assert (run.returncode == 0) == goes_on, message
    if goes_on:
        assert f"plan: creating {tmp_path / venv} with" in message, message
    else:
        nearest = (tmp_path / nearest).resolve()
        assert f"{tmp_path / venv} cannot be created: {nearest} is not a folder" in message, message


def test_a_scripts_venv_of_another_interpreter_than_named_is_made_again(checkout, tmp_path):
    """The venv runs a copy of the interpreter (the same version in another
    place, as Debian's 3.11 beside a 3.11 of one's own); MORLAX_PYTHON names
    the original."""
    other = tmp_path / "other" / "python3"
    other.parent.mkdir()
    shutil.copy(BASE_PYTHON, other)
    venv = tmp_path / "venv"
    subprocess.run([other, "-m", "venv", "--without-pip", venv], check=True, env=clean_environment())
    add_fake_pip(venv)
    (venv / ".made-by-morlax-scripts").write_text("")
    whole = Whole(checkout, tmp_path, venv, MORLAX_PYTHON=BASE_PYTHON)
    run, message = whole.run("--plan")
    assert run.returncode == 0, message
    assert (f"making {venv} again with {BASE_PYTHON}: it runs CPython" in message and f"({other})" in message
            and f"MORLAX_PYTHON={BASE_PYTHON} is CPython" in message), message
    # The same interpreter named keeps it.
    run, message = whole.run("--plan", MORLAX_PYTHON=other)
    assert run.returncode == 0 and "making" not in message, message


def stand_ins(folder, programs):
    """Shell programs in the folder, {name: body}, to put first on PATH."""
    for name, body in programs.items():
        (folder / name).write_text(f"#!/bin/sh\n{body}\n")
        (folder / name).chmod(0o755)


def locked_apt_get(bin_, calls, installed=":"):
    """A stand-in for apt-get in that folder, recording its calls, while a new
    machine's automatic updates hold the package manager's lock: the index
    update finds it held once, an install waits for it and then runs the
    shell command `installed`."""
    (bin_ / "apt-get").write_text(f"""#!/bin/sh
printf '%s\\n' "$*" >>{calls}
case $* in
  *update*)
    if [ ! -e {calls}.updated ]; then
      touch {calls}.updated
      echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)"
      exit 100
    fi;;
  *install*)
    echo "Waiting for cache lock: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4343 (unattended-upgr)..."
    {installed};;
esac
""")
    (bin_ / "apt-get").chmod(0o755)


def test_the_package_managers_lock_is_waited_for_and_said(checkout, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("the set-up runs apt-get through sudo")
    whole = set_up_venv(checkout, tmp_path)
    bin_ = tmp_path / "bin"
    bin_.mkdir()
    (bin_ / "ninja").write_text("#!/bin/sh\nexit 1\n")
    (bin_ / "ninja").chmod(0o755)
    locked_apt_get(bin_, tmp_path / "apt-calls", installed=f"printf '#!/bin/sh\\nexit 0\\n' >{bin_}/ninja")
    # A build without the hooks, for which ninja is looked for.
    run, message = whole.run(MORLAX_TEST_HOOKS="OFF", PATH=f"{bin_}:{os.environ['PATH']}")
    assert run.returncode == 0, message
    assert "waiting for the package manager's lock, held by process 4242 (apt-get)" in message, message
    assert "waiting for the package manager's lock, held by process 4343 (unattended-upgr)," in message, message
    calls = (tmp_path / "apt-calls").read_text().splitlines()
    assert len(calls) == 3 and all("DPkg::Lock::Timeout=" in call for call in calls), calls


TRIXIE_SOURCE = """Types: deb
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
"""
TRIXIE_PIN = "Package: *\nPin: release n=trixie\nPin-Priority: 100\n"


def test_two_set_ups_at_once_install_from_debian_13_once_apts_index_knows_it(checkout, tmp_path):
    """Another set-up adds Debian 13 just after this one's first index update,
    and is still fetching it: this one waits for that update (apt's lock) and
    installs once apt knows the release. The set-up's apt folder is the
    test's own; stand-ins for apt keep what it knows."""
    if os.geteuid() != 0:
        pytest.skip("the set-up runs apt-get through sudo")
    whole = set_up_venv(checkout, tmp_path)
    etc = tmp_path / "etc" / "apt"
    for folder in ("sources.list.d", "preferences.d"):
        (etc / folder).mkdir(parents=True)
    setup = checkout / "scripts" / "setup"
    setup.write_text(setup.read_text().replace("/etc/apt/", f"{etc}/"))
    bin_ = tmp_path / "bin"
    bin_.mkdir()
    state = tmp_path / "apt-state"
    state.mkdir()
    programs = {
        "dpkg-query": f"[ -e {state}/blas ] && [ \"$3\" = libopenblas0-pthread ] && printf 'install ok installed'",
        # Debian 12's SuiteSparse; Debian 13 once an update fetched it.
        "apt-cache": f"""if [ $# -gt 1 ]; then echo '  Candidate: 1:5.12.0+dfsg-2'
elif [ -e {state}/known ]; then echo '     release v=13.8,o=Debian,a=stable,n=trixie,l=Debian,c=main,b=amd64'; fi""",
        "apt-get": f"""flock -n -x {whole.setup_lock} true && echo "without the set-up lock: $*" >>{state}/calls
echo "$*" >>{state}/calls
case $* in
  *update*)
    if [ ! -e {state}/updated ]; then
      # Meanwhile the other set-up adds Debian 13 and starts fetching it.
      touch {state}/updated {state}/in-flight
      printf '%s' '{TRIXIE_SOURCE}' >{etc}/sources.list.d/trixie.sources
      printf '%s' '{TRIXIE_PIN}' >{etc}/preferences.d/morlax-suitesparse
    elif [ -e {state}/in-flight ] && [ ! -e {state}/waited ]; then
      touch {state}/waited
      echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)"
      exit 100
    else
      rm -f {state}/in-flight
      touch {state}/known
    fi;;
  *install*)
    if [ ! -e {state}/known ]; then
      echo "E: The value 'trixie' is invalid for APT::Default-Release as such a release is not available in the sources"
      exit 100
    fi
    touch {state}/blas;;
esac""",
    }
    stand_ins(bin_, programs)
    run, message = whole.run(MORLAX_TEST_HOOKS="ON", PATH=f"{bin_}:{whole.env['PATH']}")
    assert run.returncode == 0, message
    assert "waiting for the package manager's lock, held by process 4242 (apt-get)" in run.stderr, message
    calls = (state / "calls").read_text().splitlines()
    assert calls[-1].endswith("install -y --no-install-recommends -t trixie libopenblas0-pthread"), calls
    assert not [call for call in calls if call.startswith("without")], calls


@pytest.mark.parametrize("version, installed", [("7.4", True), ("7.5", False), ("7.10", False), ("8.0", False)])
def test_suitesparse_from_7_5_on_is_taken_as_it_is(version, installed, checkout, tmp_path):
    """The set-up's plan for a new venv, with the installed SuiteSparse of
    that release."""
    include = tmp_path / "include"
    include.mkdir()
    major, minor = version.split(".")
    (include / "SuiteSparse_config.h").write_text(
        f"#define SUITESPARSE_MAIN_VERSION {major}\n#define SUITESPARSE_SUB_VERSION {minor}\n")
    common = checkout / "scripts" / "common.sh"
    common.write_text(common.read_text().replace("ss_include=/usr/include/suitesparse", f"ss_include={include}"))
    run, message = Whole(checkout, tmp_path, tmp_path / "venv", MORLAX_PYTHON=fake_python(tmp_path)).run("--plan")
    assert run.returncode == 0 and ("libsuitesparse-dev" in message) == installed, message


def test_ci_names_the_cpython_of_each_scripts_test_stage():
    """.venv keeps the CPython it was last made with: a stage that names none
    tests whichever that was."""
    stages = [line for line in (ROOT / ".ci" / "run").read_text().splitlines()
              if "scripts/test " in line and not line.lstrip().startswith("#")]
    assert stages and all("MORLAX_PYTHON_VERSION=" in line for line in stages), stages


# --- what the set-up puts where, and what it asks pip for ---------------------


def into_venv(whole):
    """The requirements of each pip call that installed into the venv."""
    return [c["requirements"] for c in whole.calls() if c["target"] is None]


def builds(whole):
    """The test-hook setting of each build of morlax."""
    return [c["hooks"] for c in whole.calls() if c["requirements"] == ["."]]


def test_pinned_releases_go_into_the_set_ups_own_venv_and_the_build_follows_its_numpy(checkout, tmp_path):
    whole = Whole(checkout, tmp_path, tmp_path / "venv", MORLAX_PYTHON=fake_python(tmp_path))
    run, message = whole.run(MORLAX_NUMPY="1.24.4", MORLAX_SCIPY="1.15.0")
    assert run.returncode == 0, message
    assert into_venv(whole) == [["numpy==1.24.4", "scipy==1.15.0", "pytest", "pytest-xdist", "hypothesis"]]
    assert {p.name for p in site_of(whole.venv).glob("*.dist-info")} >= {"numpy-1.24.4.dist-info",
                                                                          "scipy-1.15.0.dist-info"}
    # Without the pins, its NumPy is made 2 or later, and morlax is built again against it.
    run, message = whole.run()
    assert run.returncode == 0, message
    assert into_venv(whole)[1:] == [["numpy>=2.0"]] and builds(whole) == ["OFF", "OFF"], whole.calls()


def test_a_users_venv_without_numpy_gets_the_oldest_supported_releases_and_nothing_else(checkout, tmp_path):
    """Only what is missing, no newer than it must be, and in the venv nothing
    but those packages, morlax and its stamp file: the set-up's locks and the
    build's tools live in build/."""
    venv = users_venv(tmp_path)
    add_fake_pip(venv)
    before = snapshot(venv)
    whole = Whole(checkout, tmp_path, venv)
    run, message = whole.run()
    assert run.returncode == 0, message
    assert into_venv(whole) == [[f"numpy>={OLDEST['numpy']}", f"scipy>={OLDEST['scipy']}", "pytest", "pytest-xdist",
                                 "hypothesis"]]
    site, after = site_of(venv).relative_to(venv), snapshot(venv)
    added = {Path(path).parts[len(site.parts)] if Path(path).is_relative_to(site) else path
             for path in set(after) - set(before) if "__pycache__" not in path}
    assert added == {".morlax-build-stamp", "morlax", "morlax-0.1.0.dist-info", "hypothesis-1.0.dist-info",
                     "pytest-1.0.dist-info", "pytest_xdist-1.0.dist-info", f"numpy-{OLDEST['numpy']}.dist-info",
                     f"scipy-{OLDEST['scipy']}.dist-info"}, added
    assert all(before[path] == after[path] for path in before)


def test_a_users_venv_without_pip_stops_the_set_up_before_the_build_tools(checkout, tmp_path):
    """It has all the set-up adds but morlax, and no pip for the build's tools."""
    venv = users_venv(tmp_path)
    for name, version in [("numpy", "2.1.0"), ("scipy", "1.15.0"), ("pytest", "8.0"), ("pytest-xdist", "3.0"),
                          ("hypothesis", "6.0")]:
        add_release(venv, name, version)
    before = snapshot(venv)
    whole = Whole(checkout, tmp_path, venv)
    run, message = whole.run()
    assert run.returncode != 0
    assert f"{venv} has no pip" in message and "the build's tools" in message and "ensurepip" in message, message
    assert snapshot(venv) == before and not (checkout / "build" / "tools").exists()


# (what else a user's venv is set up with: its own version, or its own interpreter)
OWN_PYTHON = [
    pytest.param({"MORLAX_PYTHON_VERSION": RUNNING}, id="its-version"),
    pytest.param({"MORLAX_PYTHON": BASE_PYTHON}, id="its-interpreter"),
]


@pytest.mark.parametrize("asked", OWN_PYTHON)
def test_a_users_venv_is_used_when_what_is_asked_for_is_its_own(asked, checkout, tmp_path):
    venv = users_venv(tmp_path)
    add_fake_pip(venv)
    add_release(venv, "numpy", "2.1.0")
    add_release(venv, "scipy", "1.15.0")
    whole = Whole(checkout, tmp_path, venv, **asked)
    run, message = whole.run("--plan")
    assert run.returncode == 0 and f"plan: installing into {venv} with pip: pytest pytest-xdist hypothesis" in run.stdout, message


def test_a_users_venv_of_another_interpreter_than_named_is_left_as_it_is(checkout, tmp_path):
    other = tmp_path / "other" / "python3"
    other.parent.mkdir()
    shutil.copy(BASE_PYTHON, other)
    venv = users_venv(tmp_path)
    before = snapshot(venv)
    run, message = set_up(checkout / "scripts" / "setup", MORLAX_VENV=venv, MORLAX_PYTHON=other)
    assert run.returncode != 0
    assert (f"{venv} runs CPython" in message and f"({BASE_PYTHON})" in message
            and f"MORLAX_PYTHON={other} is CPython" in message and "did not make" in message
            and "Unset MORLAX_PYTHON" in message), message
    assert snapshot(venv) == before and stopped_before_anything(checkout)


# --- the interpreter and the version asked for --------------------------------


def test_a_relative_morlax_python_is_taken_from_where_the_caller_stands(checkout, tmp_path):
    python = fake_python(tmp_path)
    # Not as deep as the checkout, where the same path names another file.
    where = tmp_path / "elsewhere" / "deeper"
    where.mkdir(parents=True)
    whole = Whole(checkout, tmp_path, tmp_path / "venv")
    run, message = whole.run("--plan", cwd=where, MORLAX_PYTHON=os.path.relpath(python, where))
    assert run.returncode == 0 and f"plan: creating {whole.venv} with " in run.stdout, message
    assert os.path.samefile(run.stdout.split(" with ", 1)[1].splitlines()[0], python), message


def no_venv_module(tmp_path):
    """The tests' interpreter, without the venv module (Debian's python3.x-venv not installed)."""
    return altered_python(tmp_path, "python3", "import sys\nsys.modules['venv'] = None\n")


# (MORLAX_PYTHON, or what makes it, what else is asked for, what the message must tell)
UNFIT = [
    pytest.param(None, {"MORLAX_PYTHON_VERSION": "3.10"},
                 ["CPython 3.10 is not supported (3.11 to 3.13 are)", "MORLAX_PYTHON_VERSION=3.10"], id="old-version"),
    pytest.param(None, {"MORLAX_PYTHON_VERSION": "3.14"}, ["CPython 3.14 is not supported"], id="new-version"),
    pytest.param(no_venv_module, {}, ["lacks its C headers (Python.h) or its venv module",
                                      f"another CPython {RUNNING}"], id="no-venv-module"),
]


@pytest.mark.parametrize("python, asked, told", UNFIT)
def test_a_venv_that_cannot_be_made_as_asked_stops_the_set_up(python, asked, told, checkout, tmp_path):
    if python is not None:
        asked = {**asked, "MORLAX_PYTHON": python(tmp_path)}
    run, message = set_up(checkout / "scripts" / "setup", **asked)
    assert run.returncode != 0
    for words in told:
        assert words in message, message
    assert all(line.startswith("setup: error: ") for line in run.stderr.splitlines()) and not run.stdout, run
    assert stopped_before_anything(checkout)


# --- the set-up's own venv, emptied and made again ----------------------------


def test_a_venv_the_set_up_made_is_emptied_and_made_again_in_its_folder(checkout, tmp_path):
    """Its Python no longer runs: what was added to it goes, the folder stays."""
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    (venv / ".made-by-morlax-scripts").write_text("")
    (venv / "bin" / "python").symlink_to("/nonexistent/python3")
    (venv / "added-by-the-user.txt").write_text("goes\n")
    held = os.open(venv, os.O_RDONLY)
    try:
        whole = Whole(checkout, tmp_path, venv, MORLAX_PYTHON=fake_python(tmp_path))
        run, message = whole.run("--plan")
        assert run.returncode == 0 and (venv / "added-by-the-user.txt").exists(), message
        assert f"making {venv} again" in message and "its Python does not run" in message, message
        assert "What was in it goes" in message, message
        run, message = whole.run(MORLAX_TEST_HOOKS="ON")
        assert run.returncode == 0, message
        assert f"making {venv} again" in run.stdout and os.path.samestat(os.fstat(held), os.stat(venv)), message
    finally:
        os.close(held)
    assert not (venv / "added-by-the-user.txt").exists() and (venv / ".made-by-morlax-scripts").exists()
    assert installed_hooks(venv) == "hooks = 'ON'\n"


def test_a_venv_whose_making_was_cut_short_is_made_again(checkout, tmp_path):
    """The interpreter fails halfway through making the venv; the next set-up
    still knows it for its own."""
    failing = tmp_path / "failing" / "python"
    failing.parent.mkdir()
    failing.write_text(f"""#!/bin/sh
if [ "$1" = -m ] && [ "$2" = venv ]; then
  for venv; do :; done
  echo "home = /usr/bin" >"$venv/pyvenv.cfg"
  exit 1
fi
exec {BASE_PYTHON} "$@"
""")
    failing.chmod(0o755)
    whole = Whole(checkout, tmp_path, tmp_path / "venv")
    run, message = whole.run(MORLAX_PYTHON=failing)
    assert run.returncode != 0 and "could not make a venv" in message, message
    run, message = whole.run(MORLAX_PYTHON=fake_python(tmp_path))
    assert run.returncode == 0 and f"making {whole.venv} again" in message, message


# --- builds: which setting, and when again ------------------------------------


def test_each_test_hook_setting_keeps_its_build(checkout, tmp_path):
    """scripts/demo (either) on a new venv builds without the hooks;
    scripts/test's build with them follows, and from then on a run of any of
    them (scripts/setup without the hooks by default) builds nothing. A build
    is said on stderr as it starts, which scripts that hide the set-up's
    chatter still show."""
    whole = Whole(checkout, tmp_path, tmp_path / "venv", MORLAX_PYTHON=fake_python(tmp_path))
    for hooks, installed, built in [("either", "OFF", ["OFF"]), ("ON", "ON", ["OFF", "ON"]),
                                    ("either", "ON", ["OFF", "ON"]), (None, "OFF", ["OFF", "ON"])]:
        before = builds(whole)
        run, message = whole.run(**({"MORLAX_TEST_HOOKS": hooks} if hooks else {}))
        assert run.returncode == 0 and builds(whole) == built, (hooks, message)
        assert installed_hooks(whole.venv) == f"hooks = '{installed}'\n", (hooks, message)
        said = [line for line in run.stderr.splitlines() if "building" in line]
        assert said == [f"setup: building morlax (test hooks {h})" for h in built[len(before):]], run.stderr
    assert (whole.venv / ".morlax-build-stamp").read_text().strip()


def test_the_demo_takes_the_staged_test_build_and_builds_no_other(checkout, tmp_path):
    """After scripts/test's set-up, morlax is taken out of the venv (a pip
    uninstall): the demo's set-up installs the staged build with the hooks."""
    whole = set_up_venv(checkout, tmp_path)
    shutil.rmtree(site_of(whole.venv) / "morlax")
    run, message = whole.run(MORLAX_TEST_HOOKS="either")
    assert run.returncode == 0 and "installing morlax (test hooks ON)" in message, message
    assert builds(whole) == ["ON"] and installed_hooks(whole.venv) == "hooks = 'ON'\n"


def cut_short_cp(bin_):
    """A stand-in for cp, first on PATH in that folder, that copies the first
    of what it is given, then fails (a full disk, say)."""
    stand_ins(bin_, {"cp": 'for last; do :; done\n/bin/cp -a "$2" "$last"\nexit 1'})


def test_an_install_cut_short_is_not_taken_as_up_to_date_for_either_setting(checkout, tmp_path):
    """The install without the hooks over the one with them fails after
    copying the package: a set-up with the hooks installs again."""
    whole = set_up_venv(checkout, tmp_path)
    bin_ = tmp_path / "bin"
    bin_.mkdir()
    cut_short_cp(bin_)
    run, message = whole.run(MORLAX_TEST_HOOKS="OFF", PATH=f"{bin_}:{whole.env['PATH']}")
    assert run.returncode != 0 and "could not copy morlax into" in message, message
    assert installed_hooks(whole.venv) == "hooks = 'OFF'\n"
    for hooks in ("ON", "either"):
        run, message = whole.run("--plan", MORLAX_TEST_HOOKS=hooks)
        assert run.returncode == 0 and "plan: installing morlax (test hooks" in message, (hooks, message)


def test_a_change_to_what_the_build_depends_on_builds_again(checkout, tmp_path):
    whole = set_up_venv(checkout, tmp_path)
    for name in ("src/morlax/new.cpp", "src/morlax/__init__.py", "CMakeLists.txt", "pyproject.toml"):
        path = checkout / name
        before = path.read_bytes() if path.exists() else None
        with path.open("a") as f:
            f.write("\n# changed\n")
        run, message = whole.run("--plan", MORLAX_TEST_HOOKS="ON")
        assert run.returncode == 0 and "building morlax (test hooks ON)" in message, (name, message)
        if before is None:
            path.unlink()
        else:
            path.write_bytes(before)
    # Nor does the venv's interpreter change when none is asked for.
    env = {k: v for k, v in whole.env.items() if k != "MORLAX_PYTHON"}
    run = subprocess.run(["bash", checkout / "scripts" / "setup", "--plan"], capture_output=True, text=True,
                         timeout=60, env={**env, "MORLAX_TEST_HOOKS": "ON"})
    assert run.returncode == 0 and "nothing to change" in run.stdout, run


def test_the_plan_changes_nothing_and_an_unknown_argument_nothing_either(checkout, tmp_path):
    python = fake_python(tmp_path)
    whole = Whole(checkout, tmp_path, tmp_path / "venv", MORLAX_PYTHON=python)
    run, message = whole.run("--plan")
    assert run.returncode == 0 and f"plan: creating {whole.venv} with {python}" in run.stdout, message
    assert "plan: then:" in run.stdout and not run.stderr, message
    run, message = whole.run("--install")
    assert run.returncode != 0 and "unknown argument --install (scripts/setup takes only --plan)" in run.stderr
    assert not whole.venv.exists() and whole.calls() == [] and not (checkout / "build" / "setup").exists()


# --- waits: each said on stderr, none while holding what another waits for ----


def can_lock(path, how):
    """Whether the lock could be had now, as the scripts take it."""
    return subprocess.run(["flock", "-n", "-s" if how == fcntl.LOCK_SH else "-x", path, "true"]).returncode == 0


# (the lock the test holds, as what, what the set-up says on stderr while it
# waits, which locks it holds then (True) or does not (False))
WAITS = [
    pytest.param("venv_lock", fcntl.LOCK_SH, "waiting for the other runs using",
                 {"setup_lock": False, "change_lock": True}, id="a-run"),
    pytest.param("venv_lock", fcntl.LOCK_EX, "waiting for another set-up to finish changing",
                 {"setup_lock": False, "change_lock": False}, id="a-set-up-changing-the-venv"),
    pytest.param("change_lock", fcntl.LOCK_EX, "waiting for another set-up to finish changing",
                 {"setup_lock": False, "venv_lock": False}, id="a-set-up-about-to-change-it"),
    pytest.param("setup_lock", fcntl.LOCK_EX, "waiting for another set-up of",
                 {"change_lock": False, "venv_lock": True}, id="a-set-up-at-work"),
    # Taken shared, either lock would let two set-ups in at once.
    pytest.param("change_lock", fcntl.LOCK_SH, "waiting for another set-up to finish changing",
                 {"setup_lock": False, "venv_lock": False}, id="a-set-up-about-to-change-it-shared"),
    pytest.param("setup_lock", fcntl.LOCK_SH, "waiting for another set-up of",
                 {"change_lock": False, "venv_lock": True}, id="a-set-up-at-work-shared"),
]


@pytest.mark.parametrize("lock, how, words, holds", WAITS)
def test_each_wait_is_said_on_stderr_and_holds_nothing_another_set_up_needs(lock, how, words, holds, checkout,
                                                                             tmp_path):
    whole = Whole(checkout, tmp_path, tmp_path / "venv", MORLAX_PYTHON=fake_python(tmp_path))

    def while_it_waits():
        assert not whole.venv.exists() and whole.calls() == []
        for other, held in holds.items():
            assert can_lock(getattr(whole, other), fcntl.LOCK_EX) != held, other

    status, out = held_while(whole, getattr(whole, lock), how, words, while_it_waits, MORLAX_TEST_HOOKS="ON")
    assert status == 0 and words not in out, out
    assert installed_hooks(whole.venv) == "hooks = 'ON'\n"


# --- scripts/test and scripts/demo --------------------------------------------


LOCK_SEEN = '''
import os, subprocess, sys
def can(how):
    lock = os.environ["FAKE_PIP_LOCKS"].split(os.pathsep)[0]
    return subprocess.run(["flock", "-n", how, lock, "true"]).returncode == 0
with open(os.environ["RUN_SAW"], "a") as f:
    print(sys.argv[0].rsplit("/", 2)[-2], "shared" if can("-s") and not can("-x") else
          "exclusive" if not can("-s") else "none", file=f)
'''


@pytest.fixture
def runs(checkout, tmp_path):
    """scripts/test and scripts/demo in the checkout, over a venv the set-up
    made with the test hooks; its pytest and the demo say how the venv's lock
    was held while they ran."""
    for script in ("test", "demo"):
        shutil.copy(ROOT / "scripts" / script, checkout / "scripts" / script)
    (checkout / "examples").mkdir()
    (checkout / "examples" / "demo.py").write_text(LOCK_SEEN)
    whole = set_up_venv(checkout, tmp_path, RUN_SAW=tmp_path / "saw")
    (site_of(whole.venv) / "pytest").mkdir()
    (site_of(whole.venv) / "pytest" / "__main__.py").write_text(LOCK_SEEN)
    return whole


# (script, test-hook setting asked for, what it installs, what it builds)
SCRIPT_RUNS = [
    ("test", None, "ON", []),
    ("demo", "OFF", "OFF", ["OFF"]),
]


@pytest.mark.parametrize("script, hooks, installed, built", SCRIPT_RUNS)
def test_a_run_holds_the_venvs_lock_shared_with_the_build_it_asked_for(script, hooks, installed, built, runs, tmp_path):
    """After a set-up that changed nothing, and after one that changed the venv."""
    before = builds(runs)
    run, message = runs.run(script=script, **({"MORLAX_TEST_HOOKS": hooks} if hooks else {}))
    assert run.returncode == 0, message
    assert installed_hooks(runs.venv) == f"hooks = '{installed}'\n" and builds(runs)[len(before):] == built
    where = {"test": "pytest", "demo": "examples"}[script]
    assert (tmp_path / "saw").read_text() == f"{where} shared\n"


def test_scripts_use_the_checkouts_venv_by_default_and_end_with_the_runs_status(checkout, tmp_path):
    scripts = checkout / "scripts"
    shutil.copy(ROOT / "scripts" / "test", scripts / "test")
    shutil.copy(ROOT / "scripts" / "demo", scripts / "demo")
    (scripts / "setup").write_text(
        'printf "%s %s\\n" "$MORLAX_VENV" "$MORLAX_TEST_HOOKS" >>"$(dirname "$0")/../setup-was-given"\n')
    (checkout / ".venv" / "bin").mkdir(parents=True)
    (checkout / ".venv" / "bin" / "python").write_text("#!/bin/sh\nexit $RUN_STATUS\n")
    (checkout / ".venv" / "bin" / "python").chmod(0o755)
    run, message = set_up(scripts / "test", cwd=tmp_path, args=["-k", "nothing"], RUN_STATUS=5)
    assert run.returncode == 0, message
    # With the test hooks whatever the caller's environment says.
    run, message = set_up(scripts / "test", cwd=tmp_path, RUN_STATUS=3, MORLAX_TEST_HOOKS="OFF")
    assert run.returncode == 3, message
    # The same with a path of the caller's, which pytest takes where it stands.
    (tmp_path / "test_x.py").write_text("")
    for status, ends in [(3, 3), (5, 0)]:
        run, message = set_up(scripts / "test", cwd=tmp_path, args=["test_x.py"], RUN_STATUS=status)
        assert run.returncode == ends, message
    run, message = set_up(scripts / "demo", cwd=tmp_path, RUN_STATUS=5)
    assert run.returncode == 5, message
    run, message = set_up(scripts / "demo", cwd=tmp_path, RUN_STATUS=0, MORLAX_TEST_HOOKS="ON")
    assert (checkout / "setup-was-given").read_text().splitlines() == [
        f"{checkout / '.venv'} ON"] * 4 + [f"{checkout / '.venv'} either", f"{checkout / '.venv'} ON"]


# --- system packages ----------------------------------------------------------


def test_system_packages_come_through_sudo_and_a_wait_for_apt_is_said_on_stderr(checkout, tmp_path):
    """Not root: apt-get runs through sudo, for an optimized BLAS and a missing
    tool; what apt says goes to build/apt.log. The stand-in for sudo writes
    nothing to the machine's apt sources."""
    whole = set_up_venv(checkout, tmp_path)
    bin_ = tmp_path / "bin"
    bin_.mkdir()
    programs = {
        "id": 'case $1 in -u) echo 1000;; -un) echo someone;; *) exec /usr/bin/id "$@";; esac',
        "sudo": f'printf "%s\\n" "$*" >>{tmp_path}/sudo-calls; [ "$1" != tee ] || exec cat >/dev/null; exec "$@"',
        "pkg-config": "exit 1",
        "dpkg-query": f"[ -e {tmp_path}/blas ] && [ \"$3\" = libopenblas0-pthread ] && printf 'install ok installed'",
        "apt-cache": "echo '  Candidate: 1:7.10.1-1'; echo '     release v=13.8,o=Debian,a=stable,n=trixie,c=main'",
        "apt-get": f"""case $* in
  *install*)
    [ -e {tmp_path}/waited ] || {{ touch {tmp_path}/waited; echo "Waiting for cache lock: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4343 (unattended-upgr)..."; }}
    echo "Setting up $*"
    touch {tmp_path}/blas
    printf '#!/bin/sh\\nexit 0\\n' >{bin_}/pkg-config;;
esac""",
    }
    stand_ins(bin_, programs)
    # A build without the hooks, for which pkg-config is looked for.
    run, message = whole.run(MORLAX_TEST_HOOKS="OFF", PATH=f"{bin_}:{whole.env['PATH']}")
    assert run.returncode == 0, message
    assert "waiting for the package manager's lock, held by process 4343 (unattended-upgr)," in run.stderr, message
    assert "installing the system packages libopenblas0-pthread pkg-config" in run.stdout, message
    assert "Setting up" not in message and "Setting up" in (checkout / "build" / "apt.log").read_text(), message
    calls = [call for call in (tmp_path / "sudo-calls").read_text().splitlines() if not call.startswith("tee ")]
    assert all(call.startswith("env DEBIAN_FRONTEND=noninteractive apt-get") for call in calls), calls
    installs = [call.split("--no-install-recommends ")[1].split()[-1] for call in calls if " install " in call]
    assert "update" in calls[0] and installs == ["libopenblas0-pthread", "pkg-config"], calls


# --- the set-up's own venv as it finds it, and the one way to change a venv ---


def posing(venv, *edits):
    """Turns a venv's Python into one whose answers to the set-up's look are
    edited (sed expressions): another version, no C headers, another base."""
    (venv / "bin" / "python").unlink()
    expressions = " ".join(f"-e '{e}'" for e in edits)
    (venv / "bin" / "python").write_text(f"""#!/bin/sh
if [ "$1" = - ] || [ "$1" = -c ]; then
  "$(dirname "$0")/python3" "$@" | sed {expressions}
else
  exec "$(dirname "$0")/python3" "$@"
fi
""")
    (venv / "bin" / "python").chmod(0o755)


def posing_as(version):
    """Its Python tells the set-up's look it is CPython of that version."""
    return lambda venv: posing(venv, f"s/^version .*/version {version}/", f"s/^release 3\\.[0-9]*/release {version}/")


def without_pip(venv):
    shutil.rmtree(site_of(venv) / "pip")


# (what becomes of a venv the set-up made, what is asked for, what the plan says)
FOUND = [
    pytest.param(posing_as("3.12"), {}, ["plan: installing into {venv} with pip: numpy>=2.0"], id="supported"),
    pytest.param(posing_as("3.12"), {"MORLAX_PYTHON_VERSION": "3.11"},
                 ["plan: making {venv} again with", "it has CPython 3.12, and MORLAX_PYTHON_VERSION=3.11 asks for 3.11"],
                 id="other-version-asked"),
    pytest.param(posing_as("3.10"), {}, ["plan: making {venv} again with",
                                          "it has CPython 3.10, which morlax does not support"], id="unsupported"),
    pytest.param(without_pip, {}, ["plan: making {venv} again with", "it has no pip"], id="no-pip"),
    pytest.param(lambda venv: posing(venv, "s/^headers .*/headers 0/"), {},
                 ["plan: making {venv} again with", "its Python lacks its C headers or its venv module"],
                 id="no-c-headers"),
]


@pytest.mark.parametrize("change, asked, told", FOUND)
def test_the_set_ups_own_venv_is_kept_while_it_fits_and_its_cpython_with_it(change, asked, told, checkout,
                                                                            tmp_path):
    venv = tmp_path / "venv"
    subprocess.run(["bash", "-c", f'root={checkout}; . {checkout}/scripts/common.sh; make_venv "$@"', "-",
                    fake_python(tmp_path), venv], check=True, env=clean_environment())
    change(venv)
    whole = Whole(checkout, tmp_path, venv, **asked)
    run, message = whole.run("--plan")
    assert run.returncode == 0, message
    for words in told:
        assert words.format(venv=venv) in run.stdout, message


# (how the script holds the venv's lock, what it says it holds, whether the change is made)
CHANGES = [
    pytest.param("exclusive", None, True, id="exclusive"),
    pytest.param("shared", None, False, id="shared"),
    pytest.param("none", None, False, id="none"),
    pytest.param("none", "exclusive", False, id="said-but-not-held"),
]


@pytest.mark.parametrize("how, said, made", CHANGES)
def test_a_venv_is_changed_only_under_its_lock_held_exclusive(how, said, made, checkout, tmp_path):
    venv = tmp_path / "venv"
    script = f"""root={checkout}; . {checkout}/scripts/common.sh
venv={venv}; venv_lock=$(venv_lock_file "$venv"); mkdir -p "$(dirname "$venv_lock")"
exec 8>>"$venv_lock"; venv_lock_fd=8; venv_lock {how}
{f"venv_lock_held={said}" if said else ""}
change_venv touch {tmp_path / "changed"}"""
    run = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=20, env=clean_environment())
    assert (run.returncode == 0) == made and (tmp_path / "changed").exists() == made, run.stderr
    if not made:
        assert f"would change {venv} without holding its lock" in run.stderr and "exclusive" in run.stderr, run.stderr


# (where a user's venv's Python comes from, what the plan says)
NO_HEADERS = [
    pytest.param("/usr", 0, [f"plan: installing the system packages python{RUNNING}-dev"], id="debians-python"),
    pytest.param("/opt/python", 1, ["lacks its C headers", "Install them for the Python in /opt/python",
                                    "another MORLAX_VENV"], id="another-python"),
]


@pytest.mark.parametrize("base, status, told", NO_HEADERS)
def test_a_users_venv_without_c_headers_gets_debians_or_stops(base, status, told, checkout, tmp_path):
    venv = users_venv(tmp_path)
    add_fake_pip(venv)
    posing(venv, "s/^headers .*/headers 0/", f"s|^base_prefix .*|base_prefix {base}|")
    before = snapshot(venv)
    run, message = Whole(checkout, tmp_path, venv).run("--plan")
    assert run.returncode == status, message
    for words in told:
        assert words in message, message
    assert snapshot(venv) == before
