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
  RecordingClient* c = Open(TransportSocket, 2048);
  ASSERT_NE(c, nullptr);
  Bytes a = MakeFrame(1000, 1), b = MakeFrame(1200, 2);
  // A frame and the start of the next; then the read that fills the buffer
  // to its end, still short of the second frame's end.
  Feed(Concat({a, Bytes(b.begin(), b.begin() + 500)}));
  ASSERT_EQ(Reads().back().length, 548u);
  Feed(Bytes(b.begin() + 500, b.begin() + 1048));
  EXPECT_EQ(c->Messages().size(), 1u);
  EXPECT_EQ(c->recvCapacity, 2048u) << "compacted, not grown";
  EXPECT_EQ(c->recvStart, c->recvBuffer);
  EXPECT_EQ(c->recvEnd, c->recvBuffer + 1048);
  EXPECT_EQ(0, std::memcmp(c->recvStart, b.data(), 1048));
  EXPECT_EQ(Reads().back().buffer, c->recvBuffer + 1048);
  Feed(Bytes(b.begin() + 1048, b.end()));
  EXPECT_EQ(c->Messages(), (std::vector<Bytes>{a, b}));
}

// The window for the next read, as its room shows: reads that fill it with
// whole frames double it up to 64 KiB, and on up to 256 KiB while it then
// holds at most 64 of the largest, so long as it holds two; a read that
// leaves room (the input was drained) takes it back to
// the window that one frame has needed, once nothing waits in it, unless it
// is at most twice that.
TEST_F(Framing, TheWindowGrowsWhileReadsFillItAndShrinksOnceTheInputIsDrained) {
  // Fills the outstanding read's room with frames of one length, the last
  // one cut at the room's end; returns the next read's room.
  auto fill = [&](uint32_t length) {
    Bytes bytes;
    while (bytes.size() < Reads().back().length) bytes = Concat({bytes, MakeFrame(length, 1)});
    bytes.resize(Reads().back().length);
    Feed(bytes);
    return Reads().back().length;
  };
  {
    SCOPED_TRACE("64-byte frames, then a quiet read");
    RecordingClient* c = Open(TransportSocket, 1024);
    ASSERT_NE(c, nullptr);
    std::vector<uint32_t> rooms;
    for (int i = 0; i < 6; ++i) rooms.push_back(fill(64));
    EXPECT_EQ(rooms, (std::vector<uint32_t>{4096, 8192, 16384, 32768, 65536, 65536}));
    Feed(MakeFrame(64, 2));
    EXPECT_EQ(Reads().back().length, 2048u);
    EXPECT_EQ(c->recvCapacity, 2048u);
    EXPECT_EQ(c->Messages().size(), 32u + 64 + 128 + 256 + 512 + 1024 + 1);
    TearDown();
  }
  {
    SCOPED_TRACE("2048-byte frames grow it past 64 KiB to 64 of them");
    RecordingClient* c = Open(TransportSocket, 2048);
    ASSERT_NE(c, nullptr);
    std::vector<uint32_t> rooms;
    for (int i = 0; i < 7; ++i) rooms.push_back(fill(2048));
    EXPECT_EQ(rooms, (std::vector<uint32_t>{4096, 8192, 16384, 32768, 65536, 131072, 131072}));
    EXPECT_EQ(c->Messages().size(), 1u + 2 + 4 + 8 + 16 + 32 + 64);
    TearDown();
  }
  {
    SCOPED_TRACE("a quiet read that leaves the start of a frame");
    RecordingClient* c = Open(TransportSocket, 1024);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(fill(64), 4096u);
    ASSERT_EQ(fill(64), 8192u);
    Feed(Concat({MakeFrame(100, 3), Bytes{64, 0, 0, 0}}));
    EXPECT_EQ(c->recvCapacity, 8192u);
    EXPECT_EQ(Reads().back().length, 8192u - 104);
    TearDown();
  }
  {
    SCOPED_TRACE("replies that each fill a window of one frame");
    RecordingClient* c = Open(TransportSocket, 4096);
    ASSERT_NE(c, nullptr);
    // Grown to fit the frame, then doubled by the read that completed it.
    Feed(MakeFrame(4096, 5));
    ASSERT_EQ(c->recvCapacity, 8192u);
    std::vector<uint32_t> rooms;
    for (int i = 0; i < 3; ++i) {
      Feed(MakeFrame(4096, 6));
      rooms.push_back(Reads().back().length);
    }
    EXPECT_EQ(rooms, (std::vector<uint32_t>{8192, 8192, 8192}));
    TearDown();
  }
  {
    SCOPED_TRACE("frames of more than half the cap");
    RecordingClient* c = Open(TransportSocket, 1 << 18);
    ASSERT_NE(c, nullptr);
    Feed(MakeFrame(140000, 4));
    ASSERT_EQ(c->recvCapacity, 141312u) << "grown to fit the frame";
    // One frame and the start of the next: compacted, not doubled.
    EXPECT_EQ(fill(140000), 140000u);
    EXPECT_EQ(c->recvCapacity, 141312u);
    // Drained: the window keeps what one frame needs.
    Bytes rest = MakeFrame(140000, 1);
    Feed(Bytes(rest.begin() + 1312, rest.end()));
    EXPECT_EQ(c->Messages().size(), 3u);
    EXPECT_EQ(c->recvCapacity, 141312u);
    EXPECT_EQ(Reads().back().length, 141312u);
    TearDown();
  }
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
