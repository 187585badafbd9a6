"""Result codes of the library's functions, and the exception that carries one.

Codes are kept as unsigned 32-bit numbers (0x80004005, not -2147467259), the
way they are written in the C header and in documents.
"""

S_OK = 0x00000000
# No session for the handle, nothing to hand out, no transport connected, or a
# failure with no better code.
E_FAIL = 0x80004005
# A pointer that must be supplied is null, a numbered configuration section
# that no file holds, or (Linux) an event that is not an eventfd.
E_INVALIDARG = 0x80070057
# A text argument of 256 characters or more; nothing was sent.
E_INSUFFICIENT_BUFFER = 0x8007007A
# Memory ran out for a received message, or a thread could not be started.
E_OUTOFMEMORY = 0x8007000E
# The session's unwritten bytes would exceed its send bound; nothing was sent
# and the session stays usable.
E_SEND_QUEUE_FULL = 0x80070718

# Results after the connection broke.
E_ABORT = 0x80004004  # a message over the size limit or a length below 4
E_PEER_CLOSED = 0xC000013E  # the simulator closed the connection
E_PIPE_BROKEN = 0xC000014B  # the simulator's end of the pipe closed
E_PIPE_DISCONNECTED = 0xC00000B0  # the pipe is no longer connected
E_REMOTE_DISCONNECT = 0xC000013C  # TCP: the remote side ended the connection
E_CONNECTION_RESET = 0xC000020D  # TCP: the simulator reset the connection
E_CONNECTION_ABORTED = 0xC0000241  # TCP: aborted on this machine
E_CANCELLED = 0xC0000120  # a read was cancelled under the library
E_IO_TIMEOUT = 0xC00000B5  # Linux: keep-alive or retransmission timed out
E_NETWORK_ERROR = 0xC00000C4  # Linux: another socket error
E_IO_ERROR = 0xC00000E9  # Linux: another pipe error
E_UNEXPECTED = 0x8000FFFF  # a failure that came with no code of its own

# A read or write that could not be issued: 0x80070000 | the system error code.
E_SYSTEM_CONNECTION_RESET = 0x80072746  # system error 10054
E_SYSTEM_BROKEN_PIPE = 0x8007006D  # system error 109

_NAMES = {
    value: name
    for name, value in dict(globals()).items()
    if name.startswith(("S_", "E_")) and isinstance(value, int)
}


def system_error(code):
    """The result for a read or write that failed with system error `code`."""
    return 0x80070000 | (code & 0xFFFF)


def is_system_error(hresult):
    """True for the 0x80070000 | code form (E_INVALIDARG is one, too)."""
    return (unsigned(hresult) & 0xFFFF0000) == 0x80070000


def system_error_code(hresult):
    return hresult & 0xFFFF


def unsigned(hresult):
    """A result as the library returns it (signed 32 bits) in unsigned form."""
    return hresult & 0xFFFFFFFF


def result_name(hresult):
    """The name of a result: "E_FAIL", "E_SYSTEM_ERROR(10061)", or its hex."""
    hresult = unsigned(hresult)
    name = _NAMES.get(hresult)
    if name is not None:
        return name
    if is_system_error(hresult):
        return f"E_SYSTEM_ERROR({system_error_code(hresult)})"
    return f"0x{hresult:08X}"


# Results a broken connection leaves behind, as opposed to results of one call.
_CALL_RESULTS = frozenset(
    {S_OK, E_FAIL, E_INVALIDARG, E_INSUFFICIENT_BUFFER, E_SEND_QUEUE_FULL}
)


class SimConnectError(Exception):
    """A library function returned a failure.

    `hresult` is the result (unsigned), `name` its name, `function` the
    library function that returned it.
    """

    def __init__(self, hresult, function):
        self.hresult = unsigned(hresult)
        self.name = result_name(self.hresult)
        self.function = function
        super().__init__(f"{function} failed: {self.name} (0x{self.hresult:08X})")

    @property
    def connection_broken(self):
        """True when the result is the one recorded when the connection broke:
        the session can hand out nothing more and should be closed."""
        return self.function != "SimConnect_Open" and self.hresult not in _CALL_RESULTS


def check(hresult, function):
    """Raises SimConnectError unless `hresult` is S_OK."""
    if hresult != S_OK:
        raise SimConnectError(hresult, function)


__all__ = sorted(_NAMES.values()) + [
    "SimConnectError", "is_system_error", "result_name", "system_error", "system_error_code",
]
