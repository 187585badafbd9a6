// CloseHandle for Linux handles (descriptors).
#define ORVASTRELL_POSIX_IMPL
#include <unistd.h>

#include <cerrno>

#include "platform/posix/descriptors.h"
#include "platform/posix/errors.h"
#include "platform/posix/standin.h"

namespace orv::posix {

BOOL CloseHandle(HANDLE handle) {
  int fd = HandleToDescriptor(handle);
  if (fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (close(fd) != 0 && errno != EINTR) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

}  // namespace orv::posix
