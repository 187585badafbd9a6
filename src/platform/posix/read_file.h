// Reading the settings files and the registry store: regular files of at
// most kSettingsFileLimit bytes, each parsed once per reading of the
// settings.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

namespace orv::posix {

// A settings file larger than this is not a settings file: it reads as an
// unreadable one, so that a huge or never-ending file cannot take the
// process's memory or time.
inline constexpr size_t kSettingsFileLimit = size_t{1} << 20;

// An open settings file, closed by the destructor.
class SettingsFile {
 public:
  SettingsFile() = default;
  ~SettingsFile();
  SettingsFile(const SettingsFile&) = delete;
  SettingsFile& operator=(const SettingsFile&) = delete;

  // Opens path (non-blocking, so a FIFO in its place cannot hang). False
  // when it cannot be opened, is not a regular file or is larger than the
  // limit; *missing (when given) then says whether it does not exist.
  bool Open(const char* path, bool* missing = nullptr);
  // Appends the contents to out. False when reading fails or the file
  // turns out larger than the limit (as files under /proc do, which show a
  // size of 0).
  bool ReadAll(std::string& out);

 private:
  int fd_ = -1;
};

// Appends the bytes of the settings file at path to out; false as for
// SettingsFile::Open and ReadAll.
bool ReadRegularFile(const char* path, std::string& out, bool* missing = nullptr);

// How many times the contents of a settings file have been read in this
// process (a probe for tests).
size_t SettingsFileReads();

// What the current reading of the settings (BeginSettingsRead to
// EndSettingsRead, on this thread) has parsed of the file at path for the
// reader `kind`, or null; and keeping it for the rest of that reading
// (nothing is kept outside one, or without memory).
std::shared_ptr<const void> ReadingFind(const void* kind, const char* path);
void ReadingKeep(const void* kind, const char* path, std::shared_ptr<const void> parsed);
// Drops what the current reading keeps of path (after a write to it).
void ReadingForget(const char* path);

// The parsed form of a settings file, read and parsed once within one
// reading of the settings (an open reads every key of a file, and the
// registry's ports, in one) and afresh in the next: a file rewritten in place
// may keep its size and times, so nothing is kept from one reading to the
// next.
template <typename Parsed>
class SettingsFileCache {
 public:
  // The parsed file at path, or null when it cannot be read (see
  // SettingsFile::Open; *missing as there). parse(std::string&&) returns
  // the parsed form as a std::shared_ptr<const Parsed>; it and this call may
  // throw std::bad_alloc.
  template <typename Parse>
  std::shared_ptr<const Parsed> Get(const char* path, Parse parse, bool* missing = nullptr) {
    if (missing) *missing = false;
    if (path == nullptr) return nullptr;
    if (std::shared_ptr<const void> kept = ReadingFind(this, path)) {
      return std::static_pointer_cast<const Parsed>(kept);
    }
    SettingsFile file;
    if (!file.Open(path, missing)) return nullptr;
    std::string text;
    if (!file.ReadAll(text)) return nullptr;
    std::shared_ptr<const Parsed> parsed = parse(std::move(text));
    ReadingKeep(this, path, parsed);
    return parsed;
  }
};

}  // namespace orv::posix
