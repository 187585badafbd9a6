// The completion engine's lock: a plain pthread mutex whose calls cannot
// throw, which a forked child can put back to its unlocked state. Each has a
// rank in the one lock order (platform/lock_rank.h).
#pragma once

#include <pthread.h>

#include "platform/lock_rank.h"

namespace orv::posix {

class EngineMutex {
 public:
  explicit EngineMutex(LockRank rank) noexcept : rank_(rank) {}
  void lock() noexcept {
    RankEnter(rank_);
    pthread_mutex_lock(&mutex_);
  }
  void unlock() noexcept {
    pthread_mutex_unlock(&mutex_);
    RankLeave(rank_);
  }
  pthread_mutex_t* native() noexcept { return &mutex_; }
  // In a forked child only: the thread that held it does not exist there.
  // The forking thread took it in the prepare handler; its rank goes too.
  void ResetAfterFork() noexcept {
    pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    mutex_ = fresh;
    RankLeave(rank_);
  }

 private:
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  LockRank rank_;
};

}  // namespace orv::posix
