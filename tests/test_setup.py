"""scripts/setup and a venv it did not make (MORLAX_VENV): it never deletes
or changes one it cannot use, and stops with a message that says what to do.

The set-up runs from a copy of its scripts in a folder of its own, so its
build/ folder, lock and default .venv are not the project's; each case stops
before anything is installed."""
import hashlib
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
RUNNING = "%d.%d" % sys.version_info[:2]
OTHER = "3.11" if RUNNING != "3.11" else "3.13"


@pytest.fixture
def checkout(tmp_path):
    if not (ROOT / "scripts" / "setup").exists():
        pytest.skip("needs the source tree")
    scripts = tmp_path / "checkout" / "scripts"
    scripts.mkdir(parents=True)
    for name in ("setup", "common.sh"):
        shutil.copy(ROOT / "scripts" / name, scripts / name)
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


# (how the venv is made, what is asked for, what the message must tell)
CASES = [
    pytest.param(users_venv, {"MORLAX_PYTHON_VERSION": OTHER},
                 [f"has CPython {RUNNING}", f"{OTHER} was asked for", f"MORLAX_PYTHON_VERSION={RUNNING}",
                  "another MORLAX_VENV", "remove it yourself"], id="other-version-asked"),
    pytest.param(broken_venv, {}, ["whose Python runs", "another MORLAX_VENV", "remove it yourself"], id="broken"),
    pytest.param(not_a_venv, {}, ["whose Python runs", "another MORLAX_VENV", "remove it yourself"], id="not-a-venv"),
]


@pytest.mark.parametrize("make, asked, told", CASES)
def test_a_venv_it_did_not_make_and_cannot_use_is_left_as_it_is(make, asked, told, checkout, tmp_path):
    venv = make(tmp_path)
    before = snapshot(venv)
    run = subprocess.run(["bash", checkout / "scripts" / "setup"], capture_output=True, text=True, timeout=120,
                         env={**clean_environment(), "MORLAX_VENV": str(venv), **asked})
    assert snapshot(venv) == before
    assert run.returncode != 0
    message = " ".join(run.stderr.split())
    assert f"{venv} " in message and "did not make" in message, message
    for words in told:
        assert words in message, message
    # It stopped before installing or building anything.
    assert not (checkout / ".venv").exists()
    assert not (checkout / "build" / "apt.log").exists()
