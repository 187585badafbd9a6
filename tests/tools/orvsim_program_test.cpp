// The stand-in's command line, its exit statuses and what it publishes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "OrvastrellSimConnectVersion.h"
#include "orv_build_config.h"
#include "orvsim/options.h"
#include "orvsim/publish.h"
#include "orvsim/run.h"
#include "orvsim/server.h"
#include "test_client.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>

#include "platform/standin_publish.h"
#endif

namespace {

using orvsim_test::UniqueName;

int RunOrvsim(std::vector<const char*> args) {
  args.insert(args.begin(), "orvsim");
  return orvsim::RunMain(static_cast<int>(args.size()), args.data());
}

TEST(OrvsimOptions, BadArgumentsExitWithStatus2) {
  // Some numbers sit just past a type's range: 65536 for a 16-bit port, 4294967296 for a 32-bit
  // host id. Other rows lack a value, give one to a plain flag, switch off all three listeners, or
  // join options that exclude each other, such as --replay with --rate.
  const std::vector<std::vector<const char*>> bad = {
      {"--bogus"},
      {"positional"},
      {"--port4"},
      {"--port4", "65536"},
      {"--port6", "-1"},
      {"--rate", "0"},
      {"--rate", "12x"},
      {"--host-id", "4294967296"},
      {"--duration", "soon"},
      {"--oversize", "3"},
      {"--close-after", "0"},
      {"--max-connections", "0"},
      {"--max-connections", "4097"},
      {"--pipe", ""},
      {"--trace=yes"},
      {"--version=1"},
      {"--no-pipe", "--no-ipv4", "--no-ipv6"},
      {"--replay", ""},
      {"--replay-speed", "2"},  // without --replay
      {"--replay-as-fast-as-possible"},
      {"--replay", "f.pcapng", "--replay-speed", "0"},
      {"--replay", "f.pcapng", "--replay-speed", "fast"},
      {"--replay", "f.pcapng", "--replay-as-fast-as-possible=1"},
      {"--replay", "f.pcapng", "--close-after", "3"},
      {"--replay", "f.pcapng", "--rate", "30"},
  };
  for (const auto& args : bad) {
    std::string line;
    for (const char* a : args) line += std::string(a) + " ";
    SCOPED_TRACE(line);
    // Status 2 is for a bad command line; a listener that cannot open gives 1 instead.
    EXPECT_EQ(RunOrvsim(args), 2);
    orvsim::Options o;
    std::string error;
    // args is const here, so the program name goes into a copy. The pointers in it refer to string
    // literals and stay valid.
    std::vector<const char*> argv = args;
    argv.insert(argv.begin(), "orvsim");
    EXPECT_EQ(orvsim::ParseOptions(static_cast<int>(argv.size()), argv.data(), &o, &error),
              orvsim::ParseStatus::kError);
    EXPECT_FALSE(error.empty());
  }
  EXPECT_EQ(RunOrvsim({"--help"}), 0);
}

TEST(OrvsimOptions, VersionIsTheLibrarysFromItsNumbers) {
  // The unknown option after --version must not turn the result into an error, while the valid
  // option before it must not hide the version request.
  const char* argv[] = {"orvsim", "--port4", "1", "--version", "--bogus"};
  orvsim::Options o;
  std::string error;
  EXPECT_EQ(orvsim::ParseOptions(static_cast<int>(std::size(argv)), argv, &o, &error),
            orvsim::ParseStatus::kVersion);
  const std::string numbers = std::to_string(ORVASTRELL_VERSION_MAJOR) + "." +
                              std::to_string(ORVASTRELL_VERSION_MINOR) + "." +
                              std::to_string(ORVASTRELL_VERSION_PATCH);
  // Catches a version string and version numbers that were not changed together.
  EXPECT_EQ(std::string(ORVASTRELL_VERSION_STRING), numbers);
  EXPECT_EQ(std::string(orvsim::VersionText()), "orvsim " + numbers + "\n");
  EXPECT_EQ(RunOrvsim({"--version"}), 0);
}

TEST(OrvsimOptions, EveryOptionInBothForms) {
  // Mixes "--name value" with "--name=value", and uses 4294967295, the largest 32-bit value, to
  // test the upper edge of the host id.
  const char* argv[] = {"orvsim",         "--pipe",        "mine",
                        "--port4=4000",   "--port6",       "6000",
                        "--no-registry",  "--host-id",     "4294967295",
                        "--rate=30",      "--duration",    "1.5",
                        "--trace",        "--close-after", "3",
                        "--bad-length",   "--oversize=99", "--byte-at-a-time",
                        "--stop-reading", "--reset",       "--no-ipv6"};
  orvsim::Options o;
  std::string error;
  ASSERT_EQ(orvsim::ParseOptions(static_cast<int>(std::size(argv)), argv, &o, &error),
            orvsim::ParseStatus::kRun)
      << error;
  // A bare name gets the local pipe prefix in front.
  EXPECT_EQ(o.pipeName, "\\\\.\\pipe\\mine");
  EXPECT_TRUE(o.pipe);
  EXPECT_EQ(o.port4, 4000);
  EXPECT_EQ(o.port6, 6000);
  EXPECT_FALSE(o.ipv6);
  EXPECT_FALSE(o.registry);
  EXPECT_EQ(o.hostId, 4294967295u);
  EXPECT_EQ(o.rate, 30u);
  // 1.5 has an exact binary form, as has 2.5 below, so comparing doubles for equality works.
  EXPECT_EQ(o.duration, 1.5);
  EXPECT_TRUE(o.trace);
  EXPECT_EQ(o.closeAfter, 3u);
  EXPECT_TRUE(o.badLength);
  EXPECT_EQ(o.oversize, 99u);
  EXPECT_TRUE(o.byteAtATime && o.stopReading && o.reset);
  const char* cap[] = {"orvsim", "--max-connections=7"};
  ASSERT_EQ(orvsim::ParseOptions(2, cap, &o, &error), orvsim::ParseStatus::kRun) << error;
  EXPECT_EQ(o.maxConnections, 7u);
  const char* replay[] = {
      "orvsim",    "--replay=f.pcapng", "--replay-speed", "2.5", "--replay-as-fast-as-possible",
      "--no-pipe", "--no-ipv4"};
  ASSERT_EQ(orvsim::ParseOptions(static_cast<int>(std::size(replay)), replay, &o, &error),
            orvsim::ParseStatus::kRun)
      << error;
  EXPECT_EQ(o.replay, "f.pcapng");
  EXPECT_EQ(o.replaySpeed, 2.5);
  EXPECT_TRUE(o.replayFast);
  EXPECT_FALSE(o.pipe || o.ipv4);
  // o is reused without a reset, and the first parse had turned ipv6 off. This holds only if a
  // parse starts again from the defaults.
  EXPECT_TRUE(o.ipv6);

  const char* none[] = {"orvsim"};
  ASSERT_EQ(orvsim::ParseOptions(1, none, &o, &error), orvsim::ParseStatus::kRun);
  EXPECT_EQ(o.pipeName, "\\\\.\\pipe\\Orvastrell Simulator\\SimConnect");
  // A name that is already a full pipe path passes through unchanged, even with a host other than
  // the local one.
  EXPECT_EQ(orvsim::FullPipeName("\\\\host\\pipe\\x"), "\\\\host\\pipe\\x");
}

TEST(OrvsimProgram, RunsForItsDurationAndStops) {
  std::string pipe = UniqueName("duration");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunOrvsim({"--no-registry", "--pipe", pipe.c_str(), "--duration", "0.3"}), 0);
  // Only the lower bound is checked, since a busy machine may take longer; the steady clock is not
  // moved by changes to the system time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST(OrvsimProgram, ExitsWith1WhenAListenerCannotOpen) {
  orvsim::Options o;
  o.pipe = false;
  o.ipv6 = false;
  o.registry = false;
  orvsim::Log quiet([](const std::string&) {});
  orvsim::Server holder(o, &quiet);
  std::string error;
  ASSERT_TRUE(holder.Start(&error)) << error;
  // The port is read from the running holder, which lives until the end of the test, so the second
  // program meets a port in use. IPv4 is the only listener that program has left, so the failure
  // must come from there.
  std::string port = std::to_string(holder.ipv4Port());
  EXPECT_EQ(RunOrvsim({"--no-registry", "--no-pipe", "--no-ipv6", "--port4", port.c_str()}), 1);
}

