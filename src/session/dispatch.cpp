// The dispatch queue: received and delivered messages wait here until the
// caller takes them, and every one queued notifies the caller: the messages
// of one read signal the event once, for all of them, after the last.
#include "session/dispatch.h"

#include <new>

#include "session/client_client.h"
#include "session/host.h"
#include "session/registry.h"
#include "trace/trace.h"
#include "wire/simulator_peer.h"

namespace orv {

namespace {
// The caller gives back what it took in steps of at least this much, or
// when it finds the queue empty, so that a take costs no read-modify-write
// on a line that the pool thread writes. Well below half the receive bound,
// so a pause always ends by such a step.
constexpr int64_t kTakenStep = 64 << 10;
static_assert(kTakenStep * 4 <= kReceiveBoundFloor);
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
  int cost = static_cast<int>(HeldCost(entry->size));
  dispatchQueue.Append(entry);
  NotifyReceived();
  return cost;
}

bool ClientClient::BeginNotification(HWND* window, uint32_t* message, HANDLE* event) {
  // No targets (not set yet, or cleared by the close): nothing to count.
  if (!notifyEvent.load(std::memory_order_relaxed) &&
      !notifyWindow.load(std::memory_order_relaxed)) {
    return false;
  }
  // Counted before the targets are read, and the close clears them before
  // it reads the count (both in one total order): either the close waits for
  // this notification, or this one finds the targets cleared.
  notificationsInProgress.fetch_add(1, std::memory_order_seq_cst);
  *window = notifyWindow.load(std::memory_order_seq_cst);
  *message = notifyMessage.load(std::memory_order_seq_cst);
  *event = notifyEvent.load(std::memory_order_seq_cst);
  return true;
}

void ClientClient::EndNotification() {
  notificationsInProgress.fetch_sub(1, std::memory_order_release);
}

void ClientClient::NotifyReceived() {
  // A read's notification lasts until its signal has been made, in
  // OnReceiveData: the close waits for all of it.
  if (!receiveNotifying) {
    if (!BeginNotification(&heldWindow, &heldWindowMessage, &heldEvent)) return;
    receiveNotifying = true;
  }
  // Window messages are not merged by the system; one per message.
  if (heldWindow && heldWindowMessage) g_platform.PostMessageA(heldWindow, heldWindowMessage, 0, 0);
  if (heldEvent) ++heldSignals;
}

void ClientClient::OnReceiveData() {
  TraceReadNotified(this, receiveNotifying, heldWindow, heldWindowMessage, heldEvent, heldSignals);
  if (!receiveNotifying) return;
  // One signal per message still: an eventfd's count grows by all of them.
  if (heldSignals != 0) g_platform.SetEventTimes(heldEvent, heldSignals);
  heldSignals = 0;
  heldEvent = nullptr;
  heldWindow = nullptr;
  heldWindowMessage = 0;
  receiveNotifying = false;
  EndNotification();
}

void ClientClient::EnqueueDispatch(DispatchEntry* entry) {
  dispatchQueue.Append(entry);
  NotifyCaller();
}

void ClientClient::NotifyCaller() {
  HWND window;
  uint32_t message;
  HANDLE event;
  if (!BeginNotification(&window, &message, &event)) return TraceNotifySkipped(this);
  if (window && message) g_platform.PostMessageA(window, message, 0, 0);
  if (event) g_platform.SetEvent(event);
  TraceWindowPosted(this, window, message);
  TraceEventSignalled(this, event, 1);
  EndNotification();
}

DispatchResult SetNotification(HANDLE handle, HWND window, uint32_t messageId, HANDLE event) {
  SessionRef session(LookupSession(handle));
  if (!session) return DispatchStored;
  // The event is signalled through a duplicate of the library's own, so a
  // caller that closes its handle early cannot have the signals go to
  // whatever takes the value next.
  HANDLE owned = nullptr;
  if (event && !g_platform.DuplicateHandle(CurrentProcessHandle(), event, CurrentProcessHandle(),
                                           &owned, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return DispatchNothing;
  }
  if (HANDLE previous = session->ownedEvent) g_platform.CloseHandle(previous);
  session->ownedEvent = owned;
  session->notifyWindow.store(window, std::memory_order_relaxed);
  session->notifyMessage.store(messageId, std::memory_order_relaxed);
  session->notifyEvent.store(owned, std::memory_order_relaxed);
  return DispatchStored;
}

namespace {

struct DispatchOut {
  void** data;
  DWORD* size;
  // The session whose paused reads the step ended, with a reference: its
  // read is issued once the registry's lock has been left.
  ClientClient* resume;
};

// Gives back to the receive bound what the caller has taken since it last
// did; true when that ended a pause of the session's reads.
bool GiveBackTaken(ClientClient& session) {
  int64_t taken = session.takenUncounted;
  if (taken == 0) return false;
  session.takenUncounted = 0;
  return session.ReleaseReceived(taken);
}

// Releases the message handed out last and hands out the next one. *resume
// is set when the session's reads were paused and are now the caller's to
// resume.
DispatchResult DispatchStep(ClientClient& session, void** data, DWORD* size, bool* resume) {
  if (DispatchEntry* last = session.currentEntry) {
    session.currentEntry = nullptr;
    session.ReleaseEntry(last);
  }

  // The break is read before the queue: every message queued before the
  // connection broke is then handed out before the break is reported.
  bool broken = session.IsBroken();
  DispatchEntry* entry = session.dispatchQueue.TakeFirst();
  session.currentEntry = entry;
  if (!entry) {
    // Whatever was taken is given back by the time the queue is empty.
    *resume = GiveBackTaken(session);
    return broken ? DispatchBroken : DispatchNothing;
  }
  if (!entry->fromHost) {
    session.takenUncounted += HeldCost(entry->size);
    if (session.takenUncounted >= kTakenStep) *resume = GiveBackTaken(session);
  }

  if (entry->size < peer::kMinDispatchedMessage || !entry->data) {
    // Taken out but not handed out; the next call releases it.
    return DispatchNothing;
  }
  *data = entry->data;
  *size = entry->size;
  RegisterWithHost(&session, entry->data, entry->size);
  return DispatchHandedOut;
}

// The step under the registry's shared lock, unless the message to release
// came from the host: that release calls the host, which may call back into
// the library, so it runs outside the lock, with a reference.
int StepUnderRegistryLock(ClientClient& session, void* context) {
  if (session.currentEntry && session.currentEntry->fromHost) return -1;
  auto* out = static_cast<DispatchOut*>(context);
  bool resume = false;
  DispatchResult answer = DispatchStep(session, out->data, out->size, &resume);
  if (resume) {
    // Rare: the read is issued outside the lock, which may not be held
    // across I/O and a possible disconnect.
    AddRef(&session);
    out->resume = &session;
  }
  return answer;
}

}  // namespace

DispatchResult NextDispatch(HANDLE handle, void** data, DWORD* size) {
  *data = nullptr;
  *size = 0;
  // Most calls do their work under the registry's shared lock and take no
  // reference: the caller's reference traffic would otherwise share a cache
  // line with the counts the pool threads change on every read.
  DispatchOut out{data, size, nullptr};
  int answer;
  SessionRef session(LookupSessionUnlessDone(handle, &StepUnderRegistryLock, &out, &answer));
  if (out.resume) {
    // The read's completion runs on a pool thread, as every other's.
    SessionRef resumed(out.resume);
    resumed->PostReceive();
  }
  if (!session) return answer < 0 ? DispatchNothing : static_cast<DispatchResult>(answer);
  bool resume = false;
  DispatchResult result = DispatchStep(*session.get(), data, size, &resume);
  if (resume) session->PostReceive();
  return result;
}

}  // namespace orv
