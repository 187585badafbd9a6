// Outgoing message staging: reserve, discard, submit, flush, and the record
// of why the connection broke. The staging fields have no lock: calls that
// send on one session come one at a time.
#include "session/staging.h"

#include <cstring>
#include <new>

#include "session/registry.h"
#include "trace/trace.h"
#include "wire/message_format.h"

namespace orv {

namespace {

// Adds 1 to nextSendId, stepping over 0, and writes it into the message.
void TakeNextSendId(ClientClient* session, uint8_t* message) {
  if (++session->nextSendId == 0) session->nextSendId = 1;
  PutU32(message + kSendIdOffset, session->nextSendId);
}

bool HooksAttached(const ClientClient* session) {
  return session->hooksAttached.load(std::memory_order_acquire);
}

uint32_t HostIdOf(const ClientClient* session) {
  return session->hostId.load(std::memory_order_relaxed);
}

uint32_t SerialOf(const ClientClient* session) {
  return session->serial.load(std::memory_order_relaxed);
}

// A buffer from the host for one message, zeroed, stamped and recorded as
// pending; null when the host grants none.
uint8_t* ReserveFromHost(ClientClient* session, uint32_t size) {
  HostAllocFn alloc = session->hostAlloc.load(std::memory_order_relaxed);
  if (!alloc) return nullptr;
  auto* buffer = static_cast<uint8_t*>(alloc(HostIdOf(session), SerialOf(session), size));
  if (!buffer) return nullptr;
  std::memset(buffer, 0, size);
  if (!session->pendingHostMessages.Push(PendingHostMessage{buffer, size})) {
    // Without a record the buffer could never be submitted: hand it back and
    // stage the message instead.
    HostDiscardFn discard = session->hostDiscard.load(std::memory_order_relaxed);
    if (discard) discard(HostIdOf(session), SerialOf(session), buffer);
    return nullptr;
  }
  TakeNextSendId(session, buffer);
  return buffer;
}

}  // namespace

StagingResult ReserveMessage(HANDLE handle, uint32_t size, uint8_t** message) {
  *message = nullptr;
  SessionRef session(LookupSession(handle));
  if (!session) return StagingFailed;
  if (session->IsBroken()) return StagingBroken;

  if (HooksAttached(session.get())) {
    if (uint8_t* buffer = ReserveFromHost(session.get(), size)) {
      *message = buffer;
      return StagingOk;
    }
  }

  size_t used = static_cast<size_t>(session->stagingWrite - session->stagingBase);
  size_t room = session->stagingCapacity - used;
  if (room < size) return StagingFailed;
  // The peer is not reading what was sent: refuse, rather than queue
  // without end. Only completions change the count, and they lower it.
  uint64_t unwritten = session->unwrittenBytes.load(std::memory_order_relaxed);
  if (unwritten + used + size > kSendBound) return StagingSendQueueFull;
  uint8_t* at = session->stagingWrite;
  TakeNextSendId(session.get(), at);
  session->stagingWrite = at + size;
  *message = at;
  return StagingOk;
}

StagingResult DiscardMessage(HANDLE handle, uint8_t* message, uint32_t size) {
  SessionRef session(LookupSession(handle));
  if (!session || !message) return StagingFailed;

  if (HooksAttached(session.get())) {
    PendingHostArray& pending = session->pendingHostMessages;
    for (uint32_t i = 0; i < pending.Count(); ++i) {
      if (pending[i].message == message && pending[i].size == size) {
        HostDiscardFn discard = session->hostDiscard.load(std::memory_order_relaxed);
        if (discard) discard(HostIdOf(session.get()), SerialOf(session.get()), message);
        pending.RemoveAt(i);
        return StagingOk;
      }
    }
  }

  // The last message reserved in the staging area: rewind to it and restore
  // the zeros behind the write position.
  session->stagingWrite = message;
  std::memset(message, 0, size);
  return StagingOk;
}

StagingResult SubmitMessage(HANDLE handle) {
  SessionRef session(LookupSession(handle));
  if (!session) return StagingFailed;
  if (session->autoFlush) return FlushMessages(handle);
  return StagingOk;
}

StagingResult FlushMessages(HANDLE handle) {
  SessionRef session(LookupSession(handle));
  if (!session) return StagingFailed;

  if (HooksAttached(session.get())) {
    PendingHostArray& pending = session->pendingHostMessages;
    HostSubmitFn submit = session->hostSubmit.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < pending.Count(); ++i) {
      if (submit) {
        TraceSent(session.get(), pending[i].message, pending[i].size, true);
        submit(HostIdOf(session.get()), SerialOf(session.get()), pending[i].size,
               pending[i].message);
      }
    }
    pending.Clear();
  }

  size_t staged = static_cast<size_t>(session->stagingWrite - session->stagingBase);
  if (staged == 0) return StagingFailed;
  auto* bytes = static_cast<uint8_t*>(g_platform.malloc(staged));
  if (!bytes) return StagingFailed;  // the staged bytes wait for the next flush
  auto* block = new (std::nothrow) SendBlock();
  if (!block) {
    g_platform.free(bytes);
    return StagingFailed;
  }
  std::memcpy(bytes, session->stagingBase, staged);
  block->data = bytes;
  block->size = static_cast<uint32_t>(staged);
  block->fromHost = 0;
  bool writeNotIssued = false;
  TraceSent(session.get(), session->stagingBase, staged);
  // A connection that is down drops the block.
  bool queued = session->QueueSend(block, &writeNotIssued);

  std::memset(session->stagingBase, 0, staged);
  session->stagingWrite = session->stagingBase;
  // The bytes were not handed over when this block's own write could not
  // even be started, or when a broken connection dropped the block: no
  // caller may be told they were. The failure result is recorded under the
  // connection's lock with the change of state, so it is there once the
  // block was refused. A break that a completion thread records once the
  // write is out (a failed read, say) says nothing about this block, so
  // `failed` alone cannot tell.
  if (writeNotIssued) return StagingBroken;
  if (!queued && session->failureResult.load(std::memory_order_relaxed) != 0) return StagingBroken;
  return StagingOk;
}

void GetLastFailure(HANDLE handle, DWORD* lastError, HRESULT* failureResult) {
  if (!handle) return;
  SessionRef session(LookupSession(handle));
  if (!session) return;
  *lastError = session->lastError.load(std::memory_order_relaxed);
  *failureResult = session->failureResult.load(std::memory_order_relaxed);
}

HRESULT BrokenConnectionResult(HANDLE handle) {
  DWORD lastError = 0;
  HRESULT failure = E_FAIL;
  GetLastFailure(handle, &lastError, &failure);
  return failure < 0 ? failure : E_FAIL;
}

}  // namespace orv
