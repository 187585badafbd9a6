// The endpoints clients connect to: TCP on 127.0.0.1 and ::1, and the pipe
// (a named-pipe server on Windows, a Unix-domain socket on Linux).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "orvsim/net.h"

namespace orvsim {

class Listener {
 public:
  virtual ~Listener() = default;  // stops listening (and removes a socket file)
  // Waits up to timeoutMs for a client. Null on a time-out, or on a failure
  // with *error set. *peer describes the client.
  virtual std::unique_ptr<Stream> Accept(int timeoutMs, std::string* peer, std::string* error) = 0;
};

// Listens on the loopback address of the family at `port` (0: any free one);
// *boundPort receives the port.
std::unique_ptr<Listener> ListenTcp(bool ipv6, uint16_t port, uint16_t* boundPort,
                                    std::string* error);
// Serves the full pipe name. *endpoint receives what clients open: the pipe
// name on Windows, the socket path on Linux.
std::unique_ptr<Listener> ListenPipe(const std::string& pipeName, std::string* endpoint,
                                     std::string* error);

}  // namespace orvsim
