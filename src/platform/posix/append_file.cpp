// Files appended to, and the standard error stream, for the trace. A file is
// opened with O_APPEND, so that every write lands whole at its end, even
// when other processes append to it too; one it creates is private to the
// user (0600). The standard error handle is descriptor 2, which no other
// call takes for a handle.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/descriptors.h"
#include "platform/posix/errors.h"
#include "platform/posix/standin.h"

namespace orv::posix {

namespace {

constexpr int kStandardError = 2;

int WritableDescriptor(HANDLE handle) {
  if (reinterpret_cast<intptr_t>(handle) == kStandardError) return kStandardError;
  return HandleToDescriptor(handle);
}

}  // namespace

HANDLE GetStdHandle(DWORD which) {
  if (which != STD_ERROR_HANDLE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(kStandardError));
}

HANDLE CreateAppendFileA(LPCSTR path) {
  int fd;
  do {
    fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) fd = KeepAboveStandardDescriptors(fd);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return INVALID_HANDLE_VALUE;
  }
  return DescriptorToHandle(fd);
}

BOOL WriteAllBytes(HANDLE handle, LPCVOID data, DWORD size) {
  int fd = WritableDescriptor(handle);
  if (fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      SetLastErrorFromErrno(n < 0 ? errno : EPIPE);
      return FALSE;
    }
    at += n;
    size -= static_cast<DWORD>(n);
  }
  return TRUE;
}

}  // namespace orv::posix
