// Locks and events for Linux: slim reader/writer locks on pthread rwlocks,
// critical sections on recursive pthread mutexes (re-entrant, as on Windows),
// events on eventfd.
#define ORVASTRELL_POSIX_IMPL
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "platform/posix/descriptors.h"
#include "platform/posix/errors.h"
#include "platform/posix/standin.h"

namespace orv::posix {

static_assert(sizeof(pthread_rwlock_t) <= sizeof(SRWLOCK));
static_assert(alignof(pthread_rwlock_t) <= alignof(SRWLOCK));
static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION));
static_assert(alignof(pthread_mutex_t) <= alignof(CRITICAL_SECTION));

namespace {
pthread_rwlock_t* Rw(PSRWLOCK lock) { return reinterpret_cast<pthread_rwlock_t*>(lock->opaque); }
pthread_mutex_t* Mx(LPCRITICAL_SECTION cs) {
  return reinterpret_cast<pthread_mutex_t*>(cs->opaque);
}
}  // namespace

// A zero-filled SRWLOCK (SRWLOCK_INIT, or static storage) is a valid
// default-initialised pthread rwlock in glibc, as it is a valid SRW lock.
void InitializeSRWLock(PSRWLOCK lock) { new (lock->opaque) pthread_rwlock_t(PTHREAD_RWLOCK_INITIALIZER); }
void AcquireSRWLockExclusive(PSRWLOCK lock) { pthread_rwlock_wrlock(Rw(lock)); }
void ReleaseSRWLockExclusive(PSRWLOCK lock) { pthread_rwlock_unlock(Rw(lock)); }
void AcquireSRWLockShared(PSRWLOCK lock) { pthread_rwlock_rdlock(Rw(lock)); }
void ReleaseSRWLockShared(PSRWLOCK lock) { pthread_rwlock_unlock(Rw(lock)); }

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(Mx(cs), &attr);
  pthread_mutexattr_destroy(&attr);
}
void DeleteCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_destroy(Mx(cs)); }
void EnterCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_lock(Mx(cs)); }
void LeaveCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_unlock(Mx(cs)); }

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

BOOL SetEvent(HANDLE event) {
  int fd = HandleToDescriptor(event);
  if (fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  uint64_t one = 1;
  if (write(fd, &one, sizeof one) == sizeof one) return TRUE;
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
