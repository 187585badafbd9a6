// A standard allocator over the seam's global allocator, so that a test can
// fail the storage of a container; throws std::bad_alloc when it fails.
#pragma once

#include <cstddef>
#include <new>

#include "platform/platform.h"

namespace orv {

template <typename T>
struct SeamAllocator {
  using value_type = T;
  SeamAllocator() = default;
  template <typename U>
  SeamAllocator(const SeamAllocator<U>&) {}
  T* allocate(size_t n) {
    void* p = g_platform.operatorNew(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { g_platform.operatorDelete(p); }
  template <typename U>
  bool operator==(const SeamAllocator<U>&) const {
    return true;
  }
};

}  // namespace orv
