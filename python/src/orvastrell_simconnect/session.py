"""A session with the simulator over the library's six functions."""

import asyncio
import collections
import ctypes
import numbers
import struct
import sys
import threading
import time
import weakref

from .library import load_library
from .messages import decode, little_endian
from .notification import Notification
from .results import E_FAIL, S_OK, SimConnectError, check, unsigned

CONFIG_INDEX_NONE = 0xFFFFFFFF  # read no SimConnect.cfg
MAX_TEXT_LENGTH = 255  # longest name or units text, in bytes

# What the simulator stand-in understands (a simulator may understand more).
STANDIN_DATUM_INT32 = 1  # 4 bytes, signed
STANDIN_DATUM_INT64 = 2  # 8 bytes, signed
STANDIN_DATUM_FLOAT32 = 3  # 4 bytes
STANDIN_DATUM_FLOAT64 = 4  # 8 bytes
STANDIN_PERIOD_NEVER = 0  # cancels the request id
STANDIN_PERIOD_ONCE = 1
STANDIN_PERIOD_VISUAL_FRAME = 2
STANDIN_PERIOD_SIM_FRAME = 3
STANDIN_PERIOD_SECOND = 4
STANDIN_FLAG_DEFAULT = 0
STANDIN_EXCEPTION_UNKNOWN_DEFINITION = 1
STANDIN_EXCEPTION_UNKNOWN_PERIOD = 2


def _dword(value, what):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}")
    if not 0 <= value <= 0xFFFFFFFF:
        raise ValueError(f"{what} must be between 0 and 0xFFFFFFFF, not {value}")
    return int(value)


def _text(value, what):
    """A text argument as the bytes the library takes (None stays None: the
    library sends it as an empty text). Its length is the library's to check."""
    if value is None:
        return None
    if isinstance(value, str):
        value = value.encode("utf-8")
    elif not isinstance(value, (bytes, bytearray)):
        raise TypeError(f"{what} must be str or bytes, not {type(value).__name__}")
    if b"\0" in value:
        raise ValueError(f"{what} must not contain a NUL character")
    return bytes(value)


def _close(lib, handle, notification):
    """Closes the session, then the event the library may signal until then."""
    try:
        return lib.SimConnect_Close(ctypes.c_void_p(handle))
    finally:
        notification.close()


