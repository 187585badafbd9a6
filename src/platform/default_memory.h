// The seam's memory rows: the system allocator's calls, used as they are on
// Windows; Linux puts its own heap (posix/block_heap.h) behind the same rows.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace orv {

inline void* HeapMalloc(size_t size) { return std::malloc(size); }
inline void HeapFree(void* p) { std::free(p); }
inline void* ObjectNew(size_t size) { return ::operator new(size, std::nothrow); }
inline void ObjectDelete(void* p) { ::operator delete(p); }

// The first four rows of g_platform: malloc, free, operatorNew, operatorDelete.
#define ORV_SEAM_MEMORY_ROWS(alloc, release, newObject, deleteObject)       \
  SeamEntry<void* (*)(size_t)>{alloc}, SeamEntry<void (*)(void*)>{release}, \
      SeamEntry<void* (*)(size_t)>{newObject}, SeamEntry<void (*)(void*)>{deleteObject},

}  // namespace orv
