// The reactor of the completion engine: one epoll set that the worker
// holding it waits on, reporting each descriptor's readiness to the channels
// on that thread. Descriptors are watched edge-triggered for
// everything at once, so nothing is re-armed per operation; the channels try
// an operation when it is submitted and again on each report. An eventfd in
// the same set wakes a waiting worker for work posted from other threads.
//
// The set and its eventfd are made when the engine starts; a start that
// cannot make them leaves neither behind, so the next start tries again.
//
// A wait that fails other than by EINTR means the set cannot be waited on
// any more (its descriptor was closed or replaced behind the library's
// back). The worker reports the loss instead of waiting again, which would
// fail again at once, for ever: the pool stops polling and every channel
// the set watched fails what it has outstanding (see ReactorLost in
// completion_engine.h), and the next bind makes a new set.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/posix/completion_engine.h"
#include "platform/posix/standin.h"

namespace orv::posix {

namespace {

// Channel keys carry a generation in their upper half, which starts at 1.
constexpr uint64_t kWakeKey = 0;
// Reports taken per wait; their completions run as one batch before the
// worker waits again.
constexpr int kBatch = 32;

// Made by the engine's start, and again by a bind after the set was lost;
// set to -1 when it is lost. Read by the workers and by callers that watch
// descriptors.
std::atomic<int> g_epoll{-1};
std::atomic<int> g_wake{-1};
// What the failed wait reported, for ReactorForgetLost.
int g_lostError = 0;

void CloseBoth() {
  int epoll = g_epoll.exchange(-1);
  int wake = g_wake.exchange(-1);
  if (epoll >= 0) close(epoll);
  if (wake >= 0) close(wake);
}

}  // namespace

int ReactorOpen() {
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return errno;
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int err = wake < 0 ? errno : 0;
  if (err == 0) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.u64 = kWakeKey;
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event) != 0) err = errno;
  }
  if (err != 0) {
    close(epoll);
    if (wake >= 0) close(wake);
    return err;
  }
  g_wake.store(wake);
  g_epoll.store(epoll);
  return 0;
}

void ReactorClose() { CloseBoth(); }

// The child's copies of the set and the eventfd are closed with close()
// alone: the set is shared with the parent, which still waits in it.
void ReactorForgetAfterFork() { CloseBoth(); }

bool ReactorUsable() { return g_epoll.load() >= 0; }

void ReactorForgetLost() {
  if (g_lostError == EBADF || g_lostError == EINVAL) {
    // The number no longer names our set: something else closed it, and it
    // may name another's descriptor now, as the eventfd's may. Neither is
    // closed; at most two descriptors are left behind.
    g_epoll.store(-1);
    g_wake.store(-1);
  } else {
    CloseBoth();
  }
}

int ReactorWatch(int fd, uint64_t key) {
  int epoll = g_epoll.load();
  if (epoll < 0) return EMFILE;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.u64 = key;
  return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0 ? 0 : errno;
}

void ReactorForget(int fd) {
  int epoll = g_epoll.load();
  if (epoll >= 0) epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
}

PollResult ReactorPoll() {
  int epoll = g_epoll.load();
  if (epoll < 0) {
    g_lostError = EBADF;
    return PollResult::Lost;
  }
  epoll_event events[kBatch];
  int n;
  while ((n = g_platform.epoll_wait(epoll, events, kBatch, -1)) < 0) {
    // A signal, though the workers block them all (a debugger's stop, say).
    if (errno == EINTR) continue;
    g_lostError = errno;
    return PollResult::Lost;
  }
  int wake = g_wake.load();
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == kWakeKey) {
      uint64_t count;
      while (read(wake, &count, sizeof count) < 0 && errno == EINTR) {
      }
    } else {
      OnDescriptorReady(events[i].data.u64, events[i].events);
    }
  }
  return PollResult::Reported;
}

int epoll_wait(int epoll, epoll_event* events, int count, int timeout) {
  return ::epoll_wait(epoll, events, count, timeout);
}

bool ReactorWake() {
  int wake = g_wake.load();
  if (wake < 0) return false;
  uint64_t one = 1;
  while (write(wake, &one, sizeof one) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace orv::posix
