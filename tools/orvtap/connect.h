// The tap's onward connections to the real simulator: TCP to an address and
// port, or the pipe of a name (on Linux the Unix-domain socket the library
// uses for it).
#pragma once

#include <memory>
#include <string>

#include "orvsim/net.h"

namespace orvtap {

// "host:port" or "[v6]:port"; null with *error when it cannot connect.
std::unique_ptr<orvsim::Stream> ConnectTcp(const std::string& hostPort, std::string* error);
// A full pipe name ("\\.\pipe\...").
std::unique_ptr<orvsim::Stream> ConnectPipe(const std::string& pipeName, std::string* error);
// Splits "host:port" or "[v6]:port"; false when it is neither.
bool SplitHostPort(const std::string& text, std::string* host, std::string* port);

}  // namespace orvtap
