"""The build: it makes every module, and a configure that lacks one of the
SuiteSparse libraries stops with a message that says what to install."""
import importlib
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
MODULES = ["amd", "camd", "colamd", "ccolamd", "btf", "klu", "umfpack", "cholmod", "spqr"]


@pytest.mark.parametrize("name", MODULES)
def test_every_module_is_built(name):
    assert importlib.import_module(f"morlax.{name}").__name__ == f"morlax.{name}"


def tool(name):
    """The venv's own copy first (the set-up installs CMake and Ninja there)."""
    return shutil.which(name, path=os.pathsep.join([str(Path(sys.executable).parent), os.environ.get("PATH", "")]))


# CHOLMOD's absence also takes the libraries whose packages need it.
@pytest.mark.parametrize("disabled, named", [("KLU", "KLU"), ("CHOLMOD", "UMFPACK, CHOLMOD, SPQR")])
def test_configure_without_a_suitesparse_library_says_what_to_install(disabled, named, tmp_path):
    cmake, ninja = tool("cmake"), tool("ninja")
    if cmake is None or not (ROOT / "CMakeLists.txt").exists():
        pytest.skip("needs CMake and the source tree")
    generator = ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"] if ninja else []
    run = subprocess.run([cmake, "-S", ROOT, "-B", tmp_path, *generator, f"-DCMAKE_DISABLE_FIND_PACKAGE_{disabled}=ON",
                          f"-DPython_EXECUTABLE={sys.executable}"],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode != 0
    message = " ".join(run.stderr.split())
    assert f"SuiteSparse library not found: {named}." in message
    assert "SuiteSparse >= 7.5" in message
    assert "libsuitesparse-dev" in message



def version_tuple(text):
    parts = tuple(int(p) for p in text.split("."))
    return parts + (0,) * (3 - len(parts))


def source_text(name):
    path = ROOT / name
    if not path.exists():
        pytest.skip("needs the source tree")
    return path.read_text()


def declared_floor(package):
    """The version of pyproject.toml's dependency `package>=version`."""
    tomllib = pytest.importorskip("tomllib")
    dependencies = tomllib.loads(source_text("pyproject.toml"))["project"]["dependencies"]
    floors = [d.split(">=", 1)[1] for d in dependencies if d.startswith(f"{package}>=")]
    assert len(floors) == 1, dependencies
    return version_tuple(floors[0])


@pytest.mark.parametrize("package", ["numpy", "scipy"])
def test_ci_tests_the_oldest_declared_release(package):
    # The oldest release pyproject.toml promises is the one CI's oldest run
    # installs, so the promise is tested rather than assumed.
    pins = re.findall(rf"\bMORLAX_{package.upper()}=(\S+)", source_text(".ci/run"))
    assert pins and {version_tuple(p) for p in pins} == {declared_floor(package)}


def test_extensions_target_the_oldest_declared_numpy():
    # Built against NumPy 2 headers, a module imports on the NumPy releases
    # from its target on: the target must be the declared floor.
    major, minor, _ = declared_floor("numpy")
    assert re.findall(r"NPY_TARGET_VERSION=(\w+)", source_text("CMakeLists.txt")) == [f"NPY_{major}_{minor}_API_VERSION"]
