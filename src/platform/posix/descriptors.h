// HANDLE values on Linux: a descriptor's number where the Win32 call would
// return a kernel handle. 0 is the null handle and all bits set is "none",
// so descriptors 0 to 2 are never handed out.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace orv::posix {

inline HANDLE DescriptorToHandle(int fd) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd));
}

// The descriptor in a handle, or -1 for null, "none" or a value that is no
// descriptor number.
inline int HandleToDescriptor(HANDLE handle) {
  intptr_t v = reinterpret_cast<intptr_t>(handle);
  if (v < 3 || v > INT32_MAX) return -1;
  return static_cast<int>(v);
}
inline int SocketToDescriptor(SOCKET s) { return HandleToDescriptor(reinterpret_cast<HANDLE>(s)); }

// Moves a new descriptor above 2 (with close-on-exec) if it landed on 0 to 2;
// returns the descriptor to use, or -1 with errno set.
int KeepAboveStandardDescriptors(int fd);

}  // namespace orv::posix
