// The receive path on real connections: frames cut from a TCP stream (IPv4
// and IPv6) or a pipe as the peer sends them, and the ways a peer ends one.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_peer.h"
#include "transport/transport_fixture.h"

namespace orv::test {
namespace {

using Bytes = std::vector<uint8_t>;

class Receiving : public LiveConnection {
 protected:
  void SetUp() override { Listen("receive"); }
};

TEST_P(Receiving, FramesSplitAnywhereInTheStreamArriveWholeAndInOrder) {
  Connect(4096);
  std::vector<Bytes> frames{MakeFrame(16, 1), MakeFrame(4, 2), MakeFrame(3000, 3), MakeFrame(12, 4),
                            MakeFrame(700, 5)};
  Bytes stream = Concat(frames);
  // Cuts inside a length field (2, 22), at frame edges (20) and inside
  // bodies.
  ASSERT_TRUE(peer_->SendSplit(server_, stream, {2, 20, 22, 900, 3021, 3030}, 15));
  ASSERT_TRUE(client_->WaitMessages(frames.size()));
  EXPECT_EQ(client_->Messages(), frames);
  EXPECT_TRUE(client_->IsConnected());
}

TEST_P(Receiving, ManyFramesInOneBurstAllArrive) {
  Connect(1024);
  std::vector<Bytes> frames;
  for (int i = 0; i < 2000; ++i) frames.push_back(MakeFrame(12 + i % 200, static_cast<uint8_t>(i)));
  ASSERT_TRUE(peer_->Send(server_, Concat(frames)));
  ASSERT_TRUE(client_->WaitMessages(frames.size()));
  EXPECT_EQ(client_->Messages(), frames);
}

TEST_P(Receiving, ThePeerClosingEndsTheConnectionWithItsReason) {
  Connect(1024);  // its first read is outstanding when it returns
  peer_->Close(server_);
  ASSERT_TRUE(client_->WaitDisconnect());
  // A socket reads end of stream; a pipe's server going away breaks it.
  uint32_t reason = GetParam() == Pipe ? ReasonPeerGone : ReasonNoBytes;
  uint32_t result = GetParam() == Pipe ? 0xC000014B : 0xC000013E;
  EXPECT_EQ(client_->Reasons(), (std::vector<uint32_t>{reason}));
  EXPECT_EQ(static_cast<uint32_t>(client_->failureResult.load()), result);
  EXPECT_TRUE(client_->IsBroken());
  EXPECT_TRUE(WaitForOnlyOurReference(client_));
}

using ResetReceiving = Receiving;  // pipes have no reset

TEST_P(ResetReceiving, AResetConnectionEndsWithReasonFive) {
  Connect(1024);
  peer_->Abort(server_);
  ASSERT_TRUE(client_->WaitDisconnect());
  EXPECT_EQ(client_->Reasons(), (std::vector<uint32_t>{ReasonPeerGone}));
  EXPECT_EQ(static_cast<uint32_t>(client_->failureResult.load()), 0xC000020Du);
}

TEST_P(Receiving, AFrameLongerThanTheMaximumEndsTheConnection) {
  Connect(256);
  ASSERT_TRUE(peer_->Send(server_, Concat({MakeFrame(256, 1), MakeFrame(257, 2)})));
  ASSERT_TRUE(client_->WaitDisconnect());
  EXPECT_EQ(client_->Messages(), (std::vector<Bytes>{MakeFrame(256, 1)}));
  EXPECT_EQ(client_->Reasons(), (std::vector<uint32_t>{ReasonFrameTooLong}));
  EXPECT_EQ(client_->failureResult.load(), E_ABORT);
}

TEST_P(Receiving, ClosingOurEndCancelsTheOutstandingRead) {
  Connect(1024);
  client_->Disconnect(ReasonOrderly, S_OK);
  ASSERT_TRUE(WaitForOnlyOurReference(client_));
  // The read completes on a connection that is already down (it may do so
  // before our Disconnect has returned): nothing is recorded. It completes
  // cancelled; a pipe's read may instead see its own end closed as broken
  // (Wine does).
  std::vector<uint32_t> reasons = client_->Reasons();
  std::sort(reasons.begin(), reasons.end());
  ASSERT_EQ(reasons.size(), 2u);
  EXPECT_EQ(reasons[0], ReasonOrderly);
  if (GetParam() == Pipe && reasons[1] == ReasonPeerGone) {
    SUCCEED();
  } else {
    EXPECT_EQ(reasons[1], ReasonCancelled);
  }
  EXPECT_EQ(client_->failureResult.load(), 0);
  EXPECT_TRUE(peer_->ReadUntilClosed(server_));
}

INSTANTIATE_TEST_SUITE_P(Kinds, Receiving, ::testing::Values(Tcp4, Tcp6, Pipe), PeerKindName);
INSTANTIATE_TEST_SUITE_P(Kinds, ResetReceiving, ::testing::Values(Tcp4, Tcp6), PeerKindName);

}  // namespace
}  // namespace orv::test
