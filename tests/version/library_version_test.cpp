// The shipped library carries the header's version: in the DLL's version
// resource on Windows, in the shared object's file name and soname on Linux.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "OrvastrellSimConnectVersion.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
#include <limits.h>
#include <stdlib.h>
#endif

namespace {

// Joined once so that the tests below compare against one text: 1, 2 and 3 give "1.2.3".
const std::string kNumbers = std::to_string(ORVASTRELL_VERSION_MAJOR) + "." +
                             std::to_string(ORVASTRELL_VERSION_MINOR) + "." +
                             std::to_string(ORVASTRELL_VERSION_PATCH);

// The other tests look at kNumbers alone, so this comparison is what ties the string macro to the
// three number macros.
TEST(LibraryVersion, StringMatchesTheNumbers) { EXPECT_EQ(ORVASTRELL_VERSION_STRING, kNumbers); }

#ifdef _WIN32

// The value of one string of the resource's first translation, or "" when
// the resource has no such string.
std::string StringValue(std::vector<char>& info, const char* name) {
  // One entry of the translation table. VerQueryValueA points it into info, so it is valid only
  // while that buffer lives.
  struct Translation {
    WORD language;
    WORD codePage;
  }* translation = nullptr;
  UINT length = 0;
  // The length is in bytes; a table too short for one entry is refused before the entry is read.
  if (!VerQueryValueA(info.data(), "\\VarFileInfo\\Translation",
                      reinterpret_cast<void**>(&translation), &length) ||
      length < sizeof *translation) {
    return "";
  }
  char key[128];
  // The block name holds language and code page as four hex digits each: 0x0409 and 0x04B0 give
  // \StringFileInfo\040904b0\FileVersion.
  std::snprintf(key, sizeof key, "\\StringFileInfo\\%04x%04x\\%s", translation->language,
                translation->codePage, name);
  char* value = nullptr;
  if (!VerQueryValueA(info.data(), key, reinterpret_cast<void**>(&value), &length)) return "";
  // The length can include the closing null, which would make the comparison fail: "1.2.3"
  // reported as 6 becomes 5 characters. Testing length > 0 first keeps length - 1 from wrapping
  // around.
  return std::string(value, length > 0 && value[length - 1] == '\0' ? length - 1 : length);
}

TEST(LibraryVersion, DllResourceCarriesVersionNameAndDescription) {
  // The DLL an application loads from beside it.
  HMODULE module = LoadLibraryA("OrvastrellSimConnect.dll");
  ASSERT_NE(module, nullptr);
  char path[MAX_PATH];
  // Asking the loaded module for its path makes the checks read the file that the loader really
  // chose.
  ASSERT_GT(GetModuleFileNameA(module, path, MAX_PATH), 0u);
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(path, &ignored);
  ASSERT_GT(size, 0u) << "no version resource in " << path;
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoA(path, 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_GE(length, sizeof *fixed);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // Each version is packed in two DWORDs, 16 bits a part: 1.2.3 has 0x00010002 in MS and 3 in the
  // high word of LS. The low word of LS is not checked.
  for (auto [ms, ls] : {std::pair{fixed->dwFileVersionMS, fixed->dwFileVersionLS},
                        std::pair{fixed->dwProductVersionMS, fixed->dwProductVersionLS}}) {
    EXPECT_EQ(HIWORD(ms), ORVASTRELL_VERSION_MAJOR);
    EXPECT_EQ(LOWORD(ms), ORVASTRELL_VERSION_MINOR);
    EXPECT_EQ(HIWORD(ls), ORVASTRELL_VERSION_PATCH);
  }
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));

  EXPECT_EQ(StringValue(info, "FileVersion"), kNumbers);
  EXPECT_EQ(StringValue(info, "ProductVersion"), kNumbers);
  EXPECT_EQ(StringValue(info, "ProductName"), "OrvastrellSimConnect");
  EXPECT_EQ(StringValue(info, "OriginalFilename"), "OrvastrellSimConnect.dll");
  EXPECT_NE(StringValue(info, "FileDescription").find("SimConnect"), std::string::npos);
  FreeLibrary(module);
}

#else

TEST(LibraryVersion, SharedObjectIsNamedByMajorAndFullVersion) {
  // A program links the soname, libOrvastrellSimConnect.so.<major>, which
  // leads to the file of the full version.
  const std::string soname =
      "libOrvastrellSimConnect.so." + std::to_string(ORVASTRELL_VERSION_MAJOR);
  const std::string path = std::string(ORV_LIBRARY_DIR) + "/" + soname;
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  char real[PATH_MAX];
  // realpath follows the symbolic links, so real names the file at the end of the chain and not
  // the soname.
  ASSERT_NE(realpath(path.c_str(), real), nullptr);
  const std::string file = real;
  const std::string expected = "/libOrvastrellSimConnect.so." + kNumbers;
  // Without this check a shorter path would wrap the subtraction below, and substr would throw.
  ASSERT_GE(file.size(), expected.size());
  EXPECT_EQ(file.substr(file.size() - expected.size()), expected);

  // The soname the file records, which the dynamic loader and ldconfig use.
  link_map* map = nullptr;
  ASSERT_EQ(dlinfo(library, RTLD_DI_LINKMAP, &map), 0);
  const char* recorded = nullptr;
  const char* strings = nullptr;
  ElfW(Xword) sonameOffset = 0;
  bool haveSoname = false;
  // The soname entry holds only an offset into the string table, and the two entries may come in
  // either order, so both are collected before they are added.
  for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_STRTAB) strings = reinterpret_cast<const char*>(d->d_un.d_ptr);
    if (d->d_tag == DT_SONAME) {
      sonameOffset = d->d_un.d_val;
      haveSoname = true;
    }
  }
  ASSERT_TRUE(haveSoname && strings != nullptr);
  recorded = strings + sonameOffset;
  EXPECT_EQ(std::string(recorded), soname);
  // recorded points into the mapped library, so the library is closed only after the comparison.
  dlclose(library);
}

#endif

}  // namespace
