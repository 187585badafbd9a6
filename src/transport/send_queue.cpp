// The writer: blocks queued on a connection are written one at a time, in
// queue order, with at most one overlapped write outstanding. The write
// completion (receive.cpp) starts the next block.
#include <cstring>

#include "transport/client.h"

namespace orv {

bool CClient::QueueSend(SendBlock* block, bool* writeNotIssued) {
  if (writeNotIssued) *writeNotIssued = false;
  if (lockReady) g_platform.EnterCriticalSection(&connectionLock);
  if (state.load(std::memory_order_acquire) != StateConnected) {
    if (lockReady) g_platform.LeaveCriticalSection(&connectionLock);
    g_platform.free(block->data);
    delete block;
    return false;
  }
  unwrittenBytes.fetch_add(block->size, std::memory_order_relaxed);
  sendQueue.Append(block);
  DWORD writeError = 0;
  SendNext(false, &writeError);
  if (lockReady) g_platform.LeaveCriticalSection(&connectionLock);
  // The caller's own reference keeps the connection alive through this.
  if (writeError != 0) {
    if (writeNotIssued) *writeNotIssued = true;
    Disconnect(ReasonIoNotIssued, static_cast<HRESULT>(writeError));
  }
  return true;
}

bool CClient::SendNext(bool fromCompletion, DWORD* writeError) {
  *writeError = 0;
  if (!fromCompletion && writeInFlight) return false;
  g_platform.free(inFlightData);
  inFlightData = nullptr;
  SendBlock* block = sendQueue.TakeFirst();
  if (!block) {
    if (fromCompletion) {
      writeBuf.buf = nullptr;
      writeInFlight = false;
    }
    return false;
  }
  writeBuf.len = block->size;
  writeBuf.buf = reinterpret_cast<CHAR*>(block->data);
  inFlightData = block->data;
  delete block;

  AddRef();  // held by the write until its completion has been handled
  HANDLE event = writeOp.overlapped.hEvent;
  std::memset(&writeOp.overlapped, 0, sizeof writeOp.overlapped);
  writeOp.overlapped.hEvent = event;
  DWORD error = 0;
  if (kind == TransportSocket) {
    DWORD count = 0;
    TakeSocketHold();
    if (g_platform.WSASend(Socket(), &writeBuf, 1, &count, 0, &writeOp.overlapped, nullptr) ==
        SOCKET_ERROR) {
      int code = g_platform.WSAGetLastError();
      if (code != WSA_IO_PENDING) error = static_cast<DWORD>(code);
    }
  } else {
    if (!g_platform.WriteFile(PipeHandle(), writeBuf.buf, writeBuf.len, nullptr,
                              &writeOp.overlapped)) {
      DWORD code = g_platform.GetLastError();
      if (code != ERROR_IO_PENDING) error = code;
    }
  }
  writeInFlight = true;
  if (error != 0) {
    // Nothing will complete: drop the write's hold and reference now (the
    // caller holds one of its own) and let the caller disconnect.
    unwrittenBytes.fetch_sub(writeBuf.len, std::memory_order_relaxed);
    if (kind == TransportSocket) ReleaseSocketHold();
    Release();
    *writeError = error;
    return false;
  }
  writeOutstanding = true;
  return true;
}

void CClient::FinishWrite(bool written, DWORD* writeError) {
  *writeError = 0;
  if (lockReady) g_platform.EnterCriticalSection(&connectionLock);
  writeOutstanding = false;
  unwrittenBytes.fetch_sub(writeBuf.len, std::memory_order_relaxed);
  if (freeWhenWritten) {
    freeWhenWritten = false;
    g_platform.free(inFlightData);
    inFlightData = nullptr;
    writeInFlight = false;
  }
  // Checked under the lock: a Disconnect in between closes the handle that
  // the next write would use.
  if (written && IsConnected()) SendNext(true, writeError);
  if (lockReady) g_platform.LeaveCriticalSection(&connectionLock);
}

}  // namespace orv
