// Outgoing message staging. A message is reserved in the session's staging
// area (or, with the host's hooks attached, in a buffer the host lends), built
// in place by the caller, then submitted; a flush copies every staged message
// into one send block. Each operation looks the handle up for itself.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace orv {

// Results of the staging operations.
enum StagingResult : int {
  StagingOk = 0,
  StagingFailed = 1,         // no session, no room, nothing to flush, no memory
  StagingBroken = 2,         // the connection has failed (FlushMessages: during the flush)
  StagingSendQueueFull = 3,  // the peer has not read what was sent (ReserveMessage)
};

// The data calls' answer when the bytes not yet written would go above the
// send bound: HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA). Nothing is sent
// and no send id is used; later calls succeed once the peer reads again.
inline constexpr HRESULT kSendQueueFull = static_cast<HRESULT>(0x80070718u);

// Reserves `size` zeroed bytes with the next send id at offset 12. *message
// is null unless the result is StagingOk. A message for the staging area
// that would take the connection's unwritten bytes above kSendBound gives
// StagingSendQueueFull, before anything is reserved or an id taken; a host
// buffer is never refused so.
StagingResult ReserveMessage(HANDLE handle, uint32_t size, uint8_t** message);
// Gives back the message last reserved (or a host buffer): StagingOk, or
// StagingFailed when there is no session or message is null. The send id is
// not given back.
StagingResult DiscardMessage(HANDLE handle, uint8_t* message, uint32_t size);
// Flushes at once when the session flushes automatically (it always does),
// with the flush's result: StagingBroken tells a data call that its message
// was not handed over.
StagingResult SubmitMessage(HANDLE handle);
// Submits the host messages, then hands every staged byte to the connection
// as one block: StagingOk when a block was handed over, StagingFailed
// otherwise, StagingBroken when the connection broke and took the bytes with
// it (the block's own write could not be started, or the connection was down
// with a failure when the block came). A break recorded once the write is out
// is not this flush's failure.
StagingResult FlushMessages(HANDLE handle);
// The connection's lastError and failureResult; nothing is written when the
// handle names no live session.
void GetLastFailure(HANDLE handle, DWORD* lastError, HRESULT* failureResult);

// The rule for a broken connection at the boundary: the recorded
// failureResult when it is negative; E_FAIL when it is not (a system error
// code) or when the session vanished before it could be read.
HRESULT BrokenConnectionResult(HANDLE handle);

}  // namespace orv
