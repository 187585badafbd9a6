// orvdoctor in the situations users meet: no simulator, a wrong port, a typo
// in Protocol or in a key, a quoted value, a pipe name with its prefix, a
// missing or empty section, a port out of range, registry ports left behind,
// a settings file the reader cannot read, a peer with an odd name, and the
// stand-in on each transport. Each case checks the exit status, the verdict
// and the lines that explain it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OrvastrellSimConnect.h"
#include "orvdoctor/doctor.h"
#include "orvsim/protocol.h"
#include "orvsim/server.h"
#include "support/config_files.h"
#include "support/test_peer.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

// StalePorts and StaleIPv4Port: the stand-in ran and was stopped, and its
// ports (both, or the IPv4 one) were left in the registry. OddPeer: a peer on
// pipe {pipe} that answers with the application name kOddName.
enum class Sim { None, Everything, NamedPipeOnly, TcpOnly, StalePorts, StaleIPv4Port, OddPeer };

// The escapes give an ESC byte, a quote, a backslash and 0xFF, which the PeerNameIsEscaped row
// expects printed as \x1B, \x22, \x5C and \xFF. The array is 15 bytes long with its NUL.
constexpr char kOddName[] = "odd\x1b[2Jname\"\\\xff";

// One row of the table below. Its texts are literals, so whatever is known only at run time
// (ports, the pipe name) stands in them as a placeholder until Fill replaces it.
struct Situation {
  const char* name;
  Sim sim;
  // SimConnect.cfg in the current directory; {port4} {port6} {pipe}. "<fifo>"
  // puts a FIFO there, "<zero>" a link to /dev/zero.
  const char* config;
  // Arguments after the program name, which the test puts in front itself.
  std::vector<const char*> args;
  // In these rows 0 means that some transport connected, even if only after the configured one
  // failed, and 1 that none did or that the open was refused. Status 2, for bad arguments, is
  // checked in DoctorArguments.
  int exitStatus;
  // Substrings of the output, placeholders as above; with '>' first, of the
  // verdict line; with '!' first, found nowhere.
  std::vector<const char*> expected;
};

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
     {"read, no key in [SimConnect.5]", "Verdict: SimConnect_Open returns E_INVALIDARG"}},
    {"PortOutOfRange",
     Sim::Everything,
     "[SimConnect]\nProtocol=IPv4\nAddress=127.0.0.1\nPort=70000\n",
     {},
     0,
     {"Port 70000 (from ", "is not a TCP port (1 to 65535)", "Verdict: connects over last pipe",
      "give the port the simulator listens on"}},
    {"QuotedProtocolIsUsedWithoutItsQuotes",
     Sim::TcpOnly,
     "[SimConnect]\nProtocol=\"IPv4\"\nAddress=127.0.0.1\n",
     {},
     0,
     {"Protocol        IPv4", "!is not Auto",
      "Verdict: OK: connects over IPv4 127.0.0.1 port {port4}"}},
    {"MisspeltKeyBeforeThePortItNeverReached",
     Sim::TcpOnly,
     "[SimConnect]\nProtocl=IPv4\nPort={port4}\n",
     {},
     0,
     {"1. pipe  \\\\.\\pipe\\{port4}",
      "Verdict: connects over IPv6 ::1 port {port6}, but only after",
      ">key 'Protocl' is not one the reader knows", ">write Protocol=IPv4", "!names a pipe"}},
    {"MisspeltKeyBesideTheRightOne",
     Sim::Everything,
     "[SimConnect]\nProtocl=IPv4\nProtocol=Pipe\n",
     {},
     0,
     {"key 'Protocl' is not one the reader knows",
      "Verdict: OK: connects over pipe \\\\.\\pipe\\Orvastrell Simulator\\SimConnect"}},
    {"StaleRegistryPorts",
     Sim::StalePorts,
     "",
     {},
     1,
     {"3. IPv4  127.0.0.1 port {port4}", "failed, error 10061",
      ">stale registry ports: nothing listens on SimConnect_Port_IPv6={port6} or "
      "SimConnect_Port_IPv4={port4}",
      ">delete the values SimConnect_Port_IPv6 and SimConnect_Port_IPv4 from HKEY_CURRENT_USER\\"}},
    {"StaleRegistryIPv4Port",
     Sim::StaleIPv4Port,
     "[SimConnect]\nProtocol=IPv4\nAddress=127.0.0.1\n",
     {},
     1,
     {"1. IPv4  127.0.0.1 port {port4}",
      ">stale registry ports: nothing listens on SimConnect_Port_IPv4={port4};",
      ">delete the value SimConnect_Port_IPv4 from"}},
    {"PeerNameIsEscaped",
     Sim::OddPeer,
     "[SimConnect]\nPort={pipe}\n",
     {},
     0,
     {"the simulator answered: \"odd\\x1B[2Jname\\x22\\x5C\\xFF\" version 1.0",
      "Verdict: OK: connects over pipe"}},
