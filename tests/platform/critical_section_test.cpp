// Critical sections through the seam: re-entry by the owning thread, and
// mutual exclusion when threads contend and sleep on the lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace orv {
namespace {

class CriticalSectionTest : public testing::Test {
 protected:
  void SetUp() override { g_platform.InitializeCriticalSection(&cs_); }
  void TearDown() override { g_platform.DeleteCriticalSection(&cs_); }
  CRITICAL_SECTION cs_{};
};

TEST_F(CriticalSectionTest, TheOwnerReentersAndOthersWaitForItsLastLeave) {
  g_platform.EnterCriticalSection(&cs_);
  g_platform.EnterCriticalSection(&cs_);
  std::atomic<bool> entered{false};
  std::thread other([&] {
    g_platform.EnterCriticalSection(&cs_);
    entered = true;
    g_platform.LeaveCriticalSection(&cs_);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered) << "another thread entered while the owner held it twice";
  g_platform.LeaveCriticalSection(&cs_);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered) << "another thread entered while the owner still held it once";
  g_platform.LeaveCriticalSection(&cs_);
  other.join();
  EXPECT_TRUE(entered);
  // Free again, and re-entrant again for this thread.
  g_platform.EnterCriticalSection(&cs_);
  g_platform.EnterCriticalSection(&cs_);
  g_platform.LeaveCriticalSection(&cs_);
  g_platform.LeaveCriticalSection(&cs_);
}

TEST_F(CriticalSectionTest, ContendingThreadsNeverOverlap) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  long counter = 0;  // guarded by cs_ alone
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        g_platform.EnterCriticalSection(&cs_);
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        counter += 1;
        // Now and then hold it across a yield, so that others go to sleep
        // on it and must be woken.
        if (i % 64 == 0) std::this_thread::yield();
        inside.fetch_sub(1);
        g_platform.LeaveCriticalSection(&cs_);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

}  // namespace
}  // namespace orv
