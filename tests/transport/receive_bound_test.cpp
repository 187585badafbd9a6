// The receive bound: once the messages held for the caller cost more than
// the bound, a read's completion issues no next read; the caller's take
// that brings the total below half ends the pause, and the caller issues
// the read. Nothing is dropped or reordered on the way.
#include <gtest/gtest.h>

#include "transport/transport_fixture.h"

namespace orv::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Holds every frame for the caller, as a session does: each costs HeldCost.
class HoldingClient : public RecordingClient {
 public:
  using RecordingClient::RecordingClient;
  int OnMessage(FrameBuffer* frame) override {
    RecordingClient::OnMessage(frame);
    return static_cast<int>(HeldCost(frame->length));
  }
};

class ReceiveBound : public DrivenConnection {
 protected:
  // A connected HoldingClient whose reads pause above `bound`, with its first
  // read issued.
  HoldingClient* OpenHolding(TransportKind kind, int64_t bound) {
    SetUp();
    auto* c = new (std::nothrow) HoldingClient(kind);
    if (!c || !c->CreateQueues()) return nullptr;
    c->AddRef();
    client_ = c;
    if (!c->InitConnection(kFakeHandle, 1024, false)) return nullptr;
    c->receiveBound = bound;
    c->Reset();
    c->PostReceive();
    return c;
  }
};

TEST_F(ReceiveBound, ReadsPauseAboveTheBoundAndTheCallerResumesThemBelowHalf) {
  for (TransportKind kind : {TransportSocket, TransportPipe}) {
    SCOPED_TRACE(kind);
    // Frames of 100 bytes cost 196 each; the bound is five of them.
    HoldingClient* c = OpenHolding(kind, 5 * HeldCost(100));
    ASSERT_NE(c, nullptr);
    std::vector<Bytes> frames;
    for (uint8_t i = 0; i < 9; ++i) frames.push_back(MakeFrame(100, i));

    // Five frames reach the bound without passing it: reading goes on.
    Feed(Concat({frames[0], frames[1], frames[2], frames[3], frames[4]}));
    EXPECT_EQ(OutstandingReads(), 1);
    EXPECT_FALSE(c->ReceivePaused());

    // Two more and half of the next in one read pass it: every whole frame
    // is handed on, the partial one waits in the window, and no read is
    // issued, so no read holds a reference.
    Bytes next = Concat({frames[5], frames[6], frames[7]});
    size_t reads = Reads().size();
    std::memcpy(Reads().back().buffer, next.data(), 250);
    CompleteRead(0, 250);
    EXPECT_EQ(c->Messages().size(), 7u);
    EXPECT_EQ(OutstandingReads(), 0);
    EXPECT_EQ(Reads().size(), reads);
    EXPECT_TRUE(c->ReceivePaused());
    EXPECT_EQ(c->refCount.load(), 1);

    // Taken down to exactly half the bound, the pause holds; the take that
    // brings it below half ends it, once.
    EXPECT_FALSE(c->ReleaseReceived(HeldCost(100)));
    int64_t held = 6 * HeldCost(100);
    EXPECT_FALSE(c->ReleaseReceived(held - c->receiveBound / 2));
    EXPECT_TRUE(c->ReceivePaused());
    EXPECT_TRUE(c->ReleaseReceived(1));
    EXPECT_FALSE(c->ReceivePaused());
    EXPECT_FALSE(c->ReleaseReceived(1)) << "a pause ends once";

    // The caller's read goes on from the partial frame.
    c->PostReceive();
    ASSERT_EQ(OutstandingReads(), 1);
    Feed(Bytes(next.begin() + 250, next.end()));
    Feed(frames[8]);
    EXPECT_EQ(c->Messages(), frames);
    EXPECT_TRUE(c->Reasons().empty());
    TearDown();
  }
}

TEST_F(ReceiveBound, AConnectionClosedWhilePausedHoldsNoReadAndIsReleased) {
  SeamLeakCounter leaks;
  HoldingClient* c = OpenHolding(TransportSocket, HeldCost(16));
  ASSERT_NE(c, nullptr);
  Feed(Concat({MakeFrame(16, 1), MakeFrame(16, 2)}));
  ASSERT_TRUE(c->ReceivePaused());
  ASSERT_EQ(OutstandingReads(), 0);
  // Closing as a session does: nothing is outstanding to cancel, and the
  // test's reference is the last.
  c->Disconnect(ReasonOrderly, S_OK);
  c->Reset();
  EXPECT_EQ(c->refCount.load(), 1);
  EXPECT_TRUE(c->Release());
  client_ = nullptr;
  EXPECT_EQ(leaks.Outstanding(), 0);
}

TEST_F(ReceiveBound, ABoundPassedByABadFrameDisconnectsWithoutPausing) {
  HoldingClient* c = OpenHolding(TransportSocket, HeldCost(16));
  ASSERT_NE(c, nullptr);
  Bytes bad = MakeFrame(16, 9);
  bad[0] = 2;  // a length below 4
  Feed(Concat({MakeFrame(16, 1), MakeFrame(16, 2), bad}));
  EXPECT_EQ(c->Reasons(), (std::vector<uint32_t>{ReasonFrameBadLength}));
  EXPECT_FALSE(c->ReceivePaused());
  EXPECT_FALSE(c->ReleaseReceived(2 * HeldCost(16))) << "no pause for the caller to end";
}

}  // namespace
}  // namespace orv::test
