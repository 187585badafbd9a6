// Closing a session while another thread is notifying its caller: the close
// does not return while that notification is under way, and nothing reaches
// the caller's window or event once it has returned (a caller may close its
// event then, and the number may go to another file).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_connection.h"
#include "session/close_session.h"
#include "session/dispatch.h"
#include "support/seam.h"

namespace orv {
namespace {

using test::Bytes;
using test::FakeConnection;
using test::Received;
using test::ScopedSeam;

enum Row { Post, Signal };

// The notification rows: each call is counted, and a call made once the close
// has returned is a violation; the call of the row chosen blocks until the
// test releases it.
struct Gate {
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline Row blockIn = Post;
  static inline bool armed = false, entered = false, released = false;
  static inline std::atomic<bool> closeReturned{false};
  static inline std::atomic<int> calls{0}, afterClose{0};

  static void Reset(Row row) {
    std::lock_guard<std::mutex> lock(mutex);
    blockIn = row;
    armed = true;
    entered = released = false;
    closeReturned = false;
    calls = afterClose = 0;
  }
  static void Call(Row row) {
    if (closeReturned.load()) ++afterClose;
    ++calls;
    std::unique_lock<std::mutex> lock(mutex);
    if (!armed || row != blockIn) return;
    armed = false;
    entered = true;
    changed.notify_all();
    changed.wait(lock, [] { return released; });
  }
  static BOOL PostMessage(HWND, UINT, WPARAM, LPARAM) {
    Call(Post);
    return TRUE;
  }
  static BOOL SetEvent(HANDLE) {
    Call(Signal);
    return TRUE;
  }
  static BOOL SetEventTimes(HANDLE, DWORD) {
    Call(Signal);
    return TRUE;
  }
  static bool WaitUntilEntered() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [] { return entered; });
  }
  static void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
};

DispatchEntry* NewMessage(uint32_t id) {
  auto* entry = new (std::nothrow) DispatchEntry();
  entry->data = static_cast<uint8_t*>(g_platform.malloc(12));
  std::memcpy(entry->data, Received(12, id).data(), 12);
  entry->size = 12;
  return entry;
}

TEST(NotificationAfterClose, CloseWaitsForANotificationUnderWayAndNothingFollowsIt) {
  ScopedSeam post(g_platform.PostMessageA, &Gate::PostMessage);
  ScopedSeam signal(g_platform.SetEvent, &Gate::SetEvent);
  ScopedSeam signalRead(g_platform.SetEventTimes, &Gate::SetEventTimes);
  enum From { Enqueue, Disconnect, Read };
  struct Case {
    const char* what;
    Row blockIn;
    From from;
    int calls;
  } cases[] = {
      {"a queued message, held in the post", Post, Enqueue, 2},
      {"a queued message, held in the signal", Signal, Enqueue, 2},
      {"a failing disconnect, held in the post", Post, Disconnect, 2},
      // The read's second post and its one signal come after the close has
      // begun: both must still come before it returns.
      {"a read of two messages, held in its first post", Post, Read, 3},
      {"a read of two messages, held in its signal", Signal, Read, 3},
  };
  HANDLE event = g_platform.CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Gate::Reset(k.blockIn);
    FakeConnection wire;
    ClientClient* session = wire.session();
    // A real event: the session signals a duplicate of it, taken here.
    ASSERT_EQ(SetNotification(wire.handle(), reinterpret_cast<HWND>(uintptr_t{0x77}), 0x401, event),
              0);
    // Another thread notifies: a pool thread queuing a message, or one that
    // records a broken connection.
    std::thread notifier([&] {
      if (k.from == Disconnect) {
        session->Disconnect(ReasonPeerGone, STATUS_CONNECTION_RESET);
      } else if (k.from == Enqueue) {
        session->EnqueueDispatch(NewMessage(1));
      } else {
        Bytes read = Received(12, 1);
        Bytes second = Received(12, 2);
        read.insert(read.end(), second.begin(), second.end());
        wire.Receive(read);
      }
    });
    ASSERT_TRUE(Gate::WaitUntilEntered());

    std::atomic<bool> closed{false};
    std::thread closer([&] {
      wire.Close();
      Gate::closeReturned = true;
      closed = true;
    });
    // The close must still be waiting for the notification; without the
    // wait it returns at once (the fake connection's close has no pause).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(closed.load()) << "the close returned while the caller was being notified";
    Gate::Release();
    closer.join();
    notifier.join();
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(Gate::calls.load(), k.calls) << "the posts and the signal of the notification";
    EXPECT_EQ(Gate::afterClose.load(), 0) << "a post or signal after the close returned";
  }
  g_platform.CloseHandle(event);
}

}  // namespace
}  // namespace orv
