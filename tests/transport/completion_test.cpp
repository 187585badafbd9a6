// The completion routine's statuses and the reads that cannot be issued.
#include <gtest/gtest.h>

#include "support/test_peer.h"
#include "transport/transport_fixture.h"

namespace orv::test {
namespace {

using Completion = DrivenConnection;
using Bytes = std::vector<uint8_t>;

// The first six codes are translated. The others must come back unchanged: zero, values that
// already are statuses, and codes with no translation, such as 5.
TEST(CompletionStatus, Win32CodesBecomeTheStatusTheyStandFor) {
  struct Case {
    DWORD code;
    uint32_t status;
  };
  const Case cases[] = {
      {109, 0xC000014B},        {233, 0xC00000B0},  {64, 0xC000020D}, {995, 0xC0000120},
      {234, 0x80000005},        {1236, 0xC0000241}, {0, 0},           {0xC0000120, 0xC0000120},
      {0x80000005, 0x80000005}, {0x10000, 0x10000}, {5, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(CompletionStatusFromCode(c.code)), c.status) << c.code;
  }
}

// One delivered status and what it must leave on the connection. The recorded value is the
// translated one: a pipe's 109 is stored as 0xC000014B. It is not checked when the reason is 0.
struct StatusCase {
  TransportKind kind;
  DWORD status;       // as delivered
  uint32_t reason;    // 0: handled as a success
  uint32_t recorded;  // failureResult
};

// Socket and pipe share the mapping except for 0x80000005 and its Win32 form 234, which fail a
// socket's read but deliver a pipe's bytes.
TEST_F(Completion, EachStatusEndsTheReadWithItsReason) {
  const StatusCase cases[] = {
      {TransportSocket, 0xC00000B0, ReasonPeerGone, 0xC00000B0},
      {TransportSocket, 0xC000013C, ReasonPeerGone, 0xC000013C},
      {TransportPipe, 0xC000014B, ReasonPeerGone, 0xC000014B},
      {TransportSocket, 0xC000020D, ReasonPeerGone, 0xC000020D},
      {TransportPipe, 109, ReasonPeerGone, 0xC000014B},
      {TransportSocket, 64, ReasonPeerGone, 0xC000020D},
      {TransportSocket, 0xC0000120, ReasonCancelled, 0xC0000120},
      {TransportPipe, 995, ReasonCancelled, 0xC0000120},
      {TransportSocket, 0x80000005, ReasonIoFailed, 0x80000005},
      {TransportSocket, 234, ReasonIoFailed, 0x80000005},
      {TransportPipe, 0xC0000001, ReasonIoFailed, 0xC0000001},
      {TransportPipe, 0x80000005, 0, 0},  // a pipe's buffer overflow is data
      {TransportPipe, 234, 0, 0},
  };
  Bytes frame = MakeFrame(8, 3);
  for (const StatusCase& k : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << k.kind << " status " << std::hex << k.status);
    RecordingClient* c = Open(k.kind, 1024);
    ASSERT_NE(c, nullptr);
    // A whole valid frame is placed in the buffer even for the failing cases; otherwise an empty
    // message list would not prove that the bytes were ignored.
    std::memcpy(Reads().back().buffer, frame.data(), frame.size());
    CompleteRead(k.status, static_cast<DWORD>(frame.size()));
    if (k.reason == 0) {
      EXPECT_EQ(c->Messages(), (std::vector<Bytes>{frame}));
      EXPECT_TRUE(c->IsConnected());
      // After a success the connection has posted its next read by itself.
      EXPECT_EQ(OutstandingReads(), 1);
    } else {
      EXPECT_EQ(c->Reasons(), (std::vector<uint32_t>{k.reason}));
      EXPECT_EQ(static_cast<uint32_t>(c->failureResult.load()), k.recorded);
      EXPECT_TRUE(c->Messages().empty()) << "bytes of a failed read are not looked at";
      EXPECT_EQ(OutstandingReads(), 0);
      // The finished read gave back its reference, leaving a single one.
      EXPECT_EQ(c->refCount.load(), 1);
    }
    // Called by hand so that the next case opens a fresh connection. The framework calls it again
    // after the test body, so it has to bear a repeated call.
    TearDown();
  }
}

// Status 0 with a count of 0 must not be taken for an empty message: the connection fails and
// posts no further read, for a socket and a pipe alike.
TEST_F(Completion, ASuccessWithNoBytesIsALinkFailure) {
  for (TransportKind kind : {TransportSocket, TransportPipe}) {
    RecordingClient* c = Open(kind, 1024);
    ASSERT_NE(c, nullptr);
    CompleteRead(0, 0);
    EXPECT_EQ(c->failed.load(), ReasonNoBytes);
    EXPECT_EQ(static_cast<uint32_t>(c->failureResult.load()), 0xC000013Eu);
    EXPECT_EQ(OutstandingReads(), 0);
    TearDown();
  }
}

// The error arises in PostReceive itself, so no completion will follow to report it or to drop the
// read's reference. ERROR_BROKEN_PIPE (109) must be recorded as 0x8007006D and WSAECONNRESET
// (10054) as 0x80072746.
TEST_F(Completion, AReadThatCannotBeIssuedDisconnectsWithTheSystemError) {
  struct Case {
    TransportKind kind;
    DWORD error;
  };
  for (Case k : {Case{TransportPipe, ERROR_BROKEN_PIPE}, Case{TransportSocket, WSAECONNRESET}}) {
    SCOPED_TRACE(k.error);
    SetUp();
    // Has to be set before PostReceive, the call that meets the error.
    NextReadError() = k.error;
    client_ = NewClient(k.kind);
    ASSERT_TRUE(client_->InitConnection(kFakeHandle, 1024, false));
    client_->Reset();
    client_->PostReceive();
    EXPECT_EQ(client_->failed.load(), ReasonIoNotIssued);
    // The error's HRESULT, so that no caller takes it for "nothing waiting";
    // the error itself stays in lastError.
    EXPECT_EQ(client_->failureResult.load(), static_cast<int32_t>(0x80070000u | k.error));
    EXPECT_EQ(client_->lastError.load(), k.error);
    EXPECT_TRUE(client_->IsBroken());
    EXPECT_EQ(client_->refCount.load(), 1) << "the read's reference was dropped";
    TearDown();
  }
}

TEST_F(Completion, AFailedWriteDisconnectsAndStartsNothing) {
  RecordingClient* c = Open(TransportSocket, 1024);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->QueueSend(NewBlock(MakeFrame(16, 1))));
  // The first block is already being written, so this one stays in the queue; that is why a single
  // write is expected below.
  ASSERT_TRUE(c->QueueSend(NewBlock(MakeFrame(16, 2))));
  ASSERT_EQ(Writes().size(), 1u);
  CompleteWrite(0xC000020D, 0);
  EXPECT_EQ(c->failed.load(), ReasonPeerGone);
  // Still the one write from before: the failure must not start the queued block.
  EXPECT_EQ(Writes().size(), 1u);
  EXPECT_EQ(c->sendQueue.Count(), 1u) << "queued blocks wait for Reset";
}

