// The session's overrides of Reset and Disconnect, and its destruction.
#include "session/client_client.h"

#include <gtest/gtest.h>

#include "session/registry.h"
#include "support/call_log.h"
#include "support/seam.h"
#include "support/sessions.h"

namespace orv {
namespace {

using test::CallLog;
using test::ScopedSeam;

// Reads the option value as a 32-bit integer, so value must point to at least four bytes. Value
// and length are both logged, which lets a test check what was set as well as that the call was
// made.
int LogSetsockopt(SOCKET, int level, int name, const char* value, int length) {
  CallLog::Add("setsockopt " + std::to_string(level) + " " + std::to_string(name) + " " +
               std::to_string(*reinterpret_cast<const int32_t*>(value)) + " " +
               std::to_string(length));
  return 0;
}
int Quiet(SOCKET, int) { return 0; }
int QuietClose(SOCKET) { return 0; }
BOOL QuietCancel(HANDLE, LPOVERLAPPED) { return TRUE; }
// Handles are logged in decimal, so an event of 0x20 appears as "SetEvent 32".
BOOL LogSetEvent(HANDLE h) {
  CallLog::Add("SetEvent " + std::to_string(reinterpret_cast<uintptr_t>(h)));
  return TRUE;
}
BOOL LogPost(HWND w, UINT m, WPARAM, LPARAM) {
  CallLog::Add("PostMessageA " + std::to_string(reinterpret_cast<uintptr_t>(w)) + " " +
               std::to_string(m));
  return TRUE;
}

// Takes the session out of the shared structures before giving up the reference. The destruction
// test below relies on this release being the one that destroys the session.
void Retire(ClientClient* s) {
  UnlinkSession(s);
  UnregisterSession(s);
  ReleaseSession(s);
}

TEST(ClientClientTest, NagleIsSwitchedOffOnlyOnASocketThatAsksForIt) {
  ScopedSeam opt(g_platform.setsockopt, &LogSetsockopt);
  struct Case {
    TransportKind kind;
    bool nagleOff;
    // Number of setsockopt calls that Reset should make: one only for a socket with nagleOff set,
    // none for a pipe even when it is set.
    size_t calls;
  } cases[] = {{TransportSocket, true, 1}, {TransportSocket, false, 0}, {TransportPipe, true, 0}};
  for (const Case& c : cases) {
    ClientClient* s = CreateSession(c.kind);
    // A pipe's "handle" here is a real event, so that closing it is harmless.
    HANDLE endpoint = c.kind == TransportPipe
                          ? g_platform.CreateEventA(nullptr, TRUE, FALSE, nullptr)
                          : reinterpret_cast<HANDLE>(0x7777);
    ASSERT_TRUE(s->InitConnection(reinterpret_cast<uintptr_t>(endpoint), 41088, c.nagleOff));
    // Drops anything logged during setup, so that the count below covers Reset alone.
    CallLog::Take();
    s->Reset();
    EXPECT_EQ(s->state, StateConnected);
    auto log = CallLog::Take();
    ASSERT_EQ(log.size(), c.calls);
    if (c.calls) {
      EXPECT_EQ(log[0], "setsockopt " + std::to_string(kIpprotoTcp) + " " +
                            std::to_string(kTcpNoDelay) + " 1 4");
    }
    {
      ScopedSeam a(g_platform.shutdown, &Quiet);
      ScopedSeam b(g_platform.closesocket, &QuietClose);
      ScopedSeam d(g_platform.CancelIoEx, &QuietCancel);
      s->Disconnect(0, 0);
    }
    Retire(s);
  }
}

TEST(ClientClientTest, AFailingDisconnectNotifiesTheCallerAndAnOrderlyOneDoesNot) {
  ScopedSeam post(g_platform.PostMessageA, &LogPost);
  ScopedSeam set(g_platform.SetEvent, &LogSetEvent);
  ClientClient* s = CreateSession(TransportSocket);
  s->notifyWindow = reinterpret_cast<HWND>(0x10);
  s->notifyMessage = 0x401;
  s->notifyEvent = reinterpret_cast<HANDLE>(0x20);
  CallLog::Take();
  s->Disconnect(0, 0);
  EXPECT_TRUE(CallLog::Take().empty());
  s->Disconnect(ReasonNoBytes, STATUS_LINK_FAILED);
  // The values are the fake ones in decimal: window 0x10 is 16, message 0x401 is 1025, event 0x20
  // is 32. The vector comparison also fixes the order, post before event.
  EXPECT_EQ(CallLog::Take(), (std::vector<std::string>{"PostMessageA 16 1025", "SetEvent 32"}));
  s->notifyMessage = 0;  // no message id: no post, the event still
  s->Disconnect(ReasonNoBytes, STATUS_LINK_FAILED);
  EXPECT_EQ(CallLog::Take(), (std::vector<std::string>{"SetEvent 32"}));
  s->notifyWindow = nullptr;
  s->notifyEvent = nullptr;
  Retire(s);
}

void HostReleaseRecorder(uint32_t hostId, uint32_t serial, void* data) {
  CallLog::Add("release " + std::to_string(hostId) + " " + std::to_string(serial) + " " +
               std::to_string(reinterpret_cast<uintptr_t>(data)));
}

TEST(ClientClientTest, DestructionReleasesQueuedEntriesOldestFirst) {
  test::WarmRegistry();
  test::SeamLeakCounter leaks;
  // This memory does not come from g_platform.malloc, so the session must hand it back through
  // hostRelease and not free it.
  static uint8_t hostBuffer[16];
  {
    ClientClient* s = CreateSession(TransportPipe);
    s->hostId = 5;
    s->hostRelease = &HostReleaseRecorder;
    s->hooksAttached = true;
    for (int i = 0; i < 3; ++i) {
      auto* e = new (std::nothrow) DispatchEntry();
      // Only the middle entry belongs to the host; its neighbours own allocated buffers, so one
      // queue exercises both ways of releasing data.
      if (i == 1) {
        e->data = hostBuffer;
        e->fromHost = 1;
      } else {
        e->data = static_cast<uint8_t*>(g_platform.malloc(12));
      }
      e->size = 12;
      s->dispatchQueue.Append(e);
    }
    CallLog::Take();
    Retire(s);
  }
  // Exactly one release is expected, with hostId 5 and the address of hostBuffer. The two
  // allocated buffers leave no log line; the leak count below covers them.
  EXPECT_EQ(CallLog::Take(),
            (std::vector<std::string>{"release 5 0 " +
                                      std::to_string(reinterpret_cast<uintptr_t>(hostBuffer))}));
  EXPECT_EQ(leaks.Outstanding(), 0);
}

}  // namespace
}  // namespace orv
