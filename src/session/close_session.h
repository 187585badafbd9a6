// Ending a session.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace orv {

// Gives back the message last handed out, unlinks the session, disconnects and
// resets its connection and unregisters the handle. 0 when a live session was
// found and closed; 1 for a null handle or one that names no live session (no
// pause then). The object goes when its last reference goes.
uint32_t CloseSession(HANDLE handle);

// The pause at the start of every close of a live session, so that what the
// last calls queued has a moment to be written.
inline constexpr DWORD kClosePauseMs = 100;

}  // namespace orv
