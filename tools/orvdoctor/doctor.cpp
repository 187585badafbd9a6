/*
 * Explains how SimConnect_Open would connect for one configuration index by making a real open and
 * watching it. RunDoctor parses the arguments, reads and prints the configuration report, then
 * installs OnAttempt as the library's observer around the open. OnAttempt prints an attempt as it
 * happens and stores it in a Doctor, whose list Verdict later reads together with the report to
 * choose one closing line. When the open succeeds, AwaitReply polls for the simulator's answer
 * before the handle is closed. After a run, the exit status comes from the stored outcomes.
 */
#include "orvdoctor/doctor.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "OrvastrellSimConnect.h"
#include "orvdoctor/config_report.h"
#include "orvdoctor/error_text.h"
#include "platform/format_bounded.h"
#include "session/open_session.h"
#include "wire/simulator_peer.h"

#ifndef _WIN32
#include "platform/standin_publish.h"
#endif

namespace orvdoctor {
namespace {

// The initial values apply to options that are not given. HelpText repeats them as text, so a
// change here needs the same change there.
struct Arguments {
  uint32_t index = 0;
  std::string name = "orvdoctor";
  uint32_t waitMs = 3000;
};

// One observed attempt, kept after the open has ended. The strings own their text; the address and
// service pointers inside `report` are null once stored, so later code must read the copies.
struct Attempt {
  orv::OpenAttemptReport report;
  std::string address;
  std::string service;
  std::string target;  // what was opened: address and port, or the pipe's name
};

// The context handed to OnAttempt through the observer's void pointer. `out` is a reference, so
// the caller's function must outlive this object.
struct Doctor {
  const Output& out;
  std::vector<Attempt> attempts;
};

// Reads decimal or 0x-prefixed hexadecimal: "0x1F" gives 1, then 1 * 16 + 15 = 31. Signs, spaces
// and other characters are refused, as is text over 12 characters, leading zeros included. On
// failure `*value` is left as it was.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* value) {
  if (text.empty() || text.size() > 12) return false;
  uint64_t v = 0;
  // A bare "0x" is too short to count as hexadecimal, so it is read as decimal and fails at the
  // 'x'.
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  for (size_t i = hex ? 2 : 0; i < text.size(); ++i) {
    char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    v = v * (hex ? 16 : 10) + digit;
    // Checking after each digit keeps v at or below max before the next multiplication, so with
    // the 32-bit limits used here the 64-bit sum cannot wrap.
    if (v > max) return false;
  }
  *value = v;
  return true;
}

// 0 to run, 2 for bad arguments, 3 for --help, 4 for --version.
int ParseArguments(int argc, const char* const* argv, Arguments* args, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument as the option's value and advances i, so the loop does not see it
    // again as an option. The text is taken as it stands, even if it begins with "--".
    auto value = [&](std::string* v) {
      if (i + 1 >= argc) {
        *error = "option " + arg + " needs a value";
        return false;
      }
      *v = argv[++i];
      return true;
    };
    std::string v;
    uint64_t n = 0;
    // Returns at once, so arguments after --help are not checked, while a bad one before it has
    // already ended the parse with 2.
    if (arg == "--help" || arg == "-h") return 3;
    if (arg == "--version") return 4;
    if (arg == "--index") {
      if (!value(&v)) return 2;
      if (!ParseNumber(v, 0xFFFFFFFFu, &n)) {
        *error = "bad configuration index '" + v + "' (0 to 4294967295, or 0x...)";
        return 2;
      }
      args->index = static_cast<uint32_t>(n);
    } else if (arg == "--name") {
      if (!value(&args->name)) return 2;
    } else if (arg == "--wait") {
      if (!value(&v)) return 2;
      if (!ParseNumber(v, 600000, &n)) {
        *error = "bad wait '" + v + "' (milliseconds, 0 to 600000)";
        return 2;
      }
      args->waitMs = static_cast<uint32_t>(n);
    } else {
      *error = "unknown argument '" + arg + "'";
      return 2;
    }
  }
  return 0;
}

const char* KindName(uint32_t kind) {
  switch (kind) {
    case orv::OpenAttemptPipe: return "pipe";
    case orv::OpenAttemptIPv6: return "IPv6";
    case orv::OpenAttemptIPv4: return "IPv4";
    default: return "last pipe";
  }
}

