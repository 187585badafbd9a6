// The notification event given to SimConnect_Open on Linux is checked
// before anything is connected: a value that is no eventfd fails the open
// with E_INVALIDARG, leaves a null handle and no session, and the peer sees
// no connection; an eventfd opens as usual.
#ifndef _WIN32
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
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

// Opens a session with event on the peer; the peer's client index in
// *client, once the Open message has arrived.
HANDLE OpenWith(TestPeer& peer, HANDLE event, int* client) {
  HANDLE h = nullptr;
  EXPECT_EQ(SimConnect_Open(&h, "event", nullptr, 0, event, 0), S_OK);
  *client = h ? peer.Accept() : -1;
  EXPECT_GE(*client, 0);
  if (*client >= 0) {
    EXPECT_TRUE(peer.ReadAtLeast(*client, kOpenMessageSize));
  }
  return h;
}

// Waits (at most 5 s) until a message is handed out on h.
bool Dispatched(HANDLE h) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    void* m = nullptr;
    DWORD size = 0;
    if (SimConnect_GetNextDispatch(h, &m, &size) == S_OK) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

constexpr uint64_t kEventFdMaximum = 0xfffffffffffffffeULL;

// A blocking eventfd whose count is at its maximum would block a write to
// it: the library's signal must not wait there, so two such sessions stop
// neither a third session's messages nor their own closes.
TEST_F(EventCheck, BlockingEventsAtTheirMaximumStopNeitherOtherSessionsNorTheClose) {
  int full[2];
  for (int& fd : full) {
    fd = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, &kEventFdMaximum, 8), 8);
  }
  reliability::NotifyEvent healthy;
  int c[3];
  HANDLE h[3] = {OpenWith(*peer_, AsHandle(full[0]), &c[0]),
                 OpenWith(*peer_, AsHandle(full[1]), &c[1]),
                 OpenWith(*peer_, healthy.handle(), &c[2])};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(h[i]);
    ASSERT_TRUE(peer_->Send(c[i], reliability::NumberedFrame(1, 1, 64)));
  }
  EXPECT_TRUE(Dispatched(h[2])) << "the healthy session's message never came";
  EXPECT_TRUE(Dispatched(h[0]));
  EXPECT_TRUE(Dispatched(h[1]));
  std::atomic<int> closed{0};
  std::thread closer([&] {
    for (int i = 0; i < 3; ++i) closed += SimConnect_Close(h[i]) == S_OK;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (closed < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(closed.load(), 3) << "a close did not return";
  // Reading the counts lets a write that did block go on, so that a
  // failure here ends.
  for (int fd : full) {
    uint64_t count = 0;
    EXPECT_EQ(read(fd, &count, 8), 8);
    EXPECT_EQ(count, kEventFdMaximum) << "the count went past what was there";
  }
  closer.join();
  for (int fd : full) close(fd);
}

// A caller that closes its eventfd while the session lives (which it must
// not) has the number go to the next file it opens: the library signals its
// own duplicate of the eventfd and never writes into that file.
TEST_F(EventCheck, AFileThatTakesAClosedEventsNumberIsNeverWritten) {
  int event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(event, 0);
  int client = -1;
  HANDLE h = OpenWith(*peer_, AsHandle(event), &client);
  ASSERT_TRUE(h);
  std::string path = PathOf(test::Current) + ".taken";
  int file = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  // The eventfd closes, and the file takes its number.
  ASSERT_EQ(dup2(file, event), event);
  close(file);
  std::vector<std::vector<uint8_t>> frames;
  for (uint32_t i = 1; i <= 3; ++i) frames.push_back(reliability::NumberedFrame(1, i, 64));
  ASSERT_TRUE(peer_->Send(client, test::Concat(frames)));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Dispatched(h)) << "message " << i + 1;
  peer_->Close(client);  // and a break, which signals too
  EXPECT_EQ(SimConnect_Close(h), S_OK);
  struct stat status {};
  ASSERT_EQ(fstat(event, &status), 0);
  EXPECT_EQ(status.st_size, 0) << "the library wrote into the file that took the number";
  close(event);
  unlink(path.c_str());
}

}  // namespace
}  // namespace orv
#endif
