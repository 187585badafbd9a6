// The library's own locks, each with a rank, and scoped holders for them.
// A thread takes locks in rising rank only; the order is in
// docs/ARCHITECTURE.md. In the sanitizer builds (ORV_LOCK_RANKS) each thread
// records the ranks it holds and a lock taken at or below one of them stops
// the process with the two ranks named; elsewhere the record compiles to
// nothing.
#pragma once

#include "platform/platform.h"

#include <cstdint>

namespace orv {

enum class LockRank : uint8_t {
  Registry = 1,  // g_registryLock: the session list and set
  HostAttach,    // g_hostAttachLock: a session's host hooks
  Connection,    // a connection's connectionLock
  QueueHead,     // a message queue's head lock
  QueueTail,     // the same queue's tail lock
  Winsock,       // g_winsockLock: the one start of Winsock
  Trace,         // g_traceLock: the trace's sink and names
  // The Linux engine's locks (platform/posix), below every lock above: the
  // library calls into the engine while holding its own.
  EngineStart,    // the engine's one start
  EngineTable,    // the table of bound descriptors
  EngineChannel,  // one bound descriptor
  EnginePool,     // the worker pool's queue and phase
  Count
};

#ifdef ORV_LOCK_RANKS
// Stops the process when this thread holds rank or one above it.
void RankEnter(LockRank rank);
void RankLeave(LockRank rank);
#else
inline void RankEnter(LockRank) {}
inline void RankLeave(LockRank) {}
#endif

// Holds a critical section for a scope; a null one is not taken.
class RankedSection {
 public:
  RankedSection(CRITICAL_SECTION* lock, LockRank rank) : lock_(lock), rank_(rank) {
    if (!lock_) return;
    RankEnter(rank_);
    g_platform.EnterCriticalSection(lock_);
  }
  ~RankedSection() {
    if (!lock_) return;
    g_platform.LeaveCriticalSection(lock_);
    RankLeave(rank_);
  }
  RankedSection(const RankedSection&) = delete;
  RankedSection& operator=(const RankedSection&) = delete;

 private:
  CRITICAL_SECTION* lock_;
  LockRank rank_;
};

// Holds a slim reader/writer lock exclusively or shared for a scope.
class RankedSrw {
 public:
  enum Mode { Exclusive, Shared };
  RankedSrw(SRWLOCK* lock, LockRank rank, Mode mode = Exclusive)
      : lock_(lock), rank_(rank), mode_(mode) {
    RankEnter(rank_);
    if (mode_ == Exclusive) {
      g_platform.AcquireSRWLockExclusive(lock_);
    } else {
      g_platform.AcquireSRWLockShared(lock_);
    }
  }
  ~RankedSrw() {
    if (mode_ == Exclusive) {
      g_platform.ReleaseSRWLockExclusive(lock_);
    } else {
      g_platform.ReleaseSRWLockShared(lock_);
    }
    RankLeave(rank_);
  }
  RankedSrw(const RankedSrw&) = delete;
  RankedSrw& operator=(const RankedSrw&) = delete;

 private:
  SRWLOCK* lock_;
  LockRank rank_;
  Mode mode_;
};

}  // namespace orv
