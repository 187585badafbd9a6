#include "platform/lock_rank.h"

#ifdef ORV_LOCK_RANKS
#include <cstdio>
#include <cstdlib>

namespace orv {

namespace {

constexpr int kRanks = static_cast<int>(LockRank::Count);

// How many times this thread holds each rank (a critical section re-entered
// by its owner counts again).
thread_local uint32_t t_held[kRanks] = {};

const char* RankName(int rank) {
  static const char* const kNames[] = {
      "none",    "registry", "host attach",  "connection",   "queue head",     "queue tail",
      "winsock", "trace",    "engine start", "engine table", "engine channel", "engine pool"};
  static_assert(sizeof kNames / sizeof kNames[0] == kRanks, "a name for every rank");
  return rank > 0 && rank < kRanks ? kNames[rank] : "unknown";
}

}  // namespace

void RankEnter(LockRank rank) {
  int r = static_cast<int>(rank);
  for (int held = kRanks - 1; held >= r; --held) {
    if (t_held[held] == 0) continue;
    std::fprintf(stderr,
                 "lock order broken: the %s lock (rank %d) taken while holding the %s lock "
                 "(rank %d)\n",
                 RankName(r), r, RankName(held), held);
    std::abort();
  }
  t_held[r] += 1;
}

void RankLeave(LockRank rank) { t_held[static_cast<int>(rank)] -= 1; }

}  // namespace orv
#endif
