// The message queue under threads: appenders and a taker at the two ends at
// once, and the whole chain taken while the queue is in use.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "support/seam.h"
#include "transport/message_queue.h"

namespace orv {
namespace {

// A node whose data names its appender and its number in that appender's
// sequence.
QueueNode* MakeNode(uint32_t appender, uint32_t number) {
  auto* node = new (std::nothrow) QueueNode();
  node->size = 8;
  node->data = static_cast<uint8_t*>(g_platform.malloc(8));
  std::memcpy(node->data, &appender, 4);
  std::memcpy(node->data + 4, &number, 4);
  return node;
}

void FreeNode(QueueNode* node) {
  g_platform.free(node->data);
  delete node;
}

// Checks one taken node against what each appender sent before it; false
// (with a failure recorded) when it is out of order or malformed.
bool CheckTaken(QueueNode* node, std::vector<uint32_t>& nextOf) {
  EXPECT_EQ(node->next, nullptr);
  EXPECT_EQ(node->size, 8u);
  if (!node->data || node->size != 8) return false;
  uint32_t appender, number;
  std::memcpy(&appender, node->data, 4);
  std::memcpy(&number, node->data + 4, 4);
  if (appender >= nextOf.size()) {
    ADD_FAILURE() << "unknown appender " << appender;
    return false;
  }
  bool expected = number == nextOf[appender];
  EXPECT_TRUE(expected) << "appender " << appender << " sent " << number << ", expected "
                        << nextOf[appender];
  nextOf[appender] = number + 1;
  return expected;
}

TEST(MessageQueueThreads, EveryNodeIsTakenOnceInEachAppendersOrder) {
  constexpr uint32_t kAppenders = 3;
  constexpr uint32_t kEach = 20000;
  test::SeamLeakCounter leaks;
  {
    MessageQueue q;
    ASSERT_TRUE(q.Create());
    std::vector<std::thread> appenders;
    for (uint32_t a = 0; a < kAppenders; ++a) {
      appenders.emplace_back([&q, a] {
        for (uint32_t i = 0; i < kEach; ++i) q.Append(MakeNode(a, i));
      });
    }
    std::vector<uint32_t> nextOf(kAppenders, 0);
    uint32_t taken = 0;
    bool inOrder = true;
    while (taken < kAppenders * kEach && inOrder) {
      QueueNode* node = q.TakeFirst();
      if (!node) {
        std::this_thread::yield();
        continue;
      }
      inOrder = CheckTaken(node, nextOf);
      FreeNode(node);
      ++taken;
    }
    for (auto& t : appenders) t.join();
    EXPECT_EQ(taken, kAppenders * kEach);
    EXPECT_EQ(q.TakeFirst(), nullptr);
    EXPECT_EQ(q.Count(), 0u);
    EXPECT_EQ(q.Bytes(), 0u);
    q.ClearSendQueue();
    q.Destroy();
  }
  EXPECT_EQ(leaks.Outstanding(), 0);
}

TEST(MessageQueueThreads, TakeAllWhileAppendingLosesAndRepeatsNothing) {
  constexpr uint32_t kEach = 20000;
  test::SeamLeakCounter leaks;
  {
    MessageQueue q;
    ASSERT_TRUE(q.Create());
    std::thread appender([&q] {
      for (uint32_t i = 0; i < kEach; ++i) q.Append(MakeNode(0, i));
    });
    std::vector<uint32_t> nextOf(1, 0);
    bool inOrder = true;
    // Single takes and whole chains, alternately, until everything is out.
    for (int round = 0; nextOf[0] < kEach && inOrder; ++round) {
      QueueNode* chain = round % 2 ? q.TakeAll() : q.TakeFirst();
      while (chain && inOrder) {
        QueueNode* next = chain->next;
        chain->next = nullptr;
        inOrder = CheckTaken(chain, nextOf);
        FreeNode(chain);
        chain = next;
      }
      while (chain) {
        QueueNode* next = chain->next;
        FreeNode(chain);
        chain = next;
      }
    }
    appender.join();
    EXPECT_EQ(nextOf[0], kEach);
    EXPECT_EQ(q.Count(), 0u);
    EXPECT_EQ(q.Bytes(), 0u);
    // Still usable after being emptied both ways.
    q.Append(MakeNode(0, 7));
    EXPECT_EQ(q.Count(), 1u);
    EXPECT_EQ(q.Bytes(), 8u);
    q.ClearSendQueue();
    EXPECT_EQ(q.TakeFirst(), nullptr);
    q.Destroy();
  }
  EXPECT_EQ(leaks.Outstanding(), 0);
}

}  // namespace
}  // namespace orv
