"""scripts/setup and the venvs and interpreters a user names (MORLAX_VENV,
MORLAX_PYTHON): it never deletes or changes a venv it cannot use, never
removes a folder it did not make, and stops with a message that says what to
do; scripts/demo and scripts/test run in the venv it set up.

The set-up runs from a copy of its scripts in a folder of its own, so its
build/ folder, locks and default .venv are not the project's; each case stops
before anything is installed."""
import hashlib
import os
import shutil
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
RUNNING = "%d.%d" % sys.version_info[:2]
OTHER = "3.11" if RUNNING != "3.11" else "3.13"
# The oldest releases morlax supports: {"numpy": "1.24.4", ...}
OLDEST = dict(d.split(">=") for d in tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["dependencies"])


@pytest.fixture
def checkout(tmp_path):
    if not (ROOT / "scripts" / "setup").exists():
        pytest.skip("needs the source tree")
    scripts = tmp_path / "checkout" / "scripts"
    scripts.mkdir(parents=True)
    for name in ("setup", "common.sh"):
        shutil.copy(ROOT / "scripts" / name, scripts / name)
    shutil.copy(ROOT / "pyproject.toml", scripts.parent / "pyproject.toml")
    return scripts.parent


def clean_environment():
    """The caller's environment without what the test scripts set for the run
    (MORLAX_VENV and MORLAX_PYTHON in the free-threaded run, the sanitizer's
    preloads and PYTHONPATH in the sanitized one)."""
    dropped = ("LD_PRELOAD", "VIRTUAL_ENV", "ASAN_OPTIONS", "UBSAN_OPTIONS")
    return {k: v for k, v in os.environ.items()
            if not k.startswith(("MORLAX_", "PYTHON", "PIP_")) and k not in dropped}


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
    info = lib / f"{name}-{version}.dist-info"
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


def set_up(script, cwd=None, **env):
    """Runs a script of the copy as a user would, from cwd, with env added to
    the caller's environment; returns the run and its stderr on one line."""
    run = subprocess.run(["bash", script], capture_output=True, text=True, timeout=120, cwd=cwd,
                         env={**clean_environment(), **{k: str(v) for k, v in env.items()}})
    return run, " ".join(run.stderr.split())


def stopped_before_anything(checkout):
    return not (checkout / ".venv").exists() and not (checkout / "build" / "apt.log").exists()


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


# (MORLAX_PYTHON, what else is asked for, what the message must tell)
INTERPRETERS = [
    pytest.param("/nonexistent/python3", {}, ["MORLAX_PYTHON=/nonexistent/python3 does not run"], id="missing"),
    pytest.param(sys.executable, {"MORLAX_PYTHON_VERSION": OTHER},
                 [f"MORLAX_PYTHON={sys.executable} is CPython {RUNNING}", f"MORLAX_PYTHON_VERSION={OTHER}"],
                 id="other-version"),
]


@pytest.mark.parametrize("python, asked, told", INTERPRETERS)
def test_an_interpreter_it_cannot_use_stops_the_set_up(python, asked, told, checkout):
    run, message = set_up(checkout / "scripts" / "setup", MORLAX_PYTHON=python, **asked)
    assert run.returncode != 0
    for words in told:
        assert words in message, message
    assert stopped_before_anything(checkout)


def test_an_empty_folder_gets_the_venv_inside_it(checkout, tmp_path):
    """The folder keeps its inode and mode. The interpreter makes its venvs
    without pip, so the set-up stops at the first package it installs."""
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


@pytest.mark.parametrize("script, argv", [("demo", ["examples/demo.py"]), ("test", ["-m", "pytest"])])
def test_the_scripts_run_in_the_venv_they_set_up(script, argv, checkout, tmp_path):
    """MORLAX_VENV given relative to where the caller stands: the set-up (here
    one that only says which venv it was given) and the run both use that venv."""
    scripts = checkout / "scripts"
    shutil.copy(ROOT / "scripts" / script, scripts / script)
    (scripts / "setup").write_text('printf "%s\\n" "$MORLAX_VENV" >"$(dirname "$0")/../setup-was-given"\n')
    venv = tmp_path / "users-venv"
    (venv / "bin").mkdir(parents=True)
    (venv / "bin" / "python").write_text(f'#!/bin/sh\nprintf "%s\\n" "$0" "$@" >{tmp_path / "ran"}\n')
    (venv / "bin" / "python").chmod(0o755)
    run, message = set_up(scripts / script, cwd=tmp_path, MORLAX_VENV="users-venv")
    assert run.returncode == 0, message
    assert (checkout / "setup-was-given").read_text() == f"{venv}\n"
    ran = (tmp_path / "ran").read_text().splitlines()
    assert Path(ran[0]) == venv / "bin" / "python"
    assert [a.replace(f"{checkout}/", "") for a in ran[1:]] == argv