bool IsTcp(uint32_t kind) { return kind == orv::OpenAttemptIPv6 || kind == orv::OpenAttemptIPv4; }

// The pipe name the endpoint code builds from the address and the service.
std::string PipeName(const std::string& address, const std::string& service) {
  // An empty address means this machine, so the local server name takes its place in both name
  // forms below.
  std::string server = address.empty() ? orv::peer::kLocalServer : address;
  if (service.empty()) {
    // Sized from the format and the server name, so the address length sets no limit here. The sum
    // is enough for one substitution of the server; a format with more would need a larger buffer.
    std::vector<char> name(std::strlen(orv::peer::kDefaultPipeFormat) + server.size() + 1);
    orv::FormatBounded(name.data(), name.size(), orv::peer::kDefaultPipeFormat, server.c_str());
    return name.data();
  }
  char name[orv::peer::kNamedPipeCapacity];
  orv::FormatBounded(name, sizeof name, orv::peer::kNamedPipeFormat, server.c_str(),
                     service.c_str());
  return name;
}

// Reads the report's own pointers, which must not be null; OnAttempt therefore calls it before
// clearing them in its copy.
std::string Target(const orv::OpenAttemptReport& r) {
  if (IsTcp(r.kind)) {
    std::string port = r.service[0] ? r.service : "(none)";
    return std::string(r.address[0] ? r.address : "(empty address)") + " port " + port;
  }
  return PipeName(r.address, r.service);
}

// Where the pipe lives on Linux, where a pipe is a Unix-domain socket.
std::string PipeSocket([[maybe_unused]] const std::string& name) {
#ifndef _WIN32
  std::string path;
  DWORD error = 0;
  if (orv::posix::PipeSocketPath(name.c_str(), &path, &error)) return " (socket " + path + ")";
#endif
  // Empty on Windows or when no socket path can be worked out, so the caller can append the result
  // without a test.
  return std::string();
}

// Uses only the kind, the outcome and the error code. Verdict passes stored reports whose address
// and service are null, so reading those fields here would break it.
std::string OutcomeText(const orv::OpenAttemptReport& r) {
  switch (r.outcome) {
    case orv::OpenAttemptConnected: return "connected";
    case orv::OpenAttemptFailed: return "failed, " + DescribeSystemError(r.systemError);
    case orv::OpenAttemptNoPort:
      return std::string("not made: no port (the registry holds no ") +
             (r.kind == orv::OpenAttemptIPv6 ? orv::peer::kPortValueIPv6
                                             : orv::peer::kPortValueIPv4) +
             " value and no Port is configured)";
    case orv::OpenAttemptNoWinsock:
      return "the socket layer did not start, " + DescribeSystemError(r.systemError) +
             "; the open ends here";
    default: return "no session could be made (out of memory); the open ends here";
  }
}

// Runs inside SimConnect_Open, once for each attempt the library reports. It prints before the
// open goes on, so the lines already shown remain if a later attempt takes long.
void OnAttempt(void* context, const orv::OpenAttemptReport& report) {
  Doctor* doctor = static_cast<Doctor*>(context);
  Attempt a{report, report.address, report.service, Target(report)};
  a.report.address = nullptr;  // the texts are copied above; the settings change
  a.report.service = nullptr;
  // The attempt is not in the list yet, hence the + 1: with two stored, this one is printed as
  // number 3.
  doctor->out(std::string("  ") + std::to_string(doctor->attempts.size() + 1) + ". " +
              KindName(report.kind) + "  " + a.target +
              (IsTcp(report.kind) ? std::string() : PipeSocket(a.target)));
  doctor->out(std::string("     ") + OutcomeText(report));
  doctor->attempts.push_back(std::move(a));
}

