// How often the Linux settings reader reads each file: once per open for a
// file that does not change, and afresh whenever it does. (The Windows
// calls keep their own cache.)
#ifndef _WIN32
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "config/settings.h"
#include "platform/posix/read_file.h"
#include "support/config_files.h"

namespace orv::test {
namespace {

// Waits until the files were last changed long enough ago for the reader to
// keep their parsed form (a file changed within the last moments is parsed
// on every use, see read_file.h).
void WaitUntilSettled(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    for (;;) {
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
      if (now.tv_sec > st.st_ctim.tv_sec + 2 && now.tv_sec > st.st_mtim.tv_sec + 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

class SettingsReads : public ConfigFiles {};

TEST_F(SettingsReads, AnOpenReadsEachUnchangedFileOnceAndAChangedOneAfresh) {
  Put(Common, "[SimConnect]\nProtocol=IPv4\n[SimConnect.1]\nPort=1\n");
  Put(Personal, "[SimConnect]\nAddress=10.0.0.1\n");
  Put(Current, "[SimConnect]\nPort=7000\nMaxReceiveSize=90000\nDisableNagle=1\n");
  SetRegistryPort(false, 4321);
  WaitUntilSettled({PathOf(Common), PathOf(Personal), PathOf(Current), posix::RegistryStoreFile()});

  // What one open reads: the section probe, then every key of every file,
  // and the registry when a protocol asks for a port.
  auto open = [](DWORD index, ConnectionSettings& settings) {
    EXPECT_EQ(FindConfigSection(index), kConfigSectionFound);
    ReadConfig(index, settings);
  };
  size_t before = posix::SettingsFileReads();
  ConnectionSettings settings;
  open(1, settings);
  EXPECT_EQ(posix::SettingsFileReads() - before, 3u) << "three files, each read once";
  EXPECT_STREQ(settings.port, "1");

  before = posix::SettingsFileReads();
  open(0, settings);
  EXPECT_EQ(posix::SettingsFileReads() - before, 1u) << "only the registry is new";
  EXPECT_EQ(settings.protocol, ProtocolIPv4);
  EXPECT_STREQ(settings.address, "10.0.0.1");
  EXPECT_STREQ(settings.port, "7000");
  EXPECT_EQ(settings.maxReceiveSize, 90000u);
  EXPECT_TRUE(settings.disableNagle);
  char port[kConfigValueSize];
  before = posix::SettingsFileReads();
  EXPECT_TRUE(ReadPortFromRegistry(false, port));
  EXPECT_STREQ(port, "4321");
  EXPECT_EQ(posix::SettingsFileReads() - before, 0u);

  // Changed files are read again, even at the same size and at once.
  Put(Current, "[SimConnect]\nPort=7001\nMaxReceiveSize=90000\nDisableNagle=1\n");
  SetRegistryPort(false, 4322);
  open(0, settings);
  EXPECT_STREQ(settings.port, "7001");
  EXPECT_TRUE(ReadPortFromRegistry(false, port));
  EXPECT_STREQ(port, "4322");
  Put(Current, "[SimConnect]\nPort=7002\nMaxReceiveSize=90000\nDisableNagle=1\n");
  open(0, settings);
  EXPECT_STREQ(settings.port, "7002");
  Remove(Current);
  open(0, settings);
  EXPECT_STREQ(settings.port, "4322") << "the registry's port, the file being gone";
}

}  // namespace
}  // namespace orv::test
#endif
