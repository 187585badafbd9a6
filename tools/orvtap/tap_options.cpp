#include "orvtap/tap_options.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "OrvastrellSimConnectVersion.h"
#include "orvsim/stop_signals.h"
#include "orvtap/connect.h"

namespace orvtap {
namespace {

// The stand-in's options that the tap takes as they are; the stand-in's
// table says which take a value.
constexpr const char* kShared[] = {
    "--pipe",    "--port4",   "--port6",       "--no-pipe",
    "--no-ipv4", "--no-ipv6", "--no-registry", "--duration",
};

}  // namespace

orvsim::ParseStatus ParseTapOptions(int argc, const char* const* argv, TapOptions* options,
                                    std::string* error) {
  TapOptions o;
  std::vector<const char*> shared = {"orvtap"};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool inlineValue = orvsim::SplitInlineValue(&arg, &value);
    auto takeValue = [&]() -> bool {
      if (inlineValue) return true;
      if (i + 1 >= argc) {
        *error = "option " + arg + " needs a value";
        return false;
      }
      value = argv[++i];
      return true;
    };
    bool ok = true;
    if (arg == "--help" || arg == "-h") {
      if (inlineValue) {
        *error = "option " + arg + " takes no value";
        return orvsim::ParseStatus::kError;
      }
      return orvsim::ParseStatus::kHelp;
    } else if (arg == "--version") {
      if (inlineValue) {
        *error = "option --version takes no value";
        return orvsim::ParseStatus::kError;
      }
      return orvsim::ParseStatus::kVersion;
    } else if (arg == "--to") {
      ok = takeValue();
      std::string host, port;
      if (ok && !SplitHostPort(value, &host, &port)) {
        *error = "bad address for --to: '" + value + "' (expected HOST:PORT or [IPV6]:PORT)";
        ok = false;
      }
      if (ok) o.toAddress = value;
    } else if (arg == "--to-pipe") {
      ok = takeValue();
      if (ok && value.empty()) {
        *error = "option --to-pipe needs a non-empty name";
        ok = false;
      }
      if (ok) o.toPipe = orvsim::FullPipeName(value);
    } else if (arg == "--capture") {
      ok = takeValue();
      if (ok && value.empty()) {
        *error = "option --capture needs a file";
        ok = false;
      }
      if (ok) o.capture = value;
    } else if (arg == "--link-type") {
      ok = takeValue();
      unsigned long n = 0;
      bool digits = !value.empty() && value.size() <= 3 &&
                    value.find_first_not_of("0123456789") == std::string::npos;
      if (digits) n = std::stoul(value);
      if (ok && (!digits || n < orvcap::kLinkTypeUser0 || n > orvcap::kLinkTypeUser15)) {
        *error = "bad link type for --link-type: '" + value + "' (expected 147 to 162)";
        ok = false;
      }
      if (ok) o.linkType = static_cast<uint16_t>(n);
    } else if (arg == "--quiet") {
      o.quiet = true;
      if (inlineValue) {
        *error = "option --quiet takes no value";
        ok = false;
      }
    } else {
      bool shares = false, takesValue = false;
      for (const char* name : kShared) shares = shares || arg == name;
      if (!shares || !orvsim::IsOption(arg, &takesValue)) {
        *error = "unknown option '" + std::string(argv[i]) + "'";
        return orvsim::ParseStatus::kError;
      }
      shared.push_back(argv[i]);
      if (takesValue && !inlineValue && i + 1 < argc) shared.push_back(argv[++i]);
    }
    if (!ok) return orvsim::ParseStatus::kError;
  }
  orvsim::ParseStatus status =
      orvsim::ParseOptions(static_cast<int>(shared.size()), shared.data(), &o.listen, error);
  if (status != orvsim::ParseStatus::kRun) return status;
  if (o.toAddress.empty() == o.toPipe.empty()) {
    *error = "give the simulator to forward to: --to HOST:PORT or --to-pipe NAME (one of them)";
    return orvsim::ParseStatus::kError;
  }
  if (!o.toPipe.empty() && o.listen.pipe && o.toPipe == o.listen.pipeName) {
    *error = "the tap would forward to its own pipe " + o.toPipe +
             " (give it another with --pipe, or --no-pipe)";
    return orvsim::ParseStatus::kError;
  }
  *options = o;
  return orvsim::ParseStatus::kRun;
}

const char* TapVersionText() { return "orvtap " ORVASTRELL_VERSION_STRING "\n"; }