// Text from the peer as it can be shown: bytes outside printable ASCII, and
// the quote and backslash, as \xNN.
std::string Escaped(const std::string& text) {
  std::string shown;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and would
  // print with extra F digits.
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      // Room for the backslash, the x, two hex digits and the terminator. Byte 0x0A, for example,
      // becomes \x0A, which keeps a line break in the peer's text from splitting the output line.
      char code[5];
      std::snprintf(code, sizeof code, "\\x%02X", c);
      shown += code;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

// The cast shows a failing, negative result as its usual eight digits, such as 0x80004005 for the
// Windows E_FAIL.
std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// After the open: waits for the simulator's reply to the Open message.
// Returns a description, and whether the reply came.
bool AwaitReply(HANDLE handle, uint32_t waitMs, std::string* text) {
  // The steady clock is not moved by changes to the system time. The deadline is tested only after
  // a poll, so a wait of 0 still looks once for a message.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    void* data = nullptr;
    DWORD size = 0;
    HRESULT hr = SimConnect_GetNextDispatch(handle, &data, &size);
    // The size is checked before the header is read, and again below before the larger Open reply
    // is read, so a short message is not read past its end.
    if (hr == ORVASTRELL_S_OK && size >= sizeof(OrvastrellReceivedHeader)) {
      const OrvastrellReceivedHeader* h = static_cast<const OrvastrellReceivedHeader*>(data);
      if (h->id == ORVASTRELL_RECV_ID_OPEN && size >= sizeof(OrvastrellReceivedOpen)) {
        const OrvastrellReceivedOpen* o = static_cast<const OrvastrellReceivedOpen*>(data);
        // strnlen stops at the end of the field, because a name that fills it may have no
        // terminator.
        std::string name(o->applicationName,
                         strnlen(o->applicationName, sizeof o->applicationName));
        *text = "the simulator answered: \"" + Escaped(name) + "\" version " +
                std::to_string(o->applicationVersionMajor) + "." +
                std::to_string(o->applicationVersionMinor) + ", interface version " +
                std::to_string(o->interfaceVersionMajor) + "." +
                std::to_string(o->interfaceVersionMinor) + ", host id " + std::to_string(o->hostId);
        return true;
      }
      // Goes straight to the next poll without the sleep, so messages already queued ahead of the
      // reply do not cost 10 ms each.
      continue;  // anything before the reply is not looked at
    }
    // E_FAIL is taken as nothing waiting yet, and a success too short for a header is treated the
    // same way: both go on to the deadline test. Any other result ends the wait.
    if (hr != ORVASTRELL_E_FAIL && hr != ORVASTRELL_S_OK) {
      *text = "the connection broke before the reply to the Open message, result " + Hex(hr);
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      *text = "no reply to the Open message within " + std::to_string(waitMs) +
              " ms: what listens there may not be the simulator";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Tells whether the first attempt's address is one from which the open goes on to other
// transports. The comparison is of exact text with no name lookup, and the accepted text depends
// on the transport: "." is local for a pipe but not for TCP.
bool IsLocalForFallback(const std::string& address, uint32_t firstKind) {
  switch (firstKind) {
    case orv::OpenAttemptPipe: return address.empty() || address == ".";
    case orv::OpenAttemptIPv6: return address == orv::peer::kLoopbackIPv6;
    default: return address == orv::peer::kLoopbackIPv4;
  }
}

std::string Describe(const Attempt& a) {
  return std::string(KindName(a.report.kind)) + " " + a.target;
}

// Looking at the front is enough because the report puts blocking warnings first. The pointer
// leads into `config`, so it is valid only while that report's warnings stay unchanged.
const Warning* Blocking(const ConfigReport& config) {
  return !config.warnings.empty() && config.warnings.front().blocks ? &config.warnings.front()
                                                                    : nullptr;
}

// What to change when the first attempt, the configured one, failed; empty
// when nothing in the settings points at the cause. The first value that
// blocks, in the order the reader meets them, comes before the attempts.
std::string FixForFirst(const ConfigReport& config, const Attempt& first) {
  if (const Warning* w = Blocking(config)) return w->what + "; " + w->change;
  if (IsTcp(first.report.kind)) {
    const std::string& registry =
        first.report.kind == orv::OpenAttemptIPv6 ? config.registryIPv6 : config.registryIPv4;
    if (first.report.outcome == orv::OpenAttemptNoPort)
      return "give Port, or start the simulator so that it publishes its port";
    // With 5001 in the registry and a service of 5002, this advises Port=5001. If the two are
    // equal, the port is not to blame and the empty result lets Verdict go on to look for stale
    // ports.
    if (!registry.empty() && registry != first.service)
      return "set Port=" + registry + " (the port the simulator publishes) or remove Port";
    return std::string();
  }
  // An empty service means the default pipe was tried, so no Port setting can be blamed for the
  // failure.
  if (!first.service.empty())
    return "Port=" + first.service +
           " names a pipe nobody serves; give the simulator's pipe "
           "name (the part after \\pipe\\), or remove Port for its default pipe";
  return std::string();
}

constexpr uint32_t kConnectionRefused = 10061;  // WSAECONNREFUSED: nothing listens there

// The registry's ports that TCP attempts found nobody listening on: what a
// simulator that stopped without removing them leaves behind.
std::vector<std::string> StalePorts(const ConfigReport& config,
                                    const std::vector<Attempt>& attempts) {
  std::vector<std::string> stale;
  for (const Attempt& a : attempts) {
    // Only a refused connection shows that nothing listens on the port; a timeout or an
    // unreachable host does not, so other errors prove nothing about the registry.
    if (!IsTcp(a.report.kind) || a.report.outcome != orv::OpenAttemptFailed ||
        a.report.systemError != kConnectionRefused)
      continue;
    bool ipv6 = a.report.kind == orv::OpenAttemptIPv6;
    const std::string& registry = ipv6 ? config.registryIPv6 : config.registryIPv4;
    std::string name = ipv6 ? orv::peer::kPortValueIPv6 : orv::peer::kPortValueIPv4;
    // An attempt counts only if it used the port the registry holds for its transport. The search
    // keeps a value from being named twice when the same port was refused more than once.
    if (registry.empty() || registry != a.service ||
        std::find(stale.begin(), stale.end(), name) != stale.end())
      continue;
    stale.push_back(name);
  }
  return stale;
}

// Needs at least one name in `stale`, each as StalePorts gives it, since the name is compared to
// find its port. Two entries give "A=1 or B=2" in the first part and "delete the values A and B"
// in the second.
std::string StaleVerdict(const ConfigReport& config, const std::vector<std::string>& stale) {
  std::string values;
  std::string names;
  for (size_t i = 0; i < stale.size(); ++i) {
    const std::string& port =
        stale[i] == orv::peer::kPortValueIPv6 ? config.registryIPv6 : config.registryIPv4;
    values += (i > 0 ? " or " : "") + stale[i] + "=" + port;
    names += (i > 0 ? " and " : "") + stale[i];
  }
  return "stale registry ports: nothing listens on " + values +
         "; a simulator that stopped without removing its ports left them; delete the value" +
         (stale.size() > 1 ? "s " : " ") + names + " from " + config.registryKey +
         ", then start the simulator (or orvsim)";
}

// The order of the tests decides which cause is named: a missing section, then a connection, then
// an open that ended early, then the settings, stale ports and a remote address. The general
// advice at the end is reached only when none of these applies.
std::string Verdict(const ConfigReport& config, const std::vector<Attempt>& attempts, bool replied,
                    const std::string& reply) {
  if (config.sectionMissing) {
    return "SimConnect_Open returns E_INVALIDARG: no SimConnect.cfg holds a key in [" +
           config.section + "]; write the section with its keys, or open with index 0";
  }
  if (attempts.empty()) return "no attempt was made";
  // The list's size is one past its last index and stands for "none connected". With three
  // attempts, 3 means no connection, and 0 means the configured one worked.
  size_t connected = attempts.size();
  for (size_t i = 0; i < attempts.size(); ++i) {
    if (attempts[i].report.outcome == orv::OpenAttemptConnected) connected = i;
  }
  const Attempt& first = attempts.front();
  std::string fix = FixForFirst(config, first);
  if (connected < attempts.size()) {
    const Attempt& c = attempts[connected];
    // Here `reply` holds the reason AwaitReply gave for stopping, not an answer from the
    // simulator.
    if (!replied) return "connects over " + Describe(c) + ", but " + reply;
    if (connected > 0) {
      return "connects over " + Describe(c) + ", but only after the configured " + Describe(first) +
             " failed; " + (fix.empty() ? "check the settings of the configured transport" : fix);
    }
    // Even when the first attempt connects, a blocking warning withholds the OK, since the
    // connection may not be the one the settings were meant to give.
    if (const Warning* w = Blocking(config))
      return "connects over " + Describe(c) + ", but " + w->what + "; " + w->change;
    return "OK: connects over " + Describe(c);
  }
  // Both of these outcomes end the open, so they can be told from the last attempt alone.
  const Attempt& last = attempts.back();
  if (last.report.outcome == orv::OpenAttemptNoWinsock ||
      last.report.outcome == orv::OpenAttemptNoSession)
    return "the open ended early: " + OutcomeText(last.report);
  if (!fix.empty())
    return "nothing connected: the configured " + Describe(first) + " failed; " + fix;
  std::vector<std::string> stale = StalePorts(config, attempts);
  if (!stale.empty()) return StaleVerdict(config, stale);
  if (!IsLocalForFallback(first.address, first.report.kind))
    return "nothing connected: the configured " + Describe(first) +
           " failed, and an address other than '', '.', '::1' or '127.0.0.1' is tried once "
           "with no fallback; check Address and Port";
  return "no simulator answered on any transport: start the simulator (or orvsim) on this "
         "machine, or set Protocol, Address and Port in SimConnect.cfg to reach one elsewhere";
}

void PrintConfig(const ConfigReport& config, const Output& out) {
  out("Configuration files, in the order they are read (a later one overrides an earlier "
      "one key by key):");
  // Counts a candidate with no folder too, so the numbers keep to the search order.
  int n = 0;
  for (const CandidateFile& f : config.files) {
    std::string line = "  " + std::to_string(++n) + ". ";
    if (f.path.empty()) {
      out(line + "(folder not found; skipped)");
      continue;
    }
    line += f.path + ": ";
    // Tested before the file's state: with this index no file is read, so whether one exists does
    // not matter.
    if (config.index == orv::kConfigIndexNoFiles) {
      line += "not read (index 0xFFFFFFFF reads no file)";
    } else if (f.state == FileState::Missing) {
      line += "not found";
    } else if (f.state == FileState::Unreadable) {
      line += "not read: the reader reads it as empty";
    } else if (f.hasSection) {
      line += "read, [" + config.section + "] holds";
      for (const auto& [key, value] : f.entries) line += " " + key + "=" + value;
    } else {
      line += "read, no key in [" + config.section + "]";
    }
    out(line);
  }
  out("");
  out("Section [" + config.section + "] (configuration index " + std::to_string(config.index) +
      (config.sectionMissing ? "): in no file" : "): effective settings"));
  for (int f = 0; f < FieldCount; ++f) {
    Field field = static_cast<Field>(f);
    std::string value = FieldValue(*config.settings, field);
    // The padded columns take at least 2 + 15 + 1 + 12 + 1 = 31 characters, and snprintf stops at
    // 63. The source is appended outside this buffer, so its length is not limited by it.
    char line[64];
    std::snprintf(line, sizeof line, "  %-15s %-12s ", FieldName(field),
                  value.empty() ? "(empty)" : value.c_str());
    out(std::string(line) + "from " + config.source[f]);
  }
  out("");
  out("Registry ports, " + config.registryKey + ":");
  out(std::string("  ") + orv::peer::kPortValueIPv6 + "  " +
      (config.registryIPv6.empty() ? "(none)" : config.registryIPv6));
  out(std::string("  ") + orv::peer::kPortValueIPv4 + "  " +
      (config.registryIPv4.empty() ? "(none)" : config.registryIPv4));
  if (!config.warnings.empty()) {
    out("");
    out("Warnings (values the reader accepts without a word):");
    for (const Warning& w : config.warnings) out("  " + w.what + "; " + w.change);
  }
  out("");
}

}  // namespace

int RunDoctor(int argc, const char* const* argv, const Output& out) {
  Arguments args;
  std::string error;
  int parsed = ParseArguments(argc, argv, &args, &error);
  // ParseArguments' 3 and 4 are internal codes for the two text requests and become exit status 0;
  // they must not reach the caller.
  if (parsed == 3) {
    out(HelpText());
    return 0;
  }
  if (parsed == 4) {
    out("orvdoctor " ORVASTRELL_VERSION_STRING);
    return 0;
  }
  if (parsed != 0) {
    out("orvdoctor: " + error + " (see --help)");
    return 2;
  }

  ConfigReport config = ReadConfigReport(args.index);
  PrintConfig(config, out);

  // A second, direct read of the settings to compare with those in the report. A difference is
  // printed as a note and changes neither the verdict nor the exit status.
  auto check = std::make_unique<orv::ConnectionSettings>();
  orv::ReadConfig(args.index, *check);
  for (int f = 0; f < FieldCount; ++f) {
    Field field = static_cast<Field>(f);
    if (FieldValue(*check, field) != FieldValue(*config.settings, field))
      out(std::string("note: the reader gives ") + FieldName(field) + "=" +
          FieldValue(*check, field) + " when it reads all files at once");
  }

  Doctor doctor{out, {}};
  bool replied = false;
  std::string reply;
  // With no section there is no open, so the list stays empty and Verdict reports the missing
  // section before it looks at attempts.
  if (!config.sectionMissing) {
    out("Attempts, in the order SimConnect_Open makes them:");
    // The observer holds a pointer to the local `doctor`. It is removed right after the open,
    // whatever the result, because a call after this function returns would use a dead object.
    orv::SetOpenObserver(&OnAttempt, &doctor);
    HANDLE handle = nullptr;
    HRESULT hr = SimConnect_Open(&handle, args.name.c_str(), nullptr, 0, nullptr, args.index);
    orv::SetOpenObserver(nullptr, nullptr);
    if (hr == ORVASTRELL_S_OK) {
      replied = AwaitReply(handle, args.waitMs, &reply);
      out("  " + reply);
      // AwaitReply leaves the handle open in all its outcomes, so it is closed here, once, and
      // only after a successful open.
      SimConnect_Close(handle);
    } else {
      out("  SimConnect_Open returned " + Hex(hr));
    }
    out("");
  }
  // Depends on the attempts alone: a connection on which no reply came still exits with 0, though
  // the verdict says so.
  bool connected = false;
  for (const Attempt& a : doctor.attempts)
    connected = connected || a.report.outcome == orv::OpenAttemptConnected;
  out("Verdict: " + Verdict(config, doctor.attempts, replied, reply));
  return connected ? 0 : 1;
}

// The raw string keeps the backslash in \xNN as written. It ends without a line break because the
// output function receives it as one line.
const char* HelpText() {
  return R"(Usage: orvdoctor [--index N] [--name APP] [--wait MS]
       orvdoctor --help | --version

Shows how SimConnect_Open would connect to the simulator, using the library's
own settings reader and opening code:
  - which SimConnect.cfg files it reads, and which it looked for;
  - the section for the configuration index and the effective settings, with
    the file (or default, or registry value) each one comes from;
  - the TCP ports the simulator publishes in the registry;
  - values the reader accepts without a word although they cannot work: a
    settings file it cannot read, an unknown Protocol, a Port holding a full
    pipe name, a port out of range, a key the reader does not know (a
    misspelt one is named with the key it resembles);
  - every attempt SimConnect_Open makes, in its order, with the transport,
    the address or pipe, the outcome and the system's text for the error;
  - the simulator's answer, with any byte that is not printable ASCII (and
    the quote and backslash) shown as \xNN;
  - then one line, "Verdict: ...", with the first thing that keeps the open
    from connecting, in the order the library meets it (a missing section,
    then each file's values, then the attempts; registry ports that nothing
    listens on are named as stale), and what to change.

  --index N   the configuration index (SimConnect_Open's last argument):
              0 reads [SimConnect], N reads [SimConnect.N], 0xFFFFFFFF reads
              no file (default 0)
  --name APP  the application name sent in the Open message (default
              orvdoctor)
  --wait MS   how long to wait for the simulator's reply to the Open message
              (default 3000)
  --help      print this text and exit
  --version   print the version (the library's) and exit

Exit status: 0 when an attempt connected (and for --help and --version), 1
when none did (or the index names a section no file holds), 2 for bad
arguments.)";
}

}  // namespace orvdoctor
