"""Which library and stand-in the package uses: its own copies (a wheel's)
first, then the environment's, then the system's."""

import os
import shutil
import subprocess
import sys

import pytest

import orvastrell_simconnect as osc


def copy_package(tmp_path, library=None, orvsim=None):
    """A copy of the package under tmp_path whose _native folder holds the
    given files; returns the folder to put on PYTHONPATH."""
    root = tmp_path / "site"
    shutil.copytree(os.path.dirname(osc.__file__), root / "orvastrell_simconnect",
                    ignore=shutil.ignore_patterns("__pycache__", "_native"))
    native = root / "orvastrell_simconnect" / "_native"
    native.mkdir()
    if library:
        shutil.copy(library, native / "libOrvastrellSimConnect.so.1")
    if orvsim:
        shutil.copy(orvsim, native / "orvsim")
    return root


def run_child(code, pythonpath, **env):
    environment = {k: v for k, v in os.environ.items()
                   if k not in ("ORVASTRELL_LIBRARY", "ORVSIM", "LD_LIBRARY_PATH")}
    environment.update(env, PYTHONPATH=str(pythonpath))
    return subprocess.run([sys.executable, *code], env=environment, capture_output=True,
                          text=True, timeout=60)


LOADED = ("-c", "import orvastrell_simconnect as o\n"
                "try: print(o.load_library()._name)\n"
                "except o.LibraryNotFoundError as e: print('not found:', e)\n")
FOUND = ("-c", "import orvastrell_simconnect as o\n"
               "try: print(o.find_orvsim())\n"
               "except o.StandinError as e: print('not found:', e)\n")


@pytest.fixture
def built():
    library, orvsim = os.environ.get("ORVASTRELL_LIBRARY"), os.environ.get("ORVSIM")
    if not library or not orvsim:
        pytest.skip("ORVASTRELL_LIBRARY and ORVSIM name no library and stand-in")
    return library, orvsim


@pytest.mark.parametrize("own, environment, expected", [
    (True, "missing", "own"),
    (True, None, "own"),
    (False, "built", "built"),
    (False, "missing", "not found"),
], ids=["own-before-environment", "own-alone", "environment", "environment-is-final"])
def test_the_library_comes_from_the_package_then_the_environment(
        built, tmp_path, own, environment, expected):
    library = built[0]
    site = copy_package(tmp_path, library=library if own else None)
    env = {}
    if environment:
        env["ORVASTRELL_LIBRARY"] = library if environment == "built" else str(tmp_path / "no.so")
    # The system's search path holds the library too: a wrong variable must
    # not fall through to it.
    env["LD_LIBRARY_PATH"] = os.path.dirname(os.path.abspath(library))
    out = run_child(LOADED, site, **env).stdout.strip()
    want = {"own": str(site / "orvastrell_simconnect" / "_native" / "libOrvastrellSimConnect.so.1"),
            "built": library}.get(expected)
    if want:
        assert out == want
    else:
        assert out.startswith("not found:") and "no.so" in out


@pytest.mark.parametrize("own, environment, expected", [
    (True, "missing", "own"),
    (False, "built", "built"),
    (False, None, "path"),
], ids=["own-before-environment", "environment", "path"])
def test_the_stand_in_comes_from_the_package_then_the_environment_then_path(
        built, tmp_path, own, environment, expected):
    orvsim = built[1]
    site = copy_package(tmp_path, orvsim=orvsim if own else None)
    on_path = tmp_path / "bin"
    on_path.mkdir()
    shutil.copy(orvsim, on_path / "orvsim")
    env = {"PATH": f"{on_path}{os.pathsep}{os.environ.get('PATH', '')}"}
    if environment:
        env["ORVSIM"] = orvsim if environment == "built" else str(tmp_path / "no-orvsim")
    out = run_child(FOUND, site, **env).stdout.strip()
    assert out == {"own": str(site / "orvastrell_simconnect" / "_native" / "orvsim"),
                   "built": os.path.abspath(orvsim), "path": str(on_path / "orvsim")}[expected]


def test_the_module_prints_what_it_would_use_and_runs_the_doctor(built, tmp_path):
    library, orvsim = built
    site = copy_package(tmp_path, library=library, orvsim=orvsim)
    doctor = os.path.join(os.path.dirname(orvsim), "orvdoctor")
    if not os.path.exists(doctor):
        pytest.skip("no orvdoctor beside orvsim")
    native = site / "orvastrell_simconnect" / "_native"
    shutil.copy(doctor, native / "orvdoctor")
    done = run_child(("-m", "orvastrell_simconnect"), site)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.splitlines()[:3] == [
        f"orvastrell_simconnect {osc.__version__}",
        f"library: {native / 'libOrvastrellSimConnect.so.1'}",
        f"orvsim: {native / 'orvsim'}",
    ]
    assert done.stdout.splitlines()[3] == f"orvdoctor: {native / 'orvdoctor'}"
    helped = run_child(("-m", "orvastrell_simconnect", "--doctor", "--help"), site)
    assert helped.stdout.startswith("Usage: orvdoctor"), helped.stdout + helped.stderr
    assert run_child(("-m", "orvastrell_simconnect", "--bogus"), site).returncode == 2
