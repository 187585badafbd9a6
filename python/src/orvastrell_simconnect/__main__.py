"""python -m orvastrell_simconnect: what this installation would use.

Prints the package's version, the library a session would load and the
stand-in the pytest fixture would run. `--doctor [ARGS...]` runs orvdoctor
(the package's own, else the one on PATH) with ARGS and exits with its
status.
"""

import os
import shutil
import subprocess
import sys

from . import __version__
from .library import LibraryNotFoundError, load_library, own_tool
from .standin import StandinError, find_orvsim

_USAGE = "usage: python -m orvastrell_simconnect [--doctor [orvdoctor arguments...]]"


def _doctor(arguments):
    doctor = own_tool("orvdoctor") or shutil.which("orvdoctor")
    if doctor is None:
        print("orvdoctor: not found (not in this package, not on PATH)", file=sys.stderr)
        return 2
    return subprocess.call([doctor] + arguments)


def _loaded_path(lib):
    """The file a library loaded by its bare name came from (Linux), else
    the name it was loaded by."""
    name = lib._name
    if os.path.isabs(name) or not os.path.exists("/proc/self/maps"):
        return name
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split(maxsplit=5)[-1].strip()
            if os.path.basename(path) == name or os.path.basename(path).startswith(name + "."):
                return path
    return name


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv and argv[0] == "--doctor":
        return _doctor(argv[1:])
    if argv:
        print(_USAGE, file=sys.stderr)
        return 0 if argv[0] in ("-h", "--help") else 2
    print(f"orvastrell_simconnect {__version__}")
    status = 0
    try:
        print(f"library: {_loaded_path(load_library())}")
    except LibraryNotFoundError as error:
        print(f"library: not found: {error}")
        status = 1
    try:
        print(f"orvsim: {find_orvsim()}")
    except StandinError as error:
        print(f"orvsim: not found: {error}")
        status = 1
    doctor = own_tool("orvdoctor") or shutil.which("orvdoctor")
    print(f"orvdoctor: {os.path.abspath(doctor) if doctor else 'not found'}")
    return status


if __name__ == "__main__":
    sys.exit(main())
