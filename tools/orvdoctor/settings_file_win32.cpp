// On Windows the settings files are read by the system's profile calls,
// which read any file that can be opened; only a folder in a file's place
// cannot be.
#include <windows.h>

#include "orvdoctor/settings_file.h"

namespace orvdoctor {

FileState ProbeSettingsFile(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return FileState::Missing;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileState::Unreadable;
  return FileState::Readable;
}

const char* ReadableFileRule() { return "a file, not a folder"; }

}  // namespace orvdoctor
