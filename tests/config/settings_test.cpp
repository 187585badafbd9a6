// Connection settings read from SimConnect.cfg in the three candidate folders
// and from the registry. The files go where the folder calls find them: on
// Linux temporary XDG folders, on Windows the documents folders of the (test)
// profile; the current directory is a temporary folder on both.
#include "config/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "orv_build_config.h"
#include "support/config_files.h"
#include "support/seam.h"

#ifndef _WIN32
#include <stdlib.h>
#endif

namespace orv {
namespace {

namespace fs = std::filesystem;
using test::ScopedSeam;

using test::Common;
using test::ConfigFiles;
using test::Current;
using test::Personal;
using test::Where;

// What one case should give: the fields ReadConfig fills in and, separately, the code
// FindConfigSection returns for the same index.
struct Expected {
  int32_t protocol;
  std::string address;
  // A Port key wins over the registry, even when it stands after Protocol in the section.
  std::string port;
  // Files can only raise this. 1000 leaves 41088 in place, 100000 replaces it, and 50000 read
  // after 200000 changes nothing. -1 counts as 4294967295 because the comparison is unsigned.
  uint32_t maxReceiveSize;
  // The last file with the key decides, by its number: 7 is true, while 0 and words such as "yes",
  // which parse as 0, are false.
  bool disableNagle;
  DWORD found;  // FindConfigSection's code
};

// One row of the table. The name also becomes part of the test's name.
struct SettingsCase {
  const char* name;
  // Read in this order and merged key by key: a later value replaces an earlier one, but an empty
  // one, as in "Address=", does not. An entry without a value means that no file is written. The
  // positions must match the values of Where, as the test casts one to the other.
  std::optional<std::string> files[3];  // common, personal, current
  // A registry port is taken when a file selects IPv4 or IPv6 and no port is known yet, and it
  // then stays. With IPv6 in the common file and IPv4 in the current one, the result is IPv4 with
  // the IPv6 port 600.
  const char* registryIPv4;             // null: no value
  const char* registryIPv6;
  // 0 reads the plain section and is never reported missing. Any other index gives 3 when no file
  // has a key in its section, except 0xFFFFFFFF, which skips the files and reports 0.
  DWORD index;
  Expected expected;
};

const Expected kDefaults{ProtocolPipe, "", "", 41088, false, 0};

// Works on its own copy, so kDefaults stays as it is for the other rows. The change is a plain
// function pointer, so the lambdas passed in can't capture anything.
Expected With(Expected e, void (*change)(Expected&)) {
  change(e);
  return e;
}

// Sets every key to something other than its default and adds a section numbered 4294967295. Index
// 0xFFFFFFFF can therefore give the defaults only if none of this is read.
const std::string kEverything =
    "[SimConnect]\nProtocol=IPv4\nAddress=h\nPort=1\nMaxReceiveSize=90000\nDisableNagle=1\n"
    "[SimConnect.4294967295]\nPort=2\n";

// Each row isolates one rule of the merge. Protocol names match in any case; AUTO goes back to the
// pipe, and an unknown or empty one keeps the protocol set before. A section holding only comments
// or blank lines counts as missing. Section names must match whole, so index 2 doesn't pick up
// [SimConnect.20], and index 0 doesn't pick up [simconnect.0].
std::vector<SettingsCase> Cases() {
  const std::string sc = "[SimConnect]\n";
  return {
      {"NoFileIndex0", {}, nullptr, nullptr, 0, kDefaults},
      {"NoFileIndex1", {}, nullptr, nullptr, 1, With(kDefaults, [](Expected& e) { e.found = 3; })},
      {"IndexAllOnesIgnoresFiles",
       {kEverything, kEverything, kEverything},
       "500",
       "600",
       0xFFFFFFFF,
       kDefaults},
      {"Index0WithoutSection",
       {"[SimConnect.1]\nPort=1\n", std::nullopt, "[simconnect.0]\nPort=2\n"},
       nullptr,
       nullptr,
       0,
       kDefaults},
      {"Index3OnlyInUsersFile",
       {sc + "Port=1\n", "[SimConnect.3]\nProtocol=IPv6\nAddress=::1\nPort=3333\n",
        "[SimConnect.2]\nPort=2\n"},
       nullptr,
       nullptr,
       3,
       {ProtocolIPv6, "::1", "3333", 41088, false, 0}},
      {"EmptySectionCountsAsMissing",
       {"[SimConnect.3]\n", "[SimConnect.3]\n; a comment only\n",
        "[SimConnect.3]\n\n[Other]\nPort=1\n"},
       nullptr,
       nullptr,
       3,
       With(kDefaults, [](Expected& e) { e.found = 3; })},
      {"Index2ReadsOnlyItsSection",
       {std::nullopt, std::nullopt,
        sc + "Port=0\nAddress=zero\n[SimConnect.2]\nAddress=two\n[SimConnect.20]\nPort=20\n"},
       nullptr,
       nullptr,
       2,
       With(kDefaults, [](Expected& e) { e.address = "two"; })},
      {"LaterFileOverridesKeyByKey",
       {sc + "Address=common\nPort=100\n", std::nullopt, sc + "Port=300\nAddress=\n"},
       nullptr,
       nullptr,
       0,
       {ProtocolPipe, "common", "300", 41088, false, 0}},
      {"LowerCaseIPv6AndSectionPortBeatsRegistry",
       {std::nullopt, std::nullopt, sc + "Protocol=ipv6\nPort=1\n"},
       "500",
       "600",
       0,
       {ProtocolIPv6, "", "1", 41088, false, 0}},
      {"UnknownKeywordKeepsProtocol",
       {sc + "Protocol=IPv4\n", sc + "Protocol=TCP\n", sc + "Protocol=\n"},
       "500",
       "600",
       0,
       {ProtocolIPv4, "", "500", 41088, false, 0}},
      {"AutoSelectsPipe",
       {sc + "Protocol=IPv4\nPort=5\n", std::nullopt, sc + "Protocol=AUTO\n"},
       nullptr,
       nullptr,
       0,
       {ProtocolPipe, "", "5", 41088, false, 0}},
      {"IPv4TakesRegistryPort",
       {std::nullopt, std::nullopt, sc + "Protocol=IPv4\n"},
       "500",
       "600",
       0,
       {ProtocolIPv4, "", "500", 41088, false, 0}},
      {"IPv4WithoutRegistryValue",
       {std::nullopt, std::nullopt, sc + "Protocol=IPv4\n"},
       nullptr,
       "600",
       0,
       {ProtocolIPv4, "", "", 41088, false, 0}},
      {"IPv4WithoutRegistryKey",
       {std::nullopt, std::nullopt, sc + "Protocol=IPv4\n"},
       nullptr,
       nullptr,
       0,
       {ProtocolIPv4, "", "", 41088, false, 0}},
      {"SectionPortBeatsRegistryPort",
       {std::nullopt, std::nullopt, sc + "Protocol=IPv4\nPort=700\n"},
       "500",
       "600",
       0,
       {ProtocolIPv4, "", "700", 41088, false, 0}},
      {"IPv6ThenIPv4KeepsIPv6Port",
       {sc + "Protocol=IPv6\n", std::nullopt, sc + "Protocol=IPv4\n"},
       "500",
       "600",
       0,
       {ProtocolIPv4, "", "600", 41088, false, 0}},
      {"IPv6KeepsEarlierPort",
       {sc + "Port=5\n", std::nullopt, sc + "Protocol=IPv6\n"},
       "500",
       "600",
       0,
       {ProtocolIPv6, "", "5", 41088, false, 0}},
      {"MaxReceiveSizeBelowDefault",
       {std::nullopt, std::nullopt, sc + "MaxReceiveSize=1000\n"},
       nullptr,
       nullptr,
       0,
       kDefaults},
      {"MaxReceiveSizeAboveDefault",
       {std::nullopt, std::nullopt, sc + "MaxReceiveSize=100000\n"},
       nullptr,
       nullptr,
       0,
       With(kDefaults, [](Expected& e) { e.maxReceiveSize = 100000; })},
      {"MaxReceiveSizeNotLoweredLater",
       {sc + "MaxReceiveSize=200000\n", std::nullopt, sc + "MaxReceiveSize=50000\n"},
       nullptr,
       nullptr,
       0,
       With(kDefaults, [](Expected& e) { e.maxReceiveSize = 200000; })},
      {"MaxReceiveSizeMinusOne",
       {std::nullopt, sc + "MaxReceiveSize=-1\n", sc + "MaxReceiveSize=big\n"},
       nullptr,
       nullptr,
       0,
       With(kDefaults, [](Expected& e) { e.maxReceiveSize = 4294967295u; })},
      {"DisableNagleOneThenZero",
       {sc + "DisableNagle=1\n", std::nullopt, sc + "DisableNagle=0\n"},
       nullptr,
       nullptr,
       0,
       kDefaults},
      {"DisableNagleWordIsFalse",
       {sc + "DisableNagle=1\n", std::nullopt, sc + "DisableNagle=yes\n"},
       nullptr,
       nullptr,
       0,
       kDefaults},
      {"DisableNagleNumber",
       {sc + "DisableNagle=0\n", std::nullopt, sc + "DisableNagle= 7 \n"},
       nullptr,
       nullptr,
       0,
       With(kDefaults, [](Expected& e) { e.disableNagle = true; })},
      {"LongValueCutAt2047",
       {std::nullopt, sc + "Address=" + std::string(3000, 'a') + "\n", std::nullopt},
       nullptr,
       nullptr,
       0,
       With(kDefaults, [](Expected& e) { e.address.assign(2047, 'a'); })},
  };
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SettingsCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class SettingsTable : public ConfigFiles, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsTable, ReadsAsExpected) {
  const SettingsCase& c = GetParam();
  for (int where = 0; where < 3; ++where) {
    // Only files the case supplies are written, so a missing file is tested as well as an empty
    // section.
    if (c.files[where]) Put(static_cast<Where>(where), *c.files[where]);
  }
  if (c.registryIPv4) SetRegistryPort("SimConnect_Port_IPv4", c.registryIPv4);
  if (c.registryIPv6) SetRegistryPort("SimConnect_Port_IPv6", c.registryIPv6);

  // Called before ReadConfig and without its result: the two must agree on the files, not on
  // shared state.
  EXPECT_EQ(FindConfigSection(c.index), c.expected.found);
  ConnectionSettings settings;
  std::memset(&settings, 0x5A, sizeof(settings));  // every field must be set
  ReadConfig(c.index, settings);
  EXPECT_EQ(settings.protocol, c.expected.protocol);
  EXPECT_EQ(settings.address, c.expected.address);
  EXPECT_EQ(settings.port, c.expected.port);
  EXPECT_EQ(settings.maxReceiveSize, c.expected.maxReceiveSize);
  EXPECT_EQ(settings.disableNagle, c.expected.disableNagle);
}

// GoogleTest accepts only letters, digits and underscores in these names and needs each to be
// unique, so a new case must keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, SettingsTable, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigFiles, RegistryPortOfExactly20BytesWithoutNul) {
  // Fills the 20-byte registry buffer to the last byte, leaving no room there for a terminating
  // zero.
  const std::string twenty = "12345678901234567890";
  struct Case {
    // The length is given for the value with a zero inside, as the string would otherwise end at
    // that zero. Its literal is split because "\0567" would be read as the octal escape \056
    // followed by 7.
    std::string bytes;
    bool read;
    std::string port;
  } cases[] = {
      {twenty, true, twenty},
      {twenty + "1", false, ""},  // longer than the buffer
      {std::string("123\0"
                   "567",
                   7),
       true, "123"},
  };
  for (const Case& r : cases) {
    SetRegistryBytes("SimConnect_Port_IPv4", r.bytes);
    char port[kConfigValueSize];
    // With no zero in the buffer beforehand, an empty port after a failed read shows that the
    // function itself cleared it.
    std::memset(port, 'Z', sizeof(port));
    EXPECT_EQ(ReadPortFromRegistry(false, port), r.read) << r.bytes;
    EXPECT_EQ(std::string(port), r.port);
    EXPECT_FALSE(ReadPortFromRegistry(true, port));  // no IPv6 value
    EXPECT_STREQ(port, "");
  }
  // Through a file too: the 20 characters become the port.
  SetRegistryBytes("SimConnect_Port_IPv4", twenty);
  Put(Current, "[SimConnect]\nProtocol=IPv4\n");
  ConnectionSettings settings;
  ReadConfig(0, settings);
  EXPECT_EQ(settings.port, twenty);
}

TEST_F(ConfigFiles, CurrentDirectoryThatIsADocumentsFolderReadsLikeOnce) {
  // The personal folder now serves as two candidates, so the same file is read twice. The second
  // pass must change nothing.
  fs::current_path(folders_[Personal]);
  Put(Personal, "[SimConnect]\nProtocol=IPv6\nPort=77\nMaxReceiveSize=50000\nDisableNagle=1\n");
  // Must lose to Port=77 although the file selects IPv6.
  SetRegistryPort("SimConnect_Port_IPv6", "600");
  ConnectionSettings settings;
  ReadConfig(0, settings);
  EXPECT_EQ(settings.protocol, ProtocolIPv6);
  EXPECT_STREQ(settings.port, "77");
  EXPECT_EQ(settings.maxReceiveSize, 50000u);
  EXPECT_TRUE(settings.disableNagle);
  fs::current_path(folders_[Current]);
}

// Candidates whose folder can't be obtained, or whose path doesn't fit, are
// skipped; the others are still read.
struct FailingFolders {
  static HRESULT FailFolder(HWND, int, HANDLE, DWORD, LPSTR path) {
    path[0] = '\0';
    return E_FAIL;
  }
  // Reports a needed size larger than MAX_PATH, as the real call does when the buffer is too
  // small, and writes no path.
  static DWORD TooLongDirectory(DWORD, LPSTR) { return MAX_PATH + 1; }
  static LPSTR FailCombine(LPSTR dest, LPCSTR, LPCSTR) {
    dest[0] = '\0';
    return nullptr;
  }
  static inline int s_calls = 0;
  // S_FALSE is a success too.
  static HRESULT SFalseFolder(HWND hwnd, int csidl, HANDLE token, DWORD flags, LPSTR path) {
    ++s_calls;
    // Goes to the real function through Default(). Calling through g_platform would come straight
    // back here, as the seam has put this function in its place.
    HRESULT hr = g_platform.SHGetFolderPathA.Default()(hwnd, csidl, token, flags, path);
    // Turns S_OK into 1, which is S_FALSE, and passes errors on unchanged.
    return hr == S_OK ? 1 : hr;
  }
};

TEST_F(ConfigFiles, CandidatesThatCannotBeLocatedAreSkipped) {
  // Section 1 is in both files, so it can be reported missing below only when neither file can be
  // reached.
  Put(Common, "[SimConnect]\nPort=100\n[SimConnect.1]\nAddress=one\n");
  Put(Current, "[SimConnect]\nAddress=current\n[SimConnect.1]\nAddress=one\n");
  ConnectionSettings settings;
  {
    // Both documents folders are lost, and with them Port=100; the current directory's file still
    // supplies the address.
    ScopedSeam folders(g_platform.SHGetFolderPathA, &FailingFolders::FailFolder);
    ReadConfig(0, settings);
    EXPECT_STREQ(settings.port, "");
    EXPECT_STREQ(settings.address, "current");
    // Added while the folder seam is still active, so no candidate is left. Both are undone at the
    // end of the block.
    ScopedSeam directory(g_platform.GetCurrentDirectoryA, &FailingFolders::TooLongDirectory);
    ReadConfig(0, settings);
    EXPECT_STREQ(settings.address, "");
    EXPECT_EQ(FindConfigSection(1), kConfigSectionMissing);
  }
  {
    // The folders are found again, but no full path can be built from them, so all three
    // candidates drop out.
    ScopedSeam combine(g_platform.PathCombineA, &FailingFolders::FailCombine);
    ReadConfig(0, settings);
    EXPECT_STREQ(settings.port, "");
    EXPECT_EQ(FindConfigSection(1), kConfigSectionMissing);
  }
  FailingFolders::s_calls = 0;
  ScopedSeam sFalse(g_platform.SHGetFolderPathA, &FailingFolders::SFalseFolder);
  ReadConfig(0, settings);
  // One call for each documents folder; the current directory is obtained through a different
  // function.
  EXPECT_EQ(FailingFolders::s_calls, 2);
  EXPECT_STREQ(settings.port, "100");
  EXPECT_STREQ(settings.address, "current");
}

// A registry that hands back more than it was given room for, or fails.
struct FakeRegistry {
  // The buffer size the caller passed in, kept so that the test can check it.
  static inline DWORD s_offered = 0;
  // The size handed back, which a case may set larger than the buffer.
  static inline DWORD s_reported = 0;
  static inline LSTATUS s_status = ERROR_SUCCESS;
  static inline int s_closed = 0;
  // A made-up handle that is only compared, never used to reach a real key.
  static inline HKEY s_key = reinterpret_cast<HKEY>(0x1234);
  static LSTATUS Open(HKEY, LPCSTR, DWORD, REGSAM, PHKEY key) {
    *key = s_key;
    return ERROR_SUCCESS;
  }
  static LSTATUS Query(HKEY, LPCSTR, LPDWORD, LPDWORD, LPBYTE data, LPDWORD size) {
    s_offered = *size;
    // Fills the whole buffer without a terminating zero. This has to run before the size is
    // overwritten, since the size is the loop's limit.
    for (DWORD i = 0; i < *size; ++i) data[i] = 'x';
    *size = s_reported;
    return s_status;
  }
  static LSTATUS Close(HKEY key) {
    if (key == s_key) ++s_closed;
    return ERROR_SUCCESS;
  }
};

TEST(ReadPortFromRegistry, NeverUsesMoreThanTheTwentyBytesReturned) {
  ScopedSeam open(g_platform.RegOpenKeyExA, &FakeRegistry::Open);
  ScopedSeam query(g_platform.RegQueryValueExA, &FakeRegistry::Query);
  ScopedSeam close(g_platform.RegCloseKey, &FakeRegistry::Close);
  struct Case {
    // The text length must be the smaller of the reported size and 20: 5 gives 5 and 4096 gives
    // 20. With ERROR_MORE_DATA the port is empty although the buffer was filled.
    DWORD reported;
    LSTATUS status;
    bool read;
    size_t length;
  } cases[] = {
      {5, ERROR_SUCCESS, true, 5},
      {4096, ERROR_SUCCESS, true, 20},  // a size beyond the buffer is not believed
      {0, ERROR_SUCCESS, true, 0},
      {21, ERROR_MORE_DATA, false, 0},
  };
  for (const Case& c : cases) {
    FakeRegistry::s_reported = c.reported;
    FakeRegistry::s_status = c.status;
    FakeRegistry::s_closed = 0;
    char port[kConfigValueSize];
    std::memset(port, 'Z', sizeof(port));
    EXPECT_EQ(ReadPortFromRegistry(true, port), c.read);
    EXPECT_EQ(FakeRegistry::s_offered, 20u);
    EXPECT_EQ(std::string(port), std::string(c.length, 'x'));
    // The key is closed exactly once in every case, including the one where the query fails.
    EXPECT_EQ(FakeRegistry::s_closed, 1);
  }
}

TEST(ConfigNumbers, ParseLikeAtoiWithoutOverflow) {
  // Parsing skips leading white space, takes one sign and stops at the first character that isn't
  // a digit, so "- 5" and "--5" give 0. Values out of range stop at the nearest limit: 2147483648
  // gives 2147483647. Leading zeros don't count towards overflow.
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {
      {"", 0},
      {"abc", 0},
      {"  \t\n42", 42},
      {"+7", 7},
      {"-1", -1},
      {"12abc", 12},
      {"- 5", 0},
      {"--5", 0},
      {"2147483647", 2147483647},
      {"2147483648", 2147483647},
      {"-2147483648", INT32_MIN},
      {"-2147483649", INT32_MIN},
      {"99999999999999999999999", 2147483647},
      {"0000000000000000000000012", 12},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseConfigInt(c.text), c.value) << c.text;
}

TEST(ConfigSectionName, BuiltFromTheIndex) {
  // Index 0 has no suffix. The last one is the highest index that names a section to read; its 21
  // characters and the zero need 22 bytes of the buffer.
  const std::pair<DWORD, const char*> cases[] = {
      {0, "SimConnect"}, {7, "SimConnect.7"}, {0xFFFFFFFE, "SimConnect.4294967294"}};
  for (const auto& [index, name] : cases) {
    char section[kSectionNameSize];
    BuildSectionName(index, section);
    EXPECT_STREQ(section, name);
  }
}

}  // namespace
}  // namespace orv