#ifndef _WIN32
    {"FifoInPlaceOfTheFile",
     Sim::Everything,
     "<fifo>",
     {},
     0,
     {"SimConnect.cfg: not read: the reader reads it as empty",
      "Verdict: connects over pipe \\\\.\\pipe\\Orvastrell Simulator\\SimConnect, but ",
      ">make it a regular file"}},
    {"EndlessDeviceInPlaceOfTheFile",
     Sim::Everything,
     "<zero>",
     {},
     0,
     {"SimConnect.cfg: not read: the reader reads it as empty", "Verdict: connects over pipe"}},
#endif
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

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of the bytes of the struct.
void PrintTo(const Situation& s, std::ostream* os) { *os << s.name; }

// The search goes on behind the inserted text, so a replacement that contains the placeholder is
// not expanded again. The placeholder must not be empty: an empty one is found at every position
// and the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// TEST_P needs a fixture that is both a test and a source of parameters. ConfigFiles supplies the
// first, so only the parameter interface is added here.
class Doctor : public orv::test::ConfigFiles, public ::testing::WithParamInterface<Situation> {
 protected:
  void TearDown() override {
    if (server_) server_->Stop();
    // The thread uses peer_, so it has to finish before peer_ is reset. Destroying a std::thread
    // that is still joinable would also terminate the whole program.
    if (peerThread_.joinable()) peerThread_.join();
    peer_.reset();
    orv::test::ConfigFiles::TearDown();
  }

  // Has to run before PutConfig and before any call of Fill, because it sets the pipe name and the
  // ports they insert. For Sim::None these stay empty and 0.
  void StartServer(Sim sim) {
    if (sim == Sim::None) return;
    // Counts over the whole process, so each situation that starts something gets its own pipe
    // name: orv-doctor-1, orv-doctor-2 and so on.
    static int counter = 0;
    pipe_ = "orv-doctor-" + std::to_string(++counter);
    if (sim == Sim::OddPeer) return StartOddPeer();
    orvsim::Options options;
    options.pipeName = orvsim::DefaultPipeName();
    if (sim == Sim::NamedPipeOnly) {
      options.pipeName = orvsim::FullPipeName(pipe_);
      options.ipv4 = options.ipv6 = options.registry = false;
    }
    // OddPeer and None have returned by now, so this leaves TcpOnly and the two stale situations
    // without a pipe.
    if (sim != Sim::Everything && sim != Sim::NamedPipeOnly) options.pipe = false;
    server_ = std::make_unique<orvsim::Server>(options, &log_);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    // Read while the server exists: the stale situations destroy it below but still need the port
    // numbers for the registry and for the expected lines.
    port4_ = server_->ipv4Port();
    port6_ = server_->ipv6Port();
    if (sim == Sim::StalePorts || sim == Sim::StaleIPv4Port) {
      // As a stand-in that was killed leaves them: published, nobody listening.
      server_->Stop();
      server_.reset();
      // Start from an empty registry, so that it holds just the ports set next. StaleIPv4Port must
      // leave no IPv6 value, since its row expects advice to delete one value, not two.
      ClearRegistry();
      // The first argument chooses the value: false for IPv4, true for IPv6.
      SetRegistryPort(false, port4_);
      if (sim == Sim::StalePorts) SetRegistryPort(true, port6_);
    }
  }

  // Accepts one client and answers its Open message with kOddName.
  void StartOddPeer() {
    // Listening begins on the test's own thread, before the other one starts, so the pipe is there
    // by the time the doctor tries it.
    peer_ = orv::test::TestPeer::ListenPipe(pipe_);
    ASSERT_TRUE(peer_);
    peerThread_ = std::thread([this] {
      int client = peer_->Accept();
      if (client < 0) return;
      std::vector<uint8_t> reply = orvsim::wire::EncodeOpenReply(0);
      // Overwrites the reply from byte 12 on. sizeof counts the NUL, so bytes 12 to 26 are
      // replaced and the odd name is terminated; the rest of the reply stays as encoded.
      std::memcpy(&reply[12], kOddName, sizeof kOddName);
      peer_->Send(client, reply);
      peer_->ReadUntilClosed(client);
    });
  }

