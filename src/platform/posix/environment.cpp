// The process's environment and the time of day, with their Win32 meaning.
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "platform/posix/standin.h"

namespace orv::posix {

DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
  const char* value = name ? std::getenv(name) : nullptr;
  if (!value) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  size_t length = std::strlen(value);
  // Too small: the size it would take, its NUL included, and nothing copied.
  if (!buffer || length >= size) return static_cast<DWORD>(length + 1);
  std::memcpy(buffer, value, length + 1);
  return static_cast<DWORD>(length);
}

void GetSystemTimeAsFileTime(LPFILETIME time) {
  // Seconds from 1601-01-01 to 1970-01-01.
  constexpr uint64_t kEpochDifference = 11644473600u;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t ticks = (static_cast<uint64_t>(now.tv_sec) + kEpochDifference) * 10000000u +
                   static_cast<uint64_t>(now.tv_nsec) / 100u;
  time->dwLowDateTime = static_cast<DWORD>(ticks);
  time->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

}  // namespace orv::posix
