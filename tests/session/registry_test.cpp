// The session registry: creation, lookup by handle, the list and the live set,
// reference counts, and out-of-memory at every step of creation.
#include "session/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "support/seam.h"
#include "support/sessions.h"

namespace orv {
namespace {

// Closes a session the way a close does, minus the pause and the connection:
// unlink (drops the list's reference), unregister (drops the set's).
void Retire(ClientClient* s) {
  UnlinkSession(s);
  UnregisterSession(s);
}

TEST(RegistryTest, CreateGivesThreeReferencesAndAValidHandle) {
  ClientClient* s = CreateSession(TransportSocket);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->refCount, 3);
  EXPECT_EQ(s->kind, TransportSocket);
  EXPECT_EQ(g_sessionListTail, s);
  ClientClient* found = LookupSession(s->Handle());
  EXPECT_EQ(found, s);
  EXPECT_EQ(s->refCount, 4);
  ReleaseSession(found);
  Retire(s);
  EXPECT_EQ(s->refCount, 1);
  EXPECT_FALSE(g_sessionListHead == s || g_sessionListTail == s);
  EXPECT_TRUE(ReleaseSession(s));
}

TEST(RegistryTest, NullMadeUpAndClosedHandlesYieldNull) {
  // Values that are no session, among them addresses of memory that is not
  // mapped: the look-up must not read through them.
  std::mt19937_64 random(7);
  std::vector<uintptr_t> handles = {
      0, 1, 0x10, 0xFFFFFFFFFFFFFFFFull, 0x00007FFFFFFFF000ull, 0xDEADBEEFDEADBEEFull};
  for (int i = 0; i < 100; ++i) handles.push_back(random());
  for (uintptr_t h : handles) EXPECT_EQ(LookupSession(reinterpret_cast<HANDLE>(h)), nullptr) << h;

  ClientClient* s = CreateSession(TransportPipe);
  HANDLE handle = s->Handle();
  Retire(s);
  // Still alive (the creator's reference), but closed: the handle is invalid.
  EXPECT_EQ(LookupSession(handle), nullptr);
  ReleaseSession(s);
}

// The allocator is made to hand the same block to two sessions in turn.
alignas(64) unsigned char g_block[sizeof(ClientClient)];
bool g_blockInUse = false;
void* ReusingNew(size_t size) {
  if (size == sizeof(ClientClient) && !g_blockInUse) {
    g_blockInUse = true;
    return g_block;
  }
  return g_platform.operatorNew.Default()(size);
}
void ReusingDelete(void* p) {
  if (p == g_block) {
    g_blockInUse = false;
    return;
  }
  g_platform.operatorDelete.Default()(p);
}

TEST(RegistryTest, AnAddressReusedByANewerSessionValidatesAsTheNewer) {
  test::ScopedSeam allocate(g_platform.operatorNew, &ReusingNew);
  test::ScopedSeam release(g_platform.operatorDelete, &ReusingDelete);
  ClientClient* old = CreateSession(TransportSocket);
  ASSERT_EQ(static_cast<void*>(old), g_block);
  HANDLE handle = old->Handle();
  Retire(old);
  ASSERT_TRUE(ReleaseSession(old));
  EXPECT_EQ(LookupSession(handle), nullptr);
  ClientClient* newer = CreateSession(TransportPipe);
  ASSERT_EQ(newer->Handle(), handle);
  ClientClient* found = LookupSession(handle);
  EXPECT_EQ(found, newer);
  EXPECT_EQ(found->kind, TransportPipe);
  ReleaseSession(found);
  Retire(newer);
  ReleaseSession(newer);
}

TEST(RegistryTest, FindByHostIdsFindsTheOlderOfTwoEqualSessions) {
  ClientClient* older = CreateSession(TransportSocket);
  ClientClient* newer = CreateSession(TransportSocket);
  for (ClientClient* s : {older, newer}) {
    s->serial = 4242;
    s->hostId = 99;
  }
  ClientClient* found = FindSessionByHostIds(4242, 99);
  EXPECT_EQ(found, older);
  ReleaseSession(found);
  EXPECT_EQ(FindSessionByHostIds(4242, 98), nullptr);
  UnlinkSession(older);  // off the list: no longer found
  found = FindSessionByHostIds(4242, 99);
  EXPECT_EQ(found, newer);
  ReleaseSession(found);
  UnregisterSession(older);
  ReleaseSession(older);
  Retire(newer);
  ReleaseSession(newer);
}

TEST(RegistryTest, UnlinkingAtHeadMiddleAndTailKeepsTheListLinked) {
  for (int which = 0; which < 3; ++which) {
    ClientClient* s[3];
    for (auto& p : s) p = CreateSession(TransportSocket);
    ClientClient* gone = s[which];
    Retire(gone);
    std::vector<ClientClient*> walk;
    for (ClientClient* p = g_sessionListHead; p; p = p->nextSession) walk.push_back(p);
    std::vector<ClientClient*> expected;
    for (auto* p : s)
      if (p != gone) expected.push_back(p);
    EXPECT_EQ(walk, expected) << which;
    EXPECT_EQ(g_sessionListTail, expected.back());
    EXPECT_EQ(g_sessionListHead->prevSession, nullptr);
    ReleaseSession(gone);
    for (auto* p : expected) {
      Retire(p);
      ReleaseSession(p);
    }
    EXPECT_EQ(g_sessionListHead, nullptr);
    EXPECT_EQ(g_sessionListTail, nullptr);
  }
}

TEST(RegistryTest, EveryAllocationOfCreateFailedInTurnLeavesNothingBehind) {
  // The live set's first bucket array is allocated once and then kept.
  test::WarmRegistry();
  int failAt = 1;
  for (;; ++failAt) {
    test::SeamLeakCounter leaks;
    size_t liveBefore = LiveSessionCount();
    ClientClient* s;
    {
      test::AllocationFailer fail(failAt);
      s = CreateSession(TransportSocket);
    }
    if (s) {  // every allocation has been failed once
      Retire(s);
      ReleaseSession(s);
      break;
    }
    EXPECT_EQ(LiveSessionCount(), liveBefore);
    EXPECT_EQ(g_sessionListHead, nullptr);
    EXPECT_EQ(leaks.Outstanding(), 0) << "allocation " << failAt;
  }
  EXPECT_GE(failAt, 5);  // the object, two queue locks, the set's node
}

TEST(RegistryTest, ConcurrentCreateLookupReleaseAndUnregister) {
  constexpr int kThreads = 8, kRounds = 300;
  std::atomic<uintptr_t> shared[kThreads] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      for (int i = 0; i < kRounds; ++i) {
        ClientClient* s = CreateSession(i % 2 ? TransportPipe : TransportSocket);
        ASSERT_NE(s, nullptr);
        shared[t] = reinterpret_cast<uintptr_t>(s);
        // Look up what the other threads publish; those may be closing.
        for (int k = 0; k < 4; ++k) {
          auto h = reinterpret_cast<HANDLE>(shared[random() % kThreads].load());
          if (ClientClient* found = LookupSession(h)) {
            // Ours keeps it alive even if its owner closes it meanwhile.
            EXPECT_GE(found->refCount, 1);
            EXPECT_TRUE(found->sendQueue.HasLock());
            ReleaseSession(found);
          }
          if (ClientClient* found = FindSessionByHostIds(0, 0)) ReleaseSession(found);
        }
        Retire(s);
        ReleaseSession(s);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(LiveSessionCount(), 0u);
  EXPECT_EQ(g_sessionListHead, nullptr);
}

}  // namespace
}  // namespace orv