  void PutConfig(const std::string& config) {
    // An empty config writes no file at all, which is the situation of a user without a
    // SimConnect.cfg.
    if (config.empty()) return;
#ifndef _WIN32
    if (config == "<fifo>") {
      // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so
      // this row would hang if the reader opened the path like a regular file.
      ASSERT_EQ(::mkfifo(PathOf(orv::test::Current).c_str(), 0600), 0);
      // Put is not used for the FIFO or the link, so each is entered by hand in the list that the
      // base class keeps.
      written_.push_back(orv::test::Current);
      return;
    }
    if (config == "<zero>") {
      // /dev/zero never reports an end of file, so a reader that reads until the end would not
      // return.
      orv::test::fs::create_symlink("/dev/zero", PathOf(orv::test::Current));
      written_.push_back(orv::test::Current);
      return;
    }
#endif
    Put(orv::test::Current, Fill(config));
  }

  // Settings and expected texts both go through here, so they name the same ports and pipe. With
  // port4_ at 50000, "Port={port4}" becomes "Port=50000".
  std::string Fill(const std::string& text) const {
    std::string s = Replace(text, "{pipe}", pipe_);
    s = Replace(s, "{port4}", std::to_string(port4_));
    return Replace(s, "{port6}", std::to_string(port6_));
  }

  // Discards the server's log. It is declared before server_, which is given its address, so it is
  // destroyed after it.
  orvsim::Log log_{[](const std::string&) {}};
  std::unique_ptr<orvsim::Server> server_;
  std::unique_ptr<orv::test::TestPeer> peer_;
  std::thread peerThread_;
  std::string pipe_;
  uint16_t port4_ = 0;
  uint16_t port6_ = 0;
};

TEST_P(Doctor, ExplainsTheSituation) {
  const Situation& s = GetParam();
  StartServer(s.sim);
  PutConfig(s.config);
  std::vector<const char*> argv = {"orvdoctor"};
  argv.insert(argv.end(), s.args.begin(), s.args.end());
  std::string output;
  // The doctor runs inside the test process. Each line it reports gets a newline, and the verdict
  // checks below rely on that.
  int status = orvdoctor::RunDoctor(static_cast<int>(argv.size()), argv.data(),
                                    [&](const std::string& line) { output += line + "\n"; });
  EXPECT_EQ(status, s.exitStatus) << output;
  // Exactly one verdict, as the last line.
  size_t at = output.find("\nVerdict: ");
  // The newline in the search text means the verdict must begin a line and have at least one line
  // before it. This is an ASSERT because the offsets below make no sense without a match.
  ASSERT_NE(at, std::string::npos) << output;
  // The first newline after the start of the verdict must be the last character. For "a\nVerdict:
  // b\n", at is 1 and the next newline is at 12, which is the size 13 less 1; any further line
  // would break the equality.
  EXPECT_EQ(output.find('\n', at + 1), output.size() - 1) << output;
  std::string verdict = output.substr(at + 1);
  for (const char* expected : s.expected) {
    if (expected[0] == '!') {
      EXPECT_EQ(output.find(Fill(expected + 1)), std::string::npos) << expected << "\n" << output;
    } else if (expected[0] == '>') {
      // Searches the verdict alone, so the same words in an earlier line do not satisfy the row.
      EXPECT_NE(verdict.find(Fill(expected + 1)), std::string::npos) << expected << "\n" << output;
    } else {
      EXPECT_NE(output.find(Fill(expected)), std::string::npos) << Fill(expected) << "\n" << output;
    }
  }
}

// The row's name becomes the last part of the test's name, so names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Situations, Doctor, ::testing::ValuesIn(kSituations),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DoctorArguments, BadArgumentsExitWithStatus2) {
  // In order: a missing value, a value that is no number, 2^32 (one more than 32 bits hold), a
  // negative wait and an unknown option.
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

TEST(DoctorArguments, VersionIsTheLibrarys) {
  const char* argv[] = {"orvdoctor", "--version"};
  std::string output;
  EXPECT_EQ(orvdoctor::RunDoctor(2, argv, [&](const std::string& line) { output += line + "\n"; }),
            0);
  // The whole output is compared, so --version must print this one line and nothing else.
  EXPECT_EQ(output, "orvdoctor " ORVASTRELL_VERSION_STRING "\n");
  EXPECT_NE(std::string(orvdoctor::HelpText()).find("--version"), std::string::npos);
}

}  // namespace
