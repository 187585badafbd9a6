// The three data calls. Each reserves its message, builds it in place and
// submits it; a broken connection answers with the failure it recorded, also
// when it is the submission that finds the break and drops the message.
#include "OrvastrellSimConnect.h"

#include "api/build_result.h"
#include "platform/platform.h"
#include "session/staging.h"
#include "wire/message_format.h"

namespace orv {

namespace {

// S_OK once the message was handed to the connection; the break result when
// the connection broke and the message went with it.
HRESULT SubmitResult(HANDLE handle) {
  return SubmitMessage(handle) == StagingBroken ? BrokenConnectionResult(handle) : S_OK;
}

// Turns a failed reservation into the caller's result: a broken connection reports what
// BrokenConnectionResult gives, a full send queue has its own code, and any other value becomes
// E_FAIL. StagingOk would also end as E_FAIL, so callers test for it first.
HRESULT ReservationFailure(HANDLE handle, StagingResult result) {
  if (result == StagingBroken) return BrokenConnectionResult(handle);
  if (result == StagingSendQueueFull) return kSendQueueFull;
  return E_FAIL;
}

}  // namespace

}  // namespace orv

using orv::StagingOk;

extern "C" HRESULT SimConnect_AddToDataDefinition(HANDLE handle, DWORD defineId,
                                                  const char* datumName, const char* unitsName,
                                                  DWORD datumType, float epsilon, DWORD datumId) {
  uint8_t* message = nullptr;
  orv::StagingResult reserved =
      orv::ReserveMessage(handle, orv::kAddToDataDefinitionSize, &message);
  if (reserved != StagingOk) return orv::ReservationFailure(handle, reserved);
  HRESULT built = orv::BuildResult(orv::BuildAddToDataDefinition(
      message, defineId, datumName, unitsName, datumType, epsilon, datumId));
  if (built != S_OK) {
    orv::DiscardMessage(handle, message, orv::kAddToDataDefinitionSize);
    return built;
  }
  return orv::SubmitResult(handle);
}

extern "C" HRESULT SimConnect_RequestDataOnSimObject(HANDLE handle, DWORD requestId, DWORD defineId,
                                                     DWORD objectId, DWORD period, DWORD flags,
                                                     DWORD origin, DWORD interval, DWORD limit) {
  uint8_t* message = nullptr;
  orv::StagingResult reserved = orv::ReserveMessage(handle, orv::kRequestDataSize, &message);
  if (reserved != StagingOk) return orv::ReservationFailure(handle, reserved);
  orv::BuildRequestData(message, orv::RequestDataArgs{requestId, defineId, objectId, period, flags,
                                                      origin, interval, limit});
  return orv::SubmitResult(handle);
}

extern "C" HRESULT SimConnect_SetDataOnSimObject(HANDLE handle, DWORD defineId, DWORD objectId,
                                                 DWORD flags, DWORD arrayCount, DWORD unitSize,
                                                 void* data) {
  uint32_t size = 0;
  uint32_t count = 0;
  if (!orv::SetDataMessageSize(arrayCount, unitSize, &size, &count)) return E_FAIL;
  // The data must be there when there is any: refuse before anything is used up.
  if (!data && size != orv::kSetDataFixedSize) return E_INVALIDARG;
  uint8_t* message = nullptr;
  orv::StagingResult reserved = orv::ReserveMessage(handle, size, &message);
  if (reserved != StagingOk) return orv::ReservationFailure(handle, reserved);
  orv::BuildSetData(message, size, defineId, objectId, flags, count, unitSize, data);
  return orv::SubmitResult(handle);
}
