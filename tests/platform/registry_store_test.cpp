// The registry stand-in on Linux: values written through the store are read
// back through RegOpenKeyExA/RegQueryValueExA from the per-user text file.
#ifndef _WIN32
#include "platform/posix/registry_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using posix::RegistryStoreDeleteValue;
using posix::RegistryStoreSetBinary;
using posix::RegistryStoreSetString;

// The hand-written file in a later test spells this path in lower case with a trailing backslash,
// so lookups have to ignore both differences.
constexpr char kKey[] = "SOFTWARE\\Test Vendor\\Test Product";

// Gives each test its own empty directory through XDG_CONFIG_HOME, so the store never touches the
// user's real file. The variable belongs to the whole process, so two of these tests must not run
// at once in one process.
class RegistryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orv_registry_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    // Copied before setenv, which may invalidate the pointer getenv returned. An unset variable
    // leaves old_ empty, and TearDown then unsets it again instead of setting an empty string.
    if (const char* old = ::getenv("XDG_CONFIG_HOME")) old_ = old;
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    old_ ? ::setenv("XDG_CONFIG_HOME", old_->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ignored);
  }
  fs::path StoreFile() const { return dir_ / "orvastrell" / "registry.txt"; }

  // Opens kKey, queries `name` into a buffer of `size`, closes.
  static LSTATUS Query(const char* name, DWORD size, std::string* data, DWORD* reported) {
    // When the open fails, its status is returned at once and neither `data` nor `reported` is
    // changed, so callers must not read them after such a result.
    HKEY key = nullptr;
    LSTATUS status = g_platform.RegOpenKeyExA(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS) return status;
    // Eight guard bytes follow the size that the call is told about. With size 3 the buffer holds
    // 11 bytes, and the last 8 must still be 'Z' afterwards. On failure the caller gets the whole
    // offered part, so it can see that nothing was written there.
    std::string buffer(size + 8, 'Z');
    *reported = size;
    status = g_platform.RegQueryValueExA(key, name, nullptr, nullptr,
                                         reinterpret_cast<LPBYTE>(buffer.data()), reported);
    EXPECT_EQ(buffer.substr(size), std::string(8, 'Z')) << "written past the buffer";
    *data = buffer.substr(0, status == ERROR_SUCCESS ? *reported : size);
    EXPECT_EQ(g_platform.RegCloseKey(key), ERROR_SUCCESS);
    return status;
  }

  fs::path dir_;
  std::optional<std::string> old_;
};

