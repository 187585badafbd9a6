// Reading the settings files and the registry store: regular files of at
// most kSettingsFileLimit bytes, each parsed once for as long as it stays
// the same file with the same contents.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace orv::posix {

// A settings file larger than this is not a settings file: it reads as an
// unreadable one, so that a huge or never-ending file cannot take the
// process's memory or time.
inline constexpr size_t kSettingsFileLimit = size_t{1} << 20;

// What tells one state of a file from another: the file (device, inode) and
// its size and modification and change times. `settled` says that the file
// was last changed well before it was read, so that a later change gives
// other times.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long modifiedSec = 0, modifiedNsec = 0;
  long long changedSec = 0, changedNsec = 0;
  bool settled = false;
  bool SameState(const FileIdentity& other) const;
};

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
  const FileIdentity& Identity() const { return identity_; }
  // Appends the contents to out. False when reading fails or the file
  // turns out larger than the limit (as files under /proc do, which show a
  // size of 0).
  bool ReadAll(std::string& out);

 private:
  int fd_ = -1;
  FileIdentity identity_;
};

// Appends the bytes of the settings file at path to out; false as for
// SettingsFile::Open and ReadAll.
bool ReadRegularFile(const char* path, std::string& out, bool* missing = nullptr);

// How many times the contents of a settings file have been read in this
// process (a probe for tests).
size_t SettingsFileReads();

// The parsed form of the last few settings files read, each kept while the
// file on disk stays in the same state, so that reading several keys of one
// file parses it once. A file changed a moment before it was read is parsed
// again on each use, since a change in the same clock tick could keep its
// times.
template <typename Parsed>
class SettingsFileCache {
 public:
  // The parsed file at path, or null when it cannot be read (see
  // SettingsFile::Open; *missing as there). parse(std::string&&) returns
  // the parsed form as a std::shared_ptr<const Parsed>; it and this call may
  // throw std::bad_alloc.
  template <typename Parse>
  std::shared_ptr<const Parsed> Get(const char* path, Parse parse, bool* missing = nullptr) {
    SettingsFile file;
    if (!file.Open(path, missing)) return nullptr;
    const FileIdentity& identity = file.Identity();
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (const Entry& entry : entries_) {
        if (entry.parsed && entry.identity.SameState(identity)) return entry.parsed;
      }
    }
    std::string text;
    if (!file.ReadAll(text)) return nullptr;
    std::shared_ptr<const Parsed> parsed = parse(std::move(text));
    if (identity.settled) {
      std::lock_guard<std::mutex> guard(lock_);
      entries_[next_] = Entry{identity, parsed};
      next_ = (next_ + 1) % entries_.size();
    }
    return parsed;
  }

 private:
  struct Entry {
    FileIdentity identity;
    std::shared_ptr<const Parsed> parsed;
  };
  std::mutex lock_;
  std::array<Entry, 4> entries_{};
  size_t next_ = 0;
};

}  // namespace orv::posix
