// The Linux heap behind the memory rows: blocks of every size class, blocks
// allocated on one thread and freed on another (the receive path's pattern),
// the caches of ended threads given back, and bad frees stopped.
#ifndef _WIN32

#include "platform/posix/block_heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace orv::posix {
namespace {

uint8_t PatternByte(size_t size, size_t i) { return static_cast<uint8_t>(size * 7 + i * 13); }

void Fill(void* p, size_t size) {
  auto* bytes = static_cast<uint8_t*>(p);
  for (size_t i = 0; i < size; ++i) bytes[i] = PatternByte(size, i);
}

bool Intact(const void* p, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != PatternByte(size, i)) return false;
  }
  return true;
}

// Around every class boundary, the largest small block, and beyond.
const size_t kSizes[] = {0,    1,    15,   16,   17,   32,    33,     48,   63,
                         64,   100,  240,  1008, 1024, 2032,  2048,   2049, 4080,
                         4096, 5000, 8176, 8177, 8192, 41088, 1 << 20};

TEST(BlockHeap, EverySizeIsAlignedWholeAndApartFromTheOthers) {
  std::vector<std::pair<void*, size_t>> blocks;
  for (int round = 0; round < 3; ++round) {
    for (size_t size : kSizes) {
      void* p = HeapAllocate(size);
      ASSERT_NE(p, nullptr) << size;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << size;
      Fill(p, size);
      blocks.emplace_back(p, size);
    }
  }
  for (auto& [p, size] : blocks) EXPECT_TRUE(Intact(p, size)) << size;
  for (auto& [p, size] : blocks) HeapRelease(p);
  HeapRelease(nullptr);
}

TEST(BlockHeap, BlocksAllocatedOnOneThreadAndFreedOnAnotherAreReusedWhole) {
  // The producer allocates and fills, the consumer checks and frees, over and
  // over, so freed blocks come back to the producer through the depots while
  // both keep running.
  constexpr int kRounds = 200;
  constexpr int kPerRound = 150;
  std::mutex m;
  std::vector<std::pair<void*, size_t>> handed;
  bool done = false;
  int corrupt = 0;
  std::thread consumer([&] {
    for (;;) {
      std::vector<std::pair<void*, size_t>> take;
      {
        std::lock_guard<std::mutex> lock(m);
        take.swap(handed);
        if (take.empty() && done) return;
      }
      for (auto& [p, size] : take) {
        if (!Intact(p, size)) ++corrupt;
        HeapRelease(p);
      }
      if (take.empty()) std::this_thread::yield();
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::pair<void*, size_t>> batch;
    for (int i = 0; i < kPerRound; ++i) {
      size_t size = kSizes[(round + i) % (sizeof kSizes / sizeof kSizes[0] - 1)];
      void* p = HeapAllocate(size);
      ASSERT_NE(p, nullptr);
      Fill(p, size);
      batch.emplace_back(p, size);
    }
    std::lock_guard<std::mutex> lock(m);
    handed.insert(handed.end(), batch.begin(), batch.end());
  }
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  consumer.join();
  EXPECT_EQ(corrupt, 0);
}

TEST(BlockHeap, AThreadThatEndsGivesItsBlocksBack) {
  if (kHeapPassesThrough) GTEST_SKIP() << "the system allocator serves every block here";
  // Each short-lived thread fills its cache with a few hundred blocks and
  // frees them; if an ended thread kept them, every thread would take new
  // slabs.
  auto cycle = [] {
    std::thread t([] {
      std::vector<void*> blocks;
      for (int i = 0; i < 300; ++i) blocks.push_back(HeapAllocate(200));
      for (void* p : blocks) HeapRelease(p);
    });
    t.join();
  };
  for (int i = 0; i < 5; ++i) cycle();
  size_t settled = HeapSlabBytes();
  for (int i = 0; i < 100; ++i) cycle();
  EXPECT_EQ(HeapSlabBytes(), settled);
}

TEST(BlockHeapDeathTest, FreeingABlockTwiceOrAForeignOneStops) {
  if (kHeapPassesThrough) GTEST_SKIP() << "the sanitizer reports these itself";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        void* p = HeapAllocate(40);
        HeapRelease(p);
        HeapRelease(p);
      },
      "");
  EXPECT_DEATH(
      {
        auto* foreign = static_cast<uint8_t*>(std::calloc(1, 64));
        HeapRelease(foreign + 32);
      },
      "");
}

}  // namespace
}  // namespace orv::posix

#endif  // _WIN32
