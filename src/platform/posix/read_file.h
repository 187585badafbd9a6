// Reads a whole regular file, for the settings files and the registry store.
#pragma once

#include <string>

namespace orv::posix {

// Appends the file's bytes to out. False when it cannot be opened or read, or
// is not a regular file; *missing (when given) then says whether it does not
// exist. Opened non-blocking, so a FIFO in the file's place cannot hang.
bool ReadRegularFile(const char* path, std::string& out, bool* missing = nullptr);

}  // namespace orv::posix
