// What the stand-in publishes so that clients find it: its TCP ports in the
// current user's registry, and (Linux) the socket file behind a pipe name.
#pragma once

#include <cstdint>
#include <string>

#include "wire/simulator_peer.h"

namespace orvsim {

inline constexpr auto& kPortValueIpv4 = orv::peer::kPortValueIPv4;
inline constexpr auto& kPortValueIpv6 = orv::peer::kPortValueIPv6;

// Stores the port as text in the named value under the simulator's key.
bool PublishPort(const char* valueName, uint16_t port, std::string* error);
// Removes the value again.
void UnpublishPort(const char* valueName);

#ifndef _WIN32
// The Unix-domain socket path for a full pipe name, with its directory made
// ready.
bool PipeSocketFile(const std::string& pipeName, std::string* path, std::string* error);
#endif

}  // namespace orvsim
