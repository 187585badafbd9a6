/*
 * Turns the command line into an Options and builds the help, both from one table of rows.
 * ParseOptions splits an argument, finds its row, checks the value by the row's kind and calls the
 * row's setter on a local copy; once the arguments are read it checks the combination and hands
 * the copy over. BuildHelp walks the same rows in order, so a row's place in the table is its
 * place in the help. IsOption answers from that table too.
 */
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

// Takes decimal digits alone: no sign, space or prefix. max must be at least 9, or max - digit
// could wrap; the table's smallest is 4096. *value is written on success only.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value) {
  // The largest 64-bit number has 20 digits; leading zeros count towards that length.
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tests v * 10 + digit > max without computing it, so nothing overflows. With max 65535 and v
    // 6553, digit 5 passes, as 65530 / 10 is 6553, but digit 6 gives 65529 / 10 = 6552 and is
    // refused.
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

bool ParseSeconds(const std::string& text, double* value) {
  if (text.empty()) return false;
  // This comes before strtod, which would also take signs, exponents, hexadecimal, "inf" and
  // leading spaces.
  for (char c : text) {
    if ((c < '0' || c > '9') && c != '.') return false;
  }
  // strtod sets errno on a range error but does not clear it, so an old value would look like a
  // failure.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // *end catches text that strtod left unread: "1.2.3" stops at the second dot, and "." converts
  // nothing.
  if (errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(v) || v < 0) return false;
  *value = v;
  return true;
}

}  // namespace

std::string FullPipeName(const std::string& name) {
  // Two leading backslashes mark a full name, which is kept as given.
  if (name.size() >= 2 && name[0] == '\\' && name[1] == '\\') return name;
  return Format(orv::peer::kNamedPipeFormat, orv::peer::kLocalServer, name.c_str());
}

std::string DefaultPipeName() {
  return Format(orv::peer::kDefaultPipeFormat, orv::peer::kLocalServer);
}

