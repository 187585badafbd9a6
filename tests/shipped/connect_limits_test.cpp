// SimConnect_Open through the shipped library, with settings that name a
// port that is no port, or a peer that never answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "OrvastrellSimConnect.h"
#include "support/config_files.h"
#include "support/full_listener.h"
#include "support/seam.h"
#include "support/test_peer.h"

namespace orv::test {
namespace {

class ConnectLimits : public ConfigFiles {
 protected:
  void UseTcp(const std::string& port) {
    Put(Current, "[SimConnect]\nProtocol=IPv4\nAddress=127.0.0.1\nPort=" + port + "\n");
  }
};

TEST_F(ConnectLimits, APortAbove65535FailsTheOpenInsteadOfWrapping) {
  auto peer = TestPeer::ListenTcp(false);
  ASSERT_NE(peer, nullptr);
  const unsigned port = static_cast<unsigned>(std::stoul(peer->Service()));
  HANDLE h = nullptr;
  for (unsigned text : {port + 65536u, port + 65536u * 7}) {
    UseTcp(std::to_string(text));
    EXPECT_NE(SimConnect_Open(&h, "wrapped port", nullptr, 0, nullptr, 0), S_OK) << text;
  }
  EXPECT_EQ(peer->Accept(200), -1) << "no open reached the peer's port";

  UseTcp(std::to_string(port));
  ASSERT_EQ(SimConnect_Open(&h, "right port", nullptr, 0, nullptr, 0), S_OK);
  EXPECT_GE(peer->Accept(), 0);
  EXPECT_EQ(SimConnect_Close(h), S_OK);
}

TEST_F(ConnectLimits, AnOpenToAPeerThatNeverAnswersFailsWithinTheBound) {
  // A refused open first, so that what the first TCP open sets up for good
  // (Winsock) is not counted below.
  UseTcp(TestPeer::ListenTcp(false)->Service());
  HANDLE h = nullptr;
  EXPECT_NE(SimConnect_Open(&h, "refused", nullptr, 0, nullptr, 0), S_OK);

  long handlesBefore = OpenHandleCount();
  FullListener listener;
  ASSERT_TRUE(listener.Start()) << "no listener that drops connections could be made";
  UseTcp(listener.Service());
  std::atomic<bool> done{false};
  HRESULT result = S_OK;
  std::thread open([&] {
    result = SimConnect_Open(&h, "never answered", nullptr, 0, nullptr, 0);
    done = true;
  });
  for (int i = 0; i < 600 && !done; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  bool withinBound = done;
  listener.Close();  // an attempt still waiting is refused now
  open.join();
  EXPECT_TRUE(withinBound) << "the open was still waiting after 60 s";
  EXPECT_NE(result, S_OK);
  EXPECT_EQ(OpenHandleCount(), handlesBefore);
}

}  // namespace
}  // namespace orv::test
