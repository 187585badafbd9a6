// The receive path: the one outstanding read of a connection, the completion
// routine for reads and writes, and the cutting of length-prefixed frames
// out of the receive window.
#include <cstring>

#include "transport/client.h"
#include "wire/simulator_peer.h"

namespace orv {

static_assert(kReceiveCeiling == peer::kLargestReceivableFrame);

namespace {

uint32_t ReasonForStatus(NTSTATUS status) {
  switch (status) {
    case STATUS_PIPE_DISCONNECTED:
    case STATUS_REMOTE_DISCONNECT:
    case STATUS_PIPE_BROKEN:
    case STATUS_CONNECTION_RESET:
      return ReasonPeerGone;
    case STATUS_CANCELLED:
      return ReasonCancelled;
    default:
      return ReasonIoFailed;
  }
}

// Hands every whole frame of the window to OnMessage, then issues the next
// read, pauses reads while the caller holds too much, or disconnects for a
// bad frame.
void CutFrames(CClient* connection) {
  int64_t held = 0;
  FrameResult r = connection->ExtractFrame();
  while (r == FrameReady) {
    held += connection->OnMessage(connection->frameBuffer);
    r = connection->ExtractFrame();
  }
  // Done with the window; the next read takes it again, which may be the
  // caller's once reads pause.
  connection->readPending.store(false, std::memory_order_release);
  bool badFrame = r == FrameTooLong || r == FrameBadLength || r == FrameNoMemory;
  bool reading = connection->HoldReceived(held, !badFrame);
  switch (r) {
    case FrameTooLong:
      connection->Disconnect(ReasonFrameTooLong, E_ABORT);
      break;
    case FrameBadLength:
      connection->Disconnect(ReasonFrameBadLength, E_ABORT);
      break;
    case FrameNoMemory:
      connection->Disconnect(ReasonFrameNoMemory, E_OUTOFMEMORY);
      break;
    default:
      if (reading) connection->PostReceive();
      break;
  }
}

}  // namespace

NTSTATUS CompletionStatusFromCode(DWORD code) {
  switch (code) {
    case ERROR_BROKEN_PIPE:
      return STATUS_PIPE_BROKEN;
    case ERROR_PIPE_NOT_CONNECTED:
      return STATUS_PIPE_DISCONNECTED;
    case ERROR_NETNAME_DELETED:
      return STATUS_CONNECTION_RESET;
    case ERROR_OPERATION_ABORTED:
      return STATUS_CANCELLED;
    case ERROR_MORE_DATA:
      return STATUS_BUFFER_OVERFLOW;
    case ERROR_CONNECTION_ABORTED:
      return STATUS_CONNECTION_ABORTED;
    default:
      return static_cast<NTSTATUS>(code);
  }
}

void CClient::PostReceive() {
  // The state is checked and the read issued under connectionLock, so that a
  // Disconnect on another thread either comes first (no read) or closes the
  // handle after the read was issued (the read is then cancelled).
  if (lockReady) g_platform.EnterCriticalSection(&connectionLock);
  if (state.load(std::memory_order_acquire) != StateConnected) {
    if (lockReady) g_platform.LeaveCriticalSection(&connectionLock);
    return;
  }
  readPending.store(true, std::memory_order_release);
  readBuf.len = recvCapacity - static_cast<uint32_t>(recvEnd - recvBuffer);
  readBuf.buf = reinterpret_cast<CHAR*>(recvEnd);
  HANDLE event = readOp.overlapped.hEvent;
  std::memset(&readOp.overlapped, 0, sizeof readOp.overlapped);
  readOp.overlapped.hEvent = event;
  AddRef();
  DWORD error = 0;
  if (kind == TransportSocket) {
    DWORD count = 0;
    DWORD flags = 0;
    TakeSocketHold();
    if (g_platform.WSARecv(Socket(), &readBuf, 1, &count, &flags, &readOp.overlapped, nullptr) ==
        SOCKET_ERROR) {
      int code = g_platform.WSAGetLastError();
      if (code != WSA_IO_PENDING) error = static_cast<DWORD>(code);
    }
  } else {
    if (!g_platform.ReadFile(PipeHandle(), readBuf.buf, readBuf.len, nullptr, &readOp.overlapped)) {
      DWORD code = g_platform.GetLastError();
      if (code != ERROR_IO_PENDING) error = code;
    }
  }
  if (lockReady) g_platform.LeaveCriticalSection(&connectionLock);
  if (error != 0) {
    // The read cannot be issued: nothing more will arrive on this connection.
    if (kind == TransportSocket) ReleaseSocketHold();
    readPending.store(false, std::memory_order_release);
    Disconnect(ReasonIoNotIssued, static_cast<HRESULT>(error));
    Release();
  }
}

bool CClient::HoldReceived(int64_t cost, bool mayPause) {
  // Nothing added: the total has only fallen since the last read was issued.
  if (cost == 0) return true;
  int64_t word = receiveHeld.load(std::memory_order_relaxed);
  int64_t next;
  do {
    next = word + 2 * cost;
    if (mayPause && (next >> 1) > receiveBound) next |= 1;
  } while (!receiveHeld.compare_exchange_weak(word, next, std::memory_order_acq_rel,
                                              std::memory_order_relaxed));
  return (next & 1) == 0;
}

bool CClient::ReleaseReceived(int64_t cost) {
  int64_t word = receiveHeld.fetch_sub(2 * cost, std::memory_order_acq_rel) - 2 * cost;
  // While paused no read runs, so only this caller changes the word; the
  // loop is for a spurious failure of the exchange.
  while ((word & 1) != 0 && (word >> 1) < receiveBound / 2) {
    if (receiveHeld.compare_exchange_weak(word, word & ~int64_t{1}, std::memory_order_acq_rel,
                                          std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void CALLBACK OnIoComplete(DWORD code, DWORD bytes, OVERLAPPED* overlapped) {
  if (!overlapped) return;
  IoOperation* op = IoOperationFromOverlapped(overlapped);
  CClient* connection = op->owner;
  if (!connection) return;
  NTSTATUS status = CompletionStatusFromCode(code);
  bool failedStatus = status != STATUS_SUCCESS &&
                      !(connection->kind == TransportPipe && status == STATUS_BUFFER_OVERFLOW);
  bool failedRead = !op->isWrite;
  if (op->isWrite) {
    DWORD writeError = 0;
    connection->FinishWrite(!failedStatus && bytes != 0, &writeError);
    if (failedStatus) {
      connection->Disconnect(ReasonForStatus(status), status);
    } else if (bytes == 0) {
      connection->Disconnect(ReasonNoBytes, STATUS_LINK_FAILED);
    } else if (writeError != 0) {
      connection->Disconnect(ReasonIoNotIssued, static_cast<HRESULT>(writeError));
    }
  } else if (failedStatus) {
    connection->Disconnect(ReasonForStatus(status), status);
  } else if (bytes == 0) {
    connection->Disconnect(ReasonNoBytes, STATUS_LINK_FAILED);
  } else {
    failedRead = false;
    connection->recvEnd += bytes;
    CutFrames(connection);
  }
  if (failedRead) connection->readPending.store(false, std::memory_order_release);
  // The operation is over: the socket may close now.
  if (connection->kind == TransportSocket) connection->ReleaseSocketHold();
  connection->Release();  // the completed operation's reference
}

FrameResult CClient::ExtractFrame() {
  FrameResult result;
  uint32_t available = static_cast<uint32_t>(recvEnd - recvStart);
  if (available < peer::kFrameLengthSize) {
    result = FrameIncomplete;
  } else {
    uint32_t length = peer::ReadFrameLength(recvStart);
    // A frame longer than the buffer can ever hold is refused like one
    // longer than the maximum, before anything is allocated for it.
    uint32_t limit = maxMessageSize < kReceiveCeiling ? maxMessageSize : kReceiveCeiling;
    if (length > limit) return FrameTooLong;
    if (length < peer::kMinFrameLength) {
      result = FrameBadLength;
    } else {
      if (frameBuffer->capacity < length) {
        g_platform.free(frameBuffer->data);
        frameBuffer->data = static_cast<uint8_t*>(g_platform.malloc(length));
        frameBuffer->capacity = frameBuffer->data ? length : 0;
      }
      frameBuffer->length = length;
      if (!frameBuffer->data) {
        result = FrameNoMemory;
      } else if (available < length) {
        result = FrameIncomplete;
      } else {
        std::memcpy(frameBuffer->data, recvStart, length);
        recvStart += length;
        if (recvStart == recvEnd) recvStart = recvEnd = recvBuffer;
        uint32_t waiting = static_cast<uint32_t>(recvEnd - recvStart);
        if (waiting >= peer::kFrameLengthSize && peer::ReadFrameLength(recvStart) <= waiting) {
          return FrameReady;
        }
        result = FrameReady;
      }
    }
  }

  // Making room, so that the next read has at least one free byte.
  if (static_cast<uint32_t>(recvEnd - recvBuffer) < recvCapacity) return result;
  uint32_t waiting = static_cast<uint32_t>(recvEnd - recvStart);
  if (recvStart > recvBuffer) {
    std::memmove(recvBuffer, recvStart, waiting);
    recvStart = recvBuffer;
    recvEnd = recvBuffer + waiting;
    return result;
  }
  if (recvCapacity < kReceiveCeiling) {
    auto* grown = static_cast<uint8_t*>(g_platform.operatorNew(recvCapacity + kReceiveGrowth));
    if (!grown) return FrameNoMemory;
    std::memcpy(grown, recvBuffer, recvCapacity);
    g_platform.operatorDelete(recvBuffer);
    recvBuffer = recvStart = grown;
    recvEnd = grown + recvCapacity;
    recvCapacity += kReceiveGrowth;
    return result;
  }
  // Full at the ceiling with one frame's start: cannot happen for a frame
  // within the limit above; never leave a read with no room behind.
  return result == FrameIncomplete ? FrameTooLong : result;
}

}  // namespace orv
