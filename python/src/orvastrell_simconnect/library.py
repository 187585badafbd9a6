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


def _candidates(path):
    """Where to look, in order: the explicit path, the environment variable,
    then the installed library (beside this package or on the system's
    search path on Windows; the dynamic loader's search path elsewhere)."""
    if path is not None:
        return [os.fspath(path)]
    from_environment = os.environ.get(ENVIRONMENT_VARIABLE)
    if from_environment:
        return [from_environment]
    if sys.platform == "win32":
        beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), WINDOWS_NAME)
        return [beside, WINDOWS_NAME]
    return [LINUX_NAME]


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
