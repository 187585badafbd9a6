// The writer: one write at a time, in queue order, each block freed once
// written, nothing started on a connection that is down.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "support/seam.h"
#include "support/test_peer.h"
#include "transport/transport_fixture.h"

namespace orv::test {
namespace {

using Writer = DrivenConnection;
using Bytes = std::vector<uint8_t>;

// The free row can be called from more than one thread, hence the lock. The set holds bare
// addresses, which the allocator may hand out again, so each round clears it before allocating its
// blocks; a leftover entry would make a live block look freed.
std::mutex g_freedMutex;
std::set<void*> g_freed;
// Stands in for the free row while a ScopedSeam is in place. It must forward through Default(),
// since calling g_platform.free here would come straight back to this function. The address is
// recorded before the memory is released, and null is forwarded but not recorded.
void RecordingFree(void* p) {
  {
    std::lock_guard<std::mutex> guard(g_freedMutex);
    if (p) g_freed.insert(p);
  }
  g_platform.free.Default()(p);
}
bool WasFreed(void* p) {
  std::lock_guard<std::mutex> guard(g_freedMutex);
  return g_freed.count(p) != 0;
}

// The fake rows leave each write pending, so the order is fully in the test's hands: QueueSend
// starts only the first block, and each CompleteWrite starts the next from inside the completion.
TEST_F(Writer, BlocksQueuedBackToBackAreWrittenOneAtATimeEachFreeingTheOneBefore) {
  ScopedSeam freeSeam(g_platform.free, &RecordingFree);
  for (TransportKind kind : {TransportSocket, TransportPipe}) {
    SCOPED_TRACE(kind);
    {
      std::lock_guard<std::mutex> guard(g_freedMutex);
      g_freed.clear();
    }
    RecordingClient* c = Open(kind, 1024);
    ASSERT_NE(c, nullptr);
    std::vector<Bytes> blocks{MakeFrame(20, 1), MakeFrame(33, 2), MakeFrame(7, 3)};
    std::vector<uint8_t*> data;
    for (const Bytes& b : blocks) {
      SendBlock* block = NewBlock(b);
      // Kept for comparing later, because QueueSend takes the block over.
      data.push_back(block->data);
      ASSERT_TRUE(c->QueueSend(block));
    }
    ASSERT_EQ(Writes().size(), 1u) << "one write in flight";
    for (size_t i = 0; i < blocks.size(); ++i) {
      // On entry to round i, i completions have been delivered, so i + 1 writes have been issued:
      // one at the start, three in the last round.
      ASSERT_EQ(Writes().size(), i + 1);
      EXPECT_EQ(Writes()[i].buffer, data[i]) << "written in place, not copied";
      EXPECT_EQ(Bytes(Writes()[i].buffer, Writes()[i].buffer + Writes()[i].length), blocks[i]);
      EXPECT_EQ(c->inFlightData, data[i]);
      EXPECT_FALSE(WasFreed(data[i]));
      if (i > 0) {
        EXPECT_TRUE(WasFreed(data[i - 1]));
      }
      // Runs the completion on this thread, so block i is freed and write i + 1 issued before the
      // next round checks them.
      CompleteWrite(0, Writes()[i].length);
    }
    EXPECT_TRUE(WasFreed(data[2]));
    EXPECT_EQ(Writes().size(), 3u);
    EXPECT_FALSE(c->writeInFlight);
    EXPECT_EQ(c->inFlightData, nullptr);
    // An idle writer writes the next block at once.
    ASSERT_TRUE(c->QueueSend(NewBlock(MakeFrame(5, 4))));
    EXPECT_EQ(Writes().size(), 4u);
    // Cancels the fourth write and drops the connection before the next kind opens; the fixture's
    // own TearDown then finds client_ null and does nothing.
    TearDown();
  }
}

TEST_F(Writer, QueueSendOnAConnectionThatIsDownFreesTheBlock) {
  SeamLeakCounter leaks;
  // Two ways to be down: never connected, and connected once then disconnected.
  for (bool everReset : {false, true}) {
    SCOPED_TRACE(everReset);
    RecordingClient* c = NewClient(TransportSocket);
    ASSERT_NE(c, nullptr);
    // Set by hand because Open is not used here; TearDown releases only what client_ points to.
    client_ = c;
    if (everReset) {
      ASSERT_TRUE(c->InitConnection(kFakeHandle, 1024, false));
      c->Reset();
      c->Disconnect(ReasonOrderly, S_OK);
    }
    EXPECT_FALSE(c->QueueSend(NewBlock(MakeFrame(12, 1))));
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(c->sendQueue.Count(), 0u);
    TearDown();
  }
  EXPECT_EQ(leaks.Outstanding(), 0);
}

TEST_F(Writer, AWriteCompletingAfterTheConnectionWentDownStartsNothing) {
  RecordingClient* c = Open(TransportSocket, 1024);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->QueueSend(NewBlock(MakeFrame(10, 1))));
  ASSERT_TRUE(c->QueueSend(NewBlock(MakeFrame(10, 2))));
  uint8_t* held = c->inFlightData;
  c->Disconnect(ReasonOrderly, S_OK);
  // The write itself succeeds, yet the second block stays queued and the first block's bytes stay
  // held until Reset.
  CompleteWrite(0, 10);
  EXPECT_EQ(Writes().size(), 1u);
  EXPECT_TRUE(c->writeInFlight);
  EXPECT_EQ(c->inFlightData, held);

