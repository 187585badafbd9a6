#include "orvsim/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "OrvastrellSimConnectVersion.h"
#include "orvsim/log.h"
#include "wire/simulator_peer.h"

namespace orvsim {
namespace {

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

bool ParseSeconds(const std::string& text, double* value) {
  if (text.empty()) return false;
  for (char c : text) {
    if ((c < '0' || c > '9') && c != '.') return false;
  }
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(v) || v < 0) return false;
  *value = v;
  return true;
}

}  // namespace

std::string FullPipeName(const std::string& name) {
  if (name.size() >= 2 && name[0] == '\\' && name[1] == '\\') return name;
  return Format(orv::peer::kNamedPipeFormat, orv::peer::kLocalServer, name.c_str());
}

std::string DefaultPipeName() {
  return Format(orv::peer::kDefaultPipeFormat, orv::peer::kLocalServer);
}

ParseStatus ParseOptions(int argc, const char* const* argv, Options* options, std::string* error) {
  Options o;
  o.pipeName = DefaultPipeName();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool inlineValue = false;
    size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      inlineValue = true;
    }
    // Takes the option's value, inline (--opt=V) or the next argument.
    auto takeValue = [&]() -> bool {
      if (inlineValue) return true;
      if (i + 1 >= argc) {
        *error = "option " + arg + " needs a value";
        return false;
      }
      value = argv[++i];
      return true;
    };
    auto number = [&](uint64_t min, uint64_t max, uint64_t* out) -> bool {
      if (!takeValue()) return false;
      if (!ParseUnsigned(value, max, out) || *out < min) {
        *error = "bad number for " + arg + ": '" + value + "' (expected " + std::to_string(min) +
                 " to " + std::to_string(max) + ")";
        return false;
      }
      return true;
    };
    auto flag = [&](bool* out) -> bool {
      if (inlineValue) {
        *error = "option " + arg + " takes no value";
        return false;
      }
      *out = true;
      return true;
    };
    bool given = false;  // for options that only need to be present
    uint64_t n = 0;
    bool ok = true;
    if (arg == "--help" || arg == "-h") {
      if (!flag(&given)) return ParseStatus::kError;
      return ParseStatus::kHelp;
    } else if (arg == "--version") {
      if (!flag(&given)) return ParseStatus::kError;
      return ParseStatus::kVersion;
    } else if (arg == "--pipe") {
      ok = takeValue();
      if (ok && value.empty()) {
        *error = "option --pipe needs a non-empty name";
        ok = false;
      }
      if (ok) o.pipeName = FullPipeName(value);
    } else if (arg == "--port4") {
      ok = number(0, 65535, &n);
      o.port4 = static_cast<uint16_t>(n);
    } else if (arg == "--port6") {
      ok = number(0, 65535, &n);
      o.port6 = static_cast<uint16_t>(n);
    } else if (arg == "--no-pipe") {
      ok = flag(&given);
      o.pipe = false;
    } else if (arg == "--no-ipv4") {
      ok = flag(&given);
      o.ipv4 = false;
    } else if (arg == "--no-ipv6") {
      ok = flag(&given);
      o.ipv6 = false;
    } else if (arg == "--no-registry") {
      ok = flag(&given);
      o.registry = false;
    } else if (arg == "--host-id") {
      ok = number(0, UINT32_MAX, &n);
      o.hostId = static_cast<uint32_t>(n);
    } else if (arg == "--rate") {
      ok = number(1, 10000, &n);
      o.rate = static_cast<uint32_t>(n);
    } else if (arg == "--duration") {
      ok = takeValue();
      if (ok && !ParseSeconds(value, &o.duration)) {
        *error = "bad number of seconds for --duration: '" + value + "'";
        ok = false;
      }
    } else if (arg == "--max-connections") {
      ok = number(1, 4096, &n);
      o.maxConnections = static_cast<uint32_t>(n);
    } else if (arg == "--trace") {
      ok = flag(&o.trace);
    } else if (arg == "--close-after") {
      ok = number(1, UINT32_MAX, &n);
      o.closeAfter = static_cast<uint32_t>(n);
    } else if (arg == "--bad-length") {
      ok = flag(&o.badLength);
    } else if (arg == "--oversize") {
      ok = number(4, UINT32_MAX, &n);
      o.oversize = static_cast<uint32_t>(n);
    } else if (arg == "--byte-at-a-time") {
      ok = flag(&o.byteAtATime);
    } else if (arg == "--stop-reading") {
      ok = flag(&o.stopReading);
    } else if (arg == "--reset") {
      ok = flag(&o.reset);
    } else if (arg == "--replay") {
      ok = takeValue();
      if (ok && value.empty()) {
        *error = "option --replay needs a file";
        ok = false;
      }
      if (ok) o.replay = value;
    } else if (arg == "--replay-speed") {
      ok = takeValue();
      if (ok && (!ParseSeconds(value, &o.replaySpeed) || o.replaySpeed <= 0)) {
        *error = "bad speed for --replay-speed: '" + value + "' (expected a number above 0)";
        ok = false;
      }
    } else if (arg == "--replay-as-fast-as-possible") {
      ok = flag(&o.replayFast);
    } else {
      *error = "unknown option '" + std::string(argv[i]) + "'";
      ok = false;
    }
    if (!ok) return ParseStatus::kError;
  }
  if (!o.pipe && !o.ipv4 && !o.ipv6) {
    *error = "every listener is disabled (--no-pipe, --no-ipv4 and --no-ipv6)";
    return ParseStatus::kError;
  }
  const Options defaults;
  if (!o.replay.empty() &&
      (o.hostId != defaults.hostId || o.rate != defaults.rate || o.closeAfter != 0 || o.badLength ||
       o.oversize != 0 || o.byteAtATime || o.stopReading || o.reset)) {
    *error =
        "--replay plays the recorded frames: --host-id, --rate and the fault modes do not apply";
    return ParseStatus::kError;
  }
  if (o.replay.empty() && (o.replayFast || o.replaySpeed != 1)) {
    *error = "--replay-speed and --replay-as-fast-as-possible need --replay FILE";
    return ParseStatus::kError;
  }
  *options = o;
  return ParseStatus::kRun;
}

