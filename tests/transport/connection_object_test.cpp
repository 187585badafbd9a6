// The connection object: serials, reset, disconnect reasons and the order of
// the close calls, observed through the seam.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/call_log.h"
#include "support/seam.h"
#include "transport/client.h"

namespace orv {
namespace {

using test::CallLog;
using test::ScopedSeam;

// Two different values, so that a log entry tells which endpoint was meant. The log prints them in
// decimal: 0x7777 appears as 30583 and 0x8888 as 34952.
constexpr uintptr_t kFakeSocket = 0x7777;
constexpr uintptr_t kFakePipe = 0x8888;

// Gives decimal digits, the same form std::to_string gives the fake endpoints, so expected and
// logged strings compare equal.
std::string Hex(const void* p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); }

int LogShutdown(SOCKET s, int how) {
  CallLog::Add("shutdown " + std::to_string(s) + " " + std::to_string(how));
  return 0;
}
// The overlapped argument is not logged, so these tests do not tell cancelling one operation from
// cancelling all.
BOOL LogCancelIoEx(HANDLE h, LPOVERLAPPED) {
  CallLog::Add("CancelIoEx " + Hex(h));
  return TRUE;
}
int LogCloseSocket(SOCKET s) {
  CallLog::Add("closesocket " + std::to_string(s));
  return 0;
}
BOOL LogCloseHandle(HANDLE h) {
  // Real events must still be closed; the fake pipe handle is only logged.
  CallLog::Add("CloseHandle " + Hex(h));
  // The entry is added before this choice, so real events show up in the log as well and their
  // closing order can be checked.
  if (reinterpret_cast<uintptr_t>(h) == kFakePipe) return TRUE;
  // Default() reaches the real function; calling through g_platform.CloseHandle would come
  // straight back here while the seam is installed.
  return g_platform.CloseHandle.Default()(h);
}
// 10054 is WSAECONNRESET, a value a test can recognise in lastError.
int FailWithTen() { return 10054; }

// A connection with no session above it; OnMessage is the base one.
class ConnectionTest : public ::testing::Test {
 protected:
  // The seams are members, so they are in place before the test body runs and last as long as the
  // fixture. Taking the log discards entries left by an earlier test.
  ConnectionTest()
      : shutdown_(g_platform.shutdown, &LogShutdown),
        cancel_(g_platform.CancelIoEx, &LogCancelIoEx),
        closesocket_(g_platform.closesocket, &LogCloseSocket),
        closeHandle_(g_platform.CloseHandle, &LogCloseHandle) {
    CallLog::Take();
  }

  // The caller gets one reference and ends it with Release. The checks are EXPECT because the
  // ASSERT forms need a function that returns void.
  static CClient* Make(TransportKind kind) {
    auto* c = new (std::nothrow) CClient(kind);
    EXPECT_NE(c, nullptr);
    EXPECT_TRUE(c->CreateQueues());
    c->AddRef();
    return c;
  }
  // Opened by hand: InitConnection on a fake endpoint, then Reset, then marked
  // connected as a session's Reset would.
  static CClient* MakeConnected(TransportKind kind) {
    CClient* c = Make(kind);
    EXPECT_TRUE(c->InitConnection(kind == TransportSocket ? kFakeSocket : kFakePipe, 41088, false));
    c->Reset();
    c->state = StateConnected;
    // Drops whatever opening logged, so a test's expected list starts at its own first action.
    CallLog::Take();
    return c;
  }

