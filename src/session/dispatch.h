// The dispatch queue seen from the caller's side: the notification targets
// and the hand-out of received messages one at a time.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace orv {

enum DispatchResult : int {
  DispatchHandedOut = 0,
  DispatchStored = 0,   // SetNotification, whether or not the handle names a live session
  DispatchNothing = 1,  // no session, nothing waiting, or an entry not handed out
  DispatchBroken = 2,   // nothing waiting and the connection has failed
};

// Stores the caller's window, window message and event (each may be null or
// 0); the event as a duplicate that the session owns. Returns DispatchStored
// whether or not the handle names a live session, and DispatchNothing when
// the event could not be duplicated (nothing is then stored).
DispatchResult SetNotification(HANDLE handle, HWND window, uint32_t messageId, HANDLE event);

// Releases the message handed out last and hands out the oldest queued one:
// *data and *size receive its address and length (null and 0 unless the
// result is DispatchHandedOut). The message stays valid until the next call
// or the close of the session.
DispatchResult NextDispatch(HANDLE handle, void** data, DWORD* size);

}  // namespace orv
