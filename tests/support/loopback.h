// A TCP listener on the loopback address at a port the system chooses, for
// the test peers that play the simulator's side of a connection.
#pragma once

#include <cstdint>

#ifdef _WIN32
#include "platform/win32/win32_api.h"
#endif

namespace orv::test {

#ifdef _WIN32
using LoopbackSocket = SOCKET;
#else
using LoopbackSocket = int;
#endif

// Opens a socket bound to 127.0.0.1 (ipv6 false) or ::1, listening with
// backlog; on success stores it in *out and its port in *port. On failure
// nothing stays open and false is returned. Starts Winsock on Windows.
bool ListenLoopback(bool ipv6, int backlog, LoopbackSocket* out, uint16_t* port);

}  // namespace orv::test
