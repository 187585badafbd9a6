// The folder calls that locate settings files, on Linux: the XDG
// configuration folders, PathCombineA and GetCurrentDirectoryA.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/platform.h"

namespace orv {
namespace {

// Sets or clears an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, since setenv may invalidate the pointer.
    if (const char* old = ::getenv(name)) old_ = old;
    // A null value removes the variable; an empty string sets it to empty. The tests need both.
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object, as a literal does.
  const char* name_;
  // Empty when the variable was not set, so that the destructor removes it instead of setting it
  // to "".
  std::optional<std::string> old_;
};

std::string Folder(int csidl, HRESULT* hr) {
  // The starting text makes a call that leaves the buffer alone visible to the caller.
  char path[MAX_PATH] = "unchanged";
  *hr = g_platform.SHGetFolderPathA(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path);
  return path;
}

TEST(ProfileFolders, DocumentsFoldersAreTheXdgConfigFolders) {
  // Unset, empty and relative values all give the default. A relative first entry is not skipped
  // in favour of the next: "relative:/abs" gives /etc/xdg, not /abs. Trailing slashes are dropped.
  struct Case {
    const char* configDirs;
    const char* configHome;
    const char* home;
    const char* common;
    const char* personal;
  } cases[] = {
      {"/sys/cfg:/other", "/home/u/cfg/", "/home/u", "/sys/cfg", "/home/u/cfg"},
      {nullptr, nullptr, "/home/u", "/etc/xdg", "/home/u/.config"},
      {"", "", "/home/u/", "/etc/xdg", "/home/u/.config"},
      {"relative:/abs", "relative", "/home/u", "/etc/xdg", "/home/u/.config"},
  };
  for (const Case& c : cases) {
    ScopedEnv dirs("XDG_CONFIG_DIRS", c.configDirs);
    ScopedEnv home("XDG_CONFIG_HOME", c.configHome);
    ScopedEnv userHome("HOME", c.home);
    HRESULT hr = E_FAIL;
    EXPECT_EQ(Folder(CSIDL_COMMON_DOCUMENTS, &hr), c.common);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(Folder(CSIDL_PERSONAL, &hr), c.personal);
    EXPECT_EQ(hr, S_OK);
  }
}

TEST(ProfileFolders, FolderThatDoesNotFitOrIsUnknownFails) {
  std::string longFolder = "/" + std::string(MAX_PATH, 'a');
  ScopedEnv home("XDG_CONFIG_HOME", longFolder.c_str());
  HRESULT hr = S_OK;
  // A folder of 261 characters gives an empty path, not a cut one that could name some other
  // folder.
  EXPECT_EQ(Folder(CSIDL_PERSONAL, &hr), "");
  EXPECT_LT(hr, 0);
  Folder(0x1234, &hr);
  EXPECT_LT(hr, 0);
  ScopedEnv noHome("HOME", nullptr);
  // Destructors run in reverse order, so this one puts the long folder back before home restores
  // the value from before the test.
  ScopedEnv noXdg("XDG_CONFIG_HOME", nullptr);
  Folder(CSIDL_PERSONAL, &hr);
  EXPECT_LT(hr, 0);
}

TEST(ProfileFolders, PathCombineJoinsAndRefusesOverflow) {
  char out[MAX_PATH];
  EXPECT_EQ(g_platform.PathCombineA(out, "/etc/xdg", "SimConnect.cfg"), out);
  EXPECT_STREQ(out, "/etc/xdg/SimConnect.cfg");
  EXPECT_EQ(g_platform.PathCombineA(out, "/", "SimConnect.cfg"), out);
  EXPECT_STREQ(out, "/SimConnect.cfg");
  // An absolute second part replaces the folder.
  EXPECT_EQ(g_platform.PathCombineA(out, "/etc", "/abs/file"), out);
  EXPECT_STREQ(out, "/abs/file");
  // dest may be the folder itself.
  char inPlace[MAX_PATH] = "/work";
  EXPECT_EQ(g_platform.PathCombineA(inPlace, inPlace, "x.cfg"), inPlace);
  EXPECT_STREQ(inPlace, "/work/x.cfg");

  // 259 characters fit in MAX_PATH; 260 don't.
  std::string folder = "/" + std::string(MAX_PATH - 1 - 1 - 14 - 1, 'a');
  // The folder is a slash and 243 letters, 244 in all; a separator and the 14 characters of the
  // file name make 259, leaving one byte for the NUL.
  EXPECT_EQ(g_platform.PathCombineA(out, folder.c_str(), "SimConnect.cfg"), out);
  EXPECT_EQ(std::string(out).size(), size_t{MAX_PATH - 1});
  folder += "a";
  // One letter more fails with null and empties out, which still held the previous result.
  EXPECT_EQ(g_platform.PathCombineA(out, folder.c_str(), "SimConnect.cfg"), nullptr);
  EXPECT_STREQ(out, "");
}

TEST(ProfileFolders, CurrentDirectoryReportsLengthOrNeededSize) {
  char expected[4096];
  ASSERT_NE(::getcwd(expected, sizeof(expected)), nullptr);
  DWORD length = static_cast<DWORD>(std::string(expected).size());
  char buffer[4096];
  EXPECT_EQ(g_platform.GetCurrentDirectoryA(sizeof(buffer), buffer), length);
  EXPECT_STREQ(buffer, expected);
  char small[4] = {'Z', 'Z', 'Z', 'Z'};
  // The size passed is the path length, not the real size of small, so this relies on the call
  // writing nothing when the path does not fit. For "/work", size 5 returns 6.
  EXPECT_EQ(g_platform.GetCurrentDirectoryA(length, small), length + 1);  // no room for the NUL
  EXPECT_EQ(small[0], 'Z');
  EXPECT_EQ(g_platform.GetCurrentDirectoryA(0, nullptr), length + 1);
}

}  // namespace
}  // namespace orv
#endif