  // Reset leaves the writer idle with nothing queued or held.
  SeamLeakCounter leaks;
  c->Reset();
  EXPECT_FALSE(c->writeInFlight);
  EXPECT_EQ(c->inFlightData, nullptr);
  EXPECT_EQ(c->sendQueue.Count(), 0u);
  // Counting began after the blocks were allocated, so freeing them takes the count below zero.
  EXPECT_EQ(leaks.Outstanding(), -3) << "the queued block's data and node, and the held bytes";
}

// Here Reset runs before the completion arrives, so it must leave the bytes in flight alone and
// drop only what is queued.
TEST_F(Writer, TheBytesOfAWriteCancelledByTheCloseLiveUntilItsCompletion) {
  ScopedSeam freeSeam(g_platform.free, &RecordingFree);
  for (TransportKind kind : {TransportSocket, TransportPipe}) {
    SCOPED_TRACE(kind);
    {
      std::lock_guard<std::mutex> guard(g_freedMutex);
      g_freed.clear();
    }
    RecordingClient* c = Open(kind, 1024);
    ASSERT_NE(c, nullptr);
    Bytes sent = MakeFrame(64, 7);
    ASSERT_TRUE(c->QueueSend(NewBlock(sent)));
    ASSERT_TRUE(c->QueueSend(NewBlock(MakeFrame(20, 8))));
    ASSERT_EQ(Writes().size(), 1u);
    uint8_t* held = Writes()[0].buffer;
    // Both the block in flight and the queued one count: 64 + 20.
    EXPECT_EQ(c->unwrittenBytes.load(), 84u);

    // Closing as a session does: the write is cancelled, but its completion
    // has not been delivered, and the system may still read its bytes.
    c->Disconnect(ReasonOrderly, S_OK);
    c->Reset();
    ASSERT_FALSE(WasFreed(held));
    EXPECT_EQ(Bytes(held, held + Writes()[0].length), sent);
    EXPECT_EQ(c->unwrittenBytes.load(), 64u) << "the queued block was dropped";

    // This late completion is what frees the held bytes and makes the writer idle; it starts no
    // further write.
    CompleteWrite(STATUS_CANCELLED, 0);
    EXPECT_TRUE(WasFreed(held));
    EXPECT_EQ(c->inFlightData, nullptr);
    EXPECT_FALSE(c->writeInFlight);
    EXPECT_EQ(c->unwrittenBytes.load(), 0u);
    EXPECT_EQ(Writes().size(), 1u);
    TearDown();
  }
}

TEST_F(Writer, AWriteThatCannotBeIssuedDisconnectsWithTheSystemError) {
  struct Case {
    TransportKind kind;
    DWORD error;
  };
  for (Case k : {Case{TransportSocket, WSAECONNRESET}, Case{TransportPipe, ERROR_BROKEN_PIPE}}) {
    SCOPED_TRACE(k.error);
    RecordingClient* c = Open(k.kind, 1024);
    ASSERT_NE(c, nullptr);
    NextWriteError() = k.error;
    // True means the block was accepted; the failure to issue shows up as a disconnect instead.
    EXPECT_TRUE(c->QueueSend(NewBlock(MakeFrame(10, 1))));
    EXPECT_EQ(c->failed.load(), ReasonIoNotIssued);
    // The system error in HRESULT form: 10054 (0x2746) gives 0x80072746, and 109 (0x6D) gives
    // 0x8007006D.
    EXPECT_EQ(c->failureResult.load(), static_cast<int32_t>(0x80070000u | k.error));
    EXPECT_EQ(c->lastError.load(), k.error);
    // A write that failed at once gets no completion, so its reference has to be dropped where the
    // issue failed.
    EXPECT_EQ(c->refCount.load(), 2) << "ours and the read's; the write's was dropped";
    EXPECT_FALSE(c->QueueSend(NewBlock(MakeFrame(10, 2))));
    TearDown();
  }
}

// ---- on real connections ----------------------------------------------------

class WriterOnAConnection : public LiveConnection {
 protected:
  void SetUp() override {
    // A fatal failure inside Listen only returns from Listen; without this wrapper Connect would
    // go on to use a null peer_.
    ASSERT_NO_FATAL_FAILURE(Listen("writer"));
    Connect(1 << 16, true);
  }
};

// Each block: a frame whose payload names its thread and sequence number.
Bytes TaggedBlock(uint8_t thread, uint32_t sequence) {
  // Lengths run from 12 to 108, enough for the 4-byte length, the thread at byte 4 and the
  // sequence at bytes 5 to 8. The block depends only on its arguments, so the reader can rebuild
  // what it expects.
  uint32_t length = 12 + (sequence % 97);
  Bytes b = MakeFrame(length, static_cast<uint8_t>(sequence));
  b[4] = thread;
  std::memcpy(&b[5], &sequence, 4);
  return b;
}

// The two threads' blocks may interleave in any way; what must hold is that no block is split by
// another and that each thread's own blocks stay in sequence.
TEST_P(WriterOnAConnection, BlocksFromTwoThreadsAreEachWrittenOnceWholeAndInOrder) {
  constexpr uint32_t kPerThread = 300;
  size_t total = 0;
  for (uint8_t t = 0; t < 2; ++t) {
    for (uint32_t i = 0; i < kPerThread; ++i) total += TaggedBlock(t, i).size();
  }
  std::thread writers[2];
  for (uint8_t t = 0; t < 2; ++t) {
    writers[t] = std::thread([this, t] {
      for (uint32_t i = 0; i < kPerThread; ++i) client_->QueueSend(NewBlock(TaggedBlock(t, i)));
    });
  }
  // Meanwhile the peer sends frames, so reads complete while writes do.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(peer_->Send(server_, MakeFrame(64, 1)));
  for (auto& w : writers) w.join();
  ASSERT_TRUE(peer_->ReadAtLeast(server_, total));
  EXPECT_TRUE(client_->WaitMessages(50));

  Bytes got = peer_->Received(server_);
  ASSERT_EQ(got.size(), total);
  uint32_t next[2] = {0, 0};
  size_t at = 0;
  while (at < got.size()) {
    uint32_t length;
    std::memcpy(&length, &got[at], 4);
    uint8_t thread = got[at + 4];
    ASSERT_LT(thread, 2);
    // The thread byte selects the counter, and the whole block is rebuilt from it, so a lost,
    // repeated, torn or reordered block fails the comparison.
    Bytes expected = TaggedBlock(thread, next[thread]++);
    ASSERT_EQ(Bytes(got.begin() + static_cast<long>(at),
                    got.begin() + static_cast<long>(at + expected.size())),
              expected);
    at += expected.size();
  }
  EXPECT_EQ(next[0], kPerThread);
  EXPECT_EQ(next[1], kPerThread);
  EXPECT_TRUE(client_->Reasons().empty());
}

// The 3 MiB block is far above the 65536 given to Connect, which does not limit what is sent. The
// 9-byte block behind it shows that the next write starts exactly where the large one ended.
TEST_P(WriterOnAConnection, ALargeBlockReachesThePeerExactly) {
  Bytes big = MakeFrame(3 << 20, 0x5A);
  ASSERT_TRUE(client_->QueueSend(NewBlock(big)));
  ASSERT_TRUE(client_->QueueSend(NewBlock(MakeFrame(9, 1))));
  ASSERT_TRUE(peer_->ReadAtLeast(server_, big.size() + 9, 20000));
  EXPECT_EQ(peer_->Received(server_), Concat({big, MakeFrame(9, 1)}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, WriterOnAConnection, ::testing::Values(Tcp4, Tcp6, Pipe),
                         PeerKindName);

}  // namespace
}  // namespace orv::test
