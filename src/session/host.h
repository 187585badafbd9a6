// Attachment to the simulator's process when the library is loaded inside it:
// the announcement to the simulator's main window, the registration of a
// session once the simulator has answered its Open message, and the two calls
// through which the host installs its hooks and delivers messages.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "session/client_client.h"
#include "wire/simulator_peer.h"

namespace orv {

// wParam of both WM_COMMAND announcements (high word 2, low word 42).
inline constexpr WPARAM kHostAnnounceCommand = 0x2002A;

// The simulator's reply to the Open message, as the registration reads it.
using peer::kOpenReplyHostIdOffset;
using peer::kOpenReplyId;
using peer::kOpenReplySize;

// Host detection, run at the start of every open: finds the simulator's main
// window through the main program's exports and, when the library is inside
// the simulator's process, posts the announcement with the library's module
// handle (which pins the library). Returns the window, or null.
HWND DetectHost();

// The final host step of a successful open: HostNone to HostOpened, with the
// window from DetectHost (null outside the simulator's process).
void MarkHostOpened(ClientClient* session, HWND hostWindow);

// The registration step, for a message that NextDispatch hands out: acts only
// on the simulator's reply to the Open message.
void RegisterWithHost(ClientClient* session, const uint8_t* message, uint32_t size);

// Called by the host: installs its four hooks in the session that the record
// names. 1 when installed, 0 when refused.
int32_t OnHostAttach(const void* hooks);
// Called by the host: queues one message held in the host's own buffer.
void OnHostDeliver(uint32_t hostId, uint32_t serial, uint32_t size, void* data);

}  // namespace orv
