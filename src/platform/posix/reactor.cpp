// The reactor of the completion engine: one thread waiting in epoll_wait and
// reporting each descriptor's readiness to the channels. Descriptors are
// watched edge-triggered for everything at once, so nothing is re-armed per
// operation; the channels try an operation when it is submitted and again on
// each report.
#define ORVASTRELL_POSIX_IMPL
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/posix/completion_engine.h"

namespace orv::posix {

namespace {

class Reactor {
 public:
  Reactor() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ >= 0) std::thread([this] { Run(); }).detach();
  }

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

 private:
  void Run() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    epoll_event events[64];
    for (;;) {
      int n = epoll_wait(epoll_, events, 64, -1);
      for (int i = 0; i < n; ++i) OnDescriptorReady(events[i].data.u64, events[i].events);
    }
  }

  int epoll_;
};

// Never destroyed: its thread runs until the process ends.
Reactor& TheReactor() {
  static Reactor* reactor = new Reactor();
  return *reactor;
}

}  // namespace

int ReactorWatch(int fd, uint64_t key) { return TheReactor().Watch(fd, key); }
void ReactorForget(int fd) { TheReactor().Forget(fd); }

}  // namespace orv::posix
