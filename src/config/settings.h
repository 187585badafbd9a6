// Connection settings: SimConnect.cfg in up to three folders, and the TCP
// ports that the simulator publishes in the current user's registry.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace orv {

enum : int32_t {
  ProtocolPipe = 1,   // "Auto" and "Pipe"
  ProtocolIPv4 = 2,   // AF_INET
  ProtocolIPv6 = 23,  // AF_INET6 (Windows value)
};

constexpr DWORD kConfigValueSize = 2048;  // every value is read into this many characters
constexpr uint32_t kDefaultMaxReceiveSize = 41088;
constexpr DWORD kConfigIndexNoFiles = 0xFFFFFFFF;  // the index that ignores every file
constexpr DWORD kSectionNameSize = 26;
constexpr DWORD kSectionProbeSize = 30;
constexpr DWORD kRegistryPortSize = 20;  // bytes of a registry port value that are read

// The candidate SimConnect.cfg files, in search order.
constexpr int kConfigCandidateCount = 3;

// FindConfigSection's codes.
constexpr DWORD kConfigSectionFound = 0;
constexpr DWORD kConfigSectionMissing = 3;

struct ConnectionSettings {
  int32_t protocol;
  char address[kConfigValueSize];
  // A TCP port, or a pipe's name. Also holds a registry port (up to 20 bytes).
  char port[kConfigValueSize];
  uint32_t maxReceiveSize;
  bool disableNagle;
};
static_assert(sizeof(ConnectionSettings::port) >= kRegistryPortSize + 1);

// One reading of the settings, for as long as it lives: within it each file
// (and the registry's store) is read once, and the next reading reads them
// afresh. Readings nest; the functions below make one of their own, and an
// open makes one around all of its reading.
class SettingsRead {
 public:
  SettingsRead() { g_platform.BeginSettingsRead(); }
  ~SettingsRead() { g_platform.EndSettingsRead(); }
  SettingsRead(const SettingsRead&) = delete;
  SettingsRead& operator=(const SettingsRead&) = delete;
};

// Fills settings from the defaults and then every SimConnect.cfg found, in
// search order, a later file overriding an earlier one key by key.
void ReadConfig(DWORD configIndex, ConnectionSettings& settings);

// The path of candidate file `which` (0: common documents, 1: the user's
// documents, 2: the current directory); false when it can't be located.
bool LocateConfigFile(int which, char (&path)[MAX_PATH]);

// Reads one key of a section of the file at path into value (empty text when
// the file, section or key is missing), as every setting is read.
void ReadConfigValue(const char* path, const char* section, const char* key,
                     char (&value)[kConfigValueSize]);

// The protocol that a "Protocol" value selects (any case: Auto and Pipe give
// ProtocolPipe), or 0 when it is none of the keywords and leaves it as it was.
int32_t ProtocolFromKeyword(const char* value);

// Applies one file's section for configIndex to settings.
void ReadConfigFile(const char* path, DWORD configIndex, ConnectionSettings& settings);

// kConfigSectionFound when index 0 or kConfigIndexNoFiles, or when some
// candidate file holds the section; kConfigSectionMissing otherwise.
DWORD FindConfigSection(DWORD configIndex);

// Whether the file at path holds a non-empty section for configIndex.
bool SectionExists(const char* path, DWORD configIndex);

// Sets port to the registry's "SimConnect_Port_IPv6" (ipv6) or
// "SimConnect_Port_IPv4" value, or to empty text; returns whether one was read.
bool ReadPortFromRegistry(bool ipv6, char (&port)[kConfigValueSize]);

// The section name for configIndex: "SimConnect" for 0, else "SimConnect.<n>".
void BuildSectionName(DWORD configIndex, char (&name)[kSectionNameSize]);

// The C runtime's atoi, without undefined behaviour: leading white space, an
// optional sign, decimal digits; no digits give 0. Out of range values
// saturate at INT32_MAX / INT32_MIN, as the current Windows runtime does.
int32_t ParseConfigInt(const char* text);

}  // namespace orv
