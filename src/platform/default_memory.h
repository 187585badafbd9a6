// The defaults of the seam's memory rows, shared by both platforms' tables.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace orv {

inline void* HeapMalloc(size_t size) { return std::malloc(size); }
inline void HeapFree(void* p) { std::free(p); }
inline void* ObjectNew(size_t size) { return ::operator new(size, std::nothrow); }
inline void ObjectDelete(void* p) { ::operator delete(p); }

// The first four rows of g_platform.
#define ORV_SEAM_MEMORY_ROWS                                                      \
  SeamEntry<void* (*)(size_t)>{&HeapMalloc}, SeamEntry<void (*)(void*)>{&HeapFree}, \
      SeamEntry<void* (*)(size_t)>{&ObjectNew}, SeamEntry<void (*)(void*)>{&ObjectDelete},

}  // namespace orv
