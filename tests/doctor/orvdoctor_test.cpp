// orvdoctor in the situations users meet: no simulator, a wrong port, a typo
// in Protocol, a pipe name with its prefix, a missing or empty section, a
// port out of range, and the stand-in on each transport. Each case checks
// the exit status, the verdict and the lines that explain it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvdoctor/doctor.h"
#include "orvsim/server.h"
#include "support/config_files.h"

namespace {

// Chooses what StartServer runs for a row. None starts no server at all, Everything only sets the
// default pipe name, NamedPipeOnly moves to a numbered pipe and switches off TCP and the registry,
// and TcpOnly switches off the pipe.
enum class Sim { None, Everything, NamedPipeOnly, TcpOnly };

// One row of the table below. Its texts may hold placeholders because the ports are known only
// once the server runs, so the test fills them in afterwards.
struct Situation {
  const char* name;
  Sim sim;
  const char* config;  // SimConnect.cfg in the current directory; {port4} {port6} {pipe}
  std::vector<const char*> args;
  // 0 covers a connection made by fallback too, as WrongPortFallsBackToThePipe shows; 1 means that
  // nothing connected.
  int exitStatus;
  std::vector<const char*> expected;  // substrings of the output, placeholders as above
};

// In TypoInProtocol, Protocol=TCP is refused and the default, Pipe, takes its place, so the port
// number is tried as a pipe name before IPv6 connects. In PipeNameWithPrefix the prefix is put
// before a name that already has it, hence the doubled prefix in the expected attempt.
const Situation kSituations[] = {
    {"NoSimulator",
     Sim::None,
     "",
     {},
     1,
     {"1. pipe  \\\\.\\pipe\\", "failed, error 2", "2. IPv6  ::1 port (none)", "not made: no port",
      "4. last pipe", "SimConnect_Open returned 0x80004005",
      "Verdict: no simulator answered on any transport"}},
    {"WrongPortFallsBackToThePipe",
     Sim::Everything,
     "[SimConnect]\nProtocol=IPv4\nAddress=127.0.0.1\nPort=1\n",
     {},
     0,
     {"1. IPv4  127.0.0.1 port 1", "failed, error 10061", "2. last pipe", "connected",
      "Verdict: connects over last pipe",
      "only after the configured IPv4 127.0.0.1 port 1 failed; set Port={port4}"}},
    {"WrongPortWithoutFallback",
     Sim::Everything,
     "[SimConnect]\nProtocol=IPv4\nAddress=localhost\nPort=1\n",
     {},
     1,
     {"1. IPv4  localhost port 1", "failed, error 10061",
      "Verdict: nothing connected: the configured IPv4 localhost port 1 failed; set "
      "Port={port4}"}},
    {"TypoInProtocol",
     Sim::Everything,
     "[SimConnect]\nProtocol=TCP\nPort={port4}\n",
     {},
     0,
     {"Protocol        Pipe         from default", "Protocol=TCP is not Auto, Pipe, IPv4 or IPv6",
      "1. pipe  \\\\.\\pipe\\{port4}", "2. IPv6  ::1 port {port6}",
      "Verdict: connects over IPv6 ::1 port {port6}, but only after the configured pipe",
      "write Protocol=IPv4, Protocol=IPv6 or Protocol=Pipe"}},
    {"PipeNameWithPrefix",
     Sim::NamedPipeOnly,
     "[SimConnect]\nPort=\\\\.\\pipe\\{pipe}\n",
     {},
     1,
     {"Port=\\\\.\\pipe\\{pipe} is a full pipe name", "1. pipe  \\\\.\\pipe\\\\\\.\\pipe\\{pipe}",
      "Verdict: nothing connected", "write only the part after \\pipe\\: Port={pipe}"}},
    {"PipeNameWithoutPrefix",
     Sim::NamedPipeOnly,
     "[SimConnect]\nPort={pipe}\n",
     {},
     0,
     {"Verdict: OK: connects over pipe \\\\.\\pipe\\{pipe}"}},
    {"MissingSection",
     Sim::Everything,
     "[SimConnect]\nProtocol=IPv4\n",
     {"--index", "5"},
     1,
     {"Section [SimConnect.5] (configuration index 5): in no file",
      "Verdict: SimConnect_Open returns E_INVALIDARG: no SimConnect.cfg holds a key in "
      "[SimConnect.5]"}},
    {"SectionWithOnlyAComment",
     Sim::Everything,
     "[SimConnect.5]\n; Protocol=IPv4\n",
     {"--index", "5"},
     1,
     {"read, [SimConnect.5] holds no key", "the section holds no key",
      "Verdict: SimConnect_Open returns E_INVALIDARG"}},
    {"PortOutOfRange",
     Sim::Everything,
     "[SimConnect]\nProtocol=IPv4\nAddress=127.0.0.1\nPort=70000\n",
     {},
     0,
     {"Port 70000 (from ", "is not a TCP port (1 to 65535)", "Verdict: connects over last pipe",
      "give the port the simulator listens on"}},
    {"StandInOnTheDefaultPipe",
     Sim::Everything,
     "",
     {},
     0,
     {"the simulator answered: \"orvsim\"",
      "Verdict: OK: connects over pipe \\\\.\\pipe\\Orvastrell Simulator\\SimConnect"}},
    {"StandInOnIPv4FromTheRegistry",
     Sim::TcpOnly,
     "[SimConnect]\nProtocol=IPv4\nAddress=127.0.0.1\n",
     {},
     0,
     {"Port            {port4}", "from registry SimConnect_Port_IPv4",
      "Verdict: OK: connects over IPv4 127.0.0.1 port {port4}"}},
    {"StandInOnIPv6",
     Sim::TcpOnly,
     "[SimConnect]\nProtocol=IPv6\nAddress=::1\nPort={port6}\n",
     {},
     0,
     {"Verdict: OK: connects over IPv6 ::1 port {port6}"}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Situation. Without it, a failing row would be shown as raw bytes instead of its name.
void PrintTo(const Situation& s, std::ostream* os) { *os << s.name; }

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the placeholder is
  // not expanded again. The placeholder must not be empty: an empty one matches at every position
  // and the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

class Doctor : public orv::test::ConfigFiles, public ::testing::WithParamInterface<Situation> {
 protected:
  void TearDown() override {
    // Null when the row uses Sim::None, since StartServer then returns before creating a server.
    if (server_) server_->Stop();
    orv::test::ConfigFiles::TearDown();
  }

  // Must return void, because ASSERT_TRUE leaves the function with a plain return.
  void StartServer(Sim sim) {
    if (sim == Sim::None) return;
    static int counter = 0;
    // Set for every row that starts a server, even one that does not listen on this name. The
    // counter gives each such row in this process a different pipe.
    pipe_ = "orv-doctor-" + std::to_string(++counter);
    orvsim::Options options;
    options.pipeName = orvsim::DefaultPipeName();
    if (sim == Sim::NamedPipeOnly) {
      options.pipeName = orvsim::FullPipeName(pipe_);
      // With these off, the numbered pipe is the only way in, so a row that misspells its name has
      // no other transport to fall back on.
      options.ipv4 = options.ipv6 = options.registry = false;
    }
    // The registry option keeps its default here; StandInOnIPv4FromTheRegistry needs it, as its
    // configuration names no port.
    if (sim == Sim::TcpOnly) options.pipe = false;
    server_ = std::make_unique<orvsim::Server>(options, &log_);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
  }

  // Call it after StartServer, which sets the pipe name and the ports. Without a server, {port4}
  // and {port6} stay in the text as they are.
  std::string Fill(const std::string& text) const {
    std::string s = Replace(text, "{pipe}", pipe_);
    if (server_) {
      s = Replace(s, "{port4}", std::to_string(server_->ipv4Port()));
      s = Replace(s, "{port6}", std::to_string(server_->ipv6Port()));
    }
    return s;
  }

  // Declared before server_, which is given its address: members are destroyed in reverse order,
  // so the log outlives the server.
  orvsim::Log log_{[](const std::string&) {}};
  std::unique_ptr<orvsim::Server> server_;
  std::string pipe_;
};

TEST_P(Doctor, ExplainsTheSituation) {
  const Situation& s = GetParam();
  StartServer(s.sim);
  // A row with an empty config gets no file at all, not an empty one.
  if (s.config[0] != '\0') Put(orv::test::Current, Fill(s.config));
  std::vector<const char*> argv = {"orvdoctor"};
  argv.insert(argv.end(), s.args.begin(), s.args.end());
  std::string output;
  // The callback ends each line with a newline, and the search for the verdict below depends on
  // that.
  int status = orvdoctor::RunDoctor(static_cast<int>(argv.size()), argv.data(),
                                    [&](const std::string& line) { output += line + "\n"; });
  EXPECT_EQ(status, s.exitStatus) << output;
  // Each text is looked for in the whole output, so the order of a row's texts is not checked.
  for (const char* expected : s.expected)
    EXPECT_NE(output.find(Fill(expected)), std::string::npos) << Fill(expected) << "\n" << output;
  // Exactly one verdict, as the last line.
  size_t verdict = output.find("\nVerdict: ");
  ASSERT_NE(verdict, std::string::npos) << output;
  // The next newline after the verdict's start must be the last character. For "a\nVerdict: x\n"
  // the verdict is found at 1 and the next newline at 12, with a size of 13. Any line after the
  // verdict would bring that newline forward.
  EXPECT_EQ(output.find('\n', verdict + 1), output.size() - 1) << output;
}

// The row's name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Situations, Doctor, ::testing::ValuesIn(kSituations),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DoctorArguments, BadArgumentsExitWithStatus2) {
  // An option without its value, a value that is not a number, 2^32 (one more than 32 bits hold),
  // a negative wait and an unknown option.
  const std::vector<std::vector<const char*>> bad = {
      {"--index"}, {"--index", "x"}, {"--index", "4294967296"}, {"--wait", "-1"}, {"--bogus"}};
  for (const auto& args : bad) {
    std::vector<const char*> argv = {"orvdoctor"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    EXPECT_EQ(orvdoctor::RunDoctor(static_cast<int>(argv.size()), argv.data(),
                                   [&](const std::string& line) { output += line; }),
              2);
    EXPECT_NE(output.find("see --help"), std::string::npos) << output;
  }
}

}  // namespace