TEST_F(RegistryStore, MissingFileOrKeyFailsToOpen) {
  // Starts non-null so that the null check below proves the failed open cleared it.
  HKEY key = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(g_platform.RegOpenKeyExA(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  // The file now exists but holds a different key, so the next failure comes from the missing key
  // and not from a missing file.
  ASSERT_EQ(RegistryStoreSetString(HKEY_CURRENT_USER, "SOFTWARE\\Other", "v", "1"), ERROR_SUCCESS);
  EXPECT_EQ(g_platform.RegOpenKeyExA(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  // A parent of a stored key exists.
  ASSERT_EQ(g_platform.RegOpenKeyExA(HKEY_CURRENT_USER, "software", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  EXPECT_EQ(g_platform.RegCloseKey(key), ERROR_SUCCESS);
  // The first close retires the handle, so closing it again is an error.
  EXPECT_EQ(g_platform.RegCloseKey(key), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryStore, StringsComeBackWithTheirNulAndTooSmallBuffersGetNothing) {
  ASSERT_EQ(RegistryStoreSetString(HKEY_CURRENT_USER, kKey, "Port", "500"), ERROR_SUCCESS);
  std::string data;
  DWORD reported = 0;
  EXPECT_EQ(Query("port", 20, &data, &reported), ERROR_SUCCESS);  // names ignore case
  // Three characters plus the terminating NUL.
  EXPECT_EQ(reported, 4u);
  EXPECT_EQ(data, std::string("500\0", 4));
  // Three bytes would hold the text without its NUL, yet nothing is copied; the call reports the 4
  // bytes it needs.
  EXPECT_EQ(Query("Port", 3, &data, &reported), ERROR_MORE_DATA);
  EXPECT_EQ(reported, 4u);
  EXPECT_EQ(data, "ZZZ");
  EXPECT_EQ(Query("Missing", 20, &data, &reported), ERROR_FILE_NOT_FOUND);

  // Replacing and deleting.
  ASSERT_EQ(RegistryStoreSetString(HKEY_CURRENT_USER, kKey, "PORT", "6000"), ERROR_SUCCESS);
  EXPECT_EQ(Query("Port", 20, &data, &reported), ERROR_SUCCESS);
  EXPECT_EQ(data, std::string("6000\0", 5));
  EXPECT_EQ(RegistryStoreDeleteValue(HKEY_CURRENT_USER, kKey, "Port"), ERROR_SUCCESS);
  // Not found on the second delete shows that writing "PORT" replaced "Port" and did not add a
  // second entry.
  EXPECT_EQ(RegistryStoreDeleteValue(HKEY_CURRENT_USER, kKey, "Port"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Query("Port", 20, &data, &reported), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryStore, ArbitraryTextAndBytesSurviveTheTextFile) {
  // These characters also have a meaning in the file's own syntax, so they survive only if the
  // writer escapes them and the reader undoes it.
  const std::string tricky = "a\"b\\c\nd\te=[x]";
  ASSERT_EQ(RegistryStoreSetString(HKEY_CURRENT_USER, kKey, "Tricky \"name\"", tricky.c_str()),
            ERROR_SUCCESS);
  // The NUL in the middle means the length must come from the size argument; no terminator is
  // added to binary data, so 5 bytes come back.
  const char bytes[] = {'1', '2', '\0', '\xff', '\n'};
  ASSERT_EQ(RegistryStoreSetBinary(HKEY_CURRENT_USER, kKey, "Bytes", bytes, sizeof(bytes)),
            ERROR_SUCCESS);
  std::string data;
  DWORD reported = 0;
  EXPECT_EQ(Query("Tricky \"name\"", 64, &data, &reported), ERROR_SUCCESS);
  EXPECT_EQ(data, tricky + std::string(1, '\0'));
  EXPECT_EQ(Query("Bytes", 64, &data, &reported), ERROR_SUCCESS);
  EXPECT_EQ(data, std::string(bytes, sizeof(bytes)));
}

TEST_F(RegistryStore, HandEditedFileIsRead) {
  fs::create_directories(StoreFile().parent_path());
  // The same path under another root must not match, the first of two equal names wins, and a line
  // that is no value is skipped without losing those after it. The \x41 escape decodes to 'A',
  // giving "7A" plus NUL, 3 bytes.
  std::ofstream(StoreFile()) << "# edited by hand\n"
                                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test Vendor\\Test Product]\n"
                                "\"Port\"=\"wrong root\"\n"
                                "[hkey_current_user\\software\\test vendor\\test product\\]\n"
                                "  \"Port\" = \"7\\x41\"  \n"
                                "\"Port\"=\"second\"\n"
                                "not a value line\n"
                                "\"Raw\"=hex:41, 42,43\n"
                                "@=\"default\"\n";
  std::string data;
  DWORD reported = 0;
  EXPECT_EQ(Query("Port", 20, &data, &reported), ERROR_SUCCESS);
  EXPECT_EQ(data, std::string("7A\0", 3));
  EXPECT_EQ(Query("Raw", 20, &data, &reported), ERROR_SUCCESS);
  EXPECT_EQ(data, "ABC");
  // The empty name reads the value written as @.
  EXPECT_EQ(Query("", 20, &data, &reported), ERROR_SUCCESS);
  EXPECT_EQ(data, std::string("default\0", 8));
}

// A store file over 1 MiB is not a registry: it reads as missing, and
// writers leave it as it is rather than rewrite what they cannot read.
TEST_F(RegistryStore, AFileOverOneMebibyteReadsAsMissingAndIsNotRewritten) {
  fs::create_directories(StoreFile().parent_path());
  std::string text = "[HKEY_CURRENT_USER\\SOFTWARE\\Test Vendor\\Test Product]\n\"Port\"=\"7\"\n";
  // Pads with blank lines to 1,048,577 bytes, so the content stays valid and size is the only
  // reason to reject it.
  text += std::string((1 << 20) + 1 - text.size(), '\n');
  std::ofstream(StoreFile(), std::ios::binary) << text;
  std::string data;
  DWORD reported = 0;
  EXPECT_EQ(Query("Port", 20, &data, &reported), ERROR_FILE_NOT_FOUND);
  EXPECT_NE(RegistryStoreSetString(HKEY_CURRENT_USER, kKey, "Other", "1"), ERROR_SUCCESS);
  EXPECT_EQ(fs::file_size(StoreFile()), text.size());

  // Drops one newline, leaving exactly 1,048,576 bytes: the limit itself is accepted.
  text.resize((1 << 20));
  std::ofstream(StoreFile(), std::ios::binary) << text;
  EXPECT_EQ(Query("Port", 20, &data, &reported), ERROR_SUCCESS) << "1 MiB is still read";
  EXPECT_EQ(data, std::string("7\0", 2));
}

TEST_F(RegistryStore, ReadersNeverSeeAHalfWrittenFile) {
  // Written before the reader starts, because the reader counts a missing value as a failure.
  ASSERT_EQ(RegistryStoreSetString(HKEY_CURRENT_USER, kKey, "Port", "1"), ERROR_SUCCESS);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread reader([&] {
    while (!stop.load()) {
      std::string data;
      DWORD reported = 0;
      LSTATUS status = Query("Port", 64, &data, &reported);
      // Only the two complete values pass: "1" with its NUL, or 41 bytes for the 40 sevens and
      // their NUL.
      if (status != ERROR_SUCCESS || (data != std::string("1\0", 2) && data.size() != 41)) {
        failures.fetch_add(1);
      }
    }
  });
  const std::string longValue(40, '7');
  for (int i = 0; i < 200; ++i) {
    // Alternating long and short values makes the file grow and shrink, so a rewrite in place
    // could expose a cut or mixed state.
    const char* value = i % 2 ? "1" : longValue.c_str();
    // EXPECT and not ASSERT: an early return would destroy the reader thread while still joinable,
    // which terminates the process.
    EXPECT_EQ(RegistryStoreSetString(HKEY_CURRENT_USER, kKey, "Port", value), ERROR_SUCCESS);
    EXPECT_EQ(RegistryStoreSetString(HKEY_CURRENT_USER, kKey, "Other", value), ERROR_SUCCESS);
  }
  stop.store(true);
  reader.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace orv
#endif