// Reads a published port; empty when the value is missing.
std::string PublishedPort(const char* valueName) {
#ifdef _WIN32
  char text[64] = {};
  DWORD size = sizeof text;
  // RegGetValueA ends a REG_SZ value with a null even if the stored data lacks one, so text can be
  // returned as a C string.
  if (RegGetValueA(HKEY_CURRENT_USER, ORV_REGISTRY_KEY, valueName, RRF_RT_REG_SZ, nullptr, text,
                   &size) != ERROR_SUCCESS) {
    return std::string();
  }
  return text;
#else
  DWORD type = 0;
  std::string data;
  if (orv::posix::RegistryStoreGetValue(ORV_REGISTRY_KEY, valueName, &type, &data) !=
      ERROR_SUCCESS) {
    return std::string();
  }
  // Going through c_str() cuts the value at its first null, so a stored terminator does not spoil
  // the comparison with a plain number.
  return std::string(data.c_str());
#endif
}

// Points the current user's registry somewhere private for the test: a
// folder of its own for the Linux store, a scratch key standing in for
// HKEY_CURRENT_USER on Windows. Other test programs may run at the same time.
class PrivateRegistry {
 public:
  PrivateRegistry() {
#ifdef _WIN32
    // The unique name keeps test programs that run at the same time out of each other's keys.
    scratch_ = "Software\\" + UniqueName("registry");
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, scratch_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key_, nullptr),
              ERROR_SUCCESS);
    // From here on, this process finds the scratch key wherever it opens HKEY_CURRENT_USER; other
    // processes are not affected.
    EXPECT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, key_), ERROR_SUCCESS);
