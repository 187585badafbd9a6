// The lock-rank check of the sanitizer builds: locks taken in rising rank
// pass, and a lock taken at or below a rank this thread holds stops the
// process with both ranks named.
#include <gtest/gtest.h>

#include "platform/lock_rank.h"
#include "platform/platform.h"

namespace orv {
namespace {

class LockRankTest : public testing::Test {
 protected:
  void SetUp() override {
#ifndef ORV_LOCK_RANKS
    GTEST_SKIP() << "the rank check is built only with the sanitizers";
#endif
    g_platform.InitializeCriticalSection(&connection_);
    g_platform.InitializeCriticalSection(&queueHead_);
  }
  void TearDown() override {
#ifdef ORV_LOCK_RANKS
    g_platform.DeleteCriticalSection(&connection_);
    g_platform.DeleteCriticalSection(&queueHead_);
#endif
  }
  SRWLOCK registry_ = SRWLOCK_INIT;
  CRITICAL_SECTION connection_{};
  CRITICAL_SECTION queueHead_{};
};

TEST_F(LockRankTest, RisingRanksPassAndTheRecordEmptiesOnRelease) {
  {
    RankedSrw registry(&registry_, LockRank::Registry, RankedSrw::Shared);
    RankedSection connection(&connection_, LockRank::Connection);
    RankedSection head(&queueHead_, LockRank::QueueHead);
  }
  // All released: a lower rank is allowed again.
  RankedSection connection(&connection_, LockRank::Connection);
  RankedSection none(nullptr, LockRank::Registry);  // a null lock is not taken nor ranked
}

TEST_F(LockRankTest, InversionsStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RankedSection connection(&connection_, LockRank::Connection);
        RankedSrw registry(&registry_, LockRank::Registry);
      },
      "registry lock \\(rank 1\\) taken while holding the connection lock \\(rank 3\\)");
  // The same rank twice: two connections' locks are never nested.
  EXPECT_DEATH(
      {
        CRITICAL_SECTION other{};
        g_platform.InitializeCriticalSection(&other);
        RankedSection first(&connection_, LockRank::Connection);
        RankedSection second(&other, LockRank::Connection);
      },
      "connection lock \\(rank 3\\) taken while holding the connection lock");
}

}  // namespace
}  // namespace orv
