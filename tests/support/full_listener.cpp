/*
 * Keeps a loopback port in a state where new connects hang. Start opens the listener, then
 * connects sockets of its own one after another and keeps each in clients_ until a connect stays
 * pending. Close ends the clients and the listener together.
 */
#include "support/full_listener.h"

#include <cstring>

namespace orv::test {
namespace {

// Starts a non-blocking connect of a new socket to 127.0.0.1:port; true
// when it completed within waitMs.
bool ConnectWithin(uint16_t port, int waitMs, SOCKET* out) {
  *out = g_platform.socket(kAfInet, kSockStream, kIpprotoTcp);
  if (*out == INVALID_SOCKET) return false;
  ULONG nonBlocking = 1;
  g_platform.ioctlsocket(*out, kFionbio, &nonBlocking);
  PADDRINFOA list = nullptr;
  ADDRINFOA hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = kAfInet;
  hints.ai_socktype = kSockStream;
  std::string service = std::to_string(port);
  if (g_platform.getaddrinfo("127.0.0.1", service.c_str(), &hints, &list) != 0) return false;
  int result = g_platform.connect(*out, list->ai_addr, static_cast<int>(list->ai_addrlen));
  g_platform.freeaddrinfo(list);
  if (result == 0) return true;
  FD_SET writable;
  writable.fd_count = 1;
  writable.fd_array[0] = *out;
  TIMEVAL limit;
  limit.tv_sec = 0;
  // Start passes 300, which gives 300000 microseconds; tv_usec must stay below a full second, so
  // waitMs has to be under 1000.
  limit.tv_usec = waitMs * 1000;
  return g_platform.select(0, nullptr, &writable, nullptr, &limit) == 1;
}

}  // namespace

bool FullListener::Start() {
  if (!ListenLoopback(false, 0, &listener_, &port_)) return false;
  open_ = true;
  for (int i = 0; i < 16; ++i) {
    SOCKET client = INVALID_SOCKET;
    bool connected = ConnectWithin(port_, 300, &client);
    if (client != INVALID_SOCKET) clients_.push_back(client);
    if (!connected) return client != INVALID_SOCKET;
  }
  // All 16 connects completed, so the queue never filled up.
  Close();
  return false;
}

void FullListener::Close() {
  for (SOCKET client : clients_) g_platform.closesocket(client);
  clients_.clear();
  // open_ leaves a repeated Close, such as the destructor's after an explicit one, with nothing to
  // do.
  if (open_) g_platform.closesocket(static_cast<SOCKET>(listener_));
  open_ = false;
}

}  // namespace orv::test
