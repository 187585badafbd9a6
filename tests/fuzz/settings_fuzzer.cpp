// Fuzzes the connection settings: up to three arbitrary SimConnect.cfg files
// (in the system and user configuration folders and the current directory,
// all temporary and made once per process) and arbitrary registry port
// values go through ReadConfig, FindConfigSection and ReadPortFromRegistry.
//
// Input:
//   byte 0       configuration index: value modulo 4: 0 index 0; 1 the index
//                that ignores every file; 2 index 1 + (next byte modulo 8);
//                3 the next four bytes
//   byte         registry: bit 0 the key exists; bit 1 it holds
//                "SimConnect_Port_IPv4"; bit 2 "SimConnect_Port_IPv6"
//   IPv4 value   a length byte (modulo 41), then that many bytes (any bytes,
//                a NUL or none among them)
//   IPv6 value   the same
//   byte         which of the three files exist (bits 0 to 2)
//   the rest     the three files' contents, separated by kFileSeparator
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "fuzz_support.h"
#include "orv_build_config.h"

namespace {

using orv::fuzz::FuzzInput;

constexpr std::string_view kFileSeparator = "\n@@@@\n";
constexpr size_t kLongestRegistryValue = 40;
constexpr DWORD kPortBytes = 20;

struct Folders {
  std::string original;  // libFuzzer's own working directory
  std::string base;
  std::string current;
  std::string files[3];  // common documents, user's documents, current directory
  std::string registry;
};
Folders g_folders;

void RemoveFolders() {
  std::error_code ignored;
  if (!g_folders.base.empty()) std::filesystem::remove_all(g_folders.base, ignored);
}

void MakeFolder(const std::string& path) {
  FUZZ_REQUIRE(::mkdir(path.c_str(), 0700) == 0, "cannot create %s", path.c_str());
}

void WriteFile(const std::string& path, std::string_view text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_REQUIRE(f != nullptr, "cannot write %s", path.c_str());
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

void RemoveFile(const std::string& path) { ::unlink(path.c_str()); }

// The value as the registry store writes raw bytes.
std::string HexLine(const char* name, std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string line = std::string("\"") + name + "\"=hex:";
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char u = static_cast<unsigned char>(bytes[i]);
    if (i) line.push_back(',');
    line.push_back(kHex[u >> 4]);
    line.push_back(kHex[u & 15]);
  }
  return line + "\n";
}

struct RegistryValue {
  bool present = false;
  std::string bytes;

  // What ReadPortFromRegistry must give: the bytes up to the first NUL when
  // at most 20 were stored, else nothing.
  bool Readable() const { return present && bytes.size() <= kPortBytes; }
  std::string Port() const {
    if (!Readable()) return std::string();
    return std::string(bytes.c_str(), ::strnlen(bytes.data(), bytes.size()));
  }
};

RegistryValue ReadRegistryValue(FuzzInput& in, bool present) {
  RegistryValue v;
  size_t got;
  const uint8_t* bytes = in.Bytes(in.U8() % (kLongestRegistryValue + 1), &got);
  v.present = present;
  v.bytes.assign(reinterpret_cast<const char*>(bytes), got);
  return v;
}

bool ContainsWord(std::string_view text, std::string_view lowerWord) {
  if (text.size() < lowerWord.size()) return false;
  for (size_t i = 0; i + lowerWord.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < lowerWord.size() && (text[i + j] | 0x20) == lowerWord[j]) ++j;
    if (j == lowerWord.size()) return true;
  }
  return false;
}

void CheckText(const char* text, const char* what) {
  FUZZ_REQUIRE(std::memchr(text, '\0', orv::kConfigValueSize) != nullptr,
               "%s is not terminated within its %u characters", what,
               static_cast<unsigned>(orv::kConfigValueSize));
}

void CheckDefaults(const orv::ConnectionSettings& s, const char* why) {
  FUZZ_REQUIRE(s.protocol == orv::ProtocolPipe && s.address[0] == '\0' && s.port[0] == '\0' &&
                   s.maxReceiveSize == 41088 && !s.disableNagle,
               "%s, yet not the defaults: protocol %d address '%.40s' port '%.40s' max %u "
               "nagle %d",
               why, s.protocol, s.address, s.port, s.maxReceiveSize, s.disableNagle);
}

