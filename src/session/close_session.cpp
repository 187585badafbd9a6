#include "session/close_session.h"

#include "session/registry.h"
#include "trace/trace.h"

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

  // Nothing done for this session from here on reaches the caller: the
  // targets are cleared, then the notifications that read them before that
  // are waited for, so that none signals an event or posts to a window that
  // the caller may free once the close has returned.
  session->notifyWindow.store(nullptr, std::memory_order_seq_cst);
  session->notifyMessage.store(0, std::memory_order_seq_cst);
  session->notifyEvent.store(nullptr, std::memory_order_seq_cst);
  while (session->notificationsInProgress.load(std::memory_order_seq_cst) != 0) {
    g_platform.Sleep(1);
  }
  // Nothing signals the library's copy of the event any more.
  if (HANDLE owned = session->ownedEvent) {
    session->ownedEvent = nullptr;
    g_platform.CloseHandle(owned);
  }

  // The session's last line: what its connection's end does after this
  // reaches nobody.
  TraceClosed(session.get());
  UnlinkSession(session.get());

  // The orderly disconnect, then a reset that drops every block not yet
  // written; both through the virtual table.
  session->Disconnect(ReasonOrderly, S_OK);
  session->Reset();

  UnregisterSession(session.get());
  return 0;
}

}  // namespace orv
