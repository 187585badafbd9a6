// Cutting length-prefixed frames out of the receive window, driven through
// the completion routine on a hand-driven connection.
#include <gtest/gtest.h>

#include "support/seam.h"
#include "support/test_peer.h"
#include "transport/transport_fixture.h"

namespace orv::test {
namespace {

using Framing = DrivenConnection;
using Bytes = std::vector<uint8_t>;

TEST_F(Framing, ThreeFramesInOneReadAreHandedOnInOrderBeforeTheNextRead) {
  RecordingClient* c = Open(TransportSocket, 1024);
  ASSERT_NE(c, nullptr);
  Bytes a = MakeFrame(12, 0x10), b = MakeFrame(4, 0x20), d = MakeFrame(30, 0x30);
  Bytes all = Concat({a, b, d});
  ASSERT_EQ(Reads().size(), 1u);
  std::memcpy(Reads()[0].buffer, all.data(), all.size());
  CompleteRead(0, static_cast<DWORD>(all.size()));
  EXPECT_EQ(c->Messages(), (std::vector<Bytes>{a, b, d}));
  ASSERT_EQ(Reads().size(), 2u) << "exactly one new read after the three frames";
  EXPECT_EQ(c->recvStart, c->recvBuffer);
  EXPECT_EQ(c->recvEnd, c->recvBuffer);
  EXPECT_EQ(Reads()[1].buffer, c->recvBuffer);
  EXPECT_EQ(Reads()[1].length, c->recvCapacity);
}

TEST_F(Framing, AFrameSplitAtAnyByteIsHandedOnOnceWhenItsLastByteArrives) {
  Bytes frame = MakeFrame(11, 0x40);
  Bytes next = MakeFrame(6, 0x50);
  Bytes stream = Concat({frame, next});
  for (size_t cut = 1; cut < frame.size(); ++cut) {
    SCOPED_TRACE(cut);
    RecordingClient* c = Open(TransportSocket, 1024);
    ASSERT_NE(c, nullptr);
    Feed(Bytes(stream.begin(), stream.begin() + static_cast<long>(cut)));
    EXPECT_TRUE(c->Messages().empty());
    EXPECT_TRUE(c->IsConnected());
    Feed(Bytes(stream.begin() + static_cast<long>(cut), stream.end()));
    EXPECT_EQ(c->Messages(), (std::vector<Bytes>{frame, next}));
    TearDown();
  }
}

TEST_F(Framing, AStreamDeliveredOneByteAtATimeGivesEachFrameOnce) {
  RecordingClient* c = Open(TransportSocket, 1024);
  ASSERT_NE(c, nullptr);
  Bytes a = MakeFrame(9, 1), b = MakeFrame(4, 2), d = MakeFrame(7, 3);
  Bytes all = Concat({a, b, d});
  for (uint8_t byte : all) Feed(Bytes{byte});
  EXPECT_EQ(c->Messages(), (std::vector<Bytes>{a, b, d}));
  EXPECT_EQ(Reads().size(), all.size() + 1);
}

TEST_F(Framing, AFrameOfExactlyTheMaximumIsAcceptedAndOneByteMoreDisconnectsAtItsLength) {
  RecordingClient* c = Open(TransportSocket, 100);
  ASSERT_NE(c, nullptr);
  Bytes largest = MakeFrame(100, 7);
  Feed(largest);
  EXPECT_EQ(c->Messages(), (std::vector<Bytes>{largest}));

  Bytes tooLong = MakeFrame(101, 7);
  Feed(Bytes(tooLong.begin(), tooLong.begin() + 4));  // the length field alone
  EXPECT_EQ(c->failed.load(), ReasonFrameTooLong);
  EXPECT_EQ(c->failureResult.load(), E_ABORT);
  EXPECT_FALSE(c->IsConnected());
  EXPECT_EQ(OutstandingReads(), 0) << "no read after the disconnect";
  EXPECT_EQ(c->Messages().size(), 1u);
}

TEST_F(Framing, LengthsBelowFourDisconnectWithReasonTwo) {
  for (uint8_t length = 0; length < 4; ++length) {
    SCOPED_TRACE(static_cast<int>(length));
    RecordingClient* c = Open(TransportPipe, 1024);
    ASSERT_NE(c, nullptr);
    Feed(Bytes{length, 0, 0, 0, 0xEE, 0xEE});
    EXPECT_EQ(c->failed.load(), ReasonFrameBadLength);
    EXPECT_EQ(c->failureResult.load(), E_ABORT);
    EXPECT_TRUE(c->Messages().empty());
    EXPECT_EQ(OutstandingReads(), 0);
    TearDown();
  }
}

TEST_F(Framing, AFourByteFrameIsAFourByteMessage) {
  RecordingClient* c = Open(TransportSocket, 1024);
  ASSERT_NE(c, nullptr);
  Feed(Bytes{4, 0, 0, 0});
  ASSERT_EQ(c->Messages().size(), 1u);
  EXPECT_EQ(c->Messages()[0], (Bytes{4, 0, 0, 0}));
}

TEST_F(Framing, AFiveThousandByteFrameGrowsTheBufferTwiceAndArrivesWhole) {
  RecordingClient* c = Open(TransportSocket, 8192);
  ASSERT_NE(c, nullptr);
  Bytes frame = MakeFrame(5000, 9);
  std::vector<uint32_t> capacities{c->recvCapacity};
  size_t at = 0;
  while (at < frame.size()) {
    Issued read = Reads().back();
    size_t n = std::min<size_t>(read.length, frame.size() - at);
    std::memcpy(read.buffer, frame.data() + at, n);
    at += n;
    CompleteRead(0, static_cast<DWORD>(n));
    capacities.push_back(c->recvCapacity);
  }
  EXPECT_EQ(capacities, (std::vector<uint32_t>{2048, 4096, 6144, 6144}));
  EXPECT_EQ(c->Messages(), (std::vector<Bytes>{frame}));
}

TEST_F(Framing, ConsumedBytesAreNeverMovedAndAnEmptyWindowReturnsToTheStart) {
  RecordingClient* c = Open(TransportSocket, 1024);
  ASSERT_NE(c, nullptr);
  Bytes a = MakeFrame(10, 1), b = MakeFrame(10, 2);
  Bytes firstRead = Concat({a, Bytes(b.begin(), b.begin() + 6)});
  Feed(firstRead);
  // The rest of b stays where it arrived; the next read continues after it.
  EXPECT_EQ(c->recvStart, c->recvBuffer + 10);
  EXPECT_EQ(c->recvEnd, c->recvBuffer + 16);
  EXPECT_EQ(0, std::memcmp(c->recvStart, b.data(), 6));
  EXPECT_EQ(Reads().back().buffer, c->recvBuffer + 16);
  EXPECT_EQ(Reads().back().length, c->recvCapacity - 16);
  Feed(Bytes(b.begin() + 6, b.end()));
  EXPECT_EQ(c->Messages(), (std::vector<Bytes>{a, b}));
  EXPECT_EQ(c->recvStart, c->recvBuffer);
  EXPECT_EQ(c->recvEnd, c->recvBuffer);
}

TEST_F(Framing, AFullBufferIsCompactedWhenItsStartHasBeenConsumed) {
  RecordingClient* c = Open(TransportSocket, 1024);
  ASSERT_NE(c, nullptr);
  // 2040 bytes of whole frames, then the start of one more fills the buffer.
  Bytes head;
  for (int i = 0; i < 6; ++i) head = Concat({head, MakeFrame(340, static_cast<uint8_t>(i))});
  Bytes last = MakeFrame(200, 0x77);
  Feed(Concat({head, Bytes(last.begin(), last.begin() + 8)}));
  EXPECT_EQ(c->Messages().size(), 6u);
  EXPECT_EQ(c->recvCapacity, 2048u) << "compacted, not grown";
  EXPECT_EQ(c->recvStart, c->recvBuffer);
  EXPECT_EQ(c->recvEnd, c->recvBuffer + 8);
  Feed(Bytes(last.begin() + 8, last.end()));
  EXPECT_EQ(c->Messages().back(), last);
}

// Counts every allocation through the seam.
std::atomic<int> g_allocations{0};
void* CountingMalloc(size_t n) {
  ++g_allocations;
  return g_platform.malloc.Default()(n);
}
void* CountingNew(size_t n) {
  ++g_allocations;
  return g_platform.operatorNew.Default()(n);
}

TEST_F(Framing, AFrameAboveTheCeilingDisconnectsAtItsLengthWithoutAllocating) {
  RecordingClient* c = Open(TransportSocket, 4u << 20);
  ASSERT_NE(c, nullptr);
  ScopedSeam m(g_platform.malloc, &CountingMalloc);
  ScopedSeam n(g_platform.operatorNew, &CountingNew);
  g_allocations = 0;
  uint32_t length = kReceiveCeiling + 1;
  Feed(Bytes{static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
             static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24), 0xAB});
  EXPECT_EQ(c->failed.load(), ReasonFrameTooLong);
  EXPECT_EQ(c->failureResult.load(), E_ABORT);
  EXPECT_EQ(g_allocations.load(), 0);
  EXPECT_EQ(c->recvCapacity, 2048u);
}

TEST_F(Framing, AFrameAtTheCeilingIsReceivedWhole) {
  RecordingClient* c = Open(TransportSocket, 4u << 20);
  ASSERT_NE(c, nullptr);
  Bytes frame = MakeFrame(kReceiveCeiling, 5);
  Feed(frame);
  ASSERT_EQ(c->Messages().size(), 1u);
  EXPECT_EQ(c->Messages()[0], frame);
  EXPECT_EQ(c->recvCapacity, kReceiveCeiling);
  EXPECT_TRUE(c->IsConnected());
}

TEST_F(Framing, NoMemoryForAFrameOrForGrowingDisconnectsWithReasonThree) {
  for (bool growth : {false, true}) {
    SCOPED_TRACE(growth ? "growing the buffer" : "the frame's memory");
    RecordingClient* c = Open(TransportSocket, 8192);
    ASSERT_NE(c, nullptr);
    Bytes frame = MakeFrame(3000, 1);
    {
      // The frame's memory comes from malloc, the grown buffer from the
      // global allocator.
      AllocationFailer failNew(growth ? 1 : 0);
      ScopedSeam failMalloc(
          g_platform.malloc,
          growth ? g_platform.malloc.Default() : +[](size_t) -> void* { return nullptr; });
      Feed(Bytes(frame.begin(), frame.begin() + 2048));
    }
    EXPECT_EQ(c->failed.load(), ReasonFrameNoMemory);
    EXPECT_EQ(c->failureResult.load(), E_OUTOFMEMORY);
    EXPECT_EQ(OutstandingReads(), 0);
    TearDown();
  }
}

}  // namespace
}  // namespace orv::test
