/*
 * Keeps one error code per thread and translates errno values into the codes Windows callers
 * expect. GetLastError and WSAGetLastError read the same slot, so a later failure of either family
 * replaces the earlier one. One switch yields Win32 codes and the other Winsock codes; the two
 * setters that take an errno value run it through their table and store the result. The descriptor
 * helper at the end keeps new descriptors off 0 to 2, numbers that HandleToDescriptor rejects.
 */
#include "platform/posix/errors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/descriptors.h"
#include "platform/posix/standin.h"

namespace orv::posix {

namespace {
thread_local DWORD t_lastError = 0;
}

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }
int WSAGetLastError() { return static_cast<int>(t_lastError); }

// The two tables disagree on purpose for some values: EAGAIN is ERROR_PIPE_BUSY here but
// WSAEWOULDBLOCK for sockets. An unlisted errno becomes ERROR_INVALID_PARAMETER, so it can't read
// as success.
DWORD Win32ErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPIPE:
    case ECONNRESET: return ERROR_BROKEN_PIPE;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ECONNREFUSED: return ERROR_FILE_NOT_FOUND;  // a pipe nobody listens on
    case EAGAIN: return ERROR_PIPE_BUSY;             // every instance of a pipe taken
    case ETIMEDOUT: return ERROR_SEM_TIMEOUT;
    case ENOTCONN: return ERROR_PIPE_NOT_CONNECTED;
    default: return ERROR_INVALID_PARAMETER;
  }
}

int WsaErrorFromErrno(int err) {
  switch (err) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    // Winsock has no broken-pipe code, so writing to a peer that has gone reports a reset
    // connection.
    case EPIPE:
    case ECONNRESET: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSAEINVAL;
  }
}

void SetLastErrorFromErrno(int err) { t_lastError = Win32ErrorFromErrno(err); }
void SetWsaErrorFromErrno(int err) { t_lastError = static_cast<DWORD>(WsaErrorFromErrno(err)); }

int KeepAboveStandardDescriptors(int fd) {
  // A negative fd passes through with errno untouched, so the result of the creating call can be
  // handed in unchecked.
  if (fd < 0 || fd > 2) return fd;
  // Takes the lowest free number from 3 up: fd 1 becomes 5 when 3 and 4 are in use.
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  // The original is closed even when duplication failed, so on -1 the caller has nothing left to
  // close. errno is restored because close may overwrite it.
  close(fd);
  errno = saved;
  return moved;
}

}  // namespace orv::posix
