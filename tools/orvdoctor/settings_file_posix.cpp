// On Linux the settings files are read by the platform's own file reader;
// probing with it gives exactly the files the library reads.
#include <string>

#include "orvdoctor/settings_file.h"
#include "platform/posix/read_file.h"

namespace orvdoctor {

FileState ProbeSettingsFile(const std::string& path) {
  std::string text;
  bool missing = false;
  if (orv::posix::ReadRegularFile(path.c_str(), text, &missing)) return FileState::Readable;
  return missing ? FileState::Missing : FileState::Unreadable;
}

const char* ReadableFileRule() {
  static const std::string rule = "a regular file that this user can read, of at most " +
                                  std::to_string(orv::posix::kSettingsFileLimit) + " bytes";
  return rule.c_str();
}

}  // namespace orvdoctor
