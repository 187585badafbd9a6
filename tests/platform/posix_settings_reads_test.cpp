// How often the Linux settings reader reads each file: once per reading of
// the settings (an open makes one), and afresh in the next, whatever the
// file's times say. (The Windows calls keep their own cache.)
#ifndef _WIN32
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "config/settings.h"
#include "platform/posix/read_file.h"
#include "support/config_files.h"

namespace orv::test {
namespace {

class SettingsReads : public ConfigFiles {};

TEST_F(SettingsReads, AReadingReadsEachFileOnceAndTheNextReadsThemAfresh) {
  Put(Common, "[SimConnect]\nProtocol=IPv4\n[SimConnect.1]\nPort=1\n");
  Put(Personal, "[SimConnect]\nAddress=10.0.0.1\n");
  Put(Current, "[SimConnect]\nPort=7000\nMaxReceiveSize=90000\nDisableNagle=1\n");
  SetRegistryPort(false, 4321);

  // What one open reads, in one reading: the section probe, then every key
  // of every file, and the registry when a protocol asks for a port.
  auto open = [](DWORD index, ConnectionSettings& settings) {
    SettingsRead reading;
    EXPECT_EQ(FindConfigSection(index), kConfigSectionFound);
    ReadConfig(index, settings);
  };
  ConnectionSettings settings;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("open " + std::to_string(round + 1));
    size_t before = posix::SettingsFileReads();
    open(1, settings);
    EXPECT_EQ(posix::SettingsFileReads() - before, 3u) << "three files, each read once";
    EXPECT_STREQ(settings.port, "1");

    before = posix::SettingsFileReads();
    open(0, settings);
    EXPECT_EQ(posix::SettingsFileReads() - before, 4u) << "three files and the registry";
    EXPECT_EQ(settings.protocol, ProtocolIPv4);
    EXPECT_STREQ(settings.address, "10.0.0.1");
    EXPECT_STREQ(settings.port, "7000");
    EXPECT_EQ(settings.maxReceiveSize, 90000u);
    EXPECT_TRUE(settings.disableNagle);
  }
  // A port read of its own (the fallback's) opens the key and reads the
  // value from one reading of the store.
  char port[kConfigValueSize];
  size_t before = posix::SettingsFileReads();
  EXPECT_TRUE(ReadPortFromRegistry(false, port));
  EXPECT_STREQ(port, "4321");
  EXPECT_EQ(posix::SettingsFileReads() - before, 1u);

  Put(Current, "[SimConnect]\nPort=7001\nMaxReceiveSize=90000\nDisableNagle=1\n");
  SetRegistryPort(false, 4322);
  open(0, settings);
  EXPECT_STREQ(settings.port, "7001");
  EXPECT_TRUE(ReadPortFromRegistry(false, port));
  EXPECT_STREQ(port, "4322");
  Remove(Current);
  open(0, settings);
  EXPECT_STREQ(settings.port, "4322") << "the registry's port, the file being gone";
}

// A file rewritten in place through a shared mapping keeps its size, and its
// times need not change: once the mapping's page has been written (which
// stamps the file), later writes through it stamp nothing until the page is
// written back. The file is left alone, mapped, for longer than any
// timestamp tick, so that nothing about its times looks recent.
TEST_F(SettingsReads, AFileRewrittenInPlaceWithTheSameSizeIsReadAfresh) {
  Put(Current, "[SimConnect]\nAddress=10.0.0.1\n");
  std::string path = PathOf(Current);
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  size_t size = static_cast<size_t>(st.st_size);
  auto* bytes =
      static_cast<char*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ::close(fd);
  ASSERT_NE(bytes, MAP_FAILED);
  size_t at = std::string_view(bytes, size).find("10.0.0.1");
  ASSERT_NE(at, std::string_view::npos);
  bytes[at + 7] = '1';  // the page is written once, as it is
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > st.st_ctim.tv_sec + 2 && now.tv_sec > st.st_mtim.tv_sec + 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ConnectionSettings settings;
  ReadConfig(0, settings);
  EXPECT_STREQ(settings.address, "10.0.0.1");

  bytes[at + 7] = '2';
  ::munmap(bytes, size);
  ReadConfig(0, settings);
  EXPECT_STREQ(settings.address, "10.0.0.2");
}

}  // namespace
}  // namespace orv::test
#endif
