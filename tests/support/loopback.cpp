/*
 * Opens a listening TCP socket on the loopback address and reports which port it got. The platform
 * blocks give socket creation, closing and the invalid value common names, so ListenLoopback is
 * written once for Windows and Linux.
 */
#include "support/loopback.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace orv::test {

namespace {

#ifdef _WIN32
using AddressLength = int;

bool StartSockets() {
  // The static initializer runs WSAStartup on the first call alone; later calls reuse its result,
  // a failure included.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}
LoopbackSocket OpenStreamSocket(int family) { return ::socket(family, SOCK_STREAM, IPPROTO_TCP); }
void CloseLoopback(LoopbackSocket s) { closesocket(s); }
constexpr LoopbackSocket kNone = INVALID_SOCKET;
#else
using AddressLength = socklen_t;

bool StartSockets() { return true; }
LoopbackSocket OpenStreamSocket(int family) {
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
void CloseLoopback(LoopbackSocket s) { ::close(s); }
constexpr LoopbackSocket kNone = -1;
#endif

}  // namespace

bool ListenLoopback(bool ipv6, int backlog, LoopbackSocket* out, uint16_t* port) {
  if (!StartSockets()) return false;
  LoopbackSocket s = OpenStreamSocket(ipv6 ? AF_INET6 : AF_INET);
  if (s == kNone) return false;
  // Zeroed storage leaves the port at 0, which asks the system to choose a free one.
  sockaddr_storage address{};
  AddressLength length;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *a;
  }
  // getsockname overwrites address with the bound one, so the chosen port can be read from it
  // afterwards. It comes last because there is no port before bind.
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(s, backlog) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    CloseLoopback(s);
    return false;
  }
  *out = s;
  *port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return true;
}

}  // namespace orv::test
