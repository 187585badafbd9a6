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
#define ORVASTRELL_POSIX_IMPL
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/posix/completion_engine.h"

namespace orv::posix {

namespace {

// Enough for a read and a write of one connection to complete side by side
// while other connections' completions keep moving.
constexpr int kWorkerCount = 2;
// How long a worker standing by waits, while batches run, before it looks
// whether the reactor is left unwatched. Short enough that a routine keeping
// the poller busy delays other completions by a fraction of a second at
// most; long enough that the look costs little beside the batches.
constexpr std::chrono::milliseconds kStandbyCheck{100};

class WorkerPool {
 public:
  WorkerPool() {
    for (int i = 0; i < kWorkerCount; ++i) std::thread([this] { Run(); }).detach();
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
      std::lock_guard<std::mutex> guard(mutex_);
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
      ready_.notify_one();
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
    std::unique_lock<std::mutex> lock(mutex_);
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
        ready_.wait(lock);
        untimedWait_ = false;
        // Woken by posted work, or by a batch that has just begun: that
        // batch gets a whole timed wait before it counts as stuck.
        mayTake = false;
      } else {
        quiet_ = true;  // until the next batch
        mayTake = ready_.wait_for(lock, kStandbyCheck) == std::cv_status::timeout;
      }
      standingBy_ -= 1;
    }
  }

  void Run() {
    // Signals meant for the application go to its own threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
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
        std::lock_guard<std::mutex> guard(mutex_);
        polling_ = false;
        // No epoll set: nothing is ever watched, only posted work can come.
        if (!usable) reactorUsable_ = false;
        quiet_ = false;
        wakeStandby = untimedWait_;
      }
      // A worker that sleeps without a timeout must watch this batch.
      if (wakeStandby) ready_.notify_one();
      // The completions that this wake-up finished, as one batch.
      RunDeferred();
    }
  }

  static thread_local WorkerPool* t_current;
  static thread_local WorkItem* t_deferredHead;
  static thread_local WorkItem* t_deferredTail;

  std::mutex mutex_;
  std::condition_variable ready_;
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
WorkerPool& Pool() {
  static WorkerPool* pool = new WorkerPool();
  return *pool;
}

}  // namespace

void StartWorkers() { Pool(); }
void PostWork(WorkItem* item) { Pool().Post(item, true); }
void PostWorkToAnother(WorkItem* item) { Pool().Post(item, false); }

}  // namespace orv::posix
