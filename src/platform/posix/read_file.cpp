#include "platform/posix/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include "platform/posix/standin.h"

namespace orv::posix {
namespace {

std::atomic<size_t> g_reads{0};

// The files parsed in this thread's current reading of the settings.
struct Reading {
  struct Entry {
    const void* kind;
    std::string path;
    std::shared_ptr<const void> parsed;
  };
  std::vector<Entry> entries;
};
// Plain values, so that a thread's exit has nothing to destroy: the reading
// is freed when its outermost end is reached.
thread_local int t_readingDepth = 0;
thread_local Reading* t_reading = nullptr;

}  // namespace

void BeginSettingsRead() {
  if (t_readingDepth++ == 0) t_reading = new (std::nothrow) Reading;
}

void EndSettingsRead() {
  if (t_readingDepth == 0) return;
  if (--t_readingDepth == 0) {
    delete t_reading;
    t_reading = nullptr;
  }
}

std::shared_ptr<const void> ReadingFind(const void* kind, const char* path) {
  if (t_reading == nullptr) return nullptr;
  for (const Reading::Entry& entry : t_reading->entries) {
    if (entry.kind == kind && entry.path == path) return entry.parsed;
  }
  return nullptr;
}

void ReadingKeep(const void* kind, const char* path, std::shared_ptr<const void> parsed) {
  if (t_reading == nullptr || !parsed) return;
  try {
    t_reading->entries.push_back(Reading::Entry{kind, path, std::move(parsed)});
  } catch (const std::bad_alloc&) {
    // Not kept: the file is read again at its next use.
  }
}

void ReadingForget(const char* path) {
  if (t_reading == nullptr) return;
  auto& entries = t_reading->entries;
  for (size_t i = entries.size(); i-- > 0;) {
    if (entries[i].path == path) entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

SettingsFile::~SettingsFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool SettingsFile::Open(const char* path, bool* missing) {
  if (missing) *missing = false;
  if (path == nullptr) return false;
  fd_ = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    if (missing) *missing = errno == ENOENT || errno == ENOTDIR;
    return false;
  }
  struct stat st;
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<unsigned long long>(st.st_size) > kSettingsFileLimit) {
    return false;
  }
  return true;
}

bool SettingsFile::ReadAll(std::string& out) {
  if (fd_ < 0) return false;
  g_reads.fetch_add(1, std::memory_order_relaxed);
  size_t start = out.size();
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd_, chunk, sizeof(chunk));
    if (n > 0) {
      out.append(chunk, static_cast<size_t>(n));
      if (out.size() - start > kSettingsFileLimit) break;
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      break;
    }
  }
  out.resize(start);
  return false;
}

bool ReadRegularFile(const char* path, std::string& out, bool* missing) {
  SettingsFile file;
  return file.Open(path, missing) && file.ReadAll(out);
}

size_t SettingsFileReads() { return g_reads.load(std::memory_order_relaxed); }

}  // namespace orv::posix
