// The library's heap on Linux. A received message is allocated on a pool
// thread and freed on the caller's thread, the pattern a general-purpose
// allocator serves worst: the freeing thread's caches fill up while the
// allocating thread's stay empty, so both sides take the slow path for every
// message. Here each thread keeps a free list per size class, and whole
// batches of blocks move between threads through one depot per class, so a
// block costs a few instructions on either side and a lock once per batch.
//
// Blocks up to kLargestSmall bytes come from slabs that are kept for reuse
// and never given back, so what the heap holds follows the peak of blocks in
// use; larger blocks go straight to the system allocator. Every block has a
// 16-byte header that names its class. Under AddressSanitizer everything goes
// to the system allocator, so that its checks see every block.
#include "platform/posix/block_heap.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace orv::posix {

#ifdef ORV_HEAP_PASSTHROUGH

void* HeapAllocate(size_t size) { return std::malloc(size); }
void HeapRelease(void* block) { std::free(block); }
size_t HeapSlabBytes() { return 0; }

#else

namespace {

constexpr uint32_t kMagic = 0x6F726268;  // marks a live block of this heap
constexpr uint32_t kLargeClass = 0xFFFF;

struct alignas(16) Header {
  uint32_t sizeClass;
  uint32_t magic;
  uint32_t batchCount;  // in the first block of a batch in a depot
  uint32_t unused;
};
static_assert(sizeof(Header) == 16);

// What a free block holds in place of its data.
struct FreeBlock {
  FreeBlock* next;       // the next block of its list or batch
  FreeBlock* nextBatch;  // in a depot, the first block of the next batch
};

Header* HeaderOf(FreeBlock* block) { return reinterpret_cast<Header*>(block) - 1; }

// Class sizes, header included: four per doubling from 64 bytes, so that no
// more than a quarter is lost, up to 8 KiB.
constexpr size_t kClassCount = 30;
constexpr std::array<uint32_t, kClassCount> kClassBytes = {
    48,  64,  80,   96,   112,  128,  160,  192,  224,  256,  320,  384,  448,  512,  640,
    768, 896, 1024, 1280, 1536, 1792, 2048, 2560, 3072, 3584, 4096, 5120, 6144, 7168, 8192};
constexpr size_t kLargestSmall = kClassBytes[kClassCount - 1] - sizeof(Header);

// The class of a block of `total` bytes (header included), by 16-byte steps.
constexpr std::array<uint8_t, 8192 / 16 + 1> MakeClassTable() {
  std::array<uint8_t, 8192 / 16 + 1> table{};
  size_t c = 0;
  for (size_t step = 0; step < table.size(); ++step) {
    while (kClassBytes[c] < step * 16) ++c;
    table[step] = static_cast<uint8_t>(c);
  }
  return table;
}
constexpr auto kClassOfStep = MakeClassTable();

// Blocks moved to or from a depot at once: about 16 KiB, between 8 and 64. A
// thread keeps at most two batches of a class.
constexpr std::array<uint32_t, kClassCount> MakeBatchTable() {
  std::array<uint32_t, kClassCount> table{};
  for (size_t c = 0; c < kClassCount; ++c) {
    uint32_t n = 16384 / kClassBytes[c];
    table[c] = n < 8 ? 8 : (n > 64 ? 64 : n);
  }
  return table;
}
constexpr auto kBatchOf = MakeBatchTable();
uint32_t BatchOf(size_t sizeClass) { return kBatchOf[sizeClass]; }

struct Depot {
  std::mutex mutex;
  FreeBlock* batches = nullptr;
};

// Constant-initialised and trivially destroyed, so usable from the first
// allocation to the process's last free.
Depot g_depots[kClassCount];
std::atomic<size_t> g_slabBytes{0};

// A thread's lists. Plain data, so that it is usable until the thread's end;
// the flusher below hands its blocks back when the thread ends.
struct ThreadCache {
  FreeBlock* head[kClassCount];
  uint32_t count[kClassCount];
  bool ended;  // the thread is ending: blocks go to the depots directly
};
thread_local ThreadCache t_cache;
// The thread's cache, reached through one word of static TLS so that the
// fast paths need no call to find it (a thread_local of a shared library
// otherwise costs a __tls_get_addr call per use); null until the thread's
// first allocation or free.
[[gnu::tls_model("initial-exec")]] thread_local ThreadCache* t_fastCache = nullptr;

void PushBatch(size_t c, FreeBlock* first, uint32_t count) {
  HeaderOf(first)->batchCount = count;
  Depot& depot = g_depots[c];
  std::lock_guard<std::mutex> guard(depot.mutex);
  first->nextBatch = depot.batches;
  depot.batches = first;
}

// A batch from the depot, or a new slab's blocks; null when memory runs out.
FreeBlock* TakeBatch(size_t c, uint32_t* count) {
  {
    Depot& depot = g_depots[c];
    std::lock_guard<std::mutex> guard(depot.mutex);
    if (FreeBlock* first = depot.batches) {
      depot.batches = first->nextBatch;
      *count = HeaderOf(first)->batchCount;
      return first;
    }
  }
  const uint32_t n = BatchOf(c);
  const size_t bytes = kClassBytes[c];
  auto* slab = static_cast<uint8_t*>(std::malloc(bytes * n));
  if (!slab) return nullptr;
  g_slabBytes.fetch_add(bytes * n, std::memory_order_relaxed);
  FreeBlock* first = nullptr;
  for (uint32_t i = n; i-- > 0;) {
    auto* header = reinterpret_cast<Header*>(slab + i * bytes);
    header->sizeClass = static_cast<uint32_t>(c);
    auto* block = reinterpret_cast<FreeBlock*>(header + 1);
    block->next = first;
    first = block;
  }
  *count = n;
  return first;
}

void FlushThreadCache() {
  ThreadCache& cache = t_cache;
  cache.ended = true;
  t_fastCache = nullptr;
  for (size_t c = 0; c < kClassCount; ++c) {
    if (cache.head[c]) PushBatch(c, cache.head[c], cache.count[c]);
    cache.head[c] = nullptr;
    cache.count[c] = 0;
  }
}

struct CacheFlusher {
  bool armed = false;
  ~CacheFlusher() {
    if (armed) FlushThreadCache();
  }
};
thread_local CacheFlusher t_flusher;

void* AllocateLarge(size_t size) {
  if (size > SIZE_MAX - sizeof(Header)) return nullptr;
  auto* header = static_cast<Header*>(std::malloc(size + sizeof(Header)));
  if (!header) return nullptr;
  header->sizeClass = kLargeClass;
  header->magic = kMagic;
  return header + 1;
}

size_t ClassOf(size_t size) { return kClassOfStep[(size + sizeof(Header) + 15) / 16]; }

FreeBlock* Pop(ThreadCache& cache, size_t c) {
  FreeBlock* block = cache.head[c];
  cache.head[c] = block->next;
  cache.count[c] -= 1;
  HeaderOf(block)->magic = kMagic;
  return block;
}

// The thread's cache for its first block, an empty list and a large block;
// kept out of line so that the fast path stays small.
[[gnu::noinline]] void* AllocateSlow(size_t size) {
  if (size > kLargestSmall) return AllocateLarge(size);
  ThreadCache& cache = t_cache;
  if (cache.ended) return AllocateLarge(size);
  // Make sure the thread's end gives its blocks back.
  t_flusher.armed = true;
  t_fastCache = &cache;
  const size_t c = ClassOf(size);
  if (!cache.head[c]) {
    uint32_t count = 0;
    FreeBlock* batch = TakeBatch(c, &count);
    if (!batch) return nullptr;
    cache.head[c] = batch;
    cache.count[c] = count;
  }
  return Pop(cache, c);
}

// A free on a thread without a cache yet (or one that is ending), and a
// list that has grown to two batches.
[[gnu::noinline]] void ReleaseSlow(FreeBlock* block, size_t c) {
  ThreadCache& cache = t_cache;
  if (cache.ended) {
    block->next = nullptr;
    PushBatch(c, block, 1);
    return;
  }
  t_flusher.armed = true;
  t_fastCache = &cache;
  block->next = cache.head[c];
  cache.head[c] = block;
  cache.count[c] += 1;
  const uint32_t batch = BatchOf(c);
  if (cache.count[c] < 2 * batch) return;
  // Keep one batch here, hand the newest one back.
  FreeBlock* last = block;
  for (uint32_t i = 1; i < batch; ++i) last = last->next;
  cache.head[c] = last->next;
  cache.count[c] -= batch;
  last->next = nullptr;
  PushBatch(c, block, batch);
}

}  // namespace

void* HeapAllocate(size_t size) {
  ThreadCache* cache = t_fastCache;
  if (cache && size <= kLargestSmall) {
    const size_t c = ClassOf(size);
    if (cache->head[c]) return Pop(*cache, c);
  }
  return AllocateSlow(size);
}

size_t HeapSlabBytes() { return g_slabBytes.load(std::memory_order_relaxed); }

void HeapRelease(void* p) {
  if (!p) return;
  Header* header = static_cast<Header*>(p) - 1;
  // Anything else here is a block this heap never gave out, or one freed
  // twice: stop before the lists are corrupted.
  if (header->magic != kMagic) std::abort();
  header->magic = 0;
  if (header->sizeClass == kLargeClass) {
    std::free(header);
    return;
  }
  const size_t c = header->sizeClass;
  auto* block = static_cast<FreeBlock*>(p);
  ThreadCache* cache = t_fastCache;
  if (cache && cache->count[c] + 1 < 2 * BatchOf(c)) {
    block->next = cache->head[c];
    cache->head[c] = block;
    cache->count[c] += 1;
    return;
  }
  ReleaseSlow(block, c);
}

#endif

}  // namespace orv::posix
