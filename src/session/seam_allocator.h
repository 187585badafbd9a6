// A standard allocator over the seam's global allocator, so that a test can
// fail the storage of a container; throws std::bad_alloc when it fails.
//
// Each allocation gets whole cache lines of its own. The registry's set is
// read on every call of every caller, and its small nodes would otherwise
// share lines with the queue nodes and message blocks of the same size that
// pool threads write for every message they receive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "platform/platform.h"

namespace orv {

inline constexpr size_t kCacheLine = 64;

template <typename T>
struct SeamAllocator {
  using value_type = T;
  SeamAllocator() = default;
  template <typename U>
  SeamAllocator(const SeamAllocator<U>&) {}

  T* allocate(size_t n) {
    size_t lines = (n * sizeof(T) + kCacheLine - 1) / kCacheLine;
    // Room for the lines, for aligning their start, and for the block's own
    // address just below that start.
    void* block = g_platform.operatorNew((lines + 1) * kCacheLine + sizeof(void*));
    if (!block) throw std::bad_alloc();
    uintptr_t start = (reinterpret_cast<uintptr_t>(block) + sizeof(void*) + kCacheLine - 1) &
                      ~static_cast<uintptr_t>(kCacheLine - 1);
    reinterpret_cast<void**>(start)[-1] = block;
    return reinterpret_cast<T*>(start);
  }
  void deallocate(T* p, size_t) { g_platform.operatorDelete(reinterpret_cast<void**>(p)[-1]); }

  template <typename U>
  bool operator==(const SeamAllocator<U>&) const {
    return true;
  }
};

}  // namespace orv
