// The Linux completion engine's start under starvation: a worker thread, the
// epoll set or its wake-up eventfd that cannot be made fails the open that
// needed it with E_FAIL, leaves no session, descriptor or thread behind, and
// the next open starts the engine afresh and works. The engine starts once
// per process, so each case runs in a process of its own (a death test of
// the kind that re-executes the program) where it has not started yet.
#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "reliability/wire_check.h"
#include "session/registry.h"
#include "support/config_files.h"
#include "support/peer_settings.h"
#include "support/seam.h"
#include "support/test_peer.h"

namespace orv {
namespace {

using Clock = std::chrono::steady_clock;
using test::TestPeer;

// Waits (at most 5 s) until read() gives want.
template <typename Read>
bool Settles(Read read, long want) {
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (read() != want && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return read() == want;
}

class EngineStart : public test::TcpPeerSettings {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TcpPeerSettings::SetUp();
  }

  // In the child process: notes a failed check on stderr, which the death
  // test shows when the child's exit status says it failed.
  void Check(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "check failed: %s\n", what.c_str());
    failed_ = true;
  }

  // The open after a failed start: it connects, its Open message arrives and
  // a frame from the peer is handed out, so the workers run.
  void CheckOpenWorks() {
    reliability::NotifyEvent event;
    HANDLE h = nullptr;
    HRESULT hr = SimConnect_Open(&h, "retry", nullptr, 0, event.handle(), 0);
    Check(hr == S_OK, "the open after the failed start returned " + std::to_string(hr));
    if (hr != S_OK) return;
    int c = peer_->Accept();
    Check(c >= 0 && peer_->ReadAtLeast(c, 296), "the Open message arrived");
    Check(c >= 0 && peer_->Send(c, reliability::NumberedFrame(1, 1, 64)), "the peer sent");
    HRESULT got = E_FAIL;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (got != S_OK && Clock::now() < deadline) {
      void* m = nullptr;
      DWORD size = 0;
      got = SimConnect_GetNextDispatch(h, &m, &size);
      if (got != S_OK) event.Wait(50);
    }
    Check(got == S_OK, "the peer's frame was handed out");
    Check(SimConnect_Close(h) == S_OK, "the close");
  }

  // The failed open: E_FAIL, a null handle, no session; the connection it
  // made to the peer ended without a byte (the peer keeps the accepted end).
  void CheckOpenFailed(HRESULT hr, HANDLE h) {
    Check(hr == E_FAIL, "the starved open returned " + std::to_string(hr));
    Check(h == nullptr, "the starved open left a handle");
    Check(LiveSessionCount() == 0, "the starved open left a session");
    int c = peer_->Accept(2000);
    Check(c >= 0 && peer_->ReadUntilClosed(c) && peer_->Received(c).empty(),
          "the starved open's connection ended without a byte");
  }

  [[noreturn]] void Finish() {
    peer_.reset();
    TearDown();
    std::fflush(stderr);
    _exit(failed_ ? 1 : 0);
  }

