// What the settings reader finds for one configuration index: the candidate
// files, the section in each, the effective settings with the source of each
// value, the registry ports, and the values that the reader accepts without
// a word although they cannot work. Every file and value is read by the
// library's own reader, so the report cannot disagree with an open.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/settings.h"
#include "orvdoctor/settings_file.h"

namespace orvdoctor {

// The settings fields, in the order they are printed and the reader reads
// them.
enum Field {
  FieldProtocol,
  FieldAddress,
  FieldPort,
  FieldMaxReceiveSize,
  FieldDisableNagle,
  FieldCount
};

struct CandidateFile {
  std::string path;  // empty when the folder cannot be located
  FileState state = FileState::Missing;
  bool hasSection = false;  // the reader finds the section (it holds a key)
  std::vector<std::pair<std::string, std::string>> entries;  // of the section, as written
  std::string values[FieldCount];                            // each key as the reader reads it
};

struct Warning {
  std::string what;    // what the reader does with the value
  std::string change;  // what to write instead
  bool blocks = true;  // it can keep the open from connecting as configured
  // Where the reader meets it: the candidate file (in search order, or
  // kConfigCandidateCount for the settings they give together), then the
  // field (in reading order; -1 for the file itself, FieldCount after the
  // keys).
  int file = orv::kConfigCandidateCount;
  int field = -1;
};

struct ConfigReport {
  uint32_t index = 0;
  std::string section;
  bool sectionMissing = false;  // SimConnect_Open refuses the index
  std::vector<CandidateFile> files;
  std::unique_ptr<orv::ConnectionSettings> settings;
  std::string source[FieldCount];
  std::string registryKey;  // where the ports live, as shown
  std::string registryIPv6;
  std::string registryIPv4;
  std::vector<Warning> warnings;  // those that block first, each in the order the reader meets it
};

ConfigReport ReadConfigReport(uint32_t index);

std::string ProtocolName(int32_t protocol);
std::string FieldValue(const orv::ConnectionSettings& settings, Field field);
const char* FieldName(Field field);

}  // namespace orvdoctor
