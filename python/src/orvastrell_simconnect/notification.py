"""The event the library signals for each received message and each break.

On Linux it is an eventfd, to which the library adds 1 per notification; on
Windows an auto-reset event. A waiter holds the event while it sleeps on it:
a close then signals it, to wake the sleepers, and lets it go only when the
last one is gone, so that no sleeper ever waits on a number reused for
another file.
"""

import ctypes
import os
import select
import sys
import threading

if sys.platform == "win32":
    from ctypes import wintypes

    _kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    _kernel32.CreateEventW.argtypes = [
        ctypes.c_void_p, wintypes.BOOL, wintypes.BOOL, wintypes.LPCWSTR,
    ]
    _kernel32.CreateEventW.restype = wintypes.HANDLE
    _kernel32.WaitForSingleObject.argtypes = [wintypes.HANDLE, wintypes.DWORD]
    _kernel32.WaitForSingleObject.restype = wintypes.DWORD
    _kernel32.SetEvent.argtypes = [wintypes.HANDLE]
    _kernel32.SetEvent.restype = wintypes.BOOL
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
        self._holds_lock = threading.Lock()
        self._holds = 0
        self._closing = False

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

    def hold(self):
        """Keeps the event open until release(), for a sleeper on it."""
        with self._holds_lock:
            self._holds += 1

    def release(self):
        with self._holds_lock:
            self._holds -= 1
            if not self._closing:
                return
            if self._holds:
                self._signal()  # an auto-reset event wakes one sleeper at a time
                return
        self._release_event()

    def _signal(self):
        if sys.platform == "win32":
            _kernel32.SetEvent(self._event)
        else:
            try:
                os.eventfd_write(self._fd, 1)
            except BlockingIOError:
                pass  # at its maximum count, so readable already

    def close(self):
        """Closes the event now, or, while it is held, wakes its sleepers and
        closes it when the last lets go."""
        with self._holds_lock:
            if self._closing:
                return
            self._closing = True
            if self._holds:
                self._signal()
                return
        self._release_event()

    def _release_event(self):
        if sys.platform == "win32":
            _kernel32.CloseHandle(self._event)
        else:
            os.close(self._fd)
