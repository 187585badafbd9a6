// In-process host attachment: detection and announcement, registration, and
// the host's attach and deliver calls.
#include "session/host.h"

#include <cstring>
#include <new>
#include <type_traits>

#include "platform/lock_rank.h"
#include "session/registry.h"
#include "trace/trace.h"
#include "wire/byte_order.h"

namespace orv {

static_assert(std::is_same_v<decltype(&OnHostAttach), HostAttachFn>);
static_assert(std::is_same_v<decltype(&OnHostDeliver), HostDeliverFn>);

namespace {

using MainHwndFn = HWND (*)();
using ProcessIdFn = DWORD (*)();

// An address inside this library, for the module lookup.
const char kModuleAnchor = 0;

// Makes the check of hooksAttached and the install one step, so that two host
// threads attaching to one session at once cannot both be accepted.
SRWLOCK g_hostAttachLock = SRWLOCK_INIT;

template <typename Fn>
Fn LookUp(HMODULE module, const char* name) {
  FARPROC found = g_platform.GetProcAddress(module, name);
  // Through the generic function pointer type, which converts to any other.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(found));
}

template <typename Fn>
Fn HookFrom(uint64_t address) {
  return reinterpret_cast<Fn>(static_cast<uintptr_t>(address));
}

}  // namespace

HWND DetectHost() {
  HMODULE mainModule = g_platform.GetModuleHandleA(nullptr);
  if (!mainModule) return nullptr;
  auto getWindow = LookUp<MainHwndFn>(mainModule, "FlightSimGetMainHwnd");
  auto getProcessId = LookUp<ProcessIdFn>(mainModule, "FlightSimGetProcessId");
  HWND window = getWindow ? getWindow() : nullptr;
  DWORD processId = getProcessId ? getProcessId() : 0;
  if (!window || processId != g_platform.GetCurrentProcessId()) return nullptr;

  // Without the unchanged-refcount flag this takes a reference that nothing
  // gives back: once announced, the library stays loaded.
  HMODULE self = nullptr;
  if (!g_platform.GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, &kModuleAnchor,
                                     &self)) {
    return nullptr;
  }
  g_platform.PostMessageA(window, WM_COMMAND, kHostAnnounceCommand, reinterpret_cast<LPARAM>(self));
  return window;
}

void MarkHostOpened(ClientClient* session, HWND hostWindow) {
  uint32_t expected = HostNone;
  if (session->hostState.compare_exchange_strong(expected, HostOpened, std::memory_order_relaxed)) {
    session->hostWindow = hostWindow;
  }
}

void RegisterWithHost(ClientClient* session, const uint8_t* message, uint32_t size) {
  if (size != kOpenReplySize || GetU32(message + peer::kMessageIdOffset) != kOpenReplyId) return;
  if (session->hostId.load(std::memory_order_relaxed) != 0) return;
  if (session->hostState.load(std::memory_order_relaxed) != HostOpened) return;
  uint32_t hostId = GetU32(message + kOpenReplyHostIdOffset);
  if (hostId == 0) return;

  AddRef(session);  // held for the rest of the step
  SessionRef hold(session);
  session->hostId.store(hostId, std::memory_order_relaxed);
  session->hostState.store(HostRegistered, std::memory_order_relaxed);

  HostRegistration record;
  std::memset(&record, 0, sizeof record);
  record.size = sizeof(HostRegistration);
  record.version = 1;
  record.hostId = hostId;
  record.serial = session->serial.load(std::memory_order_relaxed);
  record.attach = reinterpret_cast<uintptr_t>(&OnHostAttach);
  record.deliver = reinterpret_cast<uintptr_t>(&OnHostDeliver);
  session->hostRegistration = record;

  if (session->hostWindow) {
    g_platform.PostMessageA(session->hostWindow, WM_COMMAND, kHostAnnounceCommand,
                            reinterpret_cast<LPARAM>(&session->hostRegistration));
  }
}

int32_t OnHostAttach(const void* hooks) {
  if (!hooks) return 0;
  // Size and version first: a shorter record is not read past its end.
  uint32_t head[2];
  std::memcpy(head, hooks, sizeof head);
  if (head[0] != sizeof(HostHooks) || head[1] != 2) return 0;
  HostHooks record;
  std::memcpy(&record, hooks, sizeof record);

  SessionRef session(FindSessionByHostIds(record.serial, record.hostId));
  if (!session) return 0;
  RankedSrw held(&g_hostAttachLock, LockRank::HostAttach);
  bool attached = session->hooksAttached.load(std::memory_order_acquire);
  if (!attached) {
    session->hostAlloc.store(HookFrom<HostAllocFn>(record.alloc), std::memory_order_relaxed);
    session->hostDiscard.store(HookFrom<HostDiscardFn>(record.discard), std::memory_order_relaxed);
    session->hostSubmit.store(HookFrom<HostSubmitFn>(record.submit), std::memory_order_relaxed);
    session->hostRelease.store(HookFrom<HostReleaseFn>(record.release), std::memory_order_relaxed);
    // Readers that see the flag see the hooks.
    session->hooksAttached.store(true, std::memory_order_release);
  }
  return attached ? 0 : 1;
}

void OnHostDeliver(uint32_t hostId, uint32_t serial, uint32_t size, void* data) {
  SessionRef session(FindSessionByHostIds(serial, hostId));
  if (!session) return;
  auto* entry = new (std::nothrow) DispatchEntry();
  if (!entry) return;  // not queued: the buffer stays the host's
  entry->data = static_cast<uint8_t*>(data);
  entry->size = size;
  entry->fromHost = 1;
  TraceReceived(session.get(), entry->data, size, true);
  session->EnqueueDispatch(entry);
}

}  // namespace orv
