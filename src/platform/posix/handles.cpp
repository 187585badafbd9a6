// CloseHandle and GetHandleInformation for Linux handles (descriptors).
//
// CloseHandle: an event (eventfd) or any unbound descriptor is closed at
// once; a pipe or socket bound to the completion engine has its pending
// operations cancelled first, and its descriptor is closed once their
// completions have been delivered.
//
// GetHandleInformation: the only handles a caller gives the library on Linux
// are events, and an event is an eventfd; the call succeeds for an open
// eventfd and fails with ERROR_INVALID_HANDLE for any other value, so a
// descriptor of another kind is never taken for an event.
//
// DuplicateHandle: a new descriptor for the same open file, above 2, within
// this process (the only one the stand-in knows).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/posix/completion_engine.h"
#include "platform/posix/descriptors.h"
#include "platform/posix/errors.h"
#include "platform/posix/standin.h"

namespace orv::posix {

namespace {

constexpr DWORD kHandleFlagInherit = 0x00000001;

// True when fd is an eventfd. The kernel names an eventfd's file
// "anon_inode:[eventfd]"; without /proc, any anonymous inode (no file type
// in its mode) is taken for one.
bool IsEventDescriptor(int fd) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  char target[64];
  ssize_t n = readlink(path, target, sizeof target - 1);
  if (n >= 0) {
    target[n] = '\0';
    return std::strcmp(target, "anon_inode:[eventfd]") == 0;
  }
  struct stat status;
  return fstat(fd, &status) == 0 && (status.st_mode & S_IFMT) == 0;
}

}  // namespace

BOOL CloseHandle(HANDLE handle) {
  int fd = HandleToDescriptor(handle);
  if (fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  int err = CloseDescriptor(fd);
  if (err != 0) {
    SetLastErrorFromErrno(err);
    return FALSE;
  }
  return TRUE;
}

BOOL GetHandleInformation(HANDLE handle, LPDWORD flags) {
  int fd = HandleToDescriptor(handle);
  int descriptorFlags = fd < 0 ? -1 : fcntl(fd, F_GETFD);
  if (descriptorFlags < 0 || !IsEventDescriptor(fd)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (flags) *flags = (descriptorFlags & FD_CLOEXEC) ? 0 : kHandleFlagInherit;
  return TRUE;
}

BOOL DuplicateHandle(HANDLE, HANDLE source, HANDLE, LPHANDLE target, DWORD, BOOL inherit, DWORD) {
  int fd = HandleToDescriptor(source);
  if (fd < 0 || target == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  int copy = fcntl(fd, inherit ? F_DUPFD : F_DUPFD_CLOEXEC, 3);
  if (copy < 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  *target = DescriptorToHandle(copy);
  return TRUE;
}

}  // namespace orv::posix
