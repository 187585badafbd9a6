// The worker pool of the completion engine: a few threads that run queued
// work items and wait in the reactor, one at a time. The worker that holds
// the reactor (the poller) waits for readiness, moves the operations on and
// runs the completions that finished, in the order they finished, on its own
// thread: no hand-over to another thread per completion, all the completions
// of one wake-up run as one batch, and a connection's reads keep running on
// the same core while its stream flows (its receive buffer and state stay in
// that core's cache). With two workers both waiting in the reactor, every
// report that came while one was busy went to the other, and a streaming
// connection moved between cores on nearly every read.
//
// The other workers stand by. They run work posted from other threads (an
// operation that finished at once when a caller submitted it, a
// cancellation, the write of a read and a write that finished together), so
// that it runs beside the poller's batch. And a worker standing by that
// finds, at the end of a short timed wait, that nobody holds the reactor
// takes it: a routine that keeps the poller for long holds up no other
// completion for more than that wait, as on the Windows pool. The timed
// waits stop while no batch runs, so an idle process stays asleep.
//
// An item posted from inside a running item runs next on the same thread,
// after the running item has returned.
//
// The workers are started through the seam's CreateThread, all or none: the
// ones made before a creation that fails are told to end before they have
// touched anything, so a start that fails leaves no thread behind and the
// next start makes them all again. The pool's lock and condition are plain
// pthread objects, whose calls report failure instead of throwing.
#define ORVASTRELL_POSIX_IMPL
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/posix/completion_engine.h"
#include "platform/posix/engine_mutex.h"

namespace orv::posix {

namespace {

// Enough for a read and a write of one connection to complete side by side
// while other connections' completions keep moving.
constexpr int kWorkerCount = 2;
// How long a worker standing by waits, while batches run, before it looks
// whether the reactor is left unwatched. Short enough that a routine keeping
// the poller busy delays other completions by a fraction of a second at
// most; long enough that the look costs little beside the batches.
constexpr long kStandbyCheckNs = 100L * 1000 * 1000;

class WorkerPool {
 public:
  // Starts the workers; 0, or ENOMEM when the condition or a thread cannot
  // be made. Called by the engine's start, one at a time, while no worker
  // of this pool runs.
  int Start() {
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0) return ENOMEM;
    int err = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    if (err == 0) err = pthread_cond_init(&ready_, &attributes);
    pthread_condattr_destroy(&attributes);
    if (err != 0) return ENOMEM;

    std::unique_lock<EngineMutex> lock(mutex_);
    phase_ = Phase::Starting;
    created_ = exited_ = 0;
    bool failed = false;
    for (int i = 0; i < kWorkerCount && !failed; ++i) {
      lock.unlock();
      HANDLE thread = g_platform.CreateThread(nullptr, 0, &Thread, this, 0, nullptr);
      lock.lock();
      if (thread) {
        created_ += 1;
      } else {
        failed = true;
      }
    }
    phase_ = failed ? Phase::Abandoned : Phase::Running;
    pthread_cond_broadcast(&ready_);
    if (failed) {
      while (exited_ < created_) pthread_cond_wait(&ready_, mutex_.native());
      phase_ = Phase::Stopped;
      lock.unlock();
      pthread_cond_destroy(&ready_);
      return ENOMEM;
    }
    return 0;
  }

  // Around fork(): the parent holds the pool's lock while the child is
  // made, so the child's copy of the pool is consistent; the child then has
  // none of the threads, so it empties the pool, which starts afresh with
  // the next start. Queued items belong to the inherited channels.
  void BeforeFork() { mutex_.lock(); }
  void AfterForkInParent() { mutex_.unlock(); }
  void AfterForkInChild() {
    mutex_.ResetAfterFork();
    // The condition may count the parent's waiters; it is made anew by the
    // next start, and never destroyed here (destroying it would wait for them).
    std::memset(&ready_, 0, sizeof ready_);
    head_ = tail_ = nullptr;
    polling_ = false;
    reactorUsable_ = true;
    standingBy_ = 0;
    quiet_ = false;
    untimedWait_ = false;
    phase_ = Phase::Stopped;
    created_ = exited_ = 0;
    t_current = nullptr;
    t_deferredHead = t_deferredTail = nullptr;
  }

  void Post(WorkItem* item, bool here) {
    item->next = nullptr;
    if (here && t_current == this) {
      // Posted on one of our threads (from a routine, or while it handled
      // readiness): this thread runs it next, without waking another.
      if (t_deferredTail) {
        t_deferredTail->next = item;
      } else {
        t_deferredHead = item;
      }
      t_deferredTail = item;
      return;
    }
    bool wakeStandby, wakePoller;
    {
      std::lock_guard<EngineMutex> guard(mutex_);
      if (tail_) {
        tail_->next = item;
      } else {
        head_ = item;
      }
      tail_ = item;
      wakeStandby = standingBy_ > 0;
      wakePoller = !wakeStandby && polling_;
    }
    // A worker standing by rechecks the list under the lock before it waits
    // again, and one that has just taken the reactor finds this wake-up
    // pending when it waits there; a worker that is running something takes
    // the item when it is done.
    if (wakeStandby) {
      pthread_cond_signal(&ready_);
    } else if (wakePoller) {
      ReactorWake();
    }
  }

