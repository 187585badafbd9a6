"""Received messages, decoded from the bytes the library hands out.

Every message starts with a 12-byte header (size, version, id). The Open
reply, data messages and exceptions are decoded into named fields when the
message is long enough for its record; any other message keeps its bytes
only. Every object owns a copy of the bytes, so it stays valid for as long as
the caller keeps it.
"""

import struct
from dataclasses import dataclass, field

RECV_ID_EXCEPTION = 1
RECV_ID_OPEN = 2
RECV_ID_SIMOBJECT_DATA = 8

RECEIVED_HEADER_SIZE = 12
RECEIVED_OPEN_SIZE = 308
RECEIVED_DATA_SIZE = 40
RECEIVED_EXCEPTION_SIZE = 24

_HEADER = struct.Struct("<3I")
_OPEN = struct.Struct("<3I256s10I")
_DATA = struct.Struct("<10I")
_EXCEPTION = struct.Struct("<6I")


def little_endian(fmt):
    """A struct format with no byte-order prefix read as little-endian and
    packed, the layout of every value on the wire."""
    return fmt if fmt[:1] in ("@", "=", "<", ">", "!") else "<" + fmt


@dataclass(frozen=True)
class ReceivedMessage:
    """A message with its header fields and all of its bytes (`raw`)."""

    size: int
    version: int
    id: int
    raw: bytes = field(repr=False)


@dataclass(frozen=True)
class ReceivedOpen(ReceivedMessage):
    """The simulator's reply to the Open message."""

    application_name: str
    application_version_major: int
    application_version_minor: int
    application_build_major: int
    application_build_minor: int
    interface_version_major: int
    interface_version_minor: int
    interface_build_major: int
    interface_build_minor: int
    host_id: int
    reserved: int


@dataclass(frozen=True)
class ReceivedData(ReceivedMessage):
    """Data for a request: the values of the definition's datums follow the
    40-byte record in `data`, back to back in definition order."""

    request_id: int
    object_id: int
    define_id: int
    flags: int
    entry_number: int
    out_of: int
    define_count: int

    @property
    def data(self):
        return self.raw[RECEIVED_DATA_SIZE:]

    def unpack(self, fmt):
        """The values read with a struct format ("d", "<id", ...); a format
        without a byte-order prefix is read little-endian and packed. The
        format must cover the values exactly."""
        return struct.unpack(little_endian(fmt), self.data)


@dataclass(frozen=True)
class ReceivedException(ReceivedMessage):
    """A request the simulator refused: `send_id` counts the session's
    messages from 1 (the Open message included); `argument` is the position
    of the argument at fault, counting from 1 after the handle."""

    exception: int
    send_id: int
    argument: int


def decode(raw):
    """The message object for the bytes of one received message."""
    raw = bytes(raw)
    if len(raw) < RECEIVED_HEADER_SIZE:
        # Shorter than any header: only the bytes can be given.
        return ReceivedMessage(len(raw), 0, 0, raw)
    size, version, msg_id = _HEADER.unpack_from(raw)
    if msg_id == RECV_ID_OPEN and len(raw) >= RECEIVED_OPEN_SIZE:
        fields = _OPEN.unpack_from(raw)
        name = fields[3].split(b"\0", 1)[0].decode("utf-8", "replace")
        return ReceivedOpen(size, version, msg_id, raw, name, *fields[4:])
    if msg_id == RECV_ID_SIMOBJECT_DATA and len(raw) >= RECEIVED_DATA_SIZE:
        return ReceivedData(size, version, msg_id, raw, *_DATA.unpack_from(raw)[3:])
    if msg_id == RECV_ID_EXCEPTION and len(raw) >= RECEIVED_EXCEPTION_SIZE:
        return ReceivedException(size, version, msg_id, raw, *_EXCEPTION.unpack_from(raw)[3:])
    return ReceivedMessage(size, version, msg_id, raw)
