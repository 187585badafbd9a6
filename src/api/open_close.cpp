// SimConnect_Open and SimConnect_Close.
#include "OrvastrellSimConnect.h"

#include "api/build_result.h"
#include "platform/platform.h"
#include "session/close_session.h"
#include "session/dispatch.h"
#include "session/open_session.h"
#include "session/staging.h"
#include "trace/trace.h"
#include "wire/message_format.h"

extern "C" HRESULT SimConnect_Open(HANDLE* handle, const char* name, HWND window, DWORD message,
                                   HANDLE event, DWORD configIndex) try {
  orv::TraceOpening(name);
  // Nowhere to put a handle: nothing is opened.
  if (!handle) return E_INVALIDARG;
  // The event is signalled on every notification: a value that is no event
  // (on Linux, no eventfd) is refused before anything is connected.
  DWORD eventFlags = 0;
  if (event && !orv::g_platform.GetHandleInformation(event, &eventFlags)) {
    *handle = nullptr;
    return E_INVALIDARG;
  }

  orv::OpenResult opened = orv::OpenSession(handle, configIndex);
  if (opened == orv::OpenNoSection) return E_INVALIDARG;
  if (opened != orv::OpenConnected) return E_FAIL;

  // The targets are in place before the Open message is reserved.
  if (orv::SetNotification(*handle, window, message, event) != orv::DispatchStored) {
    orv::CloseSession(*handle);
    return E_FAIL;
  }

  uint8_t* open = nullptr;
  orv::StagingResult reserved = orv::ReserveMessage(*handle, orv::kOpenMessageSize, &open);
  if (reserved != orv::StagingOk) {
    HRESULT result = reserved == orv::StagingBroken ? orv::BrokenConnectionResult(*handle) : E_FAIL;
    orv::CloseSession(*handle);
    return result;
  }
  HRESULT built = orv::BuildResult(orv::BuildOpenMessage(open, name));
  if (built != S_OK) {
    orv::CloseSession(*handle);
    return built;
  }
  if (orv::FlushMessages(*handle) != orv::StagingOk) {
    orv::CloseSession(*handle);
    return E_FAIL;
  }
  return S_OK;
} catch (...) {
  // Nothing below reports failure by throwing; should anything throw, the
  // caller gets a failure and no session, never the exception.
  if (handle && *handle) {
    try {
      orv::CloseSession(*handle);
    } catch (...) {
    }
    *handle = nullptr;
  }
  return E_FAIL;
}

extern "C" HRESULT SimConnect_Close(HANDLE handle) try {
  bool flushed = orv::FlushMessages(handle) == orv::StagingOk;
  bool closed = orv::CloseSession(handle) == 0;
  return flushed || closed ? S_OK : E_FAIL;
} catch (...) {
  return E_FAIL;
}
