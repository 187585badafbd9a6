// What the library relies on from the simulator's SimConnect server, the
// peer at the other end of every connection. The peer itself is outside the
// library; whatever stands in for it (the tools' simulator stand-in, the
// tests' peer) needs to meet only what is stated here.
//
// 1. Endpoints: a named pipe, by default kDefaultPipeFormat on its machine
//    (or a pipe named in the configuration), and TCP at a configured address
//    and port or on the loopback addresses at the ports it publishes in the
//    current user's registry. A pipe instance may be busy; the client then
//    waits for a free one, kPipeBusyWaitMs at a time.
// 2. It receives messages back to back, each starting with its 16-byte
//    header; the first message on every connection is the Open message, and
//    one session's messages arrive in the order they were sent.
// 3. It sends a stream of frames, each starting with its 32-bit
//    little-endian length (ReadFrameLength), the length field included,
//    never longer than the receiver's maximum message size. Every message the
//    caller sees is at least kMinDispatchedMessage bytes long with its id at
//    kMessageIdOffset.
// 4. Its reply to the Open message is kOpenReplySize bytes with id
//    kOpenReplyId; the 32-bit value at kOpenReplyHostIdOffset is a host id,
//    not 0 only when it offers the in-process exchange.
// 5. It ends a connection by closing its end; the client sees a read of 0
//    bytes or a failure status.
#pragma once

#include <cstdint>

#include "orv_build_config.h"
#include "wire/byte_order.h"

namespace orv::peer {

// Endpoints. In the pipe formats the first %s is the server machine ("." for
// the local one), the second the configured pipe name.
inline constexpr char kDefaultPipeFormat[] = ORV_DEFAULT_PIPE_FORMAT;
inline constexpr char kNamedPipeFormat[] = "\\\\%s\\pipe\\%s";
inline constexpr char kLocalServer[] = ".";
inline constexpr uint32_t kNamedPipeCapacity = 256;  // bytes, terminating NUL included
inline constexpr uint32_t kPipeBusyWaitMs = 5000;
inline constexpr char kLoopbackIPv6[] = "::1";
inline constexpr char kLoopbackIPv4[] = "127.0.0.1";
inline constexpr char kPortValueIPv6[] = "SimConnect_Port_IPv6";
inline constexpr char kPortValueIPv4[] = "SimConnect_Port_IPv4";
// The registry key, under the current user, that holds those port values.
inline constexpr char kRegistryKey[] = ORV_REGISTRY_KEY;

// Framing of what the peer sends.
inline constexpr uint32_t kFrameLengthSize = 4;
inline constexpr uint32_t kMinFrameLength = 4;
inline constexpr uint32_t kLargestReceivableFrame = 0x100000;  // 1,048,576
inline constexpr uint32_t kMinDispatchedMessage = 12;
inline constexpr uint32_t kMessageIdOffset = 8;

// The length at the start of a frame of which at least kFrameLengthSize
// bytes are in.
inline uint32_t ReadFrameLength(const uint8_t* frame) { return GetU32(frame); }

// The reply to the Open message: its size, id and host id are all the
// library reads of it.
inline constexpr uint32_t kOpenReplyId = 2;
inline constexpr uint32_t kOpenReplySize = 308;
inline constexpr uint32_t kOpenReplyHostIdOffset = 300;

namespace detail {
// The default pipe format must hold exactly one "%s" and no other
// conversion: it is formatted with the server name alone.
constexpr bool HasSingleServerSlot(const char* format) {
  int slots = 0;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') continue;
    if (p[1] != 's') return false;
    ++slots;
    ++p;
  }
  return slots == 1;
}
}  // namespace detail
static_assert(detail::HasSingleServerSlot(kDefaultPipeFormat),
              "ORV_DEFAULT_PIPE_FORMAT must contain exactly one %s and no other conversion");

}  // namespace orv::peer
