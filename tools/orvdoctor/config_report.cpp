/*
 * Finds out what each configuration file contributes by running the library's own reader on one
 * file at a time and comparing the settings before and after. ReadConfigReport starts from the
 * defaults and lets the candidate files change one shared settings object in search order,
 * crediting each changed field to its file or to the registry. The section is also read
 * separately, as raw entries, because the warnings concern values that leave no trace in the
 * settings. The port is judged only after the last file, when the settings and their sources are
 * final, and the warnings are sorted after that.
 */
#include "orvdoctor/config_report.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>

#include "orv_build_config.h"
#include "wire/simulator_peer.h"

#ifndef _WIN32
#include "platform/standin_publish.h"
#endif

namespace orvdoctor {
namespace {

// FieldName indexes this array with a Field, so the order must stay that of the enum.
// WarnAboutFile also uses it as the list of known keys.
constexpr const char* kKeys[] = {"Protocol", "Address", "Port", "MaxReceiveSize", "DisableNagle"};
constexpr DWORD kSectionBufferSize = 32768;

// Ignores case. The sizes are compared first, so one index serves both strings; the casts are
// needed because tolower is undefined for negative char values.
bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Blank text gives an empty string. For " ab " begin is 1 and end is 2, so two characters are
// kept.
std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// Whether the file has a line "[section]", however written.
bool HasHeader(const std::string& path, const std::string& section) {
  // Binary mode can leave a carriage return at the end of a line; Trim removes it.
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.size() < 2 || line.front() != '[') continue;
    size_t close = line.find(']');
    // Only the text between the brackets counts, so "[ SimConnect ] x" matches SimConnect: the
    // bracket is at 13 and the 12 characters before it are trimmed.
    if (close != std::string::npos && SameText(Trim(line.substr(1, close - 1)), section))
      return true;
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> SectionEntries(const std::string& path,
                                                                const std::string& section) {
  std::vector<char> buffer(kSectionBufferSize, '\0');
  DWORD n = orv::g_platform.GetPrivateProfileSectionA(section.c_str(), buffer.data(),
                                                      kSectionBufferSize, path.c_str());
  std::vector<std::pair<std::string, std::string>> entries;
  // The section arrives as strings that each end in a null, with an empty one at the end.
  // "Port=500" has 8 characters, so the next entry starts at 9.
  for (DWORD at = 0; at < n && buffer[at] != '\0';) {
    std::string entry(&buffer[at]);
    at += static_cast<DWORD>(entry.size()) + 1;
    // The split is at the first equals sign, so a value may contain others. An entry without one
    // is kept as a key with an empty value.
    size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      entries.emplace_back(Trim(entry), std::string());
    } else {
      entries.emplace_back(Trim(entry.substr(0, eq)), Trim(entry.substr(eq + 1)));
    }
  }
  return entries;
}

// Empty text is not a number here, which lets WarnAboutPort hand accepted text to std::stoul.
bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Compares the printed texts, so two protocol numbers that both print as Pipe count as equal.
bool Differs(const orv::ConnectionSettings& a, const orv::ConnectionSettings& b, Field field) {
  return FieldValue(a, field) != FieldValue(b, field);
}

void WarnAboutFile(const CandidateFile& file, const std::string& section, ConfigReport* report) {
  std::string where = file.path + " [" + section + "]: ";
  // HasHeader sees the bare line while the reader wants a key below it; this is the case where
  // they disagree. The E_INVALIDARG part is left out for index 0.
  if (file.hasHeader && !file.hasSection) {
    report->warnings.push_back(
        {where + "the section holds no key, so the reader counts it as missing" +
             (report->index != 0 ? " and SimConnect_Open returns E_INVALIDARG" : ""),
         "write the keys (Protocol=..., Port=...) under [" + section + "]"});
  }
  for (const auto& [key, value] : file.entries) {
    bool known = false;
    for (const char* k : kKeys) known = known || SameText(key, k);
    if (!known) {
      // The false sets blocks, which places this warning behind those that can stop the
      // connection.
      report->warnings.push_back(
          {where + "key '" + key + "' is not one the reader knows, so it is ignored",
           "use Protocol, Address, Port, MaxReceiveSize or DisableNagle", false});
      continue;
    }
    if (SameText(key, "Protocol") && !value.empty() && !SameText(value, "Auto") &&
        !SameText(value, "Pipe") && !SameText(value, "IPv4") && !SameText(value, "IPv6")) {
      report->warnings.push_back(
          {where + "Protocol=" + value +
               " is not Auto, Pipe, IPv4 or IPv6, so the reader ignores it and keeps the "
               "protocol it had",
           "write Protocol=IPv4, Protocol=IPv6 or Protocol=Pipe"});
    }
    // rfind with position 0 tests only the start of the value.
    if (SameText(key, "Port") && (value.rfind("\\\\", 0) == 0 || value.rfind("//", 0) == 0)) {
      size_t at = value.find_last_of("\\/");
      std::string name = value.substr(at + 1);
      std::string lower = value;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The lower-case copy has the same length, so a position found in it fits value too. In
      // \\.\PIPE\sim the match is at 3, and skipping its 6 characters leaves "sim". Without a
      // match, as with forward slashes, the text after the last separator is suggested.
      size_t pipe = lower.find("\\pipe\\");
      if (pipe != std::string::npos) name = value.substr(pipe + 6);
      report->warnings.push_back(
          {where + "Port=" + value +
               " is a full pipe name, but the library puts \\\\<server>\\pipe\\ in front of "
               "Port itself",
           "write only the part after \\pipe\\: Port=" + name});
    }
    if (SameText(key, "MaxReceiveSize") && !value.empty() &&
        static_cast<uint32_t>(orv::ParseConfigInt(value.c_str())) < orv::kDefaultMaxReceiveSize) {
      report->warnings.push_back({where + "MaxReceiveSize=" + value + " is below " +
                                      std::to_string(orv::kDefaultMaxReceiveSize) +
                                      " and cannot lower the limit",
                                  "remove it, or give a larger size", false});
    }
  }
}

void WarnAboutPort(ConfigReport* report) {
  const orv::ConnectionSettings& s = *report->settings;
  // A pipe's Port is a name and not a number, so only the TCP protocols are checked.
  if (s.protocol != orv::ProtocolIPv4 && s.protocol != orv::ProtocolIPv6) return;
  std::string port = s.port;
  if (port.empty()) return;
  std::string from = " (from " + report->source[FieldPort] + ")";
  if (AllDigits(port)) {
    // The length test comes first so that std::stoul never gets a number too long for it. 70000
    // passes that test and fails the range test; 0 fails the middle one.
    if (port.size() > 5 || std::stoul(port) == 0 || std::stoul(port) > 65535) {
      report->warnings.push_back({"Port " + port + from + " is not a TCP port (1 to 65535)",
                                  "give the port the simulator listens on"});
    }
  } else {
    report->warnings.push_back(
        {"Port " + port + from + " is not a number, so it is looked up as a service name",
         "give the port the simulator listens on, as a number"});
  }
}

}  // namespace