class Session:
    """An open session. Use it as a context manager, or call close().

    Each message handed out is a copy, valid for as long as the caller keeps
    it. Calls on one session are made one at a time (a lock sees to it).
    """

    def __init__(self, name, config_index=0, *, library=None):
        self._lib = load_library(library)
        name = _text(name, "name")
        config_index = _dword(config_index, "config_index")
        self._lock = threading.RLock()
        self._pending = collections.deque()
        self._readers = {}  # (loop, fd) of each async stream reading the event: its wake
        self._notification = Notification()
        handle = ctypes.c_void_p()
        try:
            hr = self._lib.SimConnect_Open(
                ctypes.byref(handle), name, None, 0, self._notification.handle, config_index
            )
        except BaseException:
            self._notification.close()
            raise
        if hr != S_OK:
            self._notification.close()
            raise SimConnectError(hr, "SimConnect_Open")
        self._handle = handle.value
        self._finalizer = weakref.finalize(
            self, _close, self._lib, self._handle, self._notification
        )

    def __repr__(self):
        state = "closed" if self.closed else f"handle=0x{self._handle:x}"
        return f"<Session {state}>"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def closed(self):
        return not self._finalizer.alive

    @property
    def handle(self):
        """The library's handle for the session, as an integer."""
        self._check_open()
        return self._handle

    def fileno(self):
        """The eventfd the library signals (Linux), for a poll loop of the
        caller's. Read it empty before calling next_dispatch()."""
        self._check_open()
        return self._notification.fileno()

    def close(self):
        """Closes the session (the library pauses 100 ms). Closing twice does
        nothing."""
        with self._lock:
            if self.closed:
                return
            readers, self._readers = self._readers, {}
            for (loop, fd), wake in readers.items():
                self._end_reader(loop, fd, wake)
            self._pending.clear()
            check(self._finalizer(), "SimConnect_Close")

    def _end_reader(self, loop, fd, wake):
        """Removes a stream's reader and wakes the stream, which then finds the
        session closed. A loop of another thread does both in its own thread,
        holding the event open until then."""
        try:
            running = asyncio.get_running_loop()
        except RuntimeError:
            running = None
        if loop is running:
            loop.remove_reader(fd)
            wake()
            return
        notification = self._notification

        def end():
            try:
                loop.remove_reader(fd)
                wake()
            finally:
                notification.release()

        notification.hold()
        try:
            loop.call_soon_threadsafe(end)
        except RuntimeError:  # the loop is closed, and its readers with it
            notification.release()

    def _check_open(self):
        if self.closed:
            raise ValueError("the session is closed")

    def _call(self, function, *args):
        with self._lock:
            self._check_open()
            check(getattr(self._lib, function)(ctypes.c_void_p(self._handle), *args), function)

    def add_to_data_definition(
        self, define_id, datum_name, units_name=None, datum_type=STANDIN_DATUM_FLOAT64,
        epsilon=0.0, datum_id=0,
    ):
        """Adds one datum to a data definition."""
        if isinstance(epsilon, bool) or not isinstance(epsilon, numbers.Real):
            raise TypeError(f"epsilon must be a number, not {type(epsilon).__name__}")
        self._call(
            "SimConnect_AddToDataDefinition",
            _dword(define_id, "define_id"),
            _text(datum_name, "datum_name"),
            _text(units_name, "units_name"),
            _dword(datum_type, "datum_type"),
            float(epsilon),
            _dword(datum_id, "datum_id"),
        )

    def request_data_on_sim_object(
        self, request_id, define_id, object_id=0, period=STANDIN_PERIOD_ONCE,
        flags=STANDIN_FLAG_DEFAULT, origin=0, interval=0, limit=0,
    ):
        """Asks for the data of a definition on a simulation object."""
        self._call(
            "SimConnect_RequestDataOnSimObject",
            _dword(request_id, "request_id"),
            _dword(define_id, "define_id"),
            _dword(object_id, "object_id"),
            _dword(period, "period"),
            _dword(flags, "flags"),
            _dword(origin, "origin"),
            _dword(interval, "interval"),
            _dword(limit, "limit"),
        )

    def set_data_on_sim_object(
        self, define_id, object_id, data, *values, flags=STANDIN_FLAG_DEFAULT, count=1
    ):
        """Sets data on a simulation object.

        `data` is the bytes to send, or a struct format followed by the
        values to pack with it (a format without a byte-order prefix is
        packed little-endian with no padding, as the wire carries values).
        The bytes are sent as `count` units of equal size.
        """
        if isinstance(data, str):
            payload = struct.pack(little_endian(data), *values)
        elif values:
            raise TypeError("values are given only with a struct format, not with bytes")
        else:
            payload = bytes(memoryview(data))
        count = _dword(count, "count")
        if count == 0 or len(payload) % count:
            raise ValueError(
                f"{len(payload)} bytes cannot be cut into {count} units of equal size"
            )
        buffer = ctypes.create_string_buffer(payload, max(1, len(payload)))
        self._call(
            "SimConnect_SetDataOnSimObject",
            _dword(define_id, "define_id"),
            _dword(object_id, "object_id"),
            _dword(flags, "flags"),
            count,
            len(payload) // count,
            ctypes.cast(buffer, ctypes.c_void_p),
        )

    def _take(self):
        """One message from the library, copied, or None when nothing waits."""
        data = ctypes.c_void_p()
        size = ctypes.c_uint32()
        hr = self._lib.SimConnect_GetNextDispatch(
            ctypes.c_void_p(self._handle), ctypes.byref(data), ctypes.byref(size)
        )
        if hr == S_OK:
            raw = ctypes.string_at(data.value, size.value) if data.value else b""
            return decode(raw)
        if unsigned(hr) == E_FAIL:
            return None
        raise SimConnectError(hr, "SimConnect_GetNextDispatch")

    def next_dispatch(self):
        """The oldest received message, or None when none is waiting. Raises
        SimConnectError with the break's result once the connection broke and
        every message received before the break was handed out."""
        with self._lock:
            self._check_open()
            if self._pending:
                return self._pending.popleft()
            return self._take()

    def wait(self, timeout=None):
        """Waits up to `timeout` seconds (None: no limit) until
        next_dispatch() has a message or a break to report. True if it has.
        Raises ValueError once the session is closed, also when another
        thread closes it during the wait."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            with self._lock:
                self._check_open()
                if self._pending:
                    return True
                self._notification.drain()
                try:
                    message = self._take()
                except SimConnectError:
                    return True  # next_dispatch() reports it
                if message is not None:
                    self._pending.append(message)
                    return True
                remaining = None if deadline is None else deadline - time.monotonic()
                if remaining is not None and remaining <= 0:
                    return False
                # Taken under the lock, so that a close either comes first
                # (and this loop sees it) or finds the sleeper and wakes it.
                notification = self._notification
                notification.hold()
            try:
                notification.wait(remaining)
            finally:
                notification.release()

    def receive(self, timeout=None):
        """The next message, waiting up to `timeout` seconds for one; None
        when none came."""
        return self.next_dispatch() if self.wait(timeout) else None

    def iter_messages(self, timeout=None):
        """Messages as they come, until none came for `timeout` seconds (None:
        until the connection breaks, which raises SimConnectError)."""
        while True:
            message = self.receive(timeout)
            if message is None:
                return
            yield message

    def __iter__(self):
        return self.iter_messages()

    def messages(self):
        """An asyncio stream of messages: `async for message in s.messages()`.
        The event loop watches the library's eventfd, so no thread waits.
        Linux only. The stream ends only by raising SimConnectError when the
        connection breaks, or ValueError once the session is closed."""
        if sys.platform == "win32":
            raise NotImplementedError("the asyncio stream needs the Linux eventfd")
        return _MessageStream(self)

    def _add_reader(self, loop, callback, wake):
        """Watches the event in `loop`; a close calls `wake` there."""
        with self._lock:
            self._check_open()
            fd = self._notification.fileno()
            loop.add_reader(fd, callback)
            self._readers[(loop, fd)] = wake
            return fd

    def _remove_reader(self, loop, fd):
        with self._lock:
            if self._readers.pop((loop, fd), None) is not None and not loop.is_closed():
                loop.remove_reader(fd)


class _MessageStream:
    """The asynchronous iterator behind Session.messages()."""

    def __init__(self, session):
        self._session = session
        self._loop = None
        self._fd = None
        self._ready = None

    def __aiter__(self):
        return self

    def _on_readable(self):
        # Read the eventfd empty here, so that the loop is not woken again
        # for notifications already seen; the flag keeps them.
        self._session._notification.drain()
        self._ready.set()

    async def __anext__(self):
        if self._fd is None:
            self._loop = asyncio.get_running_loop()
            self._ready = asyncio.Event()
            self._fd = self._session._add_reader(self._loop, self._on_readable, self._ready.set)
        try:
            while True:
                # No callback runs between clear() and the take, so a message
                # queued after the take sets the flag again.
                self._ready.clear()
                message = self._session.next_dispatch()
                if message is not None:
                    return message
                await self._ready.wait()
        except BaseException:
            self.close()
            raise

    async def aclose(self):
        self.close()

    def close(self):
        if self._loop is not None and self._fd is not None:
            self._session._remove_reader(self._loop, self._fd)
            self._fd = None

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


def open_session(name, config_index=0, *, library=None):
    """Opens a session: `with open_session("app") as s: ...`.

    `config_index` selects the [SimConnect] section (0), [SimConnect.N] (N) or
    no configuration file (CONFIG_INDEX_NONE); `library` is the library's path
    when it is not found through ORVASTRELL_LIBRARY or the system.
    """
    return Session(name, config_index, library=library)
