#include "platform/posix/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace orv::posix {
namespace {

// How long before a read a file must have been changed for its times to
// tell its later changes apart: longer than the timestamp granularity of
// the file systems in use (a clock tick, or up to two seconds).
constexpr long long kSettledSeconds = 2;

std::atomic<size_t> g_reads{0};

}  // namespace

bool FileIdentity::SameState(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modifiedSec == other.modifiedSec && modifiedNsec == other.modifiedNsec &&
         changedSec == other.changedSec && changedNsec == other.changedNsec;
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
  identity_.device = st.st_dev;
  identity_.inode = st.st_ino;
  identity_.size = st.st_size;
  identity_.modifiedSec = st.st_mtim.tv_sec;
  identity_.modifiedNsec = st.st_mtim.tv_nsec;
  identity_.changedSec = st.st_ctim.tv_sec;
  identity_.changedNsec = st.st_ctim.tv_nsec;
  // The coarse clock is the one the kernel stamps files with.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  identity_.settled = st.st_mtim.tv_sec + kSettledSeconds < now.tv_sec &&
                      st.st_ctim.tv_sec + kSettledSeconds < now.tv_sec;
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