const char* TapHelpText() {
  return R"(Usage: orvtap --to HOST:PORT | --to-pipe NAME [options]

A recording tap between SimConnect clients and the simulator: it listens as
the simulator would (the pipe and TCP on the loopback addresses, its ports
published where clients look for them), connects each client onward to the
real simulator, forwards every frame both ways unchanged, prints each frame
decoded and writes them all to a capture file that tshark, Wireshark and
orvsim --replay read.

  --help            print this text
  --version         print the version (the library's) and exit

Where to forward (one of them is needed):
  --to HOST:PORT    the simulator's TCP address and port ([IPV6]:PORT for an
                    IPv6 address)
  --to-pipe NAME    the simulator's pipe \\.\pipe\NAME (NAME may also be a
                    full name starting with \\); on Linux the Unix-domain
                    socket the library uses for that name

Capture:
  --capture FILE    write the frames to FILE (pcapng; created or truncated,
                    private to the user on Linux):
                    one Enhanced Packet Block per whole frame, the connection
                    as its interface ("conn N"), the direction in the block's
                    flags (inbound: simulator to client, outbound: client to
                    simulator), timestamps in nanoseconds
  --link-type N     the user link type of the capture, 147 to 162 (default
                    147, DLT_USER0); the dissector shipped beside the tools
                    decodes 147, see its header to take another
  --quiet           print no line per frame (connections are still shown)

Listeners (as orvsim's):
  --pipe NAME       listen on the pipe \\.\pipe\NAME; default: the
                    simulator's pipe. It must differ from --to-pipe, and on
                    Windows a running simulator already serves the default:
                    give another name or --no-pipe there.
  --port4 N         TCP port on 127.0.0.1 (default 0: chosen by the system)
  --port6 N         TCP port on ::1 (default 0: chosen by the system)
  --no-pipe, --no-ipv4, --no-ipv6
                    do not open that listener
  --no-registry     do not publish the TCP ports in the current user's
                    registry values SimConnect_Port_IPv4 / SimConnect_Port_IPv6
                    (published by default, removed on exit; they replace the
                    simulator's, so clients reach the tap by the usual
                    fallback)
  --duration S      stop after S seconds (default, or 0: run until Ctrl-C)

Framing: a client's message starts with its 32-bit size (16 bytes to 1 MiB),
a simulator's frame with its 32-bit length (4 bytes to 1 MiB), as the
library receives them. A frame outside those limits, a read or write that
fails, or either side closing ends that connection (both sides are closed)
with a line "[conn N] closed: <why>"; the tap goes on serving the others.
A broken frame is neither forwarded nor captured.

Output, one line each, flushed at once:
  listening pipe=<name> ipv4=<port> ipv6=<port>   once listening
  [conn N] accepted <client>
  [conn N] forwarding to <simulator>
  [conn N] client->sim <message>   every frame, decoded: the Open, add to
  [conn N] sim->client <message>   data definition, request data and set data
                                   messages field by field; the Open reply,
                                   exceptions and data messages by their
                                   fields; others by size, version, id and
                                   their first bytes in hex
  [conn N] closed: <why>
  stopped

Exit status: 0 after a clean stop (Ctrl-C, SIGTERM or --duration), 1 when a
listener or the capture file cannot be opened or a capture write failed, 2
for bad arguments.
)";
}

int RunTap(int argc, const char* const* argv) {
  TapOptions options;
  std::string error;
  switch (ParseTapOptions(argc, argv, &options, &error)) {
    case orvsim::ParseStatus::kHelp:
      std::fputs(TapHelpText(), stdout);
      std::fflush(stdout);
      return 0;
    case orvsim::ParseStatus::kVersion:
      std::fputs(TapVersionText(), stdout);
      std::fflush(stdout);
      return 0;
    case orvsim::ParseStatus::kError:
      std::fprintf(stderr, "orvtap: %s\nTry 'orvtap --help'.\n", error.c_str());
      return 2;
    case orvsim::ParseStatus::kRun: break;
  }
  orvsim::StopSignals signals;
  orvsim::Log log;
  Tap tap(options, &log);
  if (!tap.Start(&error)) {
    std::fprintf(stderr, "orvtap: %s\n", error.c_str());
    return 1;
  }
  log.Line(tap.ListeningLine());
  auto start = std::chrono::steady_clock::now();
  auto limit = std::chrono::duration<double>(options.listen.duration);
  while (!orvsim::StopRequested()) {
    if (options.listen.duration > 0 && std::chrono::steady_clock::now() - start >= limit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  tap.Stop();
  std::string captureError = tap.CaptureError();
  if (!captureError.empty()) log.Line("orvtap: " + captureError);
  log.Line("stopped");
  orvsim::MarkStopped();
  return captureError.empty() ? 0 : 1;
}

}  // namespace orvtap
