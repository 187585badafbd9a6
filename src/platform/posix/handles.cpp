// CloseHandle for Linux handles (descriptors). An event (eventfd) or any
// unbound descriptor is closed at once; a pipe or socket bound to the
// completion engine has its pending operations cancelled first, and its
// descriptor is closed once their completions have been delivered.
#define ORVASTRELL_POSIX_IMPL
#include <cerrno>

#include "platform/posix/completion_engine.h"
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
  int err = CloseDescriptor(fd);
  if (err != 0) {
    SetLastErrorFromErrno(err);
    return FALSE;
  }
  return TRUE;
}

}  // namespace orv::posix