  bool failed_ = false;
};

std::atomic<int> g_threadCalls{0};
std::atomic<int> g_failThreadAt{0};
// Threads made through the row below whose routine has not returned.
std::atomic<long> g_threadsRunning{0};

struct TrackedStart {
  LPTHREAD_START_ROUTINE routine;
  LPVOID parameter;
};

DWORD TrackedRoutine(LPVOID start) {
  TrackedStart s = *static_cast<TrackedStart*>(start);
  delete static_cast<TrackedStart*>(start);
  DWORD result = s.routine(s.parameter);
  --g_threadsRunning;
  return result;
}

// Fails the g_failThreadAt-th creation and tracks the threads it makes.
HANDLE FailingCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack,
                           LPTHREAD_START_ROUTINE routine, LPVOID parameter, DWORD flags,
                           LPDWORD id) {
  if (++g_threadCalls == g_failThreadAt.load()) {
    g_platform.SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* start = new TrackedStart{routine, parameter};
  ++g_threadsRunning;
  HANDLE thread =
      g_platform.CreateThread.Default()(security, stack, &TrackedRoutine, start, flags, id);
  if (!thread) {
    --g_threadsRunning;
    delete start;
  }
  return thread;
}

TEST_F(EngineStart, AThreadThatCannotBeMadeFailsTheOpenAndTheNextOpenRetries) {
  // The first worker, or the second once the first is running.
  for (int failAt : {1, 2}) {
    SCOPED_TRACE("failing thread " + std::to_string(failAt));
    EXPECT_EXIT(
        {
          long descriptors = test::OpenHandleCount();
          g_threadCalls = 0;
          g_failThreadAt = failAt;
          HANDLE h = reinterpret_cast<HANDLE>(uintptr_t{1});
          HRESULT hr;
          {
            test::ScopedSeam seam(g_platform.CreateThread, &FailingCreateThread);
            hr = SimConnect_Open(&h, "no threads", nullptr, 0, nullptr, 0);
          }
          Check(g_threadCalls.load() >= failAt, "the engine's start made no thread");
          Check(Settles([] { return g_threadsRunning.load(); }, 0),
                "a worker of the failed start is left");
          Check(test::OpenHandleCount() == descriptors, "a descriptor is left");
          CheckOpenFailed(hr, h);
          CheckOpenWorks();
          Finish();
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// Fills every free descriptor number below the highest open one with
// /dev/null, so that the open descriptors are 0 to n - 1; returns n. A limit
// of n + k then leaves exactly k numbers to the library.
int FillDescriptorGaps(std::vector<int>* fillers) {
  int highest = -1;
  DIR* dir = opendir("/proc/self/fd");
  int listing = dir ? dirfd(dir) : -1;
  while (dirent* entry = dir ? readdir(dir) : nullptr) {
    int fd = entry->d_name[0] == '.' ? -1 : std::atoi(entry->d_name);
    if (fd != listing) highest = std::max(highest, fd);
  }
  if (dir) closedir(dir);
  for (;;) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    if (fd > highest) {
      close(fd);
      break;
    }
    fillers->push_back(fd);
  }
  return highest + 1;
}

TEST_F(EngineStart, DescriptorsTooFewForTheEngineFailTheOpenAndTheNextOpenRetries) {
  // One free: the socket takes it and the epoll set cannot be made. Two: the
  // set is made and its wake-up eventfd cannot be.
  for (int free : {1, 2}) {
    SCOPED_TRACE(std::to_string(free) + " descriptors free");
    EXPECT_EXIT(
        {
          // An open that makes sessions but connects nothing: the
          // sanitizers' first checks of a session object need descriptors
          // of their own, so they are done before the limit is lowered.
          Put(test::Current,
              "[SimConnect]\nProtocol=IPv4\nAddress=127.0.0.1\nPort=" + peer_->Service() +
                  "\n[SimConnect.1]\nProtocol=IPv4\n" + "Address=127.0.0.1\n");
          HANDLE warm = nullptr;
          Check(SimConnect_Open(&warm, "warm", nullptr, 0, nullptr, 1) == E_FAIL,
                "the open that connects nothing failed");
          std::vector<int> fillers;
          int open = FillDescriptorGaps(&fillers);
          long descriptors = test::OpenHandleCount();
          rlimit saved{};
          getrlimit(RLIMIT_NOFILE, &saved);
          rlimit starved = saved;
          starved.rlim_cur = static_cast<rlim_t>(open + free);
          Check(setrlimit(RLIMIT_NOFILE, &starved) == 0, "the limit could be lowered");
          HANDLE h = reinterpret_cast<HANDLE>(uintptr_t{1});
          HRESULT hr = SimConnect_Open(&h, "no descriptors", nullptr, 0, nullptr, 0);
          Check(setrlimit(RLIMIT_NOFILE, &saved) == 0, "the limit could be restored");
          Check(test::OpenHandleCount() == descriptors, "a descriptor is left");
          CheckOpenFailed(hr, h);
          for (int fd : fillers) close(fd);
          CheckOpenWorks();
          Finish();
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace orv
#endif
