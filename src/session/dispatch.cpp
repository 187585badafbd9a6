// The dispatch queue: received and delivered messages wait here until the
// caller takes them, and every one queued notifies the caller.
#include "session/dispatch.h"

#include <new>

#include "session/client_client.h"
#include "session/host.h"
#include "session/registry.h"

namespace orv {

namespace {
// A message carries its id in bytes 8 to 11; anything shorter is not handed out.
constexpr uint32_t kSmallestMessage = 12;
}  // namespace

int ClientClient::OnMessage(FrameBuffer* frame) {
  auto* entry = new (std::nothrow) DispatchEntry();
  if (!entry) {
    // No node for it: the message cannot be kept. Rather than lose it
    // silently, fail the connection as for a frame without memory; the frame
    // stays in the frame buffer, which the next frame may reuse.
    Disconnect(ReasonFrameNoMemory, E_OUTOFMEMORY);
    return 0;
  }
  entry->data = frame->data;
  // The frame's length, not the buffer's capacity: a buffer kept from an
  // earlier frame may be larger than this one.
  entry->size = frame->length;
  entry->fromHost = 0;
  frame->data = nullptr;
  frame->length = 0;
  frame->capacity = 0;
  EnqueueDispatch(entry);
  return 0;
}

void ClientClient::EnqueueDispatch(DispatchEntry* entry) {
  dispatchQueue.Append(entry);
  NotifyCaller();
}

void ClientClient::NotifyCaller() {
  HWND window = notifyWindow.load(std::memory_order_relaxed);
  uint32_t message = notifyMessage.load(std::memory_order_relaxed);
  if (window && message) g_platform.PostMessageA(window, message, 0, 0);
  HANDLE event = notifyEvent.load(std::memory_order_relaxed);
  if (event) g_platform.SetEvent(event);
}

int SetNotification(HANDLE handle, HWND window, uint32_t messageId, HANDLE event) {
  SessionRef session(LookupSession(handle));
  if (!session) return 0;
  session->notifyWindow.store(window, std::memory_order_relaxed);
  session->notifyMessage.store(messageId, std::memory_order_relaxed);
  session->notifyEvent.store(event, std::memory_order_relaxed);
  return 0;
}

namespace {

// What NextDispatch answers when it has nothing to do: no message handed
// out to release and none waiting. -1 when there is work.
int IdleAnswer(const ClientClient& session) {
  // The break is read before the queue, as below.
  bool broken = session.IsBroken();
  if (session.currentEntry || !session.dispatchQueue.LooksEmpty()) return -1;
  return broken ? DispatchBroken : DispatchNothing;
}

}  // namespace

int NextDispatch(HANDLE handle, void** data, DWORD* size) {
  *data = nullptr;
  *size = 0;
  // A caller polling a session with nothing waiting gets its answer under
  // the registry's shared lock alone: no reference is taken, so the poll
  // writes nothing that the pool threads use.
  int answer;
  SessionRef session(LookupSessionUnlessAnswered(handle, &IdleAnswer, &answer));
  if (!session) return answer < 0 ? DispatchNothing : answer;

  if (DispatchEntry* last = session->currentEntry) {
    session->currentEntry = nullptr;
    session->ReleaseEntry(last);
  }

  // The break is read before the queue: every message queued before the
  // connection broke is then handed out before the break is reported.
  bool broken = session->IsBroken();
  DispatchEntry* entry = session->dispatchQueue.TakeFirst();
  session->currentEntry = entry;
  if (!entry) return broken ? DispatchBroken : DispatchNothing;

  if (entry->size < kSmallestMessage || !entry->data) {
    // Taken out but not handed out; the next call releases it.
    return DispatchNothing;
  }
  *data = entry->data;
  *size = entry->size;
  RegisterWithHost(session.get(), entry->data, entry->size);
  return DispatchHandedOut;
}

}  // namespace orv
