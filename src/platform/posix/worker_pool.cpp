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
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/posix/completion_engine.h"
#include "platform/posix/engine_mutex.h"
#include "platform/posix/engine_state.h"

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

// The pool's life: Stopped until a start, Starting while the start makes the
// workers, then Running, or Abandoned when a creation failed (the workers
// made so far end, and the pool is Stopped again). ReactorLost: a wait for
// readiness failed for good; the workers run posted work only, and sleep
// without a timeout in between, until a bind makes a new set (Running).
enum class Phase : uint8_t { Stopped, Starting, Running, Abandoned, ReactorLost };

constexpr bool IsLegalTransition(Phase from, Phase to) {
  switch (from) {
    case Phase::Stopped: return to == Phase::Starting;
    case Phase::Starting: return to == Phase::Running || to == Phase::Abandoned;
    case Phase::Abandoned: return to == Phase::Stopped;
    case Phase::Running: return to == Phase::ReactorLost;
    case Phase::ReactorLost: return to == Phase::Running;
  }
  return false;
}

// What one worker does. At most one worker is Polling: it holds the reactor.
// Watching and Sleeping are the two ways of standing by: with a timed wait
// while batches run, so that a reactor left unwatched for that long is taken
// over, and without a timeout once a whole wait passed without a batch, so
// that an idle process does not wake; the poller's next batch then wakes the
// sleeper, which watches that batch for a whole wait before it may take the
// reactor.
enum class WorkerState : uint8_t {
  Gated,     // made by a start in progress; touches nothing until it is decided
  Working,   // runs a posted item, or the batch its last poll finished
  Polling,   // holds the reactor: waits in it, or reports what it gave
  Watching,  // stands by in a timed wait
  Sleeping,  // stands by without a timeout
};

