// The pipe's row of calls: overlapped ReadFile and WriteFile, cancel and
// CloseHandle. A pipe has no Nagle to turn off.
#include "transport/io_kind.h"

namespace orv {

namespace {

HANDLE AsHandle(uintptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// 0 for a call that succeeded or is pending, else its error.
DWORD IssueResult(BOOL done) {
  DWORD code = done ? 0 : g_platform.GetLastError();
  return code == ERROR_IO_PENDING ? 0 : code;
}

DWORD IssueRead(uintptr_t handle, WSABUF* buffer, OVERLAPPED* operation) {
  return IssueResult(
      g_platform.ReadFile(AsHandle(handle), buffer->buf, buffer->len, nullptr, operation));
}

DWORD IssueWrite(uintptr_t handle, WSABUF* buffer, OVERLAPPED* operation) {
  return IssueResult(
      g_platform.WriteFile(AsHandle(handle), buffer->buf, buffer->len, nullptr, operation));
}

bool Cancel(uintptr_t handle) { return g_platform.CancelIoEx(AsHandle(handle), nullptr) != FALSE; }

void Close(uintptr_t handle) { g_platform.CloseHandle(AsHandle(handle)); }

DWORD LastError() { return g_platform.GetLastError(); }

void DisableNagle(uintptr_t) {}

}  // namespace

// A message-mode pipe reports a read that filled its buffer before the
// message ended as STATUS_BUFFER_OVERFLOW, with the bytes it read.
const IoKind kPipeIo = {
    .open = &OpenPipeEndpoint,
    .issueRead = &IssueRead,
    .issueWrite = &IssueWrite,
    .cancel = &Cancel,
    .close = &Close,
    .lastError = &LastError,
    .disableNagle = &DisableNagle,
    .eventPerOperation = true,
    .overflowCarriesData = true,
};

}  // namespace orv
