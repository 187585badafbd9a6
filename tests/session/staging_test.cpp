// Staging of outgoing messages: the area's room, flush and discard, send ids,
// and the host-buffer path.
#include "session/staging.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_connection.h"
#include "support/call_log.h"
#include "support/seam.h"
#include "wire/message_format.h"

namespace orv {
namespace {

using test::Bytes;
using test::CallLog;
using test::FakeConnection;
using test::ReadU32;
using test::ScopedSeam;

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// Reserves and fills a message with a recognisable byte after its header.
uint8_t* Stage(HANDLE h, uint32_t size, uint8_t fill) {
  // Starts null so that a refused reservation returns null to the caller. The checks here only
  // record a failure, because the ASSERT macros can't be used in a function that returns a value.
  uint8_t* m = nullptr;
  EXPECT_EQ(ReserveMessage(h, size, &m), 0);
  if (!m) return nullptr;
  PutU32(m, size);
  // Bytes 0 to 3 hold the size and 12 to 15 the send id that the reservation stamped, so the fill
  // starts at 16 to keep both. The size must be at least 16: the subtraction is unsigned and would
  // wrap to a huge count.
  std::memset(m + 16, fill, size - 16);
  return m;
}

class StagingTest : public ::testing::Test {
 protected:
  FakeConnection wire_;
  HANDLE h() const { return wire_.handle(); }
  ClientClient* s() const { return wire_.session(); }
  size_t Used() const { return static_cast<size_t>(s()->stagingWrite - s()->stagingBase); }
};

TEST_F(StagingTest, AReservationTakesExactlyTheFreeRoomAndNoMore) {
  ASSERT_NE(Stage(h(), 100, 1), nullptr);
  const uint32_t room = kStagingCapacity - 100;
  // A non-null start value, so that the null check below proves the refused call itself cleared
  // the pointer.
  uint8_t* m = reinterpret_cast<uint8_t*>(uintptr_t{1});
  EXPECT_EQ(ReserveMessage(h(), room + 1, &m), 1);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(Used(), 100u);
  // The counter holds the last id given out, so a refusal for lack of room uses up no id and the
  // next message gets 2.
  EXPECT_EQ(s()->nextSendId, 1u);

  ASSERT_EQ(ReserveMessage(h(), room, &m), 0);
  EXPECT_EQ(m, s()->stagingBase + 100);
  EXPECT_EQ(ReadU32(m + kSendIdOffset), 2u);
  EXPECT_EQ(Used(), size_t{kStagingCapacity});
  EXPECT_EQ(ReserveMessage(h(), 1, &m), 1);
  EXPECT_EQ(s()->nextSendId, 2u);
  // A reservation of the whole area at once needs it empty.
  ASSERT_EQ(FlushMessages(h()), 0);
  EXPECT_EQ(ReserveMessage(h(), kStagingCapacity, &m), 0);
  EXPECT_EQ(ReserveMessage(h(), kStagingCapacity + 1, &m), 1);
}

// The two messages lie back to back in one write of 40 + 3000 = 3040 bytes. The first ends at
// index 39, the second starts at 40 with its id at 52, and its last fill byte is at 3039.
TEST_F(StagingTest, AFlushSendsEverythingStagedAsOneBlockAndZeroesTheArea) {
  Stage(h(), 40, 0xA1);
  Stage(h(), 3000, 0xB2);
  ASSERT_EQ(FlushMessages(h()), 0);
  EXPECT_EQ(Used(), 0u);
  EXPECT_TRUE(AllZero(s()->stagingBuffer, kStagingCapacity));
  std::vector<Bytes> writes = wire_.TakeWrites();
  ASSERT_EQ(writes.size(), 1u);
  ASSERT_EQ(writes[0].size(), 3040u);
  EXPECT_EQ(ReadU32(&writes[0][12]), 1u);
  EXPECT_EQ(writes[0][39], 0xA1);
  EXPECT_EQ(ReadU32(&writes[0][40 + 12]), 2u);
  EXPECT_EQ(writes[0][3039], 0xB2);
}

// A flush returns 1 when the area is empty and 0 when it took staged bytes, so the third call also
// shows that the second one emptied the area.
TEST_F(StagingTest, AFlushWithNothingStagedSendsNothing) {
  EXPECT_EQ(FlushMessages(h()), 1);
  Stage(h(), 20, 1);
  EXPECT_EQ(FlushMessages(h()), 0);
  EXPECT_EQ(FlushMessages(h()), 1);
  EXPECT_EQ(wire_.TakeWrites().size(), 1u);
}

// Discarding the last message moves the write position back to its start, 24 bytes in, and zeroes
// from there to the end of the area. Its id isn't given out again: ids 1 and 2 are spent, so the
// message reserved at the same address gets 3.
TEST_F(StagingTest, ADiscardRewindsAndTheNextReservationTakesTheNextId) {
  Stage(h(), 24, 1);
  uint8_t* second = Stage(h(), 600, 0xCC);
  ASSERT_EQ(DiscardMessage(h(), second, 600), 0);
  EXPECT_EQ(s()->stagingWrite, second);
  EXPECT_TRUE(AllZero(second, kStagingCapacity - 24));
  uint8_t* again = nullptr;
  ASSERT_EQ(ReserveMessage(h(), 64, &again), 0);
  EXPECT_EQ(again, second);
  EXPECT_EQ(ReadU32(again + kSendIdOffset), 3u);
  EXPECT_EQ(DiscardMessage(h(), nullptr, 64), 1);
  EXPECT_EQ(DiscardMessage(nullptr, again, 64), 1);
}

void* NoMemory(size_t) { return nullptr; }

TEST_F(StagingTest, AFlushThatCannotAllocateKeepsTheBytesForTheNextFlush) {
  Stage(h(), 32, 0x11);
  {
    // Holds only until the closing brace, so the later flush that must succeed gets memory again.
    ScopedSeam failMalloc(g_platform.malloc, &NoMemory);
    EXPECT_EQ(FlushMessages(h()), 1);
  }
  EXPECT_EQ(Used(), 32u);
  EXPECT_TRUE(wire_.TakeWrites().empty());
  {
    // No send block either: the same.
    test::AllocationFailer failNode(1);
    EXPECT_EQ(FlushMessages(h()), 1);
  }
  EXPECT_EQ(Used(), 32u);
  Stage(h(), 48, 0x22);
  // Both failed flushes left the 32 bytes in place, so the 48 new ones follow them and a single
  // write carries 32 + 48 = 80 bytes, the second message's id at 32 + 12.
  ASSERT_EQ(FlushMessages(h()), 0);
  std::vector<Bytes> writes = wire_.TakeWrites();
  ASSERT_EQ(writes.size(), 1u);
  ASSERT_EQ(writes[0].size(), 80u);
  EXPECT_EQ(writes[0][31], 0x11);
  EXPECT_EQ(writes[0][79], 0x22);
  EXPECT_EQ(ReadU32(&writes[0][32 + 12]), 2u);
}

// Unlike a failed allocation, a connection that is down doesn't keep the bytes: the flush reports
// 0 and clears the area, though nothing is written.
TEST_F(StagingTest, AFlushOnADownConnectionStillEmptiesTheArea) {
  Stage(h(), 32, 0x11);
  s()->Disconnect(ReasonOrderly, S_OK);
  EXPECT_EQ(FlushMessages(h()), 0);
  EXPECT_EQ(Used(), 0u);
  EXPECT_TRUE(AllZero(s()->stagingBuffer, 32));
  EXPECT_TRUE(wire_.TakeWrites().empty());
}

TEST_F(StagingTest, ABrokenConnectionReservesNothing) {
  s()->Disconnect(ReasonNoBytes, STATUS_LINK_FAILED);
  uint8_t* m = nullptr;
  // 2 means the connection is broken, as distinct from 1 for no room. No id is spent here either.
  EXPECT_EQ(ReserveMessage(h(), 16, &m), 2);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(s()->nextSendId, 0u);
  DWORD lastError = 5;
  HRESULT failure = 6;
  GetLastFailure(h(), &lastError, &failure);
  EXPECT_EQ(failure, STATUS_LINK_FAILED);
  EXPECT_EQ(BrokenConnectionResult(h()), STATUS_LINK_FAILED);
}

TEST_F(StagingTest, GetLastFailureWithoutASessionWritesNothing) {
  const HANDLE handles[] = {nullptr, reinterpret_cast<HANDLE>(uintptr_t{0x4242})};
  // Arbitrary non-zero markers: if the call wrote to either output, the value would change.
  for (HANDLE handle : handles) {
    DWORD lastError = 5;
    HRESULT failure = 6;
    GetLastFailure(handle, &lastError, &failure);
    EXPECT_EQ(lastError, 5u);
    EXPECT_EQ(failure, 6);
    EXPECT_EQ(BrokenConnectionResult(handle), E_FAIL);
  }
}

// A host that lends buffers from a small pool, or refuses when told to.
struct FakeHost {
  static inline uint8_t pool[4][600];
  static inline int next = 0;
  static inline bool refuse = false;
  // Each request is logged before the decision, so refused ones appear in the log too. The index
  // only moves forward, and a discard doesn't return a slot: after four grants every request is
  // refused until the index is reset.
  static void* Alloc(uint32_t hostId, uint32_t serial, uint32_t size) {
    CallLog::Add("alloc " + std::to_string(hostId) + " " + std::to_string(serial) + " " +
                 std::to_string(size));
    if (refuse || next == 4 || size > sizeof pool[0]) return nullptr;
    std::memset(pool[next], 0xEE, sizeof pool[0]);  // the host's buffer is not clean
    return pool[next++];
  }
  // Turns an address into a stable name, so expected log lines don't depend on where the pool
  // lies.
  static std::string Name(void* m) {
    for (int i = 0; i < 4; ++i)
      if (m == pool[i]) return "host" + std::to_string(i);
    return "?";
  }
  static void Discard(uint32_t, uint32_t, void* m) { CallLog::Add("discard " + Name(m)); }
  // Reads the id out of the message at the moment of submission, so the log shows what the host
  // would really receive.
  static void Submit(uint32_t, uint32_t, uint32_t size, void* m) {
    CallLog::Add("submit " + Name(m) + " " + std::to_string(size) + " id " +
                 std::to_string(ReadU32(static_cast<uint8_t*>(m) + 12)));
  }
};

class HostStagingTest : public StagingTest {
 protected:
  // The pool index and the refusal flag are static and outlive a test, so each test resets them.
  // Emptying the log last keeps earlier entries out of the comparisons.
  HostStagingTest() {
    FakeHost::next = 0;
    FakeHost::refuse = false;
    s()->hostId = 9;
    s()->hostAlloc = &FakeHost::Alloc;
    s()->hostDiscard = &FakeHost::Discard;
    s()->hostSubmit = &FakeHost::Submit;
    s()->hooksAttached = true;
    CallLog::Take();
  }
  std::string Serial() const { return std::to_string(s()->serial.load()); }
};

TEST_F(HostStagingTest, GrantedBuffersAreZeroedStampedAndSubmittedInOrder) {
  uint8_t* a = Stage(h(), 100, 1);
  uint8_t* b = Stage(h(), 200, 2);
  ASSERT_EQ(a, FakeHost::pool[0]);
  ASSERT_EQ(b, FakeHost::pool[1]);
  EXPECT_EQ(ReadU32(b + kSendIdOffset), 2u);
  // Bytes 4 to 11 lie between the size and the send id and would still read 0xEE had the
  // reservation not cleared them.
  EXPECT_TRUE(AllZero(b + 4, 8));  // zeroed on arrival, apart from what Stage wrote
  EXPECT_EQ(s()->pendingHostMessages.Count(), 2u);
  EXPECT_EQ(Used(), 0u);
  // The result speaks only for the staging area: it is 1 here although this same call submits both
  // host buffers.
  EXPECT_EQ(FlushMessages(h()), 1);  // nothing was staged
  EXPECT_EQ(s()->pendingHostMessages.Count(), 0u);
  EXPECT_EQ(CallLog::Take(), (std::vector<std::string>{
                                 "alloc 9 " + Serial() + " 100", "alloc 9 " + Serial() + " 200",
                                 "submit host0 100 id 1", "submit host1 200 id 2"}));
  EXPECT_TRUE(wire_.TakeWrites().empty());
}

TEST_F(HostStagingTest, ARefusedBufferIsStagedAndSentAfterTheHostMessages) {
  Stage(h(), 100, 1);
  FakeHost::refuse = true;
  uint8_t* staged = Stage(h(), 300, 2);
  EXPECT_EQ(staged, s()->stagingBase);
  // Both paths draw on one id sequence, so the staged message gets 2 after the host buffer's 1.
  EXPECT_EQ(ReadU32(staged + kSendIdOffset), 2u);
  ASSERT_EQ(FlushMessages(h()), 0);
  CallLog::Add("written " + std::to_string(wire_.TakeSent().size()));
  auto log = CallLog::Take();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[2], "submit host0 100 id 1");
  EXPECT_EQ(log[3], "written 300");
}

// Removing the middle buffer must leave the others pending in their order. The host gets that
// buffer back at once, before the flush, and the submitted ids are 1 and 3.
TEST_F(HostStagingTest, ADiscardGivesBackOnlyThatBuffer) {
  Stage(h(), 100, 1);
  uint8_t* b = Stage(h(), 100, 2);
  Stage(h(), 100, 3);
  CallLog::Take();
  ASSERT_EQ(DiscardMessage(h(), b, 100), 0);
  EXPECT_EQ(s()->pendingHostMessages.Count(), 2u);
  EXPECT_EQ(FlushMessages(h()), 1);
  EXPECT_EQ(CallLog::Take(), (std::vector<std::string>{"discard host1", "submit host0 100 id 1",
                                                       "submit host2 100 id 3"}));
  EXPECT_EQ(Used(), 0u);
}

// The host grants a buffer, but the session can't record it as pending, so it hands the buffer
// back and falls back to the staging area. The message still gets id 1: the change of path costs
// no extra id.
TEST_F(HostStagingTest, NoRoomToRecordAHostBufferStagesTheMessageInstead) {
  test::AllocationFailer failPush(1);  // the pending array's first storage
  uint8_t* m = Stage(h(), 100, 1);
  EXPECT_EQ(m, s()->stagingBase);
  EXPECT_EQ(ReadU32(m + kSendIdOffset), 1u);
  EXPECT_EQ(s()->pendingHostMessages.Count(), 0u);
  EXPECT_EQ(CallLog::Take(),
            (std::vector<std::string>{"alloc 9 " + Serial() + " 100", "discard host0"}));
}

}  // namespace
}  // namespace orv