namespace {

// One row of the command line: an option (how it parses, what the help says
// of it) or a block of the help's prose, in the help's order.
enum class Kind { kText, kFlag, kNumber, kValue };
struct Row {
  Kind kind;
  const char* name;  // kText: the prose, printed as it is
  const char* alias;
  const char* placeholder;  // the value's name in the help; flags: none
  const char* help;         // its lines after the first are indented by the caller
  // Both ends are allowed. Rows of other kinds leave them 0 and do not use them.
  uint64_t min, max;        // kNumber's range
  ParseStatus status;       // kHelp and kVersion end the parsing at once
  // A row has at most one setter, the one its kind calls for; the others are null, so the kind
  // must be tested before a call. They are plain function pointers, so the lambdas in the table
  // cannot capture.
  void (*flag)(Options*);
  void (*number)(Options*, uint64_t);
  // kValue: checks the text and sets the option, or says what is wrong.
  bool (*value)(Options*, const std::string& text, std::string* error);
};

// The four builders from here on fill a Row by position, so a new field in Row must be added to
// each of them in the same place.
constexpr Row Text(const char* text) {
  return {Kind::kText,       text,    nullptr, nullptr, nullptr, 0, 0,
          ParseStatus::kRun, nullptr, nullptr, nullptr};
}
// With a status other than kRun, ParseOptions returns that status and does not call set.
constexpr Row Flag(const char* name, const char* help, void (*set)(Options*),
                   ParseStatus status = ParseStatus::kRun, const char* alias = nullptr) {
  return {Kind::kFlag, name, alias, nullptr, help, 0, 0, status, set, nullptr, nullptr};
}
// max also limits the number before the setter casts it, so it must not exceed what the field can
// hold: 65535 for a uint16_t port.
constexpr Row Number(const char* name, uint64_t min, uint64_t max, const char* help,
                     void (*set)(Options*, uint64_t)) {
  return {Kind::kNumber,     name,    nullptr, "N",    help, min, max,
          ParseStatus::kRun, nullptr, set,     nullptr};
}
// set does its own checking and must fill *error when it returns false, as ParseOptions passes
// that text on.
constexpr Row Value(const char* name, const char* placeholder, const char* help,
                    bool (*set)(Options*, const std::string&, std::string*)) {
  return {Kind::kValue,      name,    nullptr, placeholder, help, 0, 0,
          ParseStatus::kRun, nullptr, nullptr, set};
}

// Rows are searched by name from the top and printed in this order. Being constexpr with lambdas
// inside, the table needs C++17.
constexpr Row kRows[] = {
    Text(R"(Usage: orvsim [options]

A stand-in for the simulator's SimConnect server, for tests and demos: it
answers the Open message, keeps data definitions, sends data on request on a
simulated clock and records set-data messages.

)"),
    Flag(
        "--help", "print this text", [](Options*) {}, ParseStatus::kHelp, "-h"),
    Flag(
        "--version", "print the version (the library's) and exit", [](Options*) {},
        ParseStatus::kVersion),
    Text("\nListeners:\n"),
    Value("--pipe", "NAME",
          "listen on the pipe \\\\.\\pipe\\NAME (NAME may also be a full\n"
          "name starting with \\\\); default: the simulator's pipe",
          [](Options* o, const std::string& v, std::string* error) {
            // The name is stored even when empty; that does no harm, because false makes
            // ParseOptions drop its copy.
            if (v.empty()) *error = "option --pipe needs a non-empty name";
            o->pipeName = FullPipeName(v);
            return !v.empty();
          }),
    Number("--port4", 0, 65535, "TCP port on 127.0.0.1 (default 0: chosen by the system)",
           [](Options* o, uint64_t n) { o->port4 = static_cast<uint16_t>(n); }),
    Number("--port6", 0, 65535, "TCP port on ::1 (default 0: chosen by the system)",
           [](Options* o, uint64_t n) { o->port6 = static_cast<uint16_t>(n); }),
    Flag("--no-pipe", "do not listen on the pipe", [](Options* o) { o->pipe = false; }),
    Flag("--no-ipv4", "do not listen on 127.0.0.1", [](Options* o) { o->ipv4 = false; }),
    Flag("--no-ipv6", "do not listen on ::1", [](Options* o) { o->ipv6 = false; }),
    Flag("--no-registry",
         "do not publish the TCP ports in the current user's\n"
         "registry values SimConnect_Port_IPv4 / SimConnect_Port_IPv6\n"
         "(published by default, removed on exit)",
         [](Options* o) { o->registry = false; }),
    Text(R"(  On Linux the pipe is a Unix-domain socket at the path the library uses for
  that pipe name.

Behaviour:
)"),
    Number("--host-id", 0, UINT32_MAX, "host id in the reply to the Open message (default 0)",
           [](Options* o, uint64_t n) { o->hostId = static_cast<uint32_t>(n); }),
    Number("--rate", 1, 10000, "simulated frames per second (default 60, 1 to 10000)",
           [](Options* o, uint64_t n) { o->rate = static_cast<uint32_t>(n); }),
    Value("--duration", "S", "stop after S seconds (default, or 0: run until Ctrl-C)",
          [](Options* o, const std::string& v, std::string* error) {
            if (ParseSeconds(v, &o->duration)) return true;
            *error = "bad number of seconds for --duration: '" + v + "'";
            return false;
          }),
    Flag("--trace",
         "print every message received and sent, one line each,\n"
         "every field as name=value",
         [](Options* o) { o->trace = true; }),
    Number("--max-connections", 1, 4096,
           "connections open at once (default 64, 1 to 4096); one\n"
           "more is closed at once, with a line saying so",
           [](Options* o, uint64_t n) { o->maxConnections = static_cast<uint32_t>(n); }),
    Text(R"(
Bounds: a client that reads nothing while 1 MiB of replies waits for it is
disconnected, with a line saying why; the set-data log keeps the newest
records, 16 MiB of data at most. A thread the system cannot make refuses that
connection (or stops the start) with a line saying why.

Fault modes:
)"),
    Number("--close-after", 1, UINT32_MAX, "close each connection after receiving N messages",
           [](Options* o, uint64_t n) { o->closeAfter = static_cast<uint32_t>(n); }),
    Flag("--bad-length", "after the Open reply, send a frame whose length field is 2",
         [](Options* o) { o->badLength = true; }),
    Number("--oversize", 4, UINT32_MAX, "after the Open reply, send a frame of N bytes (N >= 4)",
           [](Options* o, uint64_t n) { o->oversize = static_cast<uint32_t>(n); }),
    Flag("--byte-at-a-time", "write every frame one byte per write",
         [](Options* o) { o->byteAtATime = true; }),
    Flag("--stop-reading", "read nothing after the Open message (connection stays open)",
         [](Options* o) { o->stopReading = true; }),
    Flag("--reset",
         "reset the connection after the Open reply (a pipe\n"
         "instance is disconnected on Windows, just closed on Linux)",
         [](Options* o) { o->reset = true; }),
    Text(R"(
Replay (instead of the simulated world; --host-id, --rate and the fault
modes are refused with it):
)"),
    Value("--replay", "FILE",
          "play back a capture written by orvtap (pcapng; a copy\n"
          "filtered by tshark or Wireshark also works). The n-th\n"
          "client to connect gets the n-th recorded connection: each\n"
          "message it sends must have the type of the recording's\n"
          "next client message, and is answered with the simulator\n"
          "frames that followed that message in the recording (the\n"
          "first is the recorded Open reply). Request, definition\n"
          "and send ids the client chose differently are mapped to\n"
          "its own in what is played. Ends by itself once every\n"
          "recorded connection has been played and closed.",
          [](Options* o, const std::string& v, std::string* error) {
            // An empty name has to be refused: CheckCombination takes an empty replay to mean that
            // --replay was not given.
            if (v.empty()) *error = "option --replay needs a file";
            o->replay = v;
            return !v.empty();
          }),
    Value("--replay-speed", "X",
          "play the recorded gaps X times faster (default 1: the\n"
          "recorded timing)",
          [](Options* o, const std::string& v, std::string* error) {
            // ParseSeconds accepts 0, which is no usable speed, hence the second test.
            if (ParseSeconds(v, &o->replaySpeed) && o->replaySpeed > 0) return true;
            *error = "bad speed for --replay-speed: '" + v + "' (expected a number above 0)";
            return false;
          }),
    Flag("--replay-as-fast-as-possible", "play every frame as soon as its client message is in",
         [](Options* o) { o->replayFast = true; }),
    Text(R"(  A client that departs from the recording (another message type, a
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
)"),
};

// Exact match on name or alias; null when there is none. Text rows are skipped because their name
// is prose. The result points into the static table and stays valid.
const Row* FindRow(const std::string& name) {
  for (const Row& row : kRows) {
    if (row.kind != Kind::kText && (name == row.name || (row.alias && name == row.alias)))
      return &row;
  }
  return nullptr;
}

// The help's column for an option's text; an option whose name and value
// reach it has its text on the lines below.
constexpr size_t kHelpColumn = 20;

std::string BuildHelp() {
  std::string text;
  for (const Row& row : kRows) {
    if (row.kind == Kind::kText) {
      text += row.name;
      continue;
    }
    std::string head = std::string("  ") + row.name;
    if (row.placeholder) head += std::string(" ") + row.placeholder;
    // At least two spaces separate name and text. "  --host-id N" is 13 long and gets 7 spaces; "
    // --max-connections N" is 21 long, so its text starts on the next line.
    if (head.size() + 1 < kHelpColumn) {
      text += head + std::string(kHelpColumn - head.size(), ' ');
    } else {
      text += head + "\n" + std::string(kHelpColumn, ' ');
    }
    for (const char* c = row.help; *c; ++c) {
      text += *c;
      // Help texts carry bare newlines; the indent is added here so that they line up with the
      // column.
      if (*c == '\n') text += std::string(kHelpColumn, ' ');
    }
    text += '\n';
  }
  return text;
}

// The rules between options, once every option is read.
bool CheckCombination(const Options& o, std::string* error) {
  if (!o.pipe && !o.ipv4 && !o.ipv6) {
    *error = "every listener is disabled (--no-pipe, --no-ipv4 and --no-ipv6)";
    return false;
  }
  // Values are compared with the defaults, since o does not record which options were given:
  // --rate with its default value passes beside --replay.
  const Options defaults;
  if (!o.replay.empty() &&
      (o.hostId != defaults.hostId || o.rate != defaults.rate || o.closeAfter != 0 || o.badLength ||
       o.oversize != 0 || o.byteAtATime || o.stopReading || o.reset)) {
    *error =
        "--replay plays the recorded frames: --host-id, --rate and the fault modes do not apply";
    return false;
  }
  // By value again: --replay-speed 1 without --replay passes.
  if (o.replay.empty() && (o.replayFast || o.replaySpeed != 1)) {
    *error = "--replay-speed and --replay-as-fast-as-possible need --replay FILE";
    return false;
  }
  return true;
}

}  // namespace

