// The socket's row of calls: overlapped WSARecv and WSASend, shutdown and
// cancel, closesocket, and TCP_NODELAY.
#include "transport/io_kind.h"

namespace orv {

namespace {

SOCKET AsSocket(uintptr_t handle) { return static_cast<SOCKET>(handle); }

// 0 for a call that succeeded or is pending, else its error.
DWORD IssueResult(int result) {
  int code = result == SOCKET_ERROR ? g_platform.WSAGetLastError() : 0;
  return code == WSA_IO_PENDING ? 0 : static_cast<DWORD>(code);
}

DWORD IssueRead(uintptr_t handle, WSABUF* buffer, OVERLAPPED* operation) {
  DWORD count = 0;  // read by nothing: the completion brings the count
  DWORD flags = 0;
  return IssueResult(
      g_platform.WSARecv(AsSocket(handle), buffer, 1, &count, &flags, operation, nullptr));
}

DWORD IssueWrite(uintptr_t handle, WSABUF* buffer, OVERLAPPED* operation) {
  DWORD count = 0;
  return IssueResult(
      g_platform.WSASend(AsSocket(handle), buffer, 1, &count, 0, operation, nullptr));
}

bool Cancel(uintptr_t handle) {
  g_platform.shutdown(AsSocket(handle), kSdBoth);
  return g_platform.CancelIoEx(reinterpret_cast<HANDLE>(handle), nullptr) != FALSE;
}

void Close(uintptr_t handle) { g_platform.closesocket(AsSocket(handle)); }

DWORD LastError() { return static_cast<DWORD>(g_platform.WSAGetLastError()); }

// A failure is ignored: the connection works without it.
void DisableNagle(uintptr_t handle) {
  int32_t value = 1;
  g_platform.setsockopt(AsSocket(handle), kIpprotoTcp, kTcpNoDelay,
                        reinterpret_cast<const char*>(&value), 4);
}

}  // namespace

const IoKind kSocketIo = {
    .open = &OpenSocketEndpoint,
    .issueRead = &IssueRead,
    .issueWrite = &IssueWrite,
    .cancel = &Cancel,
    .close = &Close,
    .lastError = &LastError,
    .disableNagle = &DisableNagle,
    .eventPerOperation = false,
    .overflowCarriesData = false,
};

}  // namespace orv