bool SameSettings(const orv::ConnectionSettings& a, const orv::ConnectionSettings& b) {
  return a.protocol == b.protocol && std::strcmp(a.address, b.address) == 0 &&
         std::strcmp(a.port, b.port) == 0 && a.maxReceiveSize == b.maxReceiveSize &&
         a.disableNagle == b.disableNagle;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char base[] = "/tmp/orv-fuzz-settings-XXXXXX";
  FUZZ_REQUIRE(::mkdtemp(base) != nullptr, "cannot create a temporary folder");
  g_folders.base = base;
  std::atexit(RemoveFolders);
  std::string system = g_folders.base + "/system";
  std::string user = g_folders.base + "/user";
  std::string current = g_folders.base + "/current";
  for (const std::string& folder : {system, user, current, user + "/orvastrell"}) {
    MakeFolder(folder);
  }
  ::setenv("XDG_CONFIG_DIRS", system.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", user.c_str(), 1);
  g_folders.current = current;
  char* original = ::getcwd(nullptr, 0);
  FUZZ_REQUIRE(original != nullptr, "no current directory");
  g_folders.original = original;
  std::free(original);
  g_folders.files[0] = system + "/SimConnect.cfg";
  g_folders.files[1] = user + "/SimConnect.cfg";
  g_folders.files[2] = current + "/SimConnect.cfg";
  g_folders.registry = user + "/orvastrell/registry.txt";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The third file is the current directory's; libFuzzer gets its own back
  // after each input, so that relative corpus and artifact paths keep working.
  FUZZ_REQUIRE(::chdir(g_folders.current.c_str()) == 0, "cannot enter %s",
               g_folders.current.c_str());
  FuzzInput in(data, size);
  DWORD index = 0;
  switch (in.U8() % 4) {
    case 0: index = 0; break;
    case 1: index = orv::kConfigIndexNoFiles; break;
    case 2: index = 1 + in.U8() % 8; break;
    default: index = in.U32(); break;
  }
  uint8_t registryFlags = in.U8();
  bool keyExists = registryFlags & 1;
  RegistryValue v4 = ReadRegistryValue(in, keyExists && (registryFlags & 2));
  RegistryValue v6 = ReadRegistryValue(in, keyExists && (registryFlags & 4));
  uint8_t present = in.U8();
  size_t got;
  const uint8_t* rest = in.Bytes(in.Remaining(), &got);
  std::string_view files(reinterpret_cast<const char*>(rest), got);

  // The store's file, written directly so that values need not end in NUL.
  if (keyExists) {
    std::string text = std::string("[HKEY_CURRENT_USER\\") + ORV_REGISTRY_KEY + "]\n";
    if (v4.present) text += HexLine("SimConnect_Port_IPv4", v4.bytes);
    if (v6.present) text += HexLine("SimConnect_Port_IPv6", v6.bytes);
    WriteFile(g_folders.registry, text);
  } else {
    RemoveFile(g_folders.registry);
  }

  std::string_view content[3];
  bool anyFile = false;
  for (int i = 0; i < 3; ++i) {
    size_t cut = files.find(kFileSeparator);
    content[i] = files.substr(0, cut);
    files = cut == std::string_view::npos ? std::string_view()
                                          : files.substr(cut + kFileSeparator.size());
    if (present & (1 << i)) {
      WriteFile(g_folders.files[i], content[i]);
      anyFile = true;
    } else {
      RemoveFile(g_folders.files[i]);
      content[i] = std::string_view();
    }
  }
  auto inSomeFile = [&](std::string_view lowerWord) {
    for (std::string_view c : content) {
      if (ContainsWord(c, lowerWord)) return true;
    }
    return false;
  };

  // The registry ports, read directly.
  for (bool ipv6 : {false, true}) {
    const RegistryValue& v = ipv6 ? v6 : v4;
    char port[orv::kConfigValueSize];
    std::memset(port, 0xAA, sizeof port);
    bool read = orv::ReadPortFromRegistry(ipv6, port);
    FUZZ_REQUIRE(read == v.Readable(), "ReadPortFromRegistry(%d) gave %d for %zu stored bytes",
                 ipv6, read, v.present ? v.bytes.size() : 0);
    FUZZ_REQUIRE(std::memchr(port, '\0', kPortBytes + 1) != nullptr,
                 "registry port longer than %u characters", static_cast<unsigned>(kPortBytes));
    FUZZ_REQUIRE(port == v.Port(), "registry port '%s', expected '%s'", port, v.Port().c_str());
  }

  DWORD found = orv::FindConfigSection(index);
  FUZZ_REQUIRE(found == 0 || found == 3, "FindConfigSection gave %u", static_cast<unsigned>(found));
  if (index == 0 || index == orv::kConfigIndexNoFiles) {
    FUZZ_REQUIRE(found == 0, "FindConfigSection(%#x) gave %u", static_cast<unsigned>(index),
                 static_cast<unsigned>(found));
  } else if (!anyFile) {
    FUZZ_REQUIRE(found == 3, "FindConfigSection(%u) found a section with no file",
                 static_cast<unsigned>(index));
  }

  orv::ConnectionSettings settings;
  std::memset(static_cast<void*>(&settings), 0xAA, sizeof settings);
  orv::ReadConfig(index, settings);
  CheckText(settings.address, "address");
  CheckText(settings.port, "port");
  FUZZ_REQUIRE(settings.protocol == orv::ProtocolPipe || settings.protocol == orv::ProtocolIPv4 ||
                   settings.protocol == orv::ProtocolIPv6,
               "protocol %d", settings.protocol);
  FUZZ_REQUIRE(settings.maxReceiveSize >= 41088, "maxReceiveSize %u", settings.maxReceiveSize);
  uint8_t nagle;
  std::memcpy(&nagle, &settings.disableNagle, 1);
  FUZZ_REQUIRE(nagle <= 1, "disableNagle holds %u", nagle);

  if (index == orv::kConfigIndexNoFiles) CheckDefaults(settings, "index 0xFFFFFFFF");
  // A section that no file holds gives nothing to read.
  if (found == 3) CheckDefaults(settings, "no file holds the section");
  // A key that appears in no file can't have been applied.
  if (!inSomeFile("port")) {
    std::string port = settings.port;
    if (!inSomeFile("protocol")) {
      FUZZ_REQUIRE(port.empty(), "port '%s' with neither Port nor Protocol in any file",
                   port.c_str());
    } else {
      FUZZ_REQUIRE(port.empty() || port == v4.Port() || port == v6.Port(),
                   "port '%s' is neither registry value", port.c_str());
    }
  }
  if (!inSomeFile("protocol")) {
    FUZZ_REQUIRE(settings.protocol == orv::ProtocolPipe, "protocol %d without the key",
                 settings.protocol);
  }
  if (!inSomeFile("address")) {
    FUZZ_REQUIRE(settings.address[0] == '\0', "address '%.40s' without the key", settings.address);
  }
  if (!inSomeFile("maxreceivesize")) {
    FUZZ_REQUIRE(settings.maxReceiveSize == 41088, "maxReceiveSize %u without the key",
                 settings.maxReceiveSize);
  }
  if (!inSomeFile("disablenagle")) {
    FUZZ_REQUIRE(!settings.disableNagle, "disableNagle without the key");
  }

  // Nothing is kept between calls: the same files read the same way again.
  orv::ConnectionSettings again;
  std::memset(static_cast<void*>(&again), 0x55, sizeof again);
  orv::ReadConfig(index, again);
  FUZZ_REQUIRE(SameSettings(settings, again), "a second ReadConfig read differently");
  FUZZ_REQUIRE(::chdir(g_folders.original.c_str()) == 0, "cannot go back to %s",
               g_folders.original.c_str());
  return 0;
}
