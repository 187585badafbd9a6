// SimConnect_GetNextDispatch: hands out the oldest received message.
#include "OrvastrellSimConnect.h"

#include "platform/platform.h"
#include "session/dispatch.h"
#include "session/staging.h"

extern "C" HRESULT SimConnect_GetNextDispatch(HANDLE handle, void** data, DWORD* size) {
  // Both outputs are the caller's to supply; without them nothing is touched.
  if (!data || !size) return E_INVALIDARG;
  orv::DispatchResult result = orv::NextDispatch(handle, data, size);
  if (result == orv::DispatchHandedOut) return S_OK;
  if (result == orv::DispatchBroken) return orv::BrokenConnectionResult(handle);
  return E_FAIL;
}
