// Locks and events for Linux: slim reader/writer locks on pthread rwlocks,
// critical sections on a futex word of their own (re-entrant, as on
// Windows), events on eventfd.
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>

#include "platform/posix/descriptors.h"
#include "platform/posix/errors.h"
#include "platform/posix/standin.h"

namespace orv::posix {

static_assert(sizeof(pthread_rwlock_t) <= sizeof(SRWLOCK));
static_assert(alignof(pthread_rwlock_t) <= alignof(SRWLOCK));
namespace {

// A critical section: a lock word (0 free, 1 held, 2 held with a thread
// asleep on it, or about to sleep), the owning thread and its depth of
// re-entry. Taking a free section is one compare-and-swap and leaving one
// without sleepers one exchange; only a section that is contended reaches
// the kernel. A general pthread mutex of the re-entrant kind costs several
// times that on every call, and the library takes these around every queued
// message.
//
// A thread that finds the section held spins for a while before it sleeps,
// as a Windows critical section with a spin count does: the connection's
// section is held across the issue of a write, one system call of a few
// microseconds, and a caller queuing its next message while a pool thread
// issues the last would otherwise sleep and be woken for nearly every
// message (about one futex call and half a context switch each).
struct Section {
  std::atomic<uint32_t> word;
  std::atomic<pthread_t> owner;
  uint32_t depth;
};
static_assert(sizeof(Section) <= sizeof(CRITICAL_SECTION));
static_assert(alignof(Section) <= alignof(CRITICAL_SECTION));
static_assert(std::atomic<pthread_t>::is_always_lock_free);

Section* Sec(LPCRITICAL_SECTION cs) { return reinterpret_cast<Section*>(cs->opaque); }

// How long a contended section is spun on before its taker sleeps: longer
// than a write's issue, short beside a wake-up through the kernel.
constexpr int64_t kSpinNs = 30 * 1000;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

int64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Takes the section once it is seen free within kSpinNs; false when the
// time ran out first. The clock is read every few rounds only.
bool SpinToTake(Section* s) {
  int64_t deadline = 0;
  for (uint32_t round = 0;; ++round) {
    if (s->word.load(std::memory_order_relaxed) == 0) {
      uint32_t expected = 0;
      if (s->word.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
        return true;
      }
    }
    if ((round & 15) == 0) {
      int64_t now = MonotonicNs();
      if (deadline == 0) {
        deadline = now + kSpinNs;
      } else if (now >= deadline) {
        return false;
      }
    }
    CpuRelax();
  }
}

void FutexWait(std::atomic<uint32_t>* word, uint32_t value) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr,
          0);
}
void FutexWakeOne(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

pthread_rwlock_t* Rw(PSRWLOCK lock) { return reinterpret_cast<pthread_rwlock_t*>(lock->opaque); }

}  // namespace

// A zero-filled SRWLOCK (SRWLOCK_INIT, or static storage) is a valid
// default-initialised pthread rwlock in glibc, as it is a valid SRW lock.
void InitializeSRWLock(PSRWLOCK lock) {
  new (lock->opaque) pthread_rwlock_t(PTHREAD_RWLOCK_INITIALIZER);
}
void AcquireSRWLockExclusive(PSRWLOCK lock) { pthread_rwlock_wrlock(Rw(lock)); }
void ReleaseSRWLockExclusive(PSRWLOCK lock) { pthread_rwlock_unlock(Rw(lock)); }
void AcquireSRWLockShared(PSRWLOCK lock) { pthread_rwlock_rdlock(Rw(lock)); }
void ReleaseSRWLockShared(PSRWLOCK lock) { pthread_rwlock_unlock(Rw(lock)); }

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  new (cs->opaque) Section{{0}, {pthread_t{}}, 0};
}
void DeleteCriticalSection(LPCRITICAL_SECTION) {}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
  Section* s = Sec(cs);
  const pthread_t self = pthread_self();
  // Only this thread can have stored itself as the owner, so a relaxed read
  // tells re-entry from contention.
  if (s->word.load(std::memory_order_relaxed) != 0 &&
      pthread_equal(s->owner.load(std::memory_order_relaxed), self)) {
    s->depth += 1;
    return;
  }
  uint32_t expected = 0;
  if (!s->word.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                       std::memory_order_relaxed) &&
      !SpinToTake(s)) {
    // Still held: mark it contended and sleep until it is free; the thread
    // that wins it this way keeps it marked, so its leave wakes the next
    // sleeper.
    while (s->word.exchange(2, std::memory_order_acquire) != 0) FutexWait(&s->word, 2);
  }
  s->owner.store(self, std::memory_order_relaxed);
  s->depth = 1;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  Section* s = Sec(cs);
  if (--s->depth > 0) return;
  s->owner.store(pthread_t{}, std::memory_order_relaxed);
  if (s->word.exchange(0, std::memory_order_release) == 2) FutexWakeOne(&s->word);
}