constexpr bool IsLegalTransition(WorkerState from, WorkerState to) {
  switch (from) {
    case WorkerState::Gated: return to == WorkerState::Working;
    case WorkerState::Working:
      return to == WorkerState::Working || to == WorkerState::Polling ||
             to == WorkerState::Watching || to == WorkerState::Sleeping;
    case WorkerState::Polling: return to == WorkerState::Working;
    case WorkerState::Watching:
      return to == WorkerState::Working || to == WorkerState::Polling ||
             to == WorkerState::Watching || to == WorkerState::Sleeping;
    case WorkerState::Sleeping:
      // Woken, it gives the batch that woke it a whole timed wait first;
      // it takes the reactor at once only when a new set came after a lost
      // one.
      return to == WorkerState::Working || to == WorkerState::Watching ||
             to == WorkerState::Sleeping || to == WorkerState::Polling;
  }
  return false;
}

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
    Transition(phase_, Phase::Starting);
    created_ = exited_ = joined_ = 0;
    for (WorkerState& state : workers_) state = WorkerState::Gated;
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
    Transition(phase_, failed ? Phase::Abandoned : Phase::Running);
    pthread_cond_broadcast(&ready_);
    if (failed) {
      while (exited_ < created_) pthread_cond_wait(&ready_, mutex_.native());
      Transition(phase_, Phase::Stopped);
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
    for (WorkerState& state : workers_) state = WorkerState::Gated;
    phase_ = Phase::Stopped;  // whatever it was: none of the workers is here
    created_ = exited_ = joined_ = 0;
    batches_ = 0;
    batchesAtLook_ = kNoLook;
    t_current = nullptr;
    t_deferredHead = t_deferredTail = nullptr;
  }

  void ReactorBack() {
    {
      std::lock_guard<EngineMutex> guard(mutex_);
      Transition(phase_, Phase::Running);
    }
    pthread_cond_broadcast(&ready_);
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
      wakeStandby = AnyLocked(WorkerState::Watching) || AnyLocked(WorkerState::Sleeping);
      wakePoller = !wakeStandby && AnyLocked(WorkerState::Polling);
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
  bool AnyLocked(WorkerState state) const {
    for (WorkerState s : workers_) {
      if (s == state) return true;
    }
    return false;
  }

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

  // The next thing for worker self: a posted item, or the reactor (true in
  // *poll). Stands by while another worker holds the reactor (see
  // WorkerState).
  WorkItem* Next(int self, bool* poll) {
    std::lock_guard<EngineMutex> guard(mutex_);
    WorkerState& state = workers_[self];
    bool mayTake = true;  // a worker coming back takes an unwatched reactor at once
    for (;;) {
      if (WorkItem* item = TakeLocked()) {
        Transition(state, WorkerState::Working);
        return item;
      }
      if (mayTake && phase_ == Phase::Running && !AnyLocked(WorkerState::Polling)) {
        Transition(state, WorkerState::Polling);
        *poll = true;
        return nullptr;
      }
      bool lost = phase_ == Phase::ReactorLost;
      if (lost || (batches_ == batchesAtLook_ && AnyLocked(WorkerState::Polling))) {
        Transition(state, WorkerState::Sleeping);
        pthread_cond_wait(&ready_, mutex_.native());
        // Woken by posted work, or by a batch that has just begun: that
        // batch gets a whole timed wait before it counts as stuck. Woken by
        // a new set, it takes it.
        mayTake = lost;
      } else {
        batchesAtLook_ = batches_;
        Transition(state, WorkerState::Watching);
        mayTake = WaitStandbyCheck() == ETIMEDOUT;
      }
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
    int self;
    {
      // Nothing is touched before the start has made every worker.
      std::lock_guard<EngineMutex> guard(mutex_);
      while (phase_ == Phase::Starting) pthread_cond_wait(&ready_, mutex_.native());
      if (phase_ != Phase::Running) {
        exited_ += 1;
        pthread_cond_broadcast(&ready_);
        return;
      }
      self = joined_++;
      Transition(workers_[self], WorkerState::Working);
    }
    // Named, so that they can be told apart in a debugger or in top.
    pthread_setname_np(pthread_self(), "orv-worker");
    t_current = this;
    for (;;) {
      bool poll = false;
      if (WorkItem* item = Next(self, &poll)) {
        item->run(item);
        RunDeferred();
        continue;
      }
      PollResult result = ReactorPoll();
      bool wakeSleeper;
      {
        std::lock_guard<EngineMutex> guard(mutex_);
        Transition(workers_[self], WorkerState::Working);
        // Marked before the set is forgotten, so that a bind that finds it
        // forgotten and makes a new one finds the pool ready to take it.
        if (result == PollResult::Lost) Transition(phase_, Phase::ReactorLost);
        batches_ += 1;
        wakeSleeper = AnyLocked(WorkerState::Sleeping);
      }
      // A worker that sleeps without a timeout must watch this batch.
      if (wakeSleeper) pthread_cond_signal(&ready_);
      // The failed operations run in this batch.
      if (result == PollResult::Lost) ChannelsReactorLost();
      // The completions that this wake-up finished, as one batch.
      RunDeferred();
    }
  }

  static thread_local WorkerPool* t_current;
  static thread_local WorkItem* t_deferredHead;
  static thread_local WorkItem* t_deferredTail;

  EngineMutex mutex_{LockRank::EnginePool};
  pthread_cond_t ready_;  // made by Start
  Phase phase_ = Phase::Stopped;
  int created_ = 0;  // workers made by the start in progress
  int exited_ = 0;   // of those, the ones that ended on an abandoned start
  int joined_ = 0;   // of those, the ones that have taken their slot in workers_
  WorkerState workers_[kWorkerCount] = {};
  // Polls that have returned, and their count when a worker last began a
  // timed wait: equal when no batch ran since.
  static constexpr uint64_t kNoLook = ~uint64_t{0};
  uint64_t batches_ = 0;
  uint64_t batchesAtLook_ = kNoLook;
  WorkItem* head_ = nullptr;
  WorkItem* tail_ = nullptr;
};

thread_local WorkerPool* WorkerPool::t_current = nullptr;
thread_local WorkItem* WorkerPool::t_deferredHead = nullptr;
thread_local WorkItem* WorkerPool::t_deferredTail = nullptr;

// Never destroyed: its threads run until the process ends.
WorkerPool g_pool;

}  // namespace

int StartWorkers() { return g_pool.Start(); }
void WorkersReactorBack() { g_pool.ReactorBack(); }
void WorkersBeforeFork() { g_pool.BeforeFork(); }
void WorkersAfterForkInParent() { g_pool.AfterForkInParent(); }
void WorkersAfterForkInChild() { g_pool.AfterForkInChild(); }
void PostWork(WorkItem* item) { g_pool.Post(item, true); }
void PostWorkToAnother(WorkItem* item) { g_pool.Post(item, false); }

}  // namespace orv::posix
