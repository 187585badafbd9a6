#include "config/settings.h"

#include "platform/format_bounded.h"
#include "wire/simulator_peer.h"

namespace orv {
namespace {

constexpr const char kConfigFileName[] = "SimConnect.cfg";

// Copies up to and including the NUL without checking bounds, so dest must be at least as large as
// the text. Values and their destination fields share kConfigValueSize for this reason.
void CopyText(char* dest, const char* src) {
  while ((*dest++ = *src++) != '\0') {
  }
}

}  // namespace

bool LocateConfigFile(int which, char (&path)[MAX_PATH]) {
  char folder[MAX_PATH];
  folder[0] = '\0';
  if (which < 2) {
    int csidl = which == 0 ? CSIDL_COMMON_DOCUMENTS : CSIDL_PERSONAL;
    HRESULT hr = g_platform.SHGetFolderPathA(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, folder);
    if (hr < 0) return false;
  } else {
    DWORD length = g_platform.GetCurrentDirectoryA(MAX_PATH, folder);
    // On success the length is below the buffer's size; a larger result is
    // the size the directory would need.
    if (length == 0 || length >= MAX_PATH) return false;
  }
  // PathCombineA gives null when the joined path does not fit, which counts as a file that can't
  // be located.
  return g_platform.PathCombineA(path, folder, kConfigFileName) != nullptr;
}

void ReadConfigValue(const char* path, const char* section, const char* key,
                     char (&value)[kConfigValueSize]) {
  value[0] = '\0';
  g_platform.GetPrivateProfileStringA(section, key, "", value, kConfigValueSize, path);
  value[kConfigValueSize - 1] = '\0';
}

int32_t ProtocolFromKeyword(const char* value) {
  if (g_platform.lstrcmpiA(value, "Auto") == 0 || g_platform.lstrcmpiA(value, "Pipe") == 0)
    return ProtocolPipe;
  if (g_platform.lstrcmpiA(value, "IPv4") == 0) return ProtocolIPv4;
  if (g_platform.lstrcmpiA(value, "IPv6") == 0) return ProtocolIPv6;
  return 0;
}

namespace {

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

int32_t ParseConfigInt(const char* text) {
  while (IsSpace(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  // Accumulate the magnitude up to one past INT32_MAX, then saturate.
  const uint32_t limit = negative ? 0x80000000u : 0x7FFFFFFFu;
  uint32_t magnitude = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    uint32_t digit = static_cast<uint32_t>(*text - '0');
    // Tested before multiplying, so the sum can't wrap. With limit 2147483647 and magnitude
    // 214748364, a digit 7 passes (2147483640 / 10 is 214748364) but a digit 8 saturates
    // (2147483639 / 10 is 214748363).
    if (magnitude > (limit - digit) / 10) {
      magnitude = limit;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  // 2147483648 has no positive int32_t form to negate, so INT32_MIN is returned directly.
  if (negative) return magnitude == 0x80000000u ? INT32_MIN : -static_cast<int32_t>(magnitude);
  return static_cast<int32_t>(magnitude);
}

void BuildSectionName(DWORD configIndex, char (&name)[kSectionNameSize]) {
  if (configIndex == 0) {
    CopyText(name, "SimConnect");
    return;
  }
  // At most 21 characters, so never cut.
  FormatBounded(name, kSectionNameSize, "SimConnect.%u", static_cast<unsigned>(configIndex));
}

bool ReadPortFromRegistry(bool ipv6, char (&port)[kConfigValueSize]) {
  port[0] = '\0';
  SettingsRead reading;
  HKEY key = nullptr;
  if (g_platform.RegOpenKeyExA(HKEY_CURRENT_USER, peer::kRegistryKey, 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  BYTE data[kRegistryPortSize] = {};
  DWORD size = sizeof(data);
  const char* name = ipv6 ? peer::kPortValueIPv6 : peer::kPortValueIPv4;
  bool read =
      g_platform.RegQueryValueExA(key, name, nullptr, nullptr, data, &size) == ERROR_SUCCESS;
  if (read) {
    // The returned bytes up to the first NUL, or all of them; never more than
    // the buffer holds, whatever size the call reports.
    DWORD count = size < sizeof(data) ? size : static_cast<DWORD>(sizeof(data));
    DWORD i = 0;
    for (; i < count && data[i] != 0; ++i) port[i] = static_cast<char>(data[i]);
    port[i] = '\0';
  }
  g_platform.RegCloseKey(key);
  return read;
}

void ReadConfigFile(const char* path, DWORD configIndex, ConnectionSettings& settings) {
  SettingsRead reading;
  char section[kSectionNameSize];
  BuildSectionName(configIndex, section);
  char value[kConfigValueSize];

  ReadConfigValue(path, section, "Protocol", value);
  int32_t protocol = ProtocolFromKeyword(value);
  if (protocol != 0) settings.protocol = protocol;
  if (protocol != ProtocolPipe && protocol != 0 && settings.port[0] == '\0')
    ReadPortFromRegistry(protocol == ProtocolIPv6, settings.port);

  ReadConfigValue(path, section, "Address", value);
  if (value[0] != '\0') CopyText(settings.address, value);

  ReadConfigValue(path, section, "Port", value);
  if (value[0] != '\0') CopyText(settings.port, value);

  ReadConfigValue(path, section, "MaxReceiveSize", value);
  if (value[0] != '\0') {
    // Taken unsigned, so a negative number counts as a very large one.
    uint32_t size = static_cast<uint32_t>(ParseConfigInt(value));
    if (size > settings.maxReceiveSize) settings.maxReceiveSize = size;
  }

  ReadConfigValue(path, section, "DisableNagle", value);
  if (value[0] != '\0') settings.disableNagle = ParseConfigInt(value) != 0;
}

void ReadConfig(DWORD configIndex, ConnectionSettings& settings) {
  settings.protocol = ProtocolPipe;
  settings.address[0] = '\0';
  settings.port[0] = '\0';
  settings.maxReceiveSize = kDefaultMaxReceiveSize;
  settings.disableNagle = false;
  if (configIndex == kConfigIndexNoFiles) return;
  SettingsRead reading;
  for (int which = 0; which < kConfigCandidateCount; ++which) {
    char path[MAX_PATH];
    if (LocateConfigFile(which, path)) ReadConfigFile(path, configIndex, settings);
  }
}

bool SectionExists(const char* path, DWORD configIndex) {
  char section[kSectionNameSize];
  BuildSectionName(configIndex, section);
  char buffer[kSectionProbeSize];
  // Only whether something came back matters, so a section cut to fit the small buffer still
  // counts.
  return g_platform.GetPrivateProfileSectionA(section, buffer, kSectionProbeSize, path) > 0;
}

DWORD FindConfigSection(DWORD configIndex) {
  if (configIndex == 0 || configIndex == kConfigIndexNoFiles) return kConfigSectionFound;
  SettingsRead reading;
  for (int which = 0; which < kConfigCandidateCount; ++which) {
    char path[MAX_PATH];
    if (LocateConfigFile(which, path) && SectionExists(path, configIndex)) {
      return kConfigSectionFound;
    }
  }
  return kConfigSectionMissing;
}

}  // namespace orv