const char* VersionText() { return "orvsim " ORVASTRELL_VERSION_STRING "\n"; }

const char* HelpText() {
  return R"(Usage: orvsim [options]

A stand-in for the simulator's SimConnect server, for tests and demos: it
answers the Open message, keeps data definitions, sends data on request on a
simulated clock and records set-data messages.

  --help            print this text
  --version         print the version (the library's) and exit

Listeners:
  --pipe NAME       listen on the pipe \\.\pipe\NAME (NAME may also be a full
                    name starting with \\); default: the simulator's pipe
  --port4 N         TCP port on 127.0.0.1 (default 0: chosen by the system)
  --port6 N         TCP port on ::1 (default 0: chosen by the system)
  --no-pipe, --no-ipv4, --no-ipv6
                    do not open that listener
  --no-registry     do not publish the TCP ports in the current user's
                    registry values SimConnect_Port_IPv4 / SimConnect_Port_IPv6
                    (published by default, removed on exit)
  On Linux the pipe is a Unix-domain socket at the path the library uses for
  that pipe name.

Behaviour:
  --host-id N       host id in the reply to the Open message (default 0)
  --rate N          simulated frames per second (default 60, 1 to 10000)
  --duration S      stop after S seconds (default, or 0: run until Ctrl-C)
  --trace           print every message received and sent, one line each,
                    every field as name=value
  --max-connections N
                    connections open at once (default 64, 1 to 4096); one
                    more is closed at once, with a line saying so

Bounds: a client that reads nothing while 1 MiB of replies waits for it is
disconnected, with a line saying why; the set-data log keeps the newest
records, 16 MiB of data at most. A thread the system cannot make refuses that
connection (or stops the start) with a line saying why.

Fault modes:
  --close-after N   close each connection after receiving N messages
  --bad-length      after the Open reply, send a frame whose length field is 2
  --oversize N      after the Open reply, send a frame of N bytes (N >= 4)
  --byte-at-a-time  write every frame one byte per write
  --stop-reading    read nothing after the Open message (connection stays open)
  --reset           reset the connection after the Open reply (a pipe
                    instance is disconnected on Windows, just closed on Linux)

Replay (instead of the simulated world; --host-id, --rate and the fault
modes are refused with it):
  --replay FILE     play back a capture written by orvtap (pcapng; a copy
                    filtered by tshark or Wireshark also works). The n-th
                    client to connect gets the n-th recorded connection: each
                    message it sends must have the type of the recording's
                    next client message, and is answered with the simulator
                    frames that followed that message in the recording (the
                    first is the recorded Open reply). Request, definition
                    and send ids the client chose differently are mapped to
                    its own in what is played. Ends by itself once every
                    recorded connection has been played and closed.
  --replay-speed X  play the recorded gaps X times faster (default 1: the
                    recorded timing)
  --replay-as-fast-as-possible
                    play every frame as soon as its client message is in
  A client that departs from the recording (another message type, a
  message past the recording's end, closing early, a connection more than
  the recording has) gets a line "[conn N] departs from the recording: ..."
  and is disconnected; the exit status is then 3.

Messages accepted (little-endian; header: size, version 6, type, send id):
  0xF0000001 Open (296 bytes), 0xF000000C add to data definition (544),
  0xF000000E request data (48), 0xF0000010 set data (36 + count x unit size).
  The first message must be Open. A message with a size below 16 or above
  1 MiB, another version, an unknown type or a size wrong for its type closes
  the connection, with a line saying why.

Messages sent (each starts with its 32-bit length):
  Open reply, 308 bytes: size, version 6, id 2, application name (256 bytes),
    eight version numbers, host id at offset 300, 0.
  Data, 40 + values bytes:
    offset  0 size          offset 20 definition id
    offset  4 version 6     offset 24 flags (0)
    offset  8 id 8          offset 28 entry number (1)
    offset 12 request id    offset 32 out of (1)
    offset 16 object id     offset 36 define count (number of datums)
    offset 40 the values, in definition order, back to back: datum type
      1 = 32-bit int, 2 = 64-bit int, 3 = 32-bit float, 4 = 64-bit float;
      any other type is sent as a 64-bit float.
  Exception, 24 bytes, the answer to a request the stand-in cannot serve:
    offset  0 size 24       offset 12 exception: 1 unknown definition (no
    offset  4 version 6               datum was added to it), 2 unknown period
    offset  8 id 1          offset 16 send id of the refused message
                            offset 20 the argument at fault, counted from 1
                                      after the handle
    A request for an unknown definition (argument 2) or with an unknown
    period (argument 4) is answered so and ends any request of that id; a
    set-data message for an unknown definition (argument 1) is answered so,
    recorded and not applied. The connection stays open.

Requests: period 0 never (cancels the request id), 1 once, 2 and 3 every
simulated frame, 4 every second; origin (periods before the first message),
interval (periods skipped between messages) and limit (messages, 0: no limit)
are honoured. Values move with simulated time (ALTITUDE a sine, HEADING a ramp,
others a frame counter) unless a client set them: a set value holds for that
datum name and object until it is set again.

Output: one line "listening pipe=<name> ipv4=<port> ipv6=<port>" (a disabled
listener shows "off") once listening. Exit status: 0 after a clean stop, 1 if
a listener cannot be opened (or the --replay file cannot be read), 2 for bad
arguments, 3 when a replayed client departed from the recording or recorded
connections were left unplayed.
)";
}

}  // namespace orvsim
