// The reactor of the completion engine: one epoll set that the worker
// holding it waits on, reporting each descriptor's readiness to the channels
// on that thread. Descriptors are watched edge-triggered for
// everything at once, so nothing is re-armed per operation; the channels try
// an operation when it is submitted and again on each report. An eventfd in
// the same set wakes a waiting worker for work posted from other threads.
//
// The set and its eventfd are made when the engine starts; a start that
// cannot make them leaves neither behind, so the next start tries again.
#define ORVASTRELL_POSIX_IMPL
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/posix/completion_engine.h"

namespace orv::posix {

namespace {

// Channel keys carry a generation in their upper half, which starts at 1.
constexpr uint64_t kWakeKey = 0;
// Reports taken per wait; their completions run as one batch before the
// worker waits again.
constexpr int kBatch = 32;

// Written only while no worker runs (the engine's start, a forked child);
// the workers and the callers that watch descriptors start after.
int g_epoll = -1;
int g_wake = -1;

void CloseBoth() {
  if (g_epoll >= 0) close(g_epoll);
  if (g_wake >= 0) close(g_wake);
  g_epoll = g_wake = -1;
}

}  // namespace

int ReactorOpen() {
  g_epoll = epoll_create1(EPOLL_CLOEXEC);
  if (g_epoll < 0) return errno;
  g_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int err = g_wake < 0 ? errno : 0;
  if (err == 0) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.u64 = kWakeKey;
    if (epoll_ctl(g_epoll, EPOLL_CTL_ADD, g_wake, &event) != 0) err = errno;
  }
  if (err != 0) CloseBoth();
  return err;
}

void ReactorClose() { CloseBoth(); }

// The child's copies of the set and the eventfd are closed with close()
// alone: the set is shared with the parent, which still waits in it.
void ReactorForgetAfterFork() { CloseBoth(); }

int ReactorWatch(int fd, uint64_t key) {
  if (g_epoll < 0) return EMFILE;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.u64 = key;
  return epoll_ctl(g_epoll, EPOLL_CTL_ADD, fd, &event) == 0 ? 0 : errno;
}

void ReactorForget(int fd) {
  if (g_epoll >= 0) epoll_ctl(g_epoll, EPOLL_CTL_DEL, fd, nullptr);
}

bool ReactorPoll() {
  if (g_epoll < 0) return false;
  epoll_event events[kBatch];
  int n = epoll_wait(g_epoll, events, kBatch, -1);
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == kWakeKey) {
      uint64_t count;
      while (read(g_wake, &count, sizeof count) < 0 && errno == EINTR) {
      }
    } else {
      OnDescriptorReady(events[i].data.u64, events[i].events);
    }
  }
  return true;
}

bool ReactorWake() {
  if (g_wake < 0) return false;
  uint64_t one = 1;
  while (write(g_wake, &one, sizeof one) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace orv::posix
