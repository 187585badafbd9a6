// The reactor of the completion engine: one epoll set that the worker
// holding it waits on, reporting each descriptor's readiness to the channels
// on that thread. Descriptors are watched edge-triggered for
// everything at once, so nothing is re-armed per operation; the channels try
// an operation when it is submitted and again on each report. An eventfd in
// the same set wakes a waiting worker for work posted from other threads.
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

class Reactor {
 public:
  Reactor()
      : epoll_(epoll_create1(EPOLL_CLOEXEC)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (epoll_ >= 0 && wake_ >= 0) {
      epoll_event event{};
      event.events = EPOLLIN | EPOLLET;
      event.data.u64 = kWakeKey;
      if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) == 0) return;
    }
    if (epoll_ >= 0) close(epoll_);
    if (wake_ >= 0) close(wake_);
    epoll_ = wake_ = -1;
  }

  bool Usable() const { return epoll_ >= 0; }

  int Watch(int fd, uint64_t key) {
    if (epoll_ < 0) return EMFILE;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.u64 = key;
    return epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0 ? 0 : errno;
  }

  void Forget(int fd) {
    if (epoll_ >= 0) epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  }

  void Poll() {
    epoll_event events[kBatch];
    int n = epoll_wait(epoll_, events, kBatch, -1);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeKey) {
        uint64_t count;
        while (read(wake_, &count, sizeof count) < 0 && errno == EINTR) {
        }
      } else {
        OnDescriptorReady(events[i].data.u64, events[i].events);
      }
    }
  }

  void Wake() {
    uint64_t one = 1;
    while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

 private:
  int epoll_;
  int wake_;
};

// Never destroyed: the workers wait on it until the process ends.
Reactor& TheReactor() {
  static Reactor* reactor = new Reactor();
  return *reactor;
}

}  // namespace

int ReactorWatch(int fd, uint64_t key) {
  StartWorkers();  // someone must wait for what is watched
  return TheReactor().Watch(fd, key);
}

void ReactorForget(int fd) { TheReactor().Forget(fd); }

bool ReactorPoll() {
  if (!TheReactor().Usable()) return false;
  TheReactor().Poll();
  return true;
}

bool ReactorWake() {
  if (!TheReactor().Usable()) return false;
  TheReactor().Wake();
  return true;
}

}  // namespace orv::posix
