// The worker pool of the completion engine: a first-in, first-out list of
// work items and a few threads that take them one at a time. An item posted
// from inside a running item (a read that finished at once when the
// previous read's routine issued it) runs next on the same thread, after the
// running item has returned.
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
constexpr int kWorkerCount = 4;

class WorkerPool {
 public:
  WorkerPool() {
    for (int i = 0; i < kWorkerCount; ++i) std::thread([this] { Run(); }).detach();
  }

  void Post(WorkItem* item) {
    item->next = nullptr;
    if (t_current == this) {
      // Posted by a routine running on one of our threads (the next read of
      // its connection, finishing at once): this thread runs it as soon as
      // the routine has returned, without waking another.
      if (t_deferredTail) {
        t_deferredTail->next = item;
      } else {
        t_deferredHead = item;
      }
      t_deferredTail = item;
      return;
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (tail_) {
        tail_->next = item;
      } else {
        head_ = item;
      }
      tail_ = item;
    }
    ready_.notify_one();
  }

 private:
  void Run() {
    // Signals meant for the application go to its own threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    t_current = this;
    for (;;) {
      WorkItem* item;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return head_ != nullptr; });
        item = head_;
        head_ = item->next;
        if (!head_) tail_ = nullptr;
      }
      while (item) {
        item->next = nullptr;
        item->run(item);
        item = t_deferredHead;
        if (item) {
          t_deferredHead = item->next;
          if (!t_deferredHead) t_deferredTail = nullptr;
        }
      }
    }
  }

  static thread_local WorkerPool* t_current;
  static thread_local WorkItem* t_deferredHead;
  static thread_local WorkItem* t_deferredTail;

  std::mutex mutex_;
  std::condition_variable ready_;
  WorkItem* head_ = nullptr;
  WorkItem* tail_ = nullptr;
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

void PostWork(WorkItem* item) { Pool().Post(item); }

}  // namespace orv::posix
