// The two records exchanged with a host process, and the hooks it installs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orv {

using HostAllocFn = void* (*)(uint32_t hostId, uint32_t serial, uint32_t size);
using HostDiscardFn = void (*)(uint32_t hostId, uint32_t serial, void* message);
using HostSubmitFn = void (*)(uint32_t hostId, uint32_t serial, uint32_t size, void* message);
using HostReleaseFn = void (*)(uint32_t hostId, uint32_t serial, void* data);
using HostAttachFn = int32_t (*)(const void* hooks);
using HostDeliverFn = void (*)(uint32_t hostId, uint32_t serial, uint32_t size, void* data);

#pragma pack(push, 1)
// Posted to the host: which session this is and where to call.
struct HostRegistration {
  uint32_t size;     // 32
  uint32_t version;  // 1
  uint32_t hostId;
  uint32_t serial;
  uint64_t attach;   // address of OnHostAttach
  uint64_t deliver;  // address of OnHostDeliver
};
// Given by the host to OnHostAttach.
struct HostHooks {
  uint32_t size;     // 48
  uint32_t version;  // 2
  uint32_t hostId;
  uint32_t serial;
  uint64_t alloc;
  uint64_t discard;
  uint64_t submit;
  uint64_t release;
};
#pragma pack(pop)
static_assert(sizeof(HostRegistration) == 32);
static_assert(sizeof(HostHooks) == 48);

enum HostState : uint32_t {
  HostNone = 0,
  HostOpened = 1,
  HostRegistered = 2,
};

}  // namespace orv
