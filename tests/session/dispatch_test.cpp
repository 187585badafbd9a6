// The dispatch queue: messages handed out one at a time in order, kept until
// the next call, failures reported once the queue is empty, and the caller's
// window and event told of every message.
#include "session/dispatch.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "OrvastrellSimConnect.h"
#include "support/fake_connection.h"
#include "support/call_log.h"
#include "support/seam.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace orv {
namespace {

using test::Bytes;
using test::FakeConnection;
using test::ReadU32;
using test::Received;
using test::ScopedSeam;

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct Taken {
  HRESULT hr;
  void* data;
  DWORD size;
  uint32_t id() const { return data ? ReadU32(static_cast<uint8_t*>(data) + 8) : 0; }
};
Taken Next(HANDLE h) {
  Taken t{E_FAIL, reinterpret_cast<void*>(uintptr_t{1}), 1};
  t.hr = SimConnect_GetNextDispatch(h, &t.data, &t.size);
  return t;
}

// Records what is given back with free, to see when a message is released.
std::set<void*>* g_freed = nullptr;
void RecordingFree(void* p) {
  if (g_freed && p) g_freed->insert(p);
  g_platform.free.Default()(p);
}

TEST(DispatchTest, ThreeMessagesFromOneReadComeOutInOrderAndStayUntilTheNextCall) {
  FakeConnection wire;
  wire.Receive(Join({Received(12, 1), Received(40, 2), Received(20, 3)}));
  std::set<void*> freed;
  g_freed = &freed;
  ScopedSeam free(g_platform.free, &RecordingFree);

  Taken first = Next(wire.handle());
  ASSERT_EQ(first.hr, S_OK);
  EXPECT_EQ(first.id(), 1u);
  EXPECT_EQ(first.size, 12u);
  Taken second = Next(wire.handle());
  ASSERT_EQ(second.hr, S_OK);
  EXPECT_EQ(second.id(), 2u);
  EXPECT_EQ(second.size, 40u);
  EXPECT_EQ(freed, std::set<void*>{first.data});
  EXPECT_EQ(static_cast<uint8_t*>(second.data)[39], 0x5A);  // still readable
  Taken third = Next(wire.handle());
  ASSERT_EQ(third.hr, S_OK);
  EXPECT_EQ(third.id(), 3u);
  EXPECT_EQ(freed, (std::set<void*>{first.data, second.data}));
  Taken fourth = Next(wire.handle());
  EXPECT_EQ(fourth.hr, E_FAIL);
  EXPECT_EQ(fourth.data, nullptr);
  EXPECT_EQ(fourth.size, 0u);
  EXPECT_EQ(freed.count(third.data), 1u);
  g_freed = nullptr;
}

TEST(DispatchTest, MessagesShorterThan12BytesAreSwallowed) {
  FakeConnection wire;
  wire.Receive(Join({Received(12, 1), Received(4, 0), Received(8, 0), Received(16, 2)}));
  EXPECT_EQ(Next(wire.handle()).id(), 1u);
  for (int i = 0; i < 2; ++i) {
    Taken t = Next(wire.handle());
    EXPECT_EQ(t.hr, E_FAIL);
    EXPECT_EQ(t.data, nullptr);
    EXPECT_EQ(t.size, 0u);
  }
  Taken last = Next(wire.handle());
  EXPECT_EQ(last.hr, S_OK);
  EXPECT_EQ(last.id(), 2u);
}

TEST(DispatchTest, AMessageThatCannotBeQueuedFailsTheConnection) {
  FakeConnection wire;
  {
    test::AllocationFailer failFirstNode(1);
    wire.Receive(Join({Received(40, 1), Received(12, 2)}));
  }
  EXPECT_TRUE(wire.session()->IsBroken());
  // The next frame reused the larger frame memory; it keeps its own size.
  Taken t = Next(wire.handle());
  EXPECT_EQ(t.hr, S_OK);
  EXPECT_EQ(t.id(), 2u);
  EXPECT_EQ(t.size, 12u);
  EXPECT_EQ(Next(wire.handle()).hr, E_OUTOFMEMORY);
}

TEST(DispatchTest, AnEntryWithoutDataIsNotHandedOut) {
  FakeConnection wire;
  auto* empty = new (std::nothrow) DispatchEntry();
  empty->size = 64;
  wire.session()->EnqueueDispatch(empty);
  Taken t = Next(wire.handle());
  EXPECT_EQ(t.hr, E_FAIL);
  EXPECT_EQ(t.data, nullptr);
  EXPECT_EQ(t.size, 0u);
}

TEST(DispatchTest, QueuedMessagesComeOutBeforeTheFailureIsReported) {
  struct Case {
    uint32_t reason;
    HRESULT given, reported;
  } cases[] = {
      {0, STATUS_LINK_FAILED, STATUS_LINK_FAILED},  // the peer closed: a read of 0 bytes
      // A pipe read that could not be issued: the HRESULT of its error.
      {ReasonIoNotIssued, ERROR_BROKEN_PIPE, static_cast<HRESULT>(0x8007006D)},
  };
  for (const Case& c : cases) {
    FakeConnection wire;
    wire.Receive(Join({Received(12, 1), Received(12, 2)}));
    if (c.reason == 0) {
      wire.CompleteRead(0);
    } else {
      wire.session()->Disconnect(c.reason, c.given);
    }
    ASSERT_EQ(wire.session()->failureResult, c.reported);
    EXPECT_EQ(Next(wire.handle()).id(), 1u);
    EXPECT_EQ(Next(wire.handle()).id(), 2u);
    for (int i = 0; i < 2; ++i) {
      Taken t = Next(wire.handle());
      EXPECT_EQ(t.hr, c.reported);
      EXPECT_EQ(t.data, nullptr);
      EXPECT_EQ(t.size, 0u);
    }
    // A message that still arrives after the failure is handed out too.
    auto* late = new (std::nothrow) DispatchEntry();
    late->data = static_cast<uint8_t*>(g_platform.malloc(12));
    std::memcpy(late->data, Received(12, 3).data(), 12);
    late->size = 12;
    wire.session()->EnqueueDispatch(late);
    EXPECT_EQ(Next(wire.handle()).id(), 3u);
    EXPECT_EQ(Next(wire.handle()).hr, c.reported);
  }
}

TEST(DispatchTest, NextDispatchWithoutASessionClearsTheOutputs) {
  void* data = &data;
  DWORD size = 5;
  EXPECT_EQ(NextDispatch(reinterpret_cast<HANDLE>(uintptr_t{0x5000}), &data, &size), 1);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(SetNotification(reinterpret_cast<HANDLE>(uintptr_t{0x5000}), nullptr, 1, nullptr), 0);
}

#ifndef _WIN32
int g_posts = 0;
BOOL CountingPost(HWND, UINT, WPARAM, LPARAM) {
  ++g_posts;
  return TRUE;
}
#endif

// One notification per queued message and per failing disconnect.
TEST(DispatchTest, TheCallerIsToldOfEveryMessageAndOfTheFailure) {
  constexpr UINT kMessage = 0x8001;  // WM_APP + 1
  HANDLE event = g_platform.CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
#ifdef _WIN32
  HWND window = CreateWindowExA(0, "STATIC", "notify", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  auto drain = [&] {
    int n = 0;
    MSG msg;
    while (PeekMessageA(&msg, window, kMessage, kMessage, PM_REMOVE)) {
      EXPECT_EQ(msg.wParam, 0u);
      EXPECT_EQ(msg.lParam, 0);
      ++n;
    }
    return n;
  };
  auto signalled = [&] { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; };
  auto signals = [&] { return signalled() ? 1 : 0; };  // an event does not count
#else
  // Linux has no windows: count the posts at the seam; the event is an
  // eventfd that counts its signals.
  g_posts = 0;
  ScopedSeam post(g_platform.PostMessageA, &CountingPost);
  HWND window = reinterpret_cast<HWND>(uintptr_t{0x77});
  auto drain = [&] { return std::exchange(g_posts, 0); };
  auto signals = [&] {
    uint64_t count = 0;
    ssize_t n = read(static_cast<int>(reinterpret_cast<intptr_t>(event)), &count, sizeof count);
    return n == sizeof count ? static_cast<int>(count) : 0;
  };
#endif
  {
    FakeConnection wire;
    ASSERT_EQ(SetNotification(wire.handle(), window, kMessage, event), 0);
    wire.Receive(Join({Received(12, 1), Received(12, 2), Received(12, 3)}));
#ifdef _WIN32
    EXPECT_EQ(drain(), 3);
    EXPECT_EQ(signals(), 1);
#else
    EXPECT_EQ(drain(), 3);
    EXPECT_EQ(signals(), 3);
#endif
    // Message id 0: no post, but the event still.
    ASSERT_EQ(SetNotification(wire.handle(), window, 0, event), 0);
    wire.Receive(Received(12, 4));
    EXPECT_EQ(drain(), 0);
    EXPECT_EQ(signals(), 1);
    // The failing disconnect tells the caller once; the orderly close does not.
    ASSERT_EQ(SetNotification(wire.handle(), window, kMessage, event), 0);
    wire.CompleteRead(0);
    EXPECT_EQ(drain(), 1);
    EXPECT_EQ(signals(), 1);
    // No targets: messages queue silently and are polled.
    ASSERT_EQ(SetNotification(wire.handle(), nullptr, kMessage, nullptr), 0);
    auto* late = new (std::nothrow) DispatchEntry();
    late->data = static_cast<uint8_t*>(g_platform.malloc(12));
    std::memcpy(late->data, Received(12, 5).data(), 12);
    late->size = 12;
    wire.session()->EnqueueDispatch(late);
    EXPECT_EQ(drain(), 0);
    EXPECT_EQ(signals(), 0);
    int handedOut = 0;
    while (Next(wire.handle()).hr == S_OK) ++handedOut;
    EXPECT_EQ(handedOut, 5);
  }
#ifdef _WIN32
  DestroyWindow(window);
#endif
  g_platform.CloseHandle(event);
}

// The event's signals as they reach the system, in order.
BOOL LogSetEvent(HANDLE event) {
  test::CallLog::Add("SetEvent");
  return g_platform.SetEvent.Default()(event);
}
BOOL LogSetEventTimes(HANDLE event, DWORD times) {
  test::CallLog::Add("SetEventTimes " + std::to_string(times));
  return g_platform.SetEventTimes.Default()(event, times);
}

// The messages of one read signal the event once, after the last, with one
// signal for each of them (an eventfd's count grows by all), whether reading
// goes on, the read ends in a disconnect for a bad frame (whose own
// notification follows), or the read pauses reads for the receive bound.
TEST(DispatchTest, OneReadSignalsTheEventOnceWithASignalForEachOfItsMessages) {
  HANDLE event = g_platform.CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
#ifdef _WIN32
  // An event is set or not.
  auto signals = [&] { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0 ? 1 : 0; };
#else
  auto signals = [&] {
    uint64_t count = 0;
    ssize_t n = read(static_cast<int>(reinterpret_cast<intptr_t>(event)), &count, sizeof count);
    return n == sizeof count ? static_cast<int>(count) : 0;
  };
#endif
  ScopedSeam one(g_platform.SetEvent, &LogSetEvent);
  ScopedSeam many(g_platform.SetEventTimes, &LogSetEventTimes);
  struct Case {
    const char* what;
    Bytes read;
    bool pauses;
    std::vector<std::string> calls;
    int messages;
    bool connected;
  } cases[] = {
      {"three messages",
       Join({Received(12, 1), Received(40, 2), Received(20, 3)}),
       false,
       {"SetEventTimes 3"},
       3,
       true},
      {"two messages, then a bad length",
       Join({Received(12, 1), Received(12, 2), Bytes{2, 0, 0, 0}}),
       false,
       {"SetEventTimes 2", "SetEvent"},
       2,
       false},
      {"three messages that pass the receive bound",
       Join({Received(12, 1), Received(12, 2), Received(12, 3)}),
       true,
       {"SetEventTimes 3"},
       3,
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    FakeConnection wire;
    ASSERT_EQ(SetNotification(wire.handle(), nullptr, 0, event), 0);
    if (k.pauses) wire.session()->receiveBound = 100;
    test::CallLog::Take();
    wire.Receive(k.read);
    EXPECT_EQ(test::CallLog::Take(), k.calls);
#ifdef _WIN32
    EXPECT_EQ(signals(), 1);
#else
    EXPECT_EQ(signals(), k.messages + (k.connected ? 0 : 1));
#endif
    EXPECT_EQ(wire.session()->IsConnected(), k.connected);
    EXPECT_EQ(wire.session()->ReceivePaused(), k.pauses);
    int handedOut = 0;
    while (Next(wire.handle()).hr == S_OK) ++handedOut;
    EXPECT_EQ(handedOut, k.messages);
    EXPECT_FALSE(wire.session()->ReceivePaused());
  }
  g_platform.CloseHandle(event);
}

}  // namespace
}  // namespace orv
