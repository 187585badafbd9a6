// The writer: blocks queued on a connection are written one at a time, in
// queue order, with at most one overlapped write outstanding. Each write's
// completion starts the next block.
#include "transport/client.h"

namespace orv {

bool CClient::QueueSend(SendBlock* block, bool* writeNotIssued) {
  if (writeNotIssued) *writeNotIssued = false;
  bool queued = false;
  DWORD writeError = 0;
  {
    ConnectionLock lock(*this);
    queued = state.load(std::memory_order_acquire) == StateConnected;
    if (queued) {
      unwrittenBytes.fetch_add(block->size, std::memory_order_relaxed);
      sendQueue.Append(block);
      SendNext(false, &writeError);
    }
  }
  if (!queued) {
    g_platform.free(block->data);
    delete block;
  }
  // The caller's own reference keeps the connection alive through this.
  if (writeError != 0) {
    if (writeNotIssued) *writeNotIssued = true;
    Disconnect(ReasonIoNotIssued, static_cast<HRESULT>(writeError));
  }
  return queued;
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

  DWORD error = IssueOperation(writeOp, &writeBuf);
  writeInFlight = true;
  if (error != 0) {
    // Nothing will complete: drop the write's reference now (the caller
    // holds one of its own) and let the caller disconnect.
    unwrittenBytes.fetch_sub(writeBuf.len, std::memory_order_relaxed);
    Release();
    *writeError = error;
    return false;
  }
  writeOutstanding = true;
  return true;
}

void CClient::WriteCompleted(IoOutcome outcome) {
  DWORD writeError = 0;
  {
    ConnectionLock lock(*this);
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
    if (outcome.reason == 0 && IsConnected()) SendNext(true, &writeError);
  }
  if (outcome.reason != 0) {
    Disconnect(outcome.reason, outcome.result);
  } else if (writeError != 0) {
    Disconnect(ReasonIoNotIssued, static_cast<HRESULT>(writeError));
  }
}

}  // namespace orv
