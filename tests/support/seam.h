// Test helpers for the platform seam: swap one row for the length of a scope,
// and fail a chosen call of a row.
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/platform.h"

namespace orv::test {

// Replaces one row of g_platform until the end of the scope.
template <typename Entry>
class ScopedSeam {
 public:
  using Fn = decltype(std::declval<Entry&>().Get());
  ScopedSeam(Entry& entry, Fn fn) : entry_(entry), previous_(entry.Get()) { entry_.Set(fn); }
  ~ScopedSeam() { entry_.Set(previous_); }
  ScopedSeam(const ScopedSeam&) = delete;
  ScopedSeam& operator=(const ScopedSeam&) = delete;

 private:
  Entry& entry_;
  Fn previous_;
};

template <typename Entry, typename Fn>
ScopedSeam(Entry&, Fn) -> ScopedSeam<Entry>;

// Counts allocations through operatorNew and fails the one whose number
// (from 1) equals failAt; 0 fails none. One per process at a time.
class AllocationFailer {
 public:
  explicit AllocationFailer(int failAt);
  ~AllocationFailer();
  int Count() const;
  static std::atomic<int> s_count;
  static std::atomic<int> s_failAt;

 private:
  ScopedSeam<SeamEntry<void* (*)(size_t)>> seam_;
};

// Live heap blocks taken through the seam's malloc/operatorNew and not yet
// given back, counted while an instance exists.
class SeamLeakCounter {
 public:
  SeamLeakCounter();
  ~SeamLeakCounter();
  long Outstanding() const;
  static std::atomic<long> s_outstanding;

 private:
  ScopedSeam<SeamEntry<void* (*)(size_t)>> malloc_;
  ScopedSeam<SeamEntry<void (*)(void*)>> free_;
  ScopedSeam<SeamEntry<void* (*)(size_t)>> new_;
  ScopedSeam<SeamEntry<void (*)(void*)>> delete_;
};

// Open descriptors (Linux) or handles (Windows) of this process.
long OpenHandleCount();

}  // namespace orv::test