#else
    const char* old = getenv("XDG_CONFIG_HOME");
    // An unset variable and an empty one are different states, and the destructor has to restore
    // the right one.
    hadOld_ = old != nullptr;
    // Copied now, because the pointer from getenv may no longer be valid after setenv.
    if (hadOld_) old_ = old;
    char pattern[] = "/tmp/orvsim-registry-XXXXXX";
    // mkdtemp writes the final name into pattern itself. On failure dir_ stays empty, which the
    // destructor checks before it deletes anything.
    dir_ = mkdtemp(pattern) ? pattern : "";
    EXPECT_FALSE(dir_.empty());
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
#endif
  }
  ~PrivateRegistry() {
#ifdef _WIN32
    // The override goes first: scratch_ is a path under the real HKEY_CURRENT_USER, and while the
    // override stands it would be looked up inside the scratch key.
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegCloseKey(key_);
    RegDeleteTreeA(HKEY_CURRENT_USER, scratch_.c_str());
#else
    if (hadOld_) {
      setenv("XDG_CONFIG_HOME", old_.c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    // A destructor must not throw, so a failed removal is reported into this and dropped.
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
#endif
  }

 private:
#ifdef _WIN32
  std::string scratch_;
  HKEY key_ = nullptr;
#else
  bool hadOld_ = false;
  std::string old_, dir_;
#endif
};

TEST(OrvsimProgram, PublishesItsPortsWhileRunning) {
  // Declared before the servers and so destroyed after them: even the last server's cleanup still
  // reaches the private registry.
  PrivateRegistry registry;
  orvsim::Options o;
  o.pipeName = orvsim::FullPipeName(UniqueName("registry"));
  orvsim::Log quiet([](const std::string&) {});
  {
    // The inner scope ends this server before the next one starts with the same pipe name.
    orvsim::Server server(o, &quiet);
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    EXPECT_EQ(PublishedPort(orvsim::kPortValueIpv4), std::to_string(server.ipv4Port()));
    EXPECT_EQ(PublishedPort(orvsim::kPortValueIpv6), std::to_string(server.ipv6Port()));
    EXPECT_NE(server.ipv4Port(), 0);
    EXPECT_EQ(server.ListeningLine(), "listening pipe=" + o.pipeName +
                                          " ipv4=" + std::to_string(server.ipv4Port()) +
                                          " ipv6=" + std::to_string(server.ipv6Port()));
    // Stopped explicitly, so the checks below show that Stop itself withdraws the values, not just
    // the destructor.
    server.Stop();
    EXPECT_EQ(PublishedPort(orvsim::kPortValueIpv4), "");
    EXPECT_EQ(PublishedPort(orvsim::kPortValueIpv6), "");
  }
  // With one listener off, only the other port is published.
  o.ipv6 = false;
  orvsim::Server server(o, &quiet);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  EXPECT_EQ(PublishedPort(orvsim::kPortValueIpv4), std::to_string(server.ipv4Port()));
  // Empty both because this server does not publish it and because the first server left nothing
  // behind.
  EXPECT_EQ(PublishedPort(orvsim::kPortValueIpv6), "");
  EXPECT_NE(server.ListeningLine().find(" ipv6=off"), std::string::npos);
}

}  // namespace