// An endpoint closed under an outstanding operation could be reused by a new
// one before that operation ends: the disconnect cancels, and the close
// waits for the last completion. When the cancel fails, nothing is left to
// wait for and the endpoint is closed at once. Either way it is closed once,
// a socket and a pipe alike.
struct CloseCalls {
  // The replacement functions are static and get no context argument, so the log and the two
  // settings are reached through function-local statics. They outlive a test, so each test sets or
  // clears what it relies on.
  static std::vector<std::string>& Log() {
    static std::vector<std::string> v;
    return v;
  }
  // A null overlapped asks to cancel everything on the handle, logged as "all"; otherwise just one
  // operation is meant.
  static BOOL Cancel(HANDLE h, LPOVERLAPPED o) {
    Log().push_back("cancel " + std::to_string(reinterpret_cast<uintptr_t>(h)) +
                    (o ? " one" : " all"));
    return cancelWorks();
  }
  static int Close(SOCKET s) {
    Log().push_back("close " + std::to_string(s));
    return 0;
  }
  // The pipe's events are real and closed for real; only the fake endpoint
  // is logged.
  static BOOL CloseHandle(HANDLE h) {
    auto value = reinterpret_cast<uintptr_t>(h);
    // Needs endpoint() set beforehand. Handles that differ from it, such as the pipe's events, go
    // to the real function and leave no log entry.
    if (value != endpoint()) return g_platform.CloseHandle.Default()(h);
    Log().push_back("close " + std::to_string(value));
    return TRUE;
  }
  static bool& cancelWorks() {
    static bool b = true;
    return b;
  }
  static uintptr_t& endpoint() {
    static uintptr_t e = 0;
    return e;
  }
};