// Splits at the first '=', so "--pipe=a=b" gives "--pipe" and "a=b". "--pipe=" returns true with
// an empty value, which differs from no value at all. Arguments without two leading dashes are
// left whole, and on false neither string changes.
bool SplitInlineValue(std::string* arg, std::string* value) {
  size_t eq = arg->find('=');
  if (arg->rfind("--", 0) != 0 || eq == std::string::npos) return false;
  *value = arg->substr(eq + 1);
  arg->resize(eq);
  return true;
}

// Returns at the first error, or the first --help or --version, and looks at nothing after it.
// *options is written on kRun alone. A repeated option overrides its earlier value.
ParseStatus ParseOptions(int argc, const char* const* argv, Options* options, std::string* error) {
  Options o;
  o.pipeName = DefaultPipeName();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool inlineValue = SplitInlineValue(&arg, &value);
    const Row* row = FindRow(arg);
    if (!row) {
      *error = "unknown option '" + std::string(argv[i]) + "'";
      return ParseStatus::kError;
    }
    if (row->kind == Kind::kFlag) {
      // Refuses "--trace=" as well: inlineValue is true even for an empty value.
      if (inlineValue) {
        *error = "option " + arg + " takes no value";
        return ParseStatus::kError;
      }
      if (row->status != ParseStatus::kRun) return row->status;
      row->flag(&o);
      continue;
    }
    // The option's value, inline (--opt=V) or the next argument.
    if (!inlineValue) {
      if (i + 1 >= argc) {
        *error = "option " + arg + " needs a value";
        return ParseStatus::kError;
      }
      // The next argument is taken whatever it looks like: "--pipe --trace" names the pipe
      // "--trace".
      value = argv[++i];
    }
    if (row->kind == Kind::kValue) {
      if (!row->value(&o, value, error)) return ParseStatus::kError;
      continue;
    }
    uint64_t n = 0;
    // ParseUnsigned enforces the upper end, the second test the lower: --oversize 3 parses, then
    // fails against 4.
    if (!ParseUnsigned(value, row->max, &n) || n < row->min) {
      *error = "bad number for " + arg + ": '" + value + "' (expected " + std::to_string(row->min) +
               " to " + std::to_string(row->max) + ")";
      return ParseStatus::kError;
    }
    row->number(&o, n);
  }
  // Checked after the loop, so that the order of the options does not matter.
  if (!CheckCombination(o, error)) return ParseStatus::kError;
  *options = o;
  return ParseStatus::kRun;
}

// The name must come without "=value"; SplitInlineValue takes that off. *takesValue is left alone
// when the result is false.
bool IsOption(const std::string& name, bool* takesValue) {
  const Row* row = FindRow(name);
  if (!row) return false;
  *takesValue = row->kind != Kind::kFlag;
  return true;
}

// The version macro must expand to a string literal, as adjacent literals are joined at compile
// time.
const char* VersionText() { return "orvsim " ORVASTRELL_VERSION_STRING "\n"; }

const char* HelpText() {
  // Built on the first call and kept until the program ends, so the returned pointer stays valid;
  // C++11 makes that first call thread-safe.
  static const std::string text = BuildHelp();
  return text.c_str();
}

}  // namespace orvsim
