"""Finding and loading the library, and the C signatures of its six functions."""

import ctypes
import os
import sys
import threading

ENVIRONMENT_VARIABLE = "ORVASTRELL_LIBRARY"
LINUX_NAME = "libOrvastrellSimConnect.so.1"
WINDOWS_NAME = "OrvastrellSimConnect.dll"

_HRESULT = ctypes.c_int32
_DWORD = ctypes.c_uint32
_HANDLE = ctypes.c_void_p

_SIGNATURES = {
    "SimConnect_Open": [
        ctypes.POINTER(_HANDLE), ctypes.c_char_p, ctypes.c_void_p, _DWORD, _HANDLE, _DWORD,
    ],
    "SimConnect_Close": [_HANDLE],
    "SimConnect_AddToDataDefinition": [
        _HANDLE, _DWORD, ctypes.c_char_p, ctypes.c_char_p, _DWORD, ctypes.c_float, _DWORD,
    ],
    "SimConnect_RequestDataOnSimObject": [_HANDLE] + [_DWORD] * 8,
    "SimConnect_SetDataOnSimObject": [_HANDLE] + [_DWORD] * 5 + [ctypes.c_void_p],
    "SimConnect_GetNextDispatch": [
        _HANDLE, ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(_DWORD),
    ],
}

_loaded = {}
_lock = threading.Lock()


class LibraryNotFoundError(OSError):
    """The library could not be found or loaded."""


# The wheels carry the library (and orvsim, orvdoctor) in this folder.
NATIVE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_native")


def own_library():
    """The library this package carries (a wheel's copy; on Windows also a
    DLL put beside the package), or None."""
    if sys.platform == "win32":
        places = [os.path.join(NATIVE_DIR, WINDOWS_NAME),
                  os.path.join(os.path.dirname(NATIVE_DIR), WINDOWS_NAME)]
    else:
        places = [os.path.join(NATIVE_DIR, LINUX_NAME)]
    return next((place for place in places if os.path.isfile(place)), None)


def own_tool(name):
    """The program `name` (orvsim, orvdoctor) this package carries, or None."""
    own = os.path.join(NATIVE_DIR, name + (".exe" if sys.platform == "win32" else ""))
    return own if os.path.isfile(own) and os.access(own, os.X_OK) else None


def _candidates(path):
    """Where to look, in order: the explicit path; the package's own copy;
    the environment variable, when set (and then nothing after it, so a
    wrong path is reported rather than passed over); else the system's
    library (the dynamic loader's search path; on Windows the DLL search)."""
    if path is not None:
        return [os.fspath(path)]
    candidates = []
    own = own_library()
    if own is not None:
        candidates.append(own)
    from_environment = os.environ.get(ENVIRONMENT_VARIABLE)
    if from_environment:
        candidates.append(from_environment)
    else:
        candidates.append(WINDOWS_NAME if sys.platform == "win32" else LINUX_NAME)
    return candidates


def _open(name):
    if sys.platform == "win32" and os.path.isabs(name):
        # Also finds the DLLs it imports from its own folder.
        return ctypes.CDLL(name, winmode=0x00000100 | 0x00001000)
    return ctypes.CDLL(name)


def load_library(path=None):
    """The loaded library, with the argument and result types of its six
    functions set. Loading the same file twice gives the same object."""
    errors = []
    for name in _candidates(path):
        with _lock:
            if name in _loaded:
                return _loaded[name]
            try:
                lib = _open(name)
            except OSError as error:
                errors.append(f"{name}: {error}")
                continue
            try:
                for function, argtypes in _SIGNATURES.items():
                    entry = getattr(lib, function)
                    entry.argtypes = argtypes
                    entry.restype = _HRESULT
            except AttributeError as error:
                errors.append(f"{name}: {error}")
                continue
            _loaded[name] = lib
            return lib
    raise LibraryNotFoundError(
        "cannot load the OrvastrellSimConnect library ("
        + "; ".join(errors)
        + f"). Pass its path, set {ENVIRONMENT_VARIABLE}, or install it."
    )
