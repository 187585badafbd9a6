// fork() of a process with a live session (Linux). In the child, the session
// it inherited is dead: every call with it fails with E_FAIL and its close
// ends nothing of the parent's connection; a session the child opens itself
// connects, sends and receives on an engine of the child's own. The child
// reports by its exit status; the parent's session must work afterwards.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "reliability/wire_check.h"
#include "support/config_files.h"
#include "support/peer_settings.h"
#include "support/test_peer.h"

// The child starts the library's workers afresh, which ThreadSanitizer
// refuses by default after a fork of a process with threads.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }

// AddressSanitizer's allocator (as of clang 14) takes no lock around fork():
// when one of the parent's threads is inside it at that moment, the child's
// first thread start waits forever on the copy of its lock (seen in the
// child's stacks: every new worker stops in the allocator's refill). The
// test then times out for a reason outside the library, so that build
// leaves it out; every other build runs it.
#if defined(__SANITIZE_ADDRESS__)
#define ORV_FORK_UNSAFE_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORV_FORK_UNSAFE_ALLOCATOR 1
#endif
#endif

namespace orv {
namespace {

using Clock = std::chrono::steady_clock;
using reliability::NumberedFrame;
using reliability::U32At;
using test::TestPeer;

// Waits (at most 5 s) for a message on h; its sequence number, or -1.
long NextSequence(HANDLE h, reliability::NotifyEvent& event) {
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    void* m = nullptr;
    DWORD size = 0;
    if (SimConnect_GetNextDispatch(h, &m, &size) == S_OK) {
      return size >= reliability::kFrameHeader ? static_cast<long>(U32At(m, 16)) : -1;
    }
    event.Wait(50);
  }
  return -1;
}

// The child's checks, one bit each in its exit status (0: all held).
enum ChildFailure {
  InheritedDataCallWorked = 1,
  InheritedDispatchWorked = 2,
  InheritedCloseWorked = 4,
  OwnOpenFailed = 8,
  OwnReplyNotHandedOut = 16,
  OwnCloseFailed = 32,
};

int ChildChecks(HANDLE inherited) {
  int failed = 0;
  uint8_t data[16] = {};
  if (SimConnect_AddToDataDefinition(inherited, 1, "A", "b", 4, 0.0f, 0) != E_FAIL ||
      SimConnect_RequestDataOnSimObject(inherited, 1, 1, 0, 1, 0, 0, 0, 0) != E_FAIL ||
      SimConnect_SetDataOnSimObject(inherited, 1, 0, 0, 1, sizeof data, data) != E_FAIL) {
    failed |= InheritedDataCallWorked;
  }
  void* out = nullptr;
  DWORD size = 0;
  if (SimConnect_GetNextDispatch(inherited, &out, &size) != E_FAIL)
    failed |= InheritedDispatchWorked;
  if (SimConnect_Close(inherited) != E_FAIL) failed |= InheritedCloseWorked;
  reliability::NotifyEvent event;
  HANDLE own = nullptr;
  if (SimConnect_Open(&own, "child", nullptr, 0, event.handle(), 0) != S_OK) {
    return failed | OwnOpenFailed;
  }
  if (NextSequence(own, event) != 7) failed |= OwnReplyNotHandedOut;
  if (SimConnect_Close(own) != S_OK) failed |= OwnCloseFailed;
  return failed;
}

class Fork : public test::TcpPeerSettings {};

TEST_F(Fork, InheritedSessionsAreDeadInTheChildAndItsOwnSessionsWork) {
#ifdef ORV_FORK_UNSAFE_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator is not safe across fork() with threads";
#endif
  reliability::NotifyEvent event;
  HANDLE h = nullptr;
  ASSERT_EQ(SimConnect_Open(&h, "parent", nullptr, 0, event.handle(), 0), S_OK);
  int parent = peer_->Accept();
  ASSERT_GE(parent, 0);
  ASSERT_TRUE(peer_->ReadAtLeast(parent, 296));
  ASSERT_TRUE(peer_->Send(parent, NumberedFrame(1, 1, 64)));
  ASSERT_EQ(NextSequence(h, event), 1) << "the session works before the fork";

  std::fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(ChildChecks(h));

  // The child's own session: its Open message arrives, and it is answered.
  int own = peer_->Accept();
  EXPECT_GE(own, 0) << "the child's session did not connect";
  if (own >= 0) {
    EXPECT_TRUE(peer_->ReadAtLeast(own, 296));
    EXPECT_TRUE(peer_->Send(own, NumberedFrame(2, 7, 64)));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks that failed (ChildFailure bits)";

  // The parent's connection outlived the child's calls and its exit.
  ASSERT_TRUE(peer_->Send(parent, NumberedFrame(1, 2, 64)));
  EXPECT_EQ(NextSequence(h, event), 2);
  EXPECT_EQ(SimConnect_RequestDataOnSimObject(h, 1, 1, 0, 1, 0, 0, 0, 0), S_OK);
  EXPECT_TRUE(peer_->ReadAtLeast(parent, 296 + 48)) << "the parent's message did not arrive";
  EXPECT_EQ(SimConnect_Close(h), S_OK);
}

}  // namespace
}  // namespace orv
#endif
