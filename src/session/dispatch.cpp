// The dispatch queue: received and delivered messages wait here until the
// caller takes them, and every one queued notifies the caller.
#include <new>

#include "session/client_client.h"

namespace orv {

int ClientClient::OnMessage(FrameBuffer* frame) {
  auto* entry = new (std::nothrow) DispatchEntry();
  if (!entry) {
    // No node for it: the frame stays in the frame buffer and the next frame
    // reuses that memory, as the base class does.
    return 0;
  }
  entry->data = frame->data;
  entry->size = frame->capacity;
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

}  // namespace orv
