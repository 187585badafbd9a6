// ClientClient: construction, destruction and the overrides of Reset and
// Disconnect. OnMessage and the dispatch queue are in dispatch.cpp.
#include "session/client_client.h"

#include <cstring>

namespace orv {

// When full, the storage doubles from a first 8, so the ninth entry moves the array to 16. If
// memory runs out, the array stays as it was, and the entry is not stored.
bool PendingHostArray::Push(PendingHostMessage entry) {
  if (count_ == capacity_) {
    uint32_t grown = capacity_ ? capacity_ * 2 : 8;
    auto* items = static_cast<PendingHostMessage*>(
        g_platform.operatorNew(sizeof(PendingHostMessage) * grown));
    if (!items) return false;
    // On the first growth items_ is still null, so there is nothing to copy.
    if (count_) std::memcpy(items, items_, sizeof(PendingHostMessage) * count_);
    g_platform.operatorDelete(items_);
    items_ = items;
    capacity_ = grown;
  }
  items_[count_++] = entry;
  return true;
}

// Keeps the order of the rest: with 5 entries, removing index 1 moves 3 down. The index must be
// below Count(), or the unsigned length wraps around.
void PendingHostArray::RemoveAt(uint32_t index) {
  std::memmove(items_ + index, items_ + index + 1,
               sizeof(PendingHostMessage) * (count_ - index - 1));
  --count_;
}

// Frees the array alone, not the messages its entries point to. It can run twice, as it does when
// a session is destroyed, and a later Push allocates again.
void PendingHostArray::Free() {
  g_platform.operatorDelete(items_);
  items_ = nullptr;
  count_ = capacity_ = 0;
}

ClientClient::ClientClient(TransportKind transportKind)
    : CClient(transportKind),
      autoFlush(true),
      notifyWindow(nullptr),
      notifyMessage(0),
      stagingCapacity(kStagingCapacity),
      stagingBase(stagingBuffer),
      stagingWrite(stagingBuffer),
      nextSendId(0),
      notifyEvent(nullptr),
      currentEntry(nullptr),
      takenUncounted(0),
      prevSession(nullptr),
      nextSession(nullptr),
      hostId(0),
      hostState(HostNone),
      hostWindow(nullptr),
      hostAlloc(nullptr),
      hostDiscard(nullptr),
      hostSubmit(nullptr),
      hostRelease(nullptr),
      hooksAttached(false),
      notificationsInProgress(0),
      receiveNotifying(false),
      heldWindowMessage(0),
      heldSignals(0),
      heldWindow(nullptr),
      heldEvent(nullptr),
      ownedEvent(nullptr) {
  std::memset(stagingBuffer, 0, sizeof stagingBuffer);
}

ClientClient::~ClientClient() {
  pendingHostMessages.Free();
  if (ownedEvent) g_platform.CloseHandle(ownedEvent);
  // Given back by the close, unless a dispatch call that overlapped it (a
  // use callers must avoid) handed out another afterwards.
  if (DispatchEntry* entry = currentEntry) {
    currentEntry = nullptr;
    ReleaseEntry(entry);
  }
  if (dispatchQueue.HasLock()) {
    DispatchEntry* entry = dispatchQueue.TakeAll();
    while (entry) {
      // Read first, because ReleaseEntry deletes the node.
      DispatchEntry* next = entry->next;
      entry->next = nullptr;
      ReleaseEntry(entry);
      entry = next;
    }
    dispatchQueue.Destroy();
  }
  dispatchQueue.count = dispatchQueue.takenCount = 0;
  dispatchQueue.bytes = dispatchQueue.takenBytes = 0;
}

void ClientClient::Reset() {
  ResetConnection();
  ApplyNagleSetting();
  // Stored last with release order, so a thread that loads this state with acquire also sees the
  // reset done before it.
  state.store(StateConnected, std::memory_order_release);
}

void ClientClient::Disconnect(uint32_t reason, HRESULT result) {
  DisconnectConnection(reason, result);
  // A reason of 0 disconnects without telling the caller; otherwise the notification follows the
  // disconnect.
  if (reason != 0) NotifyCaller();
}

void ClientClient::ReleaseEntry(DispatchEntry* entry) {
  if (entry->fromHost) {
    // The acquire load keeps the relaxed loads after it from being moved ahead of the check.
    HostReleaseFn release = hooksAttached.load(std::memory_order_acquire)
                                ? hostRelease.load(std::memory_order_relaxed)
                                : nullptr;
    if (release)
      release(hostId.load(std::memory_order_relaxed), serial.load(std::memory_order_relaxed),
              entry->data);
    // Host memory must not reach free; the call below then gets null and does nothing.
    entry->data = nullptr;
  }
  g_platform.free(entry->data);
  delete entry;
}

}  // namespace orv
