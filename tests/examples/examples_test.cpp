// The example clients run as programs against the simulator stand-in (in
// this process) over TCP, found through the SimConnect.cfg of their current
// directory: basic_client polls through a session; event_client waits on its
// event and reopens each time the stand-in ends the connection; cpp_client
// and asio_client do what basic_client does through the C++ interface, the
// second in an Asio event loop.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "orvsim/server.h"
#include "support/config_files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

// The examples are built beside this program.
fs::path ProgramDir() {
#ifdef _WIN32
  char path[MAX_PATH] = "";
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  return fs::path(path).parent_path();
#else
  return fs::read_symlink("/proc/self/exe").parent_path();
#endif
}

// Runs `program args` in the current directory; its output and exit status.
int RunExample(const std::string& program, const std::string& args, std::string* output) {
#ifdef _WIN32
  fs::path exe = ProgramDir() / (program + ".exe");
  std::string command = "\"\"" + exe.string() + "\" " + args + " 2>&1\"";
  FILE* p = _popen(command.c_str(), "r");
#else
  fs::path exe = ProgramDir() / program;
  std::string command = "'" + exe.string() + "' " + args + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
#endif
  if (!p) return -1;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) output->append(buffer, n);
#ifdef _WIN32
  return _pclose(p);
#else
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

// The count in the example's last line, "received N data messages...":
// it hands out everything queued at each wake-up, so N may pass the number
// asked for.
int Received(const std::string& output) {
  std::smatch m;
  if (!std::regex_search(output, m, std::regex("received ([0-9]+) data messages"))) return -1;
  return std::stoi(m[1]);
}

class Examples : public orv::test::ConfigFiles {
 protected:
  void Start(orvsim::Options options) {
    options.pipe = false;  // TCP only, at the port the settings give
    options.registry = false;
    server_ = std::make_unique<orvsim::Server>(options, &log_);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    Put(orv::test::Current, "[SimConnect]\nProtocol=IPv4\nAddress=127.0.0.1\nPort=" +
                                std::to_string(server_->ipv4Port()) + "\n");
  }
  void TearDown() override {
    if (server_) server_->Stop();
    orv::test::ConfigFiles::TearDown();
  }

  orvsim::Log log_{[](const std::string&) {}};
  std::unique_ptr<orvsim::Server> server_;
};

TEST_F(Examples, BasicClientReceivesDataAndSetsAValue) {
  orvsim::Options options;
  options.rate = 600;
  ASSERT_NO_FATAL_FAILURE(Start(options));
  std::string output;
  EXPECT_EQ(RunExample("basic_client", "20", &output), 0) << output;
  EXPECT_NE(output.find("open reply: 308 bytes, version 6, simulator \"orvsim\""),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("set altitude 5000"), std::string::npos) << output;
  EXPECT_GE(Received(output), 20) << output;
}

TEST_F(Examples, EventClientReopensAfterEachBreak) {
  // Each connection ends after 7 messages: Open, four datums, the request
  // and the set, so every session sees its data, then a break. At 60 frames
  // a second few data messages pass between the set and the break, so 16
  // take more than one session.
  orvsim::Options options;
  options.closeAfter = 7;
  ASSERT_NO_FATAL_FAILURE(Start(options));
  std::string output;
  EXPECT_EQ(RunExample("event_client", "16", &output), 0) << output;
  EXPECT_NE(output.find("opened: simulator \"orvsim\" version 1.0"), std::string::npos) << output;
  EXPECT_NE(output.find("set PLANE ALTITUDE to 5000"), std::string::npos) << output;
  EXPECT_NE(output.find("break: 0xC000013E, the simulator closed the connection"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("session 2"), std::string::npos) << output;
  // The value set in one session holds in the next.
  EXPECT_NE(output.find("PLANE ALTITUDE=5000.0"), std::string::npos) << output;
  EXPECT_GE(Received(output), 16) << output;
}

// Whether the set values come back before the client stops depends on what
// was queued when it set them: tests/cxx checks that path.
TEST_F(Examples, CppClientDecodesDataAndSetsAValue) {
  orvsim::Options options;
  options.rate = 600;
  ASSERT_NO_FATAL_FAILURE(Start(options));
  std::string output;
  EXPECT_EQ(RunExample("cpp_client", "20", &output), 0) << output;
  EXPECT_NE(output.find("open reply: 308 bytes, version 6, simulator \"orvsim\""),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("set altitude 5000, heading 90, airspeed 120"), std::string::npos)
      << output;
  EXPECT_TRUE(std::regex_search(
      output, std::regex("data: altitude [0-9.]+ heading [0-9.]+ airspeed [0-9.]+\n")))
      << output;
  EXPECT_EQ(Received(output), 20) << output;
}

TEST_F(Examples, AsioClientWaitsInAnEventLoop) {
  orvsim::Options options;
  options.rate = 600;
  ASSERT_NO_FATAL_FAILURE(Start(options));
  std::string output;
  EXPECT_EQ(RunExample("asio_client", "20", &output), 0) << output;
  EXPECT_NE(output.find("open reply: simulator \"orvsim\""), std::string::npos) << output;
  EXPECT_NE(output.find("set altitude 5000"), std::string::npos) << output;
  EXPECT_TRUE(std::regex_search(output, std::regex("data: altitude [0-9.]+ frame [0-9]+\n")))
      << output;
  EXPECT_EQ(Received(output), 20) << output;
}

// The example of docs/API.md's C++ section, built from the page.
TEST_F(Examples, TheApiReferencesCppExampleRuns) {
  orvsim::Options options;
  options.rate = 600;
  ASSERT_NO_FATAL_FAILURE(Start(options));
  std::string output;
  EXPECT_EQ(RunExample("api_doc_client", "", &output), 0) << output;
  EXPECT_TRUE(std::regex_search(output, std::regex("altitude [0-9.]+ at frame [0-9]+"))) << output;
}

TEST_F(Examples, CppClientReportsABreakByName) {
  orvsim::Options options;
  options.closeAfter = 3;  // Open and two datums
  ASSERT_NO_FATAL_FAILURE(Start(options));
  std::string output;
  EXPECT_EQ(RunExample("cpp_client", "20", &output), 1) << output;
  EXPECT_NE(
      output.find("ORVASTRELL_E_PEER_CLOSED (0xC000013E): the simulator closed the connection"),
      std::string::npos)
      << output;
}

}  // namespace
