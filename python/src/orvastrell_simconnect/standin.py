"""Runs the simulator stand-in (orvsim) in a private folder of its own.

The folder holds the SimConnect.cfg that reaches the stand-in, the registry
file where it publishes its ports and the folder of its pipe, so neither the
stand-in nor a session opened with `environment` applied reads or writes the
user's. The stand-in listens on ports the system chooses.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from .library import own_tool

ENVIRONMENT_VARIABLE = "ORVSIM"
PIPE_NAME = "orvsim"
TRANSPORTS = ("ipv4", "ipv6", "pipe")

_LISTENING = re.compile(r"^listening pipe=(\S+) ipv4=(\d+|off) ipv6=(\d+|off)$")


class StandinError(RuntimeError):
    """The stand-in could not be found or started."""


def find_orvsim(executable=None):
    """The stand-in's path: `executable`, else the package's own (a wheel's
    copy), else $ORVSIM, else orvsim on PATH."""
    if not executable:
        own = own_tool("orvsim")
        if own is not None:
            return own
    candidate = executable or os.environ.get(ENVIRONMENT_VARIABLE)
    if candidate:
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return os.path.abspath(candidate)
        raise StandinError(f"the stand-in {candidate!r} is not an executable file")
    found = shutil.which("orvsim")
    if found is None:
        raise StandinError(
            f"orvsim not found: set {ENVIRONMENT_VARIABLE} to its path or put it on PATH"
        )
    return found


def _option_arguments(close_after, bad_length, oversize, byte_at_a_time, stop_reading,
                      reset, host_id, rate):
    args = []
    for flag, on in (("--bad-length", bad_length), ("--byte-at-a-time", byte_at_a_time),
                     ("--stop-reading", stop_reading), ("--reset", reset)):
        if on:
            args.append(flag)
    for option, value in (("--close-after", close_after), ("--oversize", oversize),
                          ("--host-id", host_id), ("--rate", rate)):
        if value is not None:
            args += [option, str(value)]
    return args


def _replay_arguments(replay, speed):
    if replay is None:
        if speed is not None:
            raise ValueError("replay_speed needs replay=PATH")
        return []
    args = ["--replay", os.fspath(replay)]
    if speed == "fast":
        args.append("--replay-as-fast-as-possible")
    elif speed is not None:
        args += ["--replay-speed", str(speed)]
    return args


class Standin:
    """One running stand-in. Start it with start() or as a context manager.

    After start: `port4`, `port6` (None when off), `pipe` (its full pipe
    name), `folder` (the private folder), `environment` (the variables that
    point the library at the folder) and `cwd` (an empty current directory to
    open sessions from). `config_index` is the section of the folder's
    SimConnect.cfg that reaches the stand-in over `transport`.

    Fault modes (see `orvsim --help`): close_after=N, bad_length=True,
    oversize=N, byte_at_a_time=True, stop_reading=True, reset=True; also
    host_id=N, rate=N and extra_args for any other option.

    replay=PATH plays a capture written by orvtap instead (orvsim --replay),
    at the recorded timing, replay_speed=X times faster, or with
    replay_speed="fast" as fast as possible. A client that departs from the
    recording makes the stand-in end with status 3.
    """

    config_index = 0

    def __init__(self, executable=None, *, transport="ipv4", close_after=None,
                 bad_length=False, oversize=None, byte_at_a_time=False, stop_reading=False,
                 reset=False, host_id=None, rate=None, replay=None, replay_speed=None,
                 extra_args=(), start_timeout=10.0):
        if transport not in TRANSPORTS:
            raise ValueError(f"transport must be one of {', '.join(TRANSPORTS)}, not {transport!r}")
        self.executable = find_orvsim(executable)
        self.transport = transport
        self.arguments = ["--trace", "--pipe", PIPE_NAME] + _option_arguments(
            close_after, bad_length, oversize, byte_at_a_time, stop_reading, reset, host_id, rate
        ) + _replay_arguments(replay, replay_speed) + [str(a) for a in extra_args]
        self.start_timeout = start_timeout
        self.port4 = self.port6 = self.pipe = None
        self.folder = self.cwd = None
        self.environment = {}
        self.returncode = None
        self._process = None
        self._reader = None
        self._lines = []
        self._changed = threading.Condition()

    def __repr__(self):
        return (f"<Standin {self.transport} port4={self.port4} port6={self.port6} "
                f"folder={self.folder}>")

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    # --- the folder --------------------------------------------------------

    def _make_folder(self):
        # Directly in the system's temporary folder: the pipe's socket path
        # must stay short.
        self.folder = tempfile.mkdtemp(prefix="orvsim-")
        paths = {name: os.path.join(self.folder, name)
                 for name in ("config", "system-config", "run", "cwd")}
        for path in paths.values():
            os.mkdir(path, 0o700)
        self.cwd = paths["cwd"]
        self.environment = {
            "XDG_CONFIG_HOME": paths["config"],
            "XDG_CONFIG_DIRS": paths["system-config"],
            "XDG_RUNTIME_DIR": paths["run"],
        }

    @property
    def config_path(self):
        return os.path.join(self.environment["XDG_CONFIG_HOME"], "SimConnect.cfg")

    def _write_config(self):
        if self.transport == "ipv4":
            keys = {"Protocol": "IPv4", "Address": "127.0.0.1", "Port": self.port4}
        elif self.transport == "ipv6":
            keys = {"Protocol": "IPv6", "Address": "::1", "Port": self.port6}
        else:
            keys = {"Protocol": "Pipe", "Address": ".", "Port": PIPE_NAME}
        lines = ["[SimConnect]"] + [f"{k}={v}" for k, v in keys.items()]
        with open(self.config_path, "w", encoding="ascii") as f:
            f.write("\n".join(lines) + "\n")

    # --- the process -------------------------------------------------------

    def start(self):
        if self._process is not None:
            raise StandinError("the stand-in is already running")
        self._make_folder()
        env = dict(os.environ, **self.environment)
        try:
            self._process = subprocess.Popen(
                [self.executable] + self.arguments, cwd=self.cwd, env=env,
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                text=True, encoding="utf-8", errors="replace", bufsize=1,
            )
        except OSError as error:
            self._remove_folder()
            raise StandinError(f"cannot start {self.executable}: {error}") from error
        self._reader = threading.Thread(target=self._read, args=(self._process,),
                                        name="orvsim-output", daemon=True)
        self._reader.start()
        try:
            listening = self._wait_for_listening()
            if {"ipv4": self.port4, "ipv6": self.port6, "pipe": self.pipe}[self.transport] is None:
                raise StandinError(f"the stand-in does not listen on {self.transport}")
            self._write_config()
        except BaseException:
            self.stop()
            raise
        return listening

    def _read(self, process):
        for line in process.stdout:
            with self._changed:
                self._lines.append(line.rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self.returncode = process.wait()
            self._changed.notify_all()

    def _wait_for_listening(self):
        deadline = time.monotonic() + self.start_timeout
        with self._changed:
            while True:
                for line in self._lines:
                    m = _LISTENING.match(line)
                    if m:
                        self.pipe = None if m.group(1) == "off" else m.group(1)
                        self.port4 = None if m.group(2) == "off" else int(m.group(2))
                        self.port6 = None if m.group(3) == "off" else int(m.group(3))
                        return line
                if self.returncode is not None:
                    raise StandinError(
                        f"the stand-in exited with status {self.returncode} before listening:\n"
                        + "\n".join(self._lines))
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise StandinError("the stand-in did not start listening within "
                                       f"{self.start_timeout} s:\n" + "\n".join(self._lines))
                self._changed.wait(remaining)

    def stop(self, timeout=5.0):
        """Stops the stand-in as Ctrl-C does (killing it if it does not end
        within `timeout` seconds) and removes its folder. Returns its exit
        status."""
        process, self._process = self._process, None
        if process is not None:
            if process.poll() is None:
                process.send_signal(signal.SIGINT if sys.platform != "win32" else signal.SIGTERM)
                try:
                    process.wait(timeout)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
            if self._reader is not None:
                self._reader.join(timeout)
            self.returncode = process.returncode
        self._remove_folder()
        return self.returncode

    def _remove_folder(self):
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)

    @property
    def pid(self):
        """The stand-in's process id while it runs."""
        return self._process.pid if self._process is not None else None

    @property
    def running(self):
        return self._process is not None and self._process.poll() is None

    # --- the trace ---------------------------------------------------------

    @property
    def lines(self):
        """Every line the stand-in printed so far (its trace included)."""
        with self._changed:
            return list(self._lines)

    def matching(self, pattern):
        """The match objects of the lines so far that `pattern` (a regular
        expression) matches anywhere."""
        regex = re.compile(pattern)
        return [m for m in map(regex.search, self.lines) if m]

    def wait_for(self, pattern, timeout=5.0, count=1):
        """Waits until `count` lines match `pattern` and returns the first
        `count` matches (one match object when count is 1). Raises
        TimeoutError, with the output so far, when they do not come."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                found = [m for m in map(regex.search, self._lines) if m]
                if len(found) >= count:
                    return found[0] if count == 1 else found[:count]
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self.returncode is not None:
                    raise TimeoutError(
                        f"{len(found)} of {count} lines matching {pattern!r} within "
                        f"{timeout} s; output:\n" + "\n".join(self._lines))
                self._changed.wait(remaining)
