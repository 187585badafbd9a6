// The worker pool of the completion engine: a few threads that run queued
// work items and, when there are none, wait in the reactor themselves. A
// worker woken by readiness moves the operations on and runs the
// completions that finished, in the order they finished, on its own thread:
// no hand-over to another thread per completion, and all the completions of
// one wake-up run as one batch. While one worker runs a routine the others
// keep waiting in the reactor, so the read and the write completion of one
// descriptor can still run at the same moment on two threads.
//
// Work posted from other threads (an operation that finished at once when a
// caller submitted it, a cancellation) goes to a first-in, first-out list
// and wakes a waiting worker. An item posted from inside a running item runs
// next on the same thread, after the running item has returned.
#define ORVASTRELL_POSIX_IMPL
#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/posix/completion_engine.h"

namespace orv::posix {

namespace {

// Enough for a read and a write of one connection to complete side by side
// while other connections' completions keep moving.
constexpr int kWorkerCount = 2;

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
    bool wake;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (tail_) {
        tail_->next = item;
      } else {
        head_ = item;
      }
      tail_ = item;
      wake = waiting_ > 0;
    }
    // A worker that found the list empty counted itself as waiting before it
    // went to the reactor, so this wake-up cannot be missed.
    if (wake && !ReactorWake()) ready_.notify_one();
  }

 private:
  WorkItem* TakeOrWait() {
    std::lock_guard<std::mutex> guard(mutex_);
    WorkItem* item = head_;
    if (item) {
      head_ = item->next;
      if (!head_) tail_ = nullptr;
    } else {
      waiting_ += 1;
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

  void Run() {
    // Signals meant for the application go to its own threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    t_current = this;
    for (;;) {
      if (WorkItem* item = TakeOrWait()) {
        item->next = nullptr;
        item->run(item);
        RunDeferred();
        continue;
      }
      if (!ReactorPoll()) {
        // No epoll set: nothing is ever watched, only posted work can come.
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return head_ != nullptr; });
      }
      {
        std::lock_guard<std::mutex> guard(mutex_);
        waiting_ -= 1;
      }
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
  int waiting_ = 0;  // workers that found the list empty and wait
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