// With a working cancel the log stays at "cancel h all" through the read's completion and gains
// "close h" with the write's. With a failing cancel both entries are there as soon as Disconnect
// returns, and the two completions add nothing.
TEST_F(Completion, AnEndpointIsClosedOnceItsOutstandingReadAndWriteHaveCompleted) {
  const std::string h = std::to_string(kFakeHandle);
  CloseCalls::endpoint() = kFakeHandle;
  for (TransportKind kind : {TransportSocket, TransportPipe}) {
    for (bool cancelWorks : {true, false}) {
      SCOPED_TRACE(std::string(kind == TransportPipe ? "pipe, " : "socket, ") +
                   (cancelWorks ? "the cancel succeeds" : "the cancel fails"));
      CloseCalls::Log().clear();
      CloseCalls::cancelWorks() = cancelWorks;
      RecordingClient* c = Open(kind, 1024);
      ASSERT_NE(c, nullptr);
      ASSERT_TRUE(c->QueueSend(NewBlock(MakeFrame(16, 1))));
      ASSERT_EQ(OutstandingWrites(), 1);
      // These live until the end of the loop body, past TearDown, so a second close during
      // teardown would still reach the log.
      ScopedSeam cancel(g_platform.CancelIoEx, &CloseCalls::Cancel);
      ScopedSeam close(g_platform.closesocket, &CloseCalls::Close);
      ScopedSeam closeHandle(g_platform.CloseHandle, &CloseCalls::CloseHandle);

      c->Disconnect(ReasonOrderly, S_OK);
      // The field is cleared at once, even when the real close is still waiting for completions.
      EXPECT_EQ(c->handle, kNoHandle);
      std::vector<std::string> expected{"cancel " + h + " all"};
      if (!cancelWorks) expected.push_back("close " + h);
      EXPECT_EQ(CloseCalls::Log(), expected);
      CompleteRead(STATUS_CANCELLED, 0);
      EXPECT_EQ(CloseCalls::Log(), expected) << "the write is still outstanding";
      CompleteWrite(STATUS_CANCELLED, 0);
      if (cancelWorks) expected.push_back("close " + h);
      EXPECT_EQ(CloseCalls::Log(), expected);
      TearDown();
      EXPECT_EQ(CloseCalls::Log(), expected) << "closed once";
    }
  }
}

// No operation is in flight after the failed issue, so the close must happen within PostReceive.
// CancelIoEx is not routed to this log, which therefore shows closes alone.
TEST_F(Completion, AReadThatCannotBeIssuedLeavesTheEndpointToBeClosedAtOnce) {
  CloseCalls::endpoint() = kFakeHandle;
  for (TransportKind kind : {TransportSocket, TransportPipe}) {
    SCOPED_TRACE(kind == TransportPipe ? "pipe" : "socket");
    SetUp();
    NextReadError() = kind == TransportPipe ? ERROR_BROKEN_PIPE : WSAECONNRESET;
    ScopedSeam close(g_platform.closesocket, &CloseCalls::Close);
    ScopedSeam closeHandle(g_platform.CloseHandle, &CloseCalls::CloseHandle);
    CloseCalls::Log().clear();
    client_ = NewClient(kind);
    ASSERT_TRUE(client_->InitConnection(kFakeHandle, 1024, false));
    client_->Reset();
    client_->PostReceive();
    EXPECT_EQ(client_->failed, ReasonIoNotIssued);
    EXPECT_EQ(CloseCalls::Log(),
              (std::vector<std::string>{"close " + std::to_string(kFakeHandle)}));
    TearDown();
  }
}

}  // namespace
}  // namespace orv::test