// Nothing in the library waits on its own events, so the reset mode and the
// initial state only matter for SetEvent's count: an eventfd counts each
// signal, which is what a caller's poll or epoll loop wants.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL, BOOL initialState, LPCSTR) {
  int fd = eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  fd = KeepAboveStandardDescriptors(fd);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  return DescriptorToHandle(fd);
}

BOOL SetEvent(HANDLE event) { return SetEventTimes(event, 1); }

namespace {

// Signals of blocking eventfds take turns: a poll and the write after it are
// one step for the library's threads.
pthread_mutex_t g_blockingSignals = PTHREAD_MUTEX_INITIALIZER;

// Adds 1 to a blocking eventfd unless its count is at its maximum, where a
// write would wait until someone reads it. A count below the maximum always
// takes 1 more, so the write cannot wait: the only other writer that could
// fill it between the poll and the write is the caller itself. Without a way
// to read the count, no more than 1 can be added safely, so such an eventfd
// counts signals, not messages. True when the event is signalled.
bool SignalBlockingEvent(int fd) {
  pthread_mutex_lock(&g_blockingSignals);
  pollfd writable{fd, POLLOUT, 0};
  int ready;
  while ((ready = poll(&writable, 1, 0)) < 0 && errno == EINTR) {
  }
  bool signalled = ready == 0 || (ready > 0 && (writable.revents & POLLOUT) == 0);
  int error = ready < 0 ? errno : 0;
  if (ready > 0 && (writable.revents & POLLOUT) != 0) {
    uint64_t one = 1;
    ssize_t n;
    while ((n = write(fd, &one, sizeof one)) < 0 && errno == EINTR) {
    }
    signalled = n == sizeof one;
    if (!signalled) error = errno;
  }
  pthread_mutex_unlock(&g_blockingSignals);
  if (!signalled) SetLastErrorFromErrno(error);
  return signalled;
}

}  // namespace

// One write adds all the signals to the eventfd's counter, so a caller that
// reads it still learns one per signal. The caller's descriptor may be
// blocking (its flags can change at any time, so they are read each time):
// the library's threads never wait on it.
BOOL SetEventTimes(HANDLE event, DWORD times) {
  if (times == 0) return TRUE;
  int fd = HandleToDescriptor(event);
  if (fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  if ((flags & O_NONBLOCK) == 0) return SignalBlockingEvent(fd) ? TRUE : FALSE;
  uint64_t count = times;
  if (write(fd, &count, sizeof count) == sizeof count) return TRUE;
  // A full counter (EAGAIN) still leaves the event signalled.
  if (errno == EAGAIN) return TRUE;
  SetLastErrorFromErrno(errno);
  return FALSE;
}

void Sleep(DWORD milliseconds) {
  struct timespec ts;
  ts.tv_sec = milliseconds / 1000;
  ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace orv::posix