 private:
  WorkItem* TakeLocked() {
    WorkItem* item = head_;
    if (item) {
      head_ = item->next;
      if (!head_) tail_ = nullptr;
      item->next = nullptr;
    }
    return item;
  }

  // Runs what this thread has deferred, oldest first, including what the
  // items themselves post meanwhile.
  static void RunDeferred() {
    while (WorkItem* item = t_deferredHead) {
      t_deferredHead = item->next;
      if (!t_deferredHead) t_deferredTail = nullptr;
      item->next = nullptr;
      item->run(item);
    }
  }

  // The next thing for this worker: a posted item, or the reactor (true in
  // *poll). Stands by while another worker holds the reactor: with a timed
  // wait while batches run, so that a reactor left unwatched for that long
  // is taken over, and with an untimed one once a whole wait has passed
  // without a batch, so that an idle process does not wake at all; the
  // poller's next batch then wakes it.
  WorkItem* Next(bool* poll) {
    std::lock_guard<EngineMutex> guard(mutex_);
    bool mayTake = true;  // a worker coming back takes an unwatched reactor at once
    for (;;) {
      if (WorkItem* item = TakeLocked()) return item;
      if (mayTake && !polling_ && reactorUsable_) {
        polling_ = true;
        *poll = true;
        return nullptr;
      }
      standingBy_ += 1;
      if (quiet_ && polling_) {
        untimedWait_ = true;
        pthread_cond_wait(&ready_, mutex_.native());
        untimedWait_ = false;
        // Woken by posted work, or by a batch that has just begun: that
        // batch gets a whole timed wait before it counts as stuck.
        mayTake = false;
      } else {
        quiet_ = true;  // until the next batch
        mayTake = WaitStandbyCheck() == ETIMEDOUT;
      }
      standingBy_ -= 1;
    }
  }

  // One standing-by wait of kStandbyCheckNs (caller holds the lock); its
  // pthread result.
  int WaitStandbyCheck() {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += kStandbyCheckNs;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    return pthread_cond_timedwait(&ready_, mutex_.native(), &deadline);
  }

  static DWORD Thread(LPVOID pool) {
    static_cast<WorkerPool*>(pool)->Run();
    return 0;
  }

  void Run() {
    // Signals meant for the application go to its own threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    {
      // Nothing is touched before the start has made every worker.
      std::lock_guard<EngineMutex> guard(mutex_);
      while (phase_ == Phase::Starting) pthread_cond_wait(&ready_, mutex_.native());
      if (phase_ != Phase::Running) {
        exited_ += 1;
        pthread_cond_broadcast(&ready_);
        return;
      }
    }
    // Named, so that they can be told apart in a debugger or in top.
    pthread_setname_np(pthread_self(), "orv-worker");
    t_current = this;
    for (;;) {
      bool poll = false;
      if (WorkItem* item = Next(&poll)) {
        item->run(item);
        RunDeferred();
        continue;
      }
      bool usable = ReactorPoll();
      bool wakeStandby;
      {
        std::lock_guard<EngineMutex> guard(mutex_);
        polling_ = false;
        // No epoll set: nothing is ever watched, only posted work can come.
        if (!usable) reactorUsable_ = false;
        quiet_ = false;
        wakeStandby = untimedWait_;
      }
      // A worker that sleeps without a timeout must watch this batch.
      if (wakeStandby) pthread_cond_signal(&ready_);
      // The completions that this wake-up finished, as one batch.
      RunDeferred();
    }
  }

  static thread_local WorkerPool* t_current;
  static thread_local WorkItem* t_deferredHead;
  static thread_local WorkItem* t_deferredTail;

  enum class Phase { Stopped, Starting, Running, Abandoned };

  EngineMutex mutex_;
  pthread_cond_t ready_;  // made by Start
  Phase phase_ = Phase::Stopped;
  int created_ = 0;       // workers made by the start in progress
  int exited_ = 0;        // of those, the ones that ended on an abandoned start
  WorkItem* head_ = nullptr;
  WorkItem* tail_ = nullptr;
  bool polling_ = false;        // a worker holds the reactor
  bool reactorUsable_ = true;   // false once the system gave no epoll set
  int standingBy_ = 0;          // workers waiting in Next
  bool quiet_ = false;          // no batch since a standing-by worker last looked
  bool untimedWait_ = false;    // a standing-by worker waits without a timeout
};

thread_local WorkerPool* WorkerPool::t_current = nullptr;
thread_local WorkItem* WorkerPool::t_deferredHead = nullptr;
thread_local WorkItem* WorkerPool::t_deferredTail = nullptr;

// Never destroyed: its threads run until the process ends.
WorkerPool g_pool;

}  // namespace

int StartWorkers() { return g_pool.Start(); }
void WorkersBeforeFork() { g_pool.BeforeFork(); }
void WorkersAfterForkInParent() { g_pool.AfterForkInParent(); }
void WorkersAfterForkInChild() { g_pool.AfterForkInChild(); }
void PostWork(WorkItem* item) { g_pool.Post(item, true); }
void PostWorkToAnother(WorkItem* item) { g_pool.Post(item, false); }

}  // namespace orv::posix
