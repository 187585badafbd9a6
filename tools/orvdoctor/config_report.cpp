/*
 * Works out which settings the reader arrives at for one connection index, where each came from,
 * and what in the files looks wrong. ReadConfigReport starts from the defaults and lets the reader
 * apply one candidate file at a time, comparing the settings before and after to credit each
 * change. WarnAboutFile judges every readable file by itself. Once all files are in,
 * PassOverridden clears the blocking mark of warnings that a later file makes harmless,
 * WarnAboutPort checks the merged port, and the warnings are sorted.
 */
#include "orvdoctor/config_report.h"

#include <algorithm>

#include "orv_build_config.h"
#include "wire/simulator_peer.h"

#ifndef _WIN32
#include "platform/standin_publish.h"
#endif

namespace orvdoctor {
namespace {

// Indexed by Field, so the order here must match that enumeration.
constexpr const char* kKeys[] = {"Protocol", "Address", "Port", "MaxReceiveSize", "DisableNagle"};
constexpr DWORD kSectionBufferSize = 32768;

bool SameText(const std::string& a, const char* b) {
  return orv::g_platform.lstrcmpiA(a.c_str(), b) == 0;
}

// Changes ASCII letters only, whatever the locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Edits (insert, delete, change, swap of neighbours) from a to b, ignoring
// case: a key at most two edits from a known one is taken for a misspelling.
size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the number of edits from the first i characters of a to the first j of b. The first
  // column and row stand for deleting or inserting everything.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap of neighbours counts as one edit instead of two changes: Prot against Port gives 1.
      if (i > 1 && j > 1 && Lower(a[i - 1]) == Lower(b[j - 2]) &&
          Lower(a[i - 2]) == Lower(b[j - 1]))
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The known key that `key` is a misspelling of, or -1.
int MisspeltField(const std::string& key) {
  // Takes the first key within two edits in kKeys order, not the nearest. A correct key matches
  // itself, so callers rule out known keys beforehand.
  for (int f = 0; f < FieldCount; ++f) {
    if (EditDistance(key, kKeys[f]) <= 2) return f;
  }
  return -1;
}

// The section's lines as the reader lists them, split at the first '='.
std::vector<std::pair<std::string, std::string>> SectionEntries(const std::string& path,
                                                                const std::string& section) {
  std::vector<char> buffer(kSectionBufferSize, '\0');
  DWORD n = orv::g_platform.GetPrivateProfileSectionA(section.c_str(), buffer.data(),
                                                      kSectionBufferSize, path.c_str());
  std::vector<std::pair<std::string, std::string>> entries;
  // The buffer holds entries that each end in a NUL, with an empty one after the last. The step of
  // size plus one skips an entry's own NUL.
  for (DWORD at = 0; at < n && buffer[at] != '\0';) {
    std::string entry(&buffer[at]);
    at += static_cast<DWORD>(entry.size()) + 1;
    size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      // A line without '=' is kept with an empty value, so that its key can still be reported.
      entries.emplace_back(entry, std::string());
    } else {
      entries.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  return entries;
}

// Whether the reader takes the file's value for the field.
bool Applies(const CandidateFile& file, int field) {
  // An unknown protocol word leaves the earlier protocol in force, so it does not count as a
  // value; the other fields only have to be non-empty.
  const std::string& value = file.values[field];
  if (field == FieldProtocol) return orv::ProtocolFromKeyword(value.c_str()) != 0;
  return !value.empty();
}

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Compares the printed forms, so two protocol numbers that both print as Pipe count as equal.
bool Differs(const orv::ConnectionSettings& a, const orv::ConnectionSettings& b, Field field) {
  return FieldValue(a, field) != FieldValue(b, field);
}

// Needs report->section, file.values and file.entries filled in. Each warning carries the file's
// number and the field, which PassOverridden and the final sort rely on.
void WarnAboutFile(const CandidateFile& file, int which, ConfigReport* report) {
  const std::string& section = report->section;
  std::string where = file.path + " [" + section + "]: ";
  auto warn = [&](int field, std::string what, std::string change, bool blocks = true) {
    report->warnings.push_back({where + what, std::move(change), blocks, which, field});
  };
  const std::string& protocol = file.values[FieldProtocol];
  if (!protocol.empty() && !Applies(file, FieldProtocol)) {
    warn(FieldProtocol,
         "Protocol=" + protocol +
             " is not Auto, Pipe, IPv4 or IPv6, so the reader ignores it and keeps the protocol "
             "it had",
         "write Protocol=IPv4, Protocol=IPv6 or Protocol=Pipe");
  }
  const std::string& port = file.values[FieldPort];
  if (port.rfind("\\\\", 0) == 0 || port.rfind("//", 0) == 0) {
    std::string name = port.substr(port.find_last_of("\\/") + 1);
    std::string lower = port;
    for (char& c : lower) c = Lower(c);
    size_t pipe = lower.find("\\pipe\\");
    if (pipe != std::string::npos) name = port.substr(pipe + 6);
    warn(FieldPort,
         "Port=" + port +
             " is a full pipe name, but the library puts \\\\<server>\\pipe\\ in front of Port "
             "itself",
         "write only the part after \\pipe\\: Port=" + name);
  }
  const std::string& size = file.values[FieldMaxReceiveSize];
  // The comparison is unsigned, so a parsed -1 counts as 4294967295 and gives no warning.
  if (!size.empty() &&
      static_cast<uint32_t>(orv::ParseConfigInt(size.c_str())) < orv::kDefaultMaxReceiveSize) {
    warn(FieldMaxReceiveSize,
         "MaxReceiveSize=" + size + " is below " + std::to_string(orv::kDefaultMaxReceiveSize) +
             " and cannot lower the limit",
         "remove it, or give a larger size", false);
  }
  for (const auto& entry : file.entries) {
    const std::string& key = entry.first;
    bool known = false;
    for (const char* k : kKeys) known = known || SameText(key, k);
    if (known) continue;
    std::string what = "key '" + key + "' is not one the reader knows, so it is ignored";
    int field = MisspeltField(key);
    if (field < 0) {
      // FieldCount stands for no field at all, and places the warning after the file's others of
      // the same kind.
      warn(FieldCount, what, "use Protocol, Address, Port, MaxReceiveSize or DisableNagle", false);
    } else {
      // A misspelt key matters where the reader looks for the key it meant,
      // unless the file gives that key as well.
      warn(field, what + " (the reader looks for " + kKeys[field] + ")",
           std::string("write ") + kKeys[field] + "=" + entry.second, !Applies(file, field));
    }
  }
}

// A file's value that a later file replaces cannot block the open.
void PassOverridden(ConfigReport* report) {
  // Looks only at files after the warning's own, since later files win. A bad Port in file 0 stops
  // blocking once file 2 gives a Port.
  for (Warning& w : report->warnings) {
    // Warnings about a whole file carry field -1 and cannot be overridden by a single value.
    if (!w.blocks || w.field < 0 || w.field >= FieldCount) continue;
    for (size_t later = static_cast<size_t>(w.file) + 1; later < report->files.size(); ++later) {
      if (!Applies(report->files[later], w.field)) continue;
      w.blocks = false;
      w.what += " (" + report->files[later].path + " sets " + kKeys[w.field] + " after it)";
      break;
    }
  }
}

// Looks at the merged settings, not at one file, and only for TCP, since for a pipe Port is part
// of a name.
void WarnAboutPort(ConfigReport* report) {
  const orv::ConnectionSettings& s = *report->settings;
  if (s.protocol != orv::ProtocolIPv4 && s.protocol != orv::ProtocolIPv6) return;
  std::string port = s.port;
  if (port.empty()) return;
  std::string from = " (from " + report->source[FieldPort] + ")";
  Warning w;
  w.field = FieldPort;
  if (AllDigits(port)) {
    // The length test comes first, so that std::stoul never meets a number too long for it. 70000
    // passes that test and fails the range.
    if (port.size() <= 5 && std::stoul(port) != 0 && std::stoul(port) <= 65535) return;
    w.what = "Port " + port + from + " is not a TCP port (1 to 65535)";
    w.change = "give the port the simulator listens on";
  } else {
    w.what = "Port " + port + from + " is not a number, so it is looked up as a service name";
    w.change = "give the port the simulator listens on, as a number";
  }
  report->warnings.push_back(w);
}

}  // namespace

std::string ProtocolName(int32_t protocol) {
  switch (protocol) {
    case orv::ProtocolIPv4: return "IPv4";
    case orv::ProtocolIPv6: return "IPv6";
    default: return "Pipe";
  }
}

const char* FieldName(Field field) { return kKeys[field]; }

// Serves both the display and Differs, so a change in the text form also changes what counts as a
// difference.
std::string FieldValue(const orv::ConnectionSettings& s, Field field) {
  switch (field) {
    case FieldProtocol: return ProtocolName(s.protocol);
    case FieldAddress: return s.address;
    case FieldPort: return s.port;
    case FieldMaxReceiveSize: return std::to_string(s.maxReceiveSize);
    default: return s.disableNagle ? "1" : "0";
  }
}

// Files must be taken in candidate order, because each one is applied on top of the settings left
// by those before it.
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
  orv::ReadConfig(orv::kConfigIndexNoFiles, s);
  for (std::string& source : report.source) source = "default";
  auto before = std::make_unique<orv::ConnectionSettings>();
  for (int which = 0; which < orv::kConfigCandidateCount; ++which) {
    // Added even when the candidate is not located, so that a position in report.files equals the
    // candidate number stored in warnings.
    report.files.emplace_back();
    CandidateFile& file = report.files.back();
    char path[MAX_PATH];
    if (!orv::LocateConfigFile(which, path)) continue;
    file.path = path;
    file.state = ProbeSettingsFile(file.path);
    if (file.state == FileState::Unreadable && index != orv::kConfigIndexNoFiles) {
      report.warnings.push_back({file.path + " is not " + ReadableFileRule() +
                                     ", so the reader reads it as an empty file",
                                 "make it a regular file that you can read, or remove it", true,
                                 which, -1});
    }
    if (file.state != FileState::Readable || index == orv::kConfigIndexNoFiles) continue;
    file.hasSection = orv::SectionExists(path, index);
    file.entries = SectionEntries(path, report.section);
    // Keeps the raw text of every field, even text the reader ignores, because the warnings quote
    // it.
    for (int f = 0; f < FieldCount; ++f) {
      char text[orv::kConfigValueSize];
      orv::ReadConfigValue(path, section, kKeys[f], text);
      file.values[f] = text;
    }
    *before = s;
    orv::ReadConfigFile(path, index, s);
    // Only a changed value moves the source: a file that repeats the value already in force leaves
    // the earlier source standing.
    for (int f = 0; f < FieldCount; ++f) {
      Field field = static_cast<Field>(f);
      if (!Differs(*before, s, field)) continue;
      report.source[f] = file.path;
      // The port changed although this file gives none, so the new value came from the registry,
      // under the name for the protocol now in force.
      if (field == FieldPort && file.values[FieldPort].empty()) {
        report.source[f] = std::string("registry ") +
                           (s.protocol == orv::ProtocolIPv6 ? orv::peer::kPortValueIPv6
                                                            : orv::peer::kPortValueIPv4) +
                           ", read because " + file.path +
                           " sets Protocol=" + ProtocolName(s.protocol) +
                           " and no Port came before";
      }
    }
    WarnAboutFile(file, which, &report);
  }
  // Needs the values of all files, so it cannot run inside the loop, and it must precede the sort,
  // which orders by the blocking mark it may clear.
  PassOverridden(&report);
  WarnAboutPort(&report);
  // Those that keep the open from connecting as configured come first, each
  // group in the order the reader meets them.
  std::stable_sort(report.warnings.begin(), report.warnings.end(),
                   [](const Warning& a, const Warning& b) {
                     if (a.blocks != b.blocks) return a.blocks;
                     if (a.file != b.file) return a.file < b.file;
                     return a.field < b.field;
                   });

  report.registryKey = std::string("HKEY_CURRENT_USER\\") + ORV_REGISTRY_KEY;
#ifndef _WIN32
  report.registryKey += " (the file " + orv::posix::RegistryStoreFile() + ")";
#endif
  char port[orv::kConfigValueSize];
  // Both registry ports are reported whatever the protocol. The buffer is shared, so each result
  // is copied out before the next read.
  orv::ReadPortFromRegistry(true, port);
  report.registryIPv6 = port;
  orv::ReadPortFromRegistry(false, port);
  report.registryIPv4 = port;
  return report;
}

}  // namespace orvdoctor
