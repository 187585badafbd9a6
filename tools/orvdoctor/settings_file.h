// Whether a candidate settings file is there, and whether the library's
// reader can read it (it reads one it cannot as an empty file).
#pragma once

#include <string>

namespace orvdoctor {

enum class FileState { Missing, Unreadable, Readable };

// Never blocks: a FIFO or a device in the file's place reads as Unreadable.
FileState ProbeSettingsFile(const std::string& path);

// What the reader takes for a settings file, for the report of an
// Unreadable one.
const char* ReadableFileRule();

}  // namespace orvdoctor
