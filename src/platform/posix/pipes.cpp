// Named pipes on Linux, client side: a pipe of the local machine is a
// Unix-domain stream socket (pipe_path.h). Opening connects to it without
// blocking, so a full listen backlog shows as ERROR_PIPE_BUSY; waiting for a
// free instance retries the connection and keeps the one it gets for the
// next open of the same pipe on this thread, so the server sees exactly one
// client, as on Windows. Reads and writes are overlapped and go through the
// completion engine.
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "platform/posix/completion_engine.h"
#include "platform/posix/descriptors.h"
#include "platform/posix/errors.h"
#include "platform/posix/pipe_path.h"
#include "platform/posix/standin.h"

namespace orv::posix {

namespace {

// A wait of 0 stands for the pipe's default time-out.
constexpr DWORD kDefaultWaitMs = 50;

// Returns a connected, non-blocking descriptor, or -1 with *error set.
int ConnectPipe(const std::string& path, DWORD* error) {
  if (!CheckPipeDirectory(error)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) fd = KeepAboveStandardDescriptors(fd);
  if (fd < 0) {
    *error = Win32ErrorFromErrno(errno);
    return -1;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    *error = Win32ErrorFromErrno(errno);
    close(fd);
    return -1;
  }
  return fd;
}

// The connection that the last successful wait on this thread made.
struct ReservedConnection {
  std::string path;
  int fd = -1;
  void Drop() {
    if (fd >= 0) close(fd);
    fd = -1;
    path.clear();
  }
  ~ReservedConnection() { Drop(); }
};
thread_local ReservedConnection t_reserved;

int TakeReserved(const std::string& path) {
  if (t_reserved.fd < 0) return -1;
  if (t_reserved.path != path) {
    t_reserved.Drop();
    return -1;
  }
  int fd = t_reserved.fd;
  t_reserved.fd = -1;
  t_reserved.path.clear();
  return fd;
}

uint64_t NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void SleepUs(uint64_t us) {
  timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

BOOL Transfer(HANDLE handle, Direction direction, void* buffer, DWORD length, LPDWORD bytes,
              LPOVERLAPPED overlapped) {
  int fd = HandleToDescriptor(handle);
  if (fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Only overlapped I/O: completions arrive through the bound routine.
  if (!overlapped) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SubmitResult result = SubmitOperation(fd, direction, buffer, length, overlapped);
  switch (result.outcome) {
    case SubmitOutcome::Pending: SetLastError(ERROR_IO_PENDING); return FALSE;
    case SubmitOutcome::Finished:
      if (bytes) *bytes = result.bytes;
      SetLastError(0);
      return TRUE;
    case SubmitOutcome::Failed: break;
  }
  SetLastErrorFromErrno(result.err);  // EBADF: ERROR_INVALID_HANDLE
  return FALSE;
}

}  // namespace

// The pipe's path is built in a string: running out of memory for it fails
// the call as the system would, before any descriptor is made.
HANDLE CreateFileA(LPCSTR name, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD flags,
                   HANDLE) try {
  std::string path;
  DWORD error = 0;
  if (!PipeSocketPath(name, &path, &error)) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  if (disposition != OPEN_EXISTING || (flags & FILE_FLAG_OVERLAPPED) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  int fd = TakeReserved(path);
  if (fd < 0) fd = ConnectPipe(path, &error);
  if (fd < 0) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(0);
  return DescriptorToHandle(fd);
} catch (const std::bad_alloc&) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return INVALID_HANDLE_VALUE;
}

BOOL WaitNamedPipeA(LPCSTR name, DWORD timeoutMs) try {
  std::string path;
  DWORD error = 0;
  if (!PipeSocketPath(name, &path, &error)) {
    SetLastError(error);
    return FALSE;
  }
  if (timeoutMs == NMPWAIT_USE_DEFAULT_WAIT) timeoutMs = kDefaultWaitMs;
  bool forever = timeoutMs == NMPWAIT_WAIT_FOREVER;
  uint64_t deadline = NowUs() + static_cast<uint64_t>(timeoutMs) * 1000u;
  uint64_t pause = 2000;
  for (;;) {
    int fd = ConnectPipe(path, &error);
    if (fd >= 0) {
      t_reserved.Drop();
      t_reserved.path.swap(path);  // cannot fail, so the descriptor is never lost
      t_reserved.fd = fd;
      return TRUE;
    }
    if (error != ERROR_PIPE_BUSY) {
      SetLastError(error);
      return FALSE;
    }
    uint64_t now = NowUs();
    if (!forever && now >= deadline) {
      SetLastError(ERROR_SEM_TIMEOUT);
      return FALSE;
    }
    SleepUs(forever ? pause : std::min(pause, deadline - now));
    if (pause < 20000) pause *= 2;
  }
} catch (const std::bad_alloc&) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return FALSE;
}

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD length, LPDWORD bytes, LPOVERLAPPED overlapped) {
  return Transfer(handle, Direction::Read, buffer, length, bytes, overlapped);
}

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD length, LPDWORD bytes,
               LPOVERLAPPED overlapped) {
  return Transfer(handle, Direction::Write, const_cast<void*>(buffer), length, bytes, overlapped);
}

}  // namespace orv::posix
