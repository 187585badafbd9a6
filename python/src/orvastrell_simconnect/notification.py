"""The event the library signals for each received message and each break.

On Linux it is an eventfd, to which the library adds 1 per notification; on
Windows an auto-reset event.
"""

import ctypes
import os
import select
import sys

if sys.platform == "win32":
    from ctypes import wintypes

    _kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    _kernel32.CreateEventW.argtypes = [
        ctypes.c_void_p, wintypes.BOOL, wintypes.BOOL, wintypes.LPCWSTR,
    ]
    _kernel32.CreateEventW.restype = wintypes.HANDLE
    _kernel32.WaitForSingleObject.argtypes = [wintypes.HANDLE, wintypes.DWORD]
    _kernel32.WaitForSingleObject.restype = wintypes.DWORD
    _kernel32.CloseHandle.argtypes = [wintypes.HANDLE]
    _kernel32.CloseHandle.restype = wintypes.BOOL
    _INFINITE = 0xFFFFFFFF


def _milliseconds(timeout):
    return max(0, int(timeout * 1000 + 0.999))


class Notification:
    """Owns the event: `handle` is what SimConnect_Open takes."""

    def __init__(self):
        if sys.platform == "win32":
            self._event = _kernel32.CreateEventW(None, False, False, None)
            if not self._event:
                raise ctypes.WinError(ctypes.get_last_error())
            self.handle = ctypes.c_void_p(self._event)
        else:
            self._fd = os.eventfd(0, os.EFD_CLOEXEC | os.EFD_NONBLOCK)
            self.handle = ctypes.c_void_p(self._fd)

    def fileno(self):
        """The eventfd (Linux only), for a poll loop or an asyncio reader."""
        if sys.platform == "win32":
            raise NotImplementedError("the Windows event is not a file descriptor")
        return self._fd

    def drain(self):
        """Takes back every notification so far, so that the next wait sleeps
        until a new one."""
        if sys.platform == "win32":
            _kernel32.WaitForSingleObject(self._event, 0)
            return
        try:
            os.eventfd_read(self._fd)
        except BlockingIOError:
            pass

    def wait(self, timeout):
        """Sleeps until a notification or `timeout` seconds (None: no limit)."""
        if sys.platform == "win32":
            ms = _INFINITE if timeout is None else min(_milliseconds(timeout), _INFINITE - 1)
            _kernel32.WaitForSingleObject(self._event, ms)
            return
        poller = select.poll()
        poller.register(self._fd, select.POLLIN)
        poller.poll(None if timeout is None else _milliseconds(timeout))

    def close(self):
        if sys.platform == "win32":
            _kernel32.CloseHandle(self._event)
        else:
            os.close(self._fd)
