// The notification event given to SimConnect_Open on Linux is checked
// before anything is connected: a value that is no eventfd fails the open
// with E_INVALIDARG, leaves a null handle and no session, and the peer sees
// no connection; an eventfd opens as usual.
#ifndef _WIN32
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "reliability/wire_check.h"
#include "session/registry.h"
#include "support/config_files.h"
#include "support/peer_settings.h"
#include "support/test_peer.h"

namespace orv {
namespace {

using test::TestPeer;

class EventCheck : public test::TcpPeerSettings {};

HANDLE AsHandle(intptr_t value) { return reinterpret_cast<HANDLE>(value); }

TEST_F(EventCheck, AValueThatIsNoEventIsRefusedBeforeAnythingConnects) {
  int pipeEnds[2] = {-1, -1};
  ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
  // A socket as the library makes its own.
  SOCKET socket = g_platform.socket(kAfInet, kSockStream, kIpprotoTcp);
  ASSERT_NE(socket, INVALID_SOCKET);
  int file = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  int closed = dup(pipeEnds[0]);
  close(closed);
  std::vector<std::pair<std::string, HANDLE>> notEvents = {
      {"a pipe", AsHandle(pipeEnds[1])},
      {"a socket", reinterpret_cast<HANDLE>(socket)},
      {"a directory", AsHandle(file)},
      {"an epoll set", AsHandle(epoll)},
      {"a closed descriptor", AsHandle(closed)},
      {"all bits set", AsHandle(-1)},
      {"no descriptor number", AsHandle(0x100000000LL)}};
  for (const auto& [what, event] : notEvents) {
    SCOPED_TRACE(what);
    HANDLE h = AsHandle(1);
    EXPECT_EQ(SimConnect_Open(&h, "bad event", nullptr, 0, event, 0), E_INVALIDARG);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(LiveSessionCount(), 0u);
  }
  EXPECT_EQ(peer_->Accept(200), -1) << "an open with a bad event connected";

  reliability::NotifyEvent event;
  HANDLE h = nullptr;
  ASSERT_EQ(SimConnect_Open(&h, "good event", nullptr, 0, event.handle(), 0), S_OK);
  EXPECT_GE(peer_->Accept(), 0);
  EXPECT_EQ(SimConnect_Close(h), S_OK);
  for (int fd : {pipeEnds[0], pipeEnds[1], file, epoll}) close(fd);
  g_platform.closesocket(socket);
}

}  // namespace
}  // namespace orv
#endif
