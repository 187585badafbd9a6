#include "session/close_session.h"

#include "session/registry.h"

namespace orv {

uint32_t CloseSession(HANDLE handle) {
  if (!handle) return 1;
  SessionRef session(LookupSession(handle));
  if (!session) return 1;

  g_platform.Sleep(kClosePauseMs);

  if (DispatchEntry* entry = session->currentEntry) {
    session->currentEntry = nullptr;
    session->ReleaseEntry(entry);
  }

  // Nothing done for this session from here on reaches the caller.
  session->notifyWindow.store(nullptr, std::memory_order_relaxed);
  session->notifyMessage.store(0, std::memory_order_relaxed);
  session->notifyEvent.store(nullptr, std::memory_order_relaxed);

  UnlinkSession(session.get());

  // The orderly disconnect, then a reset that drops every block not yet
  // written; both through the virtual table.
  session->Disconnect(ReasonOrderly, S_OK);
  session->Reset();

  UnregisterSession(session.get());
  return 0;
}

}  // namespace orv
