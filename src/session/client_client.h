// ClientClient: one session with the simulator. Its address, as a HANDLE, is
// the handle callers hold; every operation validates it against the registry.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"
#include "session/host_records.h"
#include "transport/client.h"

namespace orv {

inline constexpr uint32_t kStagingCapacity = 41088;

// A message built in a buffer lent by the host and not yet submitted.
struct PendingHostMessage {
  uint8_t* message;
  uint32_t size;
};

// A growable array whose storage comes from the global allocator through the
// seam. Push returns false when memory runs out.
class PendingHostArray {
 public:
  PendingHostArray() = default;
  PendingHostArray(const PendingHostArray&) = delete;
  PendingHostArray& operator=(const PendingHostArray&) = delete;
  ~PendingHostArray() { Free(); }

  bool Push(PendingHostMessage entry);
  void RemoveAt(uint32_t index);
  void Clear() { count_ = 0; }
  void Free();
  uint32_t Count() const { return count_; }
  PendingHostMessage& operator[](uint32_t i) { return items_[i]; }
  const PendingHostMessage& operator[](uint32_t i) const { return items_[i]; }

 private:
  PendingHostMessage* items_ = nullptr;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
};

class ClientClient final : public CClient {
 public:
  explicit ClientClient(TransportKind kind);
  ~ClientClient() override;

  void Reset() override;
  void Disconnect(uint32_t reason, HRESULT result) override;
  int OnMessage(FrameBuffer* frame) override;
  // The end of one read's messages: signals the event once for all of them.
  void OnReceiveData() override;

  // Appends an entry to the dispatch queue, then notifies the caller with no
  // lock held (dispatch.cpp).
  void EnqueueDispatch(DispatchEntry* entry);
  // Posts the caller's window message and signals its event (dispatch.cpp).
  void NotifyCaller();
  // The notification of a message from the connection: its window message
  // now, its event's signal held until OnReceiveData (dispatch.cpp).
  void NotifyReceived();
  // The start of a notification: false when there are no targets; else it
  // counts as in progress (the close waits for it) and the targets are read
  // into the outputs. EndNotification ends it (dispatch.cpp).
  bool BeginNotification(HWND* window, uint32_t* message, HANDLE* event);
  void EndNotification();
  // Gives back an entry that was handed out: host data through hostRelease,
  // other data with free; then the node (dispatch.cpp).
  void ReleaseEntry(DispatchEntry* entry);

  HANDLE Handle() const { return reinterpret_cast<HANDLE>(const_cast<ClientClient*>(this)); }

  // Fields, in order, after the CClient part.
  bool autoFlush;
  MessageQueue dispatchQueue;
  std::atomic<HWND> notifyWindow;
  std::atomic<uint32_t> notifyMessage;
  uint32_t stagingCapacity;
  uint8_t stagingBuffer[kStagingCapacity];
  uint8_t* stagingBase;
  uint8_t* stagingWrite;
  uint32_t nextSendId;
  std::atomic<HANDLE> notifyEvent;
  // On a cache line of its own: the caller writes it on every dispatch call,
  // and a pool thread reads notifyEvent for every message it queues.
  alignas(64) DispatchEntry* currentEntry;
  // The cost (HeldCost) of received messages taken since the caller last
  // gave it back to receiveHeld; the caller's alone, beside currentEntry.
  int64_t takenUncounted;
  alignas(64) ClientClient* prevSession;
  ClientClient* nextSession;
  std::atomic<uint32_t> hostId;
  std::atomic<uint32_t> hostState;
  HWND hostWindow;
  HostRegistration hostRegistration;
  std::atomic<HostAllocFn> hostAlloc;
  std::atomic<HostDiscardFn> hostDiscard;
  std::atomic<HostSubmitFn> hostSubmit;
  std::atomic<HostReleaseFn> hostRelease;
  std::atomic<bool> hooksAttached;
  PendingHostArray pendingHostMessages;
  // The process that made the session: in a child made by fork() the
  // sessions it inherited name none (their connections are the parent's).
  DWORD processId = 0;
  // Notifications under way on other threads; the close waits for them once
  // it has cleared the targets. On a line of its own: pool threads change it
  // twice for every read that queues messages.
  alignas(64) std::atomic<uint32_t> notificationsInProgress;
  // One read's notification, from its first message to OnReceiveData, on
  // the pool thread of that read alone: the targets read at its start (it
  // counts as one notification in progress all that time, so the close
  // waits for it) and the signals held for the event.
  bool receiveNotifying;
  uint32_t heldWindowMessage;
  uint32_t heldSignals;
  HWND heldWindow;
  HANDLE heldEvent;
  // The library's own duplicate of the caller's event, which notifyEvent
  // names: signalling it never reaches whatever the caller's handle value
  // names once the caller has closed it. Closed by the close (or, for a
  // session never closed, with the object).
  HANDLE ownedEvent;
};

}  // namespace orv
