// The receive path: the one outstanding read of a connection, its
// completion (the frames of the window handed to OnMessage, then the next
// read), and the bound on what received messages may hold for the caller.
#include "transport/client.h"

#include "trace/trace.h"

namespace orv {

namespace {

// A frame the connection cannot go on from: it disconnects.
bool IsBadFrame(FrameResult r) {
  return r == FrameTooLong || r == FrameBadLength || r == FrameNoMemory;
}

}  // namespace

void CClient::PostReceive() {
  // The state is checked and the read issued under connectionLock, so that a
  // Disconnect on another thread either comes first (no read) or cancels the
  // read after it was issued.
  DWORD error = 0;
  {
    ConnectionLock lock(*this);
    if (state.load(std::memory_order_acquire) != StateConnected) return;
    readPending.store(true, std::memory_order_release);
    readBuf.len = recvCapacity - static_cast<uint32_t>(recvEnd - recvBuffer);
    readBuf.buf = reinterpret_cast<CHAR*>(recvEnd);
    error = IssueOperation(readOp, &readBuf);
  }
  if (error != 0) {
    // The read cannot be issued: nothing more will arrive on this connection.
    readPending.store(false, std::memory_order_release);
    Disconnect(ReasonIoNotIssued, static_cast<HRESULT>(error));
    Release();  // the read's reference
  }
}

void CClient::ReadCompleted(IoOutcome outcome, DWORD bytes) {
  if (outcome.reason != 0) {
    Disconnect(outcome.reason, outcome.result);
    readPending.store(false, std::memory_order_release);
  } else {
    // The read took all the room it was given: more may be waiting.
    bool filled = bytes >= readBuf.len;
    recvEnd += bytes;
    int64_t held = 0;
    FrameResult last = HandOnFrames(&held, filled);
    // Every frame of this read has been handed on; the next read is not yet
    // issued.
    ContinueReading(last, held);
  }
}

FrameResult CClient::HandOnFrames(int64_t* held, bool filled) {
  uint32_t largest = 0;
  FrameResult r = ExtractFrame();
  while (r == FrameReady) {
    if (frameBuffer->length > largest) largest = frameBuffer->length;
    TraceReceived(this, frameBuffer->data, frameBuffer->length);
    *held += OnMessage(frameBuffer);
    r = ExtractFrame();
  }
  // Once per read, before anything else can start the next read, whose
  // completion may call it again on another thread.
  OnReceiveData();
  if (!IsBadFrame(r)) FitReceiveWindow(filled, largest);
  // Done with the window; the next read takes it again, which may be the
  // caller's once reads pause.
  readPending.store(false, std::memory_order_release);
  return r;
}

void CClient::ContinueReading(FrameResult last, int64_t held) {
  bool reading = HoldReceived(held, !IsBadFrame(last));
  switch (last) {
    case FrameTooLong: Disconnect(ReasonFrameTooLong, E_ABORT); break;
    case FrameBadLength: Disconnect(ReasonFrameBadLength, E_ABORT); break;
    case FrameNoMemory: Disconnect(ReasonFrameNoMemory, E_OUTOFMEMORY); break;
    default:
      if (reading) PostReceive();
      break;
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

}  // namespace orv
