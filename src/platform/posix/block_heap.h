// The heap behind the seam's memory rows on Linux (see block_heap.cpp).
#pragma once

#include <cstddef>

namespace orv::posix {

// Under AddressSanitizer the heap hands every call to the system allocator,
// so that the sanitizer sees each block.
#if defined(__SANITIZE_ADDRESS__)
#define ORV_HEAP_PASSTHROUGH 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORV_HEAP_PASSTHROUGH 1
#endif
#endif

#ifdef ORV_HEAP_PASSTHROUGH
inline constexpr bool kHeapPassesThrough = true;
#else
inline constexpr bool kHeapPassesThrough = false;
#endif

// malloc and free for the library's own blocks: 16-byte aligned, null when
// memory runs out, HeapRelease(nullptr) does nothing. A block must go back
// through HeapRelease, on any thread; releasing anything else stops the
// process.
void* HeapAllocate(size_t size);
void HeapRelease(void* block);

// Bytes of slabs taken from the system for small blocks so far (0 when the
// heap passes through). Slabs are kept for reuse, so this follows the peak
// of small blocks in use, not the number ever allocated.
size_t HeapSlabBytes();

}  // namespace orv::posix
