// The completion engine's start, and what becomes of it across fork().
//
// The engine (epoll set, wake-up eventfd, workers) starts on the first bind,
// all or nothing: a part that cannot be made undoes the parts made before
// it, and the next bind tries the whole start again. A bind after the epoll
// set was lost makes a new set and its eventfd for the running workers.
//
// fork() copies only the thread that calls it, so a child has none of the
// workers, and its epoll set is the parent's. Handlers installed with
// pthread_atfork keep the engine's locks held across the fork, then in the
// child close the copies of the set, its eventfd and every inherited bound
// descriptor (with close() alone), and mark the engine stopped: the child's
// first bind starts an engine of its own. The process id is kept here too,
// so that the sessions can tell the ones a parent made.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/posix/completion_engine.h"
#include "platform/posix/engine_mutex.h"

namespace orv::posix {

namespace {

EngineMutex g_startLock{LockRank::EngineStart};
std::atomic<bool> g_started{false};
// 0 until the fork handlers are in place; getpid() is asked each time then.
std::atomic<DWORD> g_processId{0};

pthread_once_t g_forkHandlersOnce = PTHREAD_ONCE_INIT;
bool g_forkHandlersInstalled = false;

void BeforeFork() {
  g_startLock.lock();
  if (g_started.load(std::memory_order_relaxed)) {
    ChannelsBeforeFork();
    WorkersBeforeFork();
  }
}

void AfterForkInParent() {
  if (g_started.load(std::memory_order_relaxed)) {
    WorkersAfterForkInParent();
    ChannelsAfterForkInParent();
  }
  g_startLock.unlock();
}

void AfterForkInChild() {
  g_processId.store(static_cast<DWORD>(getpid()), std::memory_order_relaxed);
  if (g_started.load(std::memory_order_relaxed)) {
    WorkersAfterForkInChild();
    ChannelsAfterForkInChild();
    ReactorForgetAfterFork();
    g_started.store(false, std::memory_order_relaxed);
  }
  g_startLock.ResetAfterFork();
}

void InstallForkHandlers() {
  g_forkHandlersInstalled = pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild) == 0;
  if (g_forkHandlersInstalled) {
    g_processId.store(static_cast<DWORD>(getpid()), std::memory_order_relaxed);
  }
}

bool ForkHandlersInstalled() {
  pthread_once(&g_forkHandlersOnce, &InstallForkHandlers);
  return g_forkHandlersInstalled;
}

}  // namespace

int StartEngine() {
  if (g_started.load(std::memory_order_acquire) && ReactorUsable()) return 0;
  // Without the handlers a child would take the parent's engine for its own.
  if (!ForkHandlersInstalled()) return ENOMEM;
  std::lock_guard<EngineMutex> guard(g_startLock);
  if (g_started.load(std::memory_order_relaxed)) {
    if (ReactorUsable()) return 0;
    // The set was lost; the workers run on and take a new one.
    if (int err = ReactorOpen(); err != 0) return err;
    WorkersReactorBack();
    return 0;
  }
  if (int err = ReactorOpen(); err != 0) return err;
  if (int err = StartWorkers(); err != 0) {
    ReactorClose();
    return err;
  }
  g_started.store(true, std::memory_order_release);
  return 0;
}

DWORD CurrentProcessId() {
  DWORD id = g_processId.load(std::memory_order_relaxed);
  if (id != 0) return id;
  ForkHandlersInstalled();
  return static_cast<DWORD>(getpid());
}

}  // namespace orv::posix