  ScopedSeam<decltype(g_platform.shutdown)> shutdown_;
  ScopedSeam<decltype(g_platform.CancelIoEx)> cancel_;
  ScopedSeam<decltype(g_platform.closesocket)> closesocket_;
  ScopedSeam<decltype(g_platform.CloseHandle)> closeHandle_;
};

// Zero is what a disconnected connection's serial reads, so the counter must not hand it out: from
// 0xFFFFFFFE the resets give 0xFFFFFFFF, then 1, then 2.
TEST_F(ConnectionTest, SerialStepsOverZeroToOne) {
  CClient* c = Make(TransportSocket);
  g_connectionSerial = 0xFFFFFFFEu;
  c->Reset();
  EXPECT_EQ(c->serial, 0xFFFFFFFFu);
  c->Reset();
  EXPECT_EQ(c->serial, 1u);
  c->Reset();
  EXPECT_EQ(c->serial, 2u);
  c->Release();
}

TEST_F(ConnectionTest, ConcurrentResetsGetDistinctSerials) {
  constexpr int kThreads = 8, kResets = 500;
  // Starts 2000 short of the maximum for 4000 resets in total. About half the serials fall before
  // the wrap and half after it, so skipping zero is exercised while threads compete.
  g_connectionSerial = 0xFFFFFFFFu - kThreads * kResets / 2;  // crosses the wrap
  std::vector<std::vector<uint32_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes to its own element of seen, and the outer vector is not resized, so no
    // lock is needed; the results are read after the joins.
    threads.emplace_back([&seen, t] {
      CClient* c = Make(TransportSocket);
      for (int i = 0; i < kResets; ++i) {
        c->Reset();
        seen[t].push_back(c->serial);
      }
      c->Release();
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint32_t> all;
  for (auto& v : seen) all.insert(v.begin(), v.end());
  // A serial handed out twice would collapse in the set and leave fewer than 4000 entries.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kResets));
  EXPECT_EQ(all.count(0u), 0u);
}

// The window holds 4990 unread bytes, from offset 10 to 5000. Reset must drop them by moving both
// ends to the buffer's start while keeping the larger allocation.
TEST_F(ConnectionTest, ResetKeepsAGrownReceiveBufferWithAnEmptyWindow) {
  CClient* c = MakeConnected(TransportSocket);
  // Grow the buffer as the receive path would, with bytes in the window.
  auto* grown = static_cast<uint8_t*>(g_platform.operatorNew(6144));
  // The old buffer is released first because the connection's only pointer to it is overwritten
  // next.
  g_platform.operatorDelete(c->recvBuffer);
  c->recvBuffer = grown;
  c->recvCapacity = 6144;
  c->recvStart = grown + 10;
  c->recvEnd = grown + 5000;
  c->Reset();
  EXPECT_EQ(c->recvBuffer, grown);
  EXPECT_EQ(c->recvCapacity, 6144u);
  EXPECT_EQ(c->recvStart, grown);
  EXPECT_EQ(c->recvEnd, grown);
  c->Disconnect(0, 0);
  c->Release();
}

// Without an endpoint there is nothing to shut down or close, so the log stays empty. The status
// passed in is not recorded either: failureResult stays 0 although failed takes the reason.
TEST_F(ConnectionTest, DisconnectOfANeverOpenedConnectionTouchesOnlyStateSerialFailed) {
  CClient* c = Make(TransportSocket);
  c->Reset();  // a serial, no endpoint
  ASSERT_NE(c->serial, 0u);
  c->Disconnect(ReasonPeerGone, STATUS_PIPE_BROKEN);
  EXPECT_EQ(c->state, StateDown);
  EXPECT_EQ(c->serial, 0u);
  EXPECT_EQ(c->failed, ReasonPeerGone);
  EXPECT_EQ(c->failureResult, 0);
  EXPECT_EQ(c->lastError, 0u);
  EXPECT_FALSE(c->lockReady);
  EXPECT_TRUE(CallLog::Take().empty());
  c->Release();
}

// The connection is torn down by the first call. The later ones still update failed, and with it
// IsBroken, but leave the recorded failure alone even when reason zero clears the broken state.
TEST_F(ConnectionTest, OnlyTheFirstFailureIsRecordedAndReasonZeroClearsIt) {
  ScopedSeam lastError(g_platform.WSAGetLastError, &FailWithTen);
  CClient* c = MakeConnected(TransportSocket);
  c->Disconnect(ReasonNoBytes, STATUS_LINK_FAILED);
  EXPECT_TRUE(c->IsBroken());
  EXPECT_EQ(c->failureResult, STATUS_LINK_FAILED);
  EXPECT_EQ(c->lastError, 10054u);
  c->Disconnect(ReasonCancelled, STATUS_CANCELLED);
  EXPECT_EQ(c->failed, ReasonCancelled);            // follows the latest reason
  EXPECT_EQ(c->failureResult, STATUS_LINK_FAILED);  // keeps the first failure
  c->Disconnect(ReasonOrderly, 0);
  EXPECT_FALSE(c->IsBroken());
  EXPECT_EQ(c->failureResult, STATUS_LINK_FAILED);
  c->Release();
}

// The 2 in the shutdown entry is SD_BOTH, ending both directions. The handle has to stay open
// through the cancel, so the close comes last.
TEST_F(ConnectionTest, SocketDisconnectShutsDownCancelsThenCloses) {
  CClient* c = MakeConnected(TransportSocket);
  c->Disconnect(0, 0);
  std::string s = std::to_string(kFakeSocket);
  EXPECT_EQ(CallLog::Take(), (std::vector<std::string>{"shutdown " + s + " 2", "CancelIoEx " + s,
                                                       "closesocket " + s}));
  EXPECT_EQ(c->handle, kNoHandle);
  c->Release();
}

TEST_F(ConnectionTest, PipeDisconnectCancelsClosesHandleThenReadEventThenWriteEvent) {
  CClient* c = MakeConnected(TransportPipe);
  // Both events are saved now because Disconnect sets the fields to null, and the expected log
  // needs their values.
  HANDLE readEvent = c->readOp.overlapped.hEvent;
  HANDLE writeEvent = c->writeOp.overlapped.hEvent;
  ASSERT_NE(readEvent, nullptr);
  ASSERT_NE(writeEvent, nullptr);
  c->Disconnect(ReasonPeerGone, STATUS_PIPE_BROKEN);
  EXPECT_EQ(CallLog::Take(), (std::vector<std::string>{"CancelIoEx " + std::to_string(kFakePipe),
                                                       "CloseHandle " + std::to_string(kFakePipe),
                                                       "CloseHandle " + Hex(readEvent),
                                                       "CloseHandle " + Hex(writeEvent)}));
  EXPECT_EQ(c->readOp.overlapped.hEvent, nullptr);
  EXPECT_EQ(c->writeOp.overlapped.hEvent, nullptr);
  c->Release();
}

// Every path of a pipe connection closes each event it created: disconnect
// then destroy, close-time reset then destroy, and destroy while connected.
TEST_F(ConnectionTest, PipeConnectionLeavesNoEventOpenOnAnyPath) {
  // Path 0 skips both branches and destroys while connected, path 1 only disconnects, and path 2
  // disconnects and then resets, which makes a new pair of events that Release has to close.
  for (int path = 0; path < 3; ++path) {
    long before = test::OpenHandleCount();
    CClient* c = MakeConnected(TransportPipe);
    if (path >= 1) c->Disconnect(0, 0);
    if (path == 2) c->Reset();  // new events, as a close makes
    c->Release();
    EXPECT_EQ(test::OpenHandleCount(), before) << "path " << path;
  }
}

// ERROR_NOT_ENOUGH_MEMORY is 8, the number expected in the printed text.
HANDLE FailCreateEvent(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR) {
  g_platform.SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}
std::string g_printed;
// Appends, so output from several calls builds up in g_printed; a test clears it first. Text
// beyond 127 characters is cut, though the return value still gives the full length.
int CapturePrintf(const char* format, ...) {
  char line[128];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  g_printed += line;
  return n;
}

// One line is printed for each of the two events, and the connection still opens. Disconnect then
// logs the endpoint's close alone, since null events are not passed to CloseHandle.
TEST_F(ConnectionTest, FailedEventCreationPrintsTheDiagnosticAndGoesOn) {
  ScopedSeam create(g_platform.CreateEventA, &FailCreateEvent);
  ScopedSeam print(g_platform.printf, &CapturePrintf);
  g_printed.clear();
  CClient* c = MakeConnected(TransportPipe);
  EXPECT_EQ(g_printed, "CreateEvent failed with 8.\nCreateEvent failed with 8.\n");
  EXPECT_EQ(c->readOp.overlapped.hEvent, nullptr);
  EXPECT_EQ(c->writeOp.overlapped.hEvent, nullptr);
  c->Disconnect(0, 0);
  EXPECT_EQ(CallLog::Take(),
            (std::vector<std::string>{"CancelIoEx " + std::to_string(kFakePipe),
                                      "CloseHandle " + std::to_string(kFakePipe)}));
  c->Release();
}

// Sizes 3, 5 and 7 make 15 bytes; taking the first leaves 12. The leak counter is declared outside
// the inner scope so that it is read after the queue is gone.
TEST(MessageQueueTest, KeepsOrderCountAndBytesAndClearsEverything) {
  test::SeamLeakCounter leaks;
  {
    MessageQueue q;
    ASSERT_TRUE(q.Create());
    for (uint32_t size : {3u, 5u, 7u}) {
      auto* node = new (std::nothrow) QueueNode();
      node->size = size;
      node->data = static_cast<uint8_t*>(g_platform.malloc(size));
      q.Append(node);
    }
    EXPECT_EQ(q.Count(), 3u);
    EXPECT_EQ(q.Bytes(), 15u);
    QueueNode* first = q.TakeFirst();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->size, 3u);
    // A taken node must be unlinked, or its holder could still reach nodes the queue owns.
    EXPECT_EQ(first->next, nullptr);
    // TakeFirst passes the node and its data to the caller, so both are released here; the other
    // two are left to ClearSendQueue.
    g_platform.free(first->data);
    delete first;
    EXPECT_EQ(q.Bytes(), 12u);
    q.ClearSendQueue();
    EXPECT_EQ(q.Count(), 0u);
    EXPECT_EQ(q.TakeFirst(), nullptr);
    q.Destroy();
  }
  EXPECT_EQ(leaks.Outstanding(), 0);
}

}  // namespace
}  // namespace orv
