#!/usr/bin/env python3
"""Writes the hand-made seeds of the three fuzzers into corpus/<name>/.

The layouts are described at the top of each fuzzer's source. Run it again
after changing a layout; crash inputs added to a corpus folder by hand (named
crash-*) are left alone. Seeds named slow-* are replayed by the regression
tests but left out of the timed fuzzing runs.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def write(fuzzer, name, data):
    folder = os.path.join(HERE, "corpus", fuzzer)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# --- receive -------------------------------------------------------------
PIPE, TAKE, RAW_MAX, LONG = 1, 2, 4, 8


def frame(body):
    return u32(len(body) + 4) + body


def literal(data, status_class=0, extra=b""):
    return bytes([status_class]) + extra + u16(len(data)) + data


def fill(count, byte, status_class=0):
    return bytes([8 | status_class]) + u32(count) + bytes([byte])


def status(index):  # a completion from the table of interesting statuses
    return literal(b"", 5, bytes([index]))


def receive_seeds():
    three = frame(b"one") + frame(b"second") + frame(b"")
    write("receive", "three-frames-one-read", bytes([0]) + u16(1024) + literal(three))
    split = frame(b"split over reads" * 3)
    write("receive", "split-frame-pipe",
          bytes([PIPE | TAKE]) + u16(4096) + literal(split[:2]) + literal(split[2:20]) +
          literal(split[20:]))
    # A 5000-byte frame: the buffer grows twice.
    write("receive", "grow-5000",
          bytes([TAKE]) + u16(8000) + literal(u32(5000)) + fill(4996, 0x5A))
    # The buffer fills behind a consumed frame: the rest moves to the start.
    write("receive", "compact",
          bytes([0]) + u16(8000) + literal(frame(b"a" * 96) + u32(3000)) +
          fill(2996, 0x30) + literal(frame(b"tail")))
    write("receive", "exact-limit-and-one-more",
          bytes([0]) + u16(64) + literal(frame(b"x" * 60) + u32(65)))
    write("receive", "bad-length", bytes([PIPE]) + u16(64) + literal(u32(3) + b"abc"))
    write("receive", "peer-closed", bytes([0]) + u16(64) + literal(frame(b"hi")) + literal(b""))
    # Buffer overflow (index 0) is data on a pipe and a failure on a socket.
    for kind, name in ((PIPE, "overflow-pipe"), (0, "overflow-socket")):
        write("receive", name,
              bytes([kind]) + u16(64) + bytes([5, 0]) + u16(6) + frame(b"ok") + literal(b"!"))
    # ERROR_MORE_DATA (index 10) stands for the buffer overflow status.
    write("receive", "more-data-pipe",
          bytes([PIPE]) + u16(64) + bytes([5, 10]) + u16(6) + frame(b"ok") + literal(b"!"))
    write("receive", "cancelled", bytes([0]) + u16(64) + status(2))
    write("receive", "broken-pipe-win32", bytes([PIPE]) + u16(64) + status(8))
    write("receive", "closed-while-pending",
          bytes([PIPE]) + u16(64) + literal(frame(b"late") + u32(9), 7))
    # maxMessageSize above the buffer's ceiling: a 1 MiB frame is taken, a
    # longer one refused as soon as its length is known. The 1 MiB frame costs
    # a third of a second: "slow-" seeds are replayed but not fuzzed from.
    write("receive", "slow-ceiling-frame",
          bytes([RAW_MAX | TAKE | LONG]) + u32(0x7FFFFFFF) + literal(u32(1048576)) +
          fill(1048572, 0x11) + literal(frame(b"after")))
    write("receive", "above-ceiling",
          bytes([RAW_MAX]) + u32(0xFFFFFFFF) + literal(u32(1048577) + b"abcd"))
    write("receive", "arbitrary-status",
          bytes([0]) + u16(64) + bytes([6]) + u32(0xC0000001) + u16(0))


# --- settings ------------------------------------------------------------
SEP = b"\n@@@@\n"


def settings(index_mode, files, present=7, reg_flags=0, v4=b"", v6=b"", index_byte=None):
    head = bytes([index_mode])
    if index_byte is not None:
        head += index_byte
    head += bytes([reg_flags, len(v4)]) + v4 + bytes([len(v6)]) + v6 + bytes([present])
    return head + SEP.join(files)


def settings_seeds():
    basic = (b"[SimConnect]\nProtocol=IPv4\nAddress=127.0.0.1\nPort=500\n"
             b"MaxReceiveSize=100000\nDisableNagle=1\n")
    write("settings", "basic", settings(0, [basic, b"", b""], present=1))
    write("settings", "later-file-wins",
          settings(0, [b"[SimConnect]\nPort=1\nDisableNagle=1\n", b"",
                       b"[simconnect]\nport=2\nDisableNagle=0\nMaxReceiveSize=-1\n"], present=5))
    write("settings", "numbered-section-user-only",
          settings(2, [b"[SimConnect]\nPort=9\n", b"[SimConnect.3]\nProtocol=ipv6\n", b""],
                   index_byte=bytes([2])))
    write("settings", "empty-numbered-section",
          settings(2, [b"[SimConnect.1]\n", b"[SimConnect.1]\n; note\n", b""],
                   index_byte=bytes([0])))
    write("settings", "registry-20-bytes-no-nul",
          settings(0, [b"[SimConnect]\nProtocol=IPv4\n"], present=1, reg_flags=3,
                   v4=b"12345678901234567890"))
    write("settings", "registry-too-long",
          settings(0, [b"[SimConnect]\nProtocol=IPv6\n"], present=1, reg_flags=5,
                   v6=b"1" * 21))
    write("settings", "registry-nul-inside",
          settings(0, [b"", b"[SimConnect]\nProtocol=IPv6\n", b"[SimConnect]\nProtocol=IPv4\n"],
                   present=6, reg_flags=7, v4=b"44\x0099", v6=b"66\x00"))
    write("settings", "no-files-index",
          settings(1, [basic], present=1))
    write("settings", "large-index",
          settings(3, [b"", b"", b"[SimConnect.4294967294]\nPort=7\n"], present=4,
                   index_byte=u32(0xFFFFFFFE)))
    long_value = b"[SimConnect]\nAddress=" + b"a" * 2100 + b"\nPort=\"quoted\"\n"
    write("settings", "long-value", settings(0, [b"", long_value], present=2))
    write("settings", "odd-lines",
          settings(0, [b"\xef\xbb\xbf[ SimConnect ]\r\n  Protocol =  Pipe \r\nPort\r\n=x\r\n"
                       b"[SimConnect\nMaxReceiveSize=  +99999x\n\x00\n"], present=1))


# --- messages ------------------------------------------------------------
def string(mode, length, data=b"", byte=0):
    out = bytes([mode]) + u16(length)
    if mode == 1:
        out += data
    elif mode == 2:
        out += bytes([byte])
    return out


def text(s):
    return string(1, len(s), s)


def open_msg(send_id, name):
    return bytes([0]) + u32(send_id) + name


def add_msg(send_id, datum, units, eps=0x3F000000):
    return (bytes([1]) + u32(send_id) + u32(7) + datum + units + u32(4) + u32(eps) +
            u32(0xFFFFFFFF))


def request_msg(send_id):
    return bytes([2]) + u32(send_id) + b"".join(u32(v) for v in range(1, 9))


def set_msg(send_id, width, count, unit, pattern=0x10):
    fmt = {0: "<B", 1: "<H", 2: "<I"}[width]
    return (bytes([3]) + u32(send_id) + u32(1) + u32(2) + u32(3) + bytes([width]) +
            struct.pack(fmt, count) + struct.pack(fmt, unit) + bytes([pattern]))


def messages_seeds():
    write("messages", "open-names",
          open_msg(1, text(b"My Application")) + open_msg(2, string(0, 0)) +
          open_msg(3, string(2, 255, byte=0x41)) + open_msg(4, string(2, 256, byte=0x41)))
    write("messages", "add-names",
          add_msg(2, text(b"PLANE ALTITUDE"), text(b"feet")) +
          add_msg(3, string(0, 0), string(0, 0)) +
          add_msg(4, string(2, 300, byte=0x42), text(b"never read")) +
          add_msg(5, text(b"ok"), string(2, 256, byte=0x43)))
    write("messages", "request", request_msg(0xFFFFFFFF))
    write("messages", "set-data",
          set_msg(1, 0, 0, 8) + set_msg(2, 0, 3, 0) + set_msg(3, 1, 41052, 1) +
          set_msg(4, 2, 0xFFFFFFFF, 2) + set_msg(5, 2, 0xFFFFFFDB, 1) +
          set_msg(6, 2, 0xFFFFFFDC, 1))
    write("messages", "nul-inside-name", open_msg(9, text(b"abc\x00def")))


receive_seeds()
settings_seeds()
messages_seeds()
