// What differs between the two kinds of endpoint, a TCP socket and the client
// end of a named pipe: one table of calls per kind, chosen when the
// connection is constructed. Everything else in the transport is written once
// for both.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace orv {

// The value of `handle` when there is no endpoint: all bits set, as
// INVALID_SOCKET and INVALID_HANDLE_VALUE are.
inline constexpr uintptr_t kNoHandle = ~static_cast<uintptr_t>(0);

struct IoKind {
  // Opens the endpoint (a socket connected to the first address of the
  // lookup, or the pipe, waiting while it is busy); kNoHandle on failure.
  // Binding it and handing it to the connection are the caller's.
  uintptr_t (*open)(int family, const char* address, const char* service);
  // Start an overlapped read or write of buffer on operation. 0 when it was
  // issued (done at once or pending: it completes through the completion
  // routine either way), else the system error code.
  DWORD (*issueRead)(uintptr_t handle, WSABUF* buffer, OVERLAPPED* operation);
  DWORD (*issueWrite)(uintptr_t handle, WSABUF* buffer, OVERLAPPED* operation);
  // Ends every outstanding operation on the handle, whichever thread issued
  // it; false when nothing could be cancelled (nothing is transferring).
  bool (*cancel)(uintptr_t handle);
  void (*close)(uintptr_t handle);
  // The thread's last error as this kind's calls record it.
  DWORD (*lastError)();
  // TCP_NODELAY on a socket; nothing on a pipe.
  void (*disableNagle)(uintptr_t handle);
  // Each operation record carries an event of its own (created by Reset).
  bool eventPerOperation;
  // A read completing with STATUS_BUFFER_OVERFLOW delivers its bytes.
  bool overflowCarriesData;
};

extern const IoKind kSocketIo;  // socket_io.cpp
extern const IoKind kPipeIo;    // pipe_io.cpp

// The openers of the two tables (endpoint.cpp).
uintptr_t OpenSocketEndpoint(int family, const char* address, const char* service);
uintptr_t OpenPipeEndpoint(int family, const char* address, const char* service);

}  // namespace orv