// Any value other than the two TCP protocols is shown as Pipe.
std::string ProtocolName(int32_t protocol) {
  switch (protocol) {
    case orv::ProtocolIPv4: return "IPv4";
    case orv::ProtocolIPv6: return "IPv6";
    default: return "Pipe";
  }
}

const char* FieldName(Field field) { return kKeys[field]; }

// These texts are both printed and compared by Differs, so a change of format also changes what
// counts as a difference.
std::string FieldValue(const orv::ConnectionSettings& s, Field field) {
  switch (field) {
    case FieldProtocol: return ProtocolName(s.protocol);
    case FieldAddress: return s.address;
    case FieldPort: return s.port;
    case FieldMaxReceiveSize: return std::to_string(s.maxReceiveSize);
    default: return s.disableNagle ? "1" : "0";
  }
}

ConfigReport ReadConfigReport(uint32_t index) {
  ConfigReport report;
  report.index = index;
  char section[orv::kSectionNameSize];
  orv::BuildSectionName(index, section);
  report.section = section;
  report.sectionMissing = orv::FindConfigSection(index) == orv::kConfigSectionMissing;
  report.settings = std::make_unique<orv::ConnectionSettings>();

  // The defaults, then each file in search order through the reader itself,
  // noting which file changed which field.
  orv::ConnectionSettings& s = *report.settings;
  // The index that reads no files leaves the plain defaults, the starting point for the
  // comparisons below.
  orv::ReadConfig(orv::kConfigIndexNoFiles, s);
  for (std::string& source : report.source) source = "default";
  auto before = std::make_unique<orv::ConnectionSettings>();
  for (int which = 0; which < orv::kConfigCandidateCount; ++which) {
    CandidateFile file;
    char path[MAX_PATH];
    if (orv::LocateConfigFile(which, path)) {
      file.path = path;
      // Existence is tested by opening, so a file that cannot be read counts as not existing.
      file.exists = std::ifstream(path).good();
      if (file.exists && index != orv::kConfigIndexNoFiles) {
        file.hasHeader = HasHeader(path, report.section);
        file.hasSection = orv::SectionExists(path, index);
        file.entries = SectionEntries(path, report.section);
        *before = s;
        // The reader writes over s, so the copy in before has to be taken ahead of this call.
        orv::ReadConfigFile(path, index, s);
        for (int f = 0; f < FieldCount; ++f) {
          Field field = static_cast<Field>(f);
          // A file that repeats the value already in force gets no credit: if two files say
          // Port=500, the first stays the source.
          if (!Differs(*before, s, field)) continue;
          report.source[f] = file.path;
          bool portInFile = false;
          for (const auto& entry : file.entries)
            portInFile = portInFile || (SameText(entry.first, "Port") && !entry.second.empty());
          // The port changed although this file gives no Port with a value, so the reader took it
          // from the registry; the protocol tells which of the two values it was.
          if (field == FieldPort && !portInFile) {
            report.source[f] = std::string("registry ") +
                               (s.protocol == orv::ProtocolIPv6 ? orv::peer::kPortValueIPv6
                                                                : orv::peer::kPortValueIPv4) +
                               ", read because " + file.path +
                               " sets Protocol=" + ProtocolName(s.protocol) +
                               " and no Port came before";
          }
        }
        WarnAboutFile(file, report.section, &report);
      }
    }
    // Files that were not found are added too, so the printed list shows where the reader looked.
    report.files.push_back(std::move(file));
  }
  WarnAboutPort(&report);
  // Those that keep the open from connecting as configured come first.
  std::stable_partition(report.warnings.begin(), report.warnings.end(),
                        [](const Warning& w) { return w.blocks; });

  report.registryKey = std::string("HKEY_CURRENT_USER\\") + ORV_REGISTRY_KEY;
#ifndef _WIN32
  report.registryKey += " (the file " + orv::posix::RegistryStoreFile() + ")";
#endif
  char port[orv::kConfigValueSize];
  // Both calls fill the same buffer, so the first port is copied out before the second is read.
  orv::ReadPortFromRegistry(true, port);
  report.registryIPv6 = port;
  orv::ReadPortFromRegistry(false, port);
  report.registryIPv4 = port;
  return report;
}

}  // namespace orvdoctor
