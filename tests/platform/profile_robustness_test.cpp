// Files that are not sensible settings files: they must read as "not set" or
// cut, never crash or write past the caller's buffer. Runs against the real
// calls on Windows and our reader on Linux.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/platform.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace orv {
namespace {

namespace fs = std::filesystem;

class ProfileRobustness : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("orv_profile_" + std::to_string(std::random_device{}()) + std::to_string(counter_++));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  static std::string Read(const std::string& path, const char* section, const char* key, DWORD size,
                          DWORD* result) {
    std::string buffer(size + 16, 'Z');
    *result =
        g_platform.GetPrivateProfileStringA(section, key, "", buffer.data(), size, path.c_str());
    EXPECT_LT(*result, size);
    EXPECT_EQ(buffer[*result], '\0');
    EXPECT_EQ(buffer.substr(size), std::string(16, 'Z')) << "written past the buffer";
    return buffer.substr(0, *result);
  }

  fs::path dir_;
  static inline int counter_ = 0;
};

TEST_F(ProfileRobustness, LongLineIsCutAndLaterKeysStillRead) {
  // Two such lines keep the file under the size that still counts as a
  // settings file.
  std::string huge(400 << 10, 'x');
  std::string path =
      Write("huge.cfg", "[SimConnect]\nAddress=" + huge + "\n" + huge + "\nPort=5\n");
  DWORD result = 0;
  EXPECT_EQ(Read(path, "SimConnect", "Address", 2048, &result), huge.substr(0, 2047));
  EXPECT_EQ(result, 2047u);
  EXPECT_EQ(Read(path, "SimConnect", "Port", 2048, &result), "5");
  char probe[30];
  EXPECT_EQ(g_platform.GetPrivateProfileSectionA("SimConnect", probe, 30, path.c_str()), 28u);
}

TEST_F(ProfileRobustness, BinaryFilesNeverOverrun) {
  std::mt19937 random(12345);
  for (int round = 0; round < 20; ++round) {
    std::string bytes(4096, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    // Some structure, so that the parser reaches its deeper paths.
    bytes.insert(random() % 2048, "\n[SimConnect]\nPort=");
    std::string path = Write("binary" + std::to_string(round) + ".cfg", bytes);
    DWORD result = 0;
    for (DWORD size : {1u, 2u, 7u, 2048u}) {
      Read(path, "SimConnect", "Port", size, &result);
      Read(path, "SimConnect", "Protocol", size, &result);
      std::string section(size + 16, 'Z');
      DWORD got =
          g_platform.GetPrivateProfileSectionA("SimConnect", section.data(), size, path.c_str());
      if (size >= 2) {
        // Wine writes two NULs into a 1-character buffer; only check sizes
        // that the Windows call handles.
        EXPECT_LE(got, size - 2) << size;
        EXPECT_EQ(section.substr(size), std::string(16, 'Z')) << size;
      }
    }
  }
}

TEST_F(ProfileRobustness, MissingFileOrFolderReadsAsEmpty) {
  fs::create_directories(dir_ / "folder.cfg");
  for (const std::string& path : {(dir_ / "absent.cfg").string(), (dir_ / "folder.cfg").string()}) {
    DWORD result = 1;
    EXPECT_EQ(Read(path, "SimConnect", "Port", 2048, &result), "") << path;
    char probe[30] = {'Z', 'Z'};
    EXPECT_EQ(g_platform.GetPrivateProfileSectionA("SimConnect", probe, 30, path.c_str()), 0u);
    EXPECT_EQ(probe[0], '\0');
    EXPECT_EQ(probe[1], '\0');
  }
}

#ifndef _WIN32
TEST_F(ProfileRobustness, FifoInPlaceOfTheFileDoesNotBlock) {
  std::string path = (dir_ / "fifo.cfg").string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  DWORD result = 1;
  EXPECT_EQ(Read(path, "SimConnect", "Port", 2048, &result), "");
}

// A settings file is small: one over 1 MiB reads as unreadable (every key
// empty), whatever it holds, and one that never ends is refused at that
// size instead of filling memory.
TEST_F(ProfileRobustness, AFileOverOneMebibyteOrOneThatNeverEndsReadsAsAbsent) {
  const std::string head = "[SimConnect]\nPort=5\n";
  auto padded = [&](size_t total) {
    std::string text = head;
    while (text.size() + 64 <= total) text += ";" + std::string(62, 'p') + "\n";
    return text + std::string(total - text.size(), ' ');
  };
  std::string atLimit = Write("at_limit.cfg", padded(1 << 20));
  std::string over = Write("over.cfg", padded((1 << 20) + 1));
  std::string endless = (dir_ / "endless.cfg").string();
  ASSERT_EQ(::symlink("/proc/self/pagemap", endless.c_str()), 0);
  struct Case {
    std::string path;
    const char* port;
  };
  for (const Case& k : {Case{atLimit, "5"}, Case{over, ""}, Case{endless, ""}}) {
    DWORD result = 1;
    EXPECT_EQ(Read(k.path, "SimConnect", "Port", 2048, &result), k.port) << k.path;
    char probe[30] = {'Z', 'Z'};
    EXPECT_EQ(g_platform.GetPrivateProfileSectionA("SimConnect", probe, 30, k.path.c_str()) > 0,
              k.port[0] != '\0')
        << k.path;
  }
}

TEST_F(ProfileRobustness, TinyBuffersAreHandled) {
  std::string path = Write("small.cfg", "[SimConnect]\nPort=500\n");
  char one[2] = {'Z', 'Z'};
  EXPECT_EQ(g_platform.GetPrivateProfileSectionA("SimConnect", one, 1, path.c_str()), 0u);
  EXPECT_EQ(one[0], '\0');
  EXPECT_EQ(one[1], 'Z');
  EXPECT_EQ(g_platform.GetPrivateProfileSectionA("SimConnect", one, 0, path.c_str()), 0u);
  EXPECT_EQ(g_platform.GetPrivateProfileStringA("SimConnect", "Port", "", one, 0, path.c_str()),
            0u);
  EXPECT_EQ(one[1], 'Z');
}
#endif

}  // namespace
}  // namespace orv
