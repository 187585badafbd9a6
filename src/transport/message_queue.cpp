#include "transport/message_queue.h"

#include <cstddef>
#include <new>

#include "platform/lock_rank.h"

namespace orv {

void* QueueNode::operator new(size_t size, const std::nothrow_t&) noexcept {
  return g_platform.operatorNew(size);
}
void QueueNode::operator delete(void* p) noexcept { g_platform.operatorDelete(p); }
void QueueNode::operator delete(void* p, const std::nothrow_t&) noexcept {
  g_platform.operatorDelete(p);
}

namespace {

// The two locks, a cache line or more apart, in one allocation.
struct QueueLocks {
  CRITICAL_SECTION head;
  unsigned char apart[64];
  CRITICAL_SECTION tail;
};

QueueNode* LoadNext(QueueNode* node) { return __atomic_load_n(&node->next, __ATOMIC_ACQUIRE); }

}  // namespace

bool MessageQueue::Create() {
  void* memory = g_platform.operatorNew(sizeof(QueueLocks));
  if (!memory) return false;
  // The sentinel is a node like any other: TakeFirst hands it out.
  QueueNode* sentinel = new (std::nothrow) QueueNode();
  if (!sentinel) {
    g_platform.operatorDelete(memory);
    return false;
  }
  auto* locks = new (memory) QueueLocks();
  lock = &locks->head;
  tailLock = &locks->tail;
  g_platform.InitializeCriticalSection(lock);
  g_platform.InitializeCriticalSection(tailLock);
  head = tail = sentinel;
  count = bytes = takenCount = takenBytes = 0;
  return true;
}

void MessageQueue::Destroy() {
  if (!lock) return;
  g_platform.DeleteCriticalSection(lock);
  g_platform.DeleteCriticalSection(tailLock);
  static_assert(offsetof(QueueLocks, head) == 0);
  g_platform.operatorDelete(lock);
  delete head;
  lock = tailLock = nullptr;
  head = tail = nullptr;
}

void MessageQueue::Append(QueueNode* node) {
  // Read before the node is linked: from then on a taker may change it.
  uint32_t size = node->size;
  RankedSection tailHeld(tailLock, LockRank::QueueTail);
  __atomic_store_n(&tail->next, node, __ATOMIC_RELEASE);
  tail = node;
  bytes += size;
  count += 1;
}

QueueNode* MessageQueue::TakeFirst() {
  // A caller polling an empty queue takes no lock, so it never holds up the
  // thread appending to it.
  if (LooksEmpty()) return nullptr;
  QueueNode* sentinel;
  QueueNode* first;
  {
    RankedSection headHeld(lock, LockRank::QueueHead);
    sentinel = head;
    first = LoadNext(sentinel);
    if (first) {
      // The old sentinel leaves with the first message; the first message's
      // node stays as the new sentinel.
      sentinel->data = first->data;
      sentinel->size = first->size;
      sentinel->fromHost = first->fromHost;
      first->data = nullptr;
      first->size = 0;
      first->fromHost = 0;
      head = first;
      takenBytes += sentinel->size;
      takenCount += 1;
    }
  }
  if (!first) return nullptr;
  sentinel->next = nullptr;
  return sentinel;
}

QueueNode* MessageQueue::TakeAll() {
  QueueNode* chain;
  {
    RankedSection headHeld(lock, LockRank::QueueHead);
    RankedSection tailHeld(tailLock, LockRank::QueueTail);
    chain = LoadNext(head);
    // Stored atomically: a taker may be reading it to see whether the queue
    // is empty.
    __atomic_store_n(&head->next, nullptr, __ATOMIC_RELAXED);
    tail = head;
    takenCount = count;
    takenBytes = bytes;
  }
  return chain;
}

uint64_t MessageQueue::ClearSendQueue() {
  QueueNode* node = TakeAll();
  uint64_t cleared = 0;
  while (node) {
    QueueNode* next = node->next;
    cleared += node->size;
    g_platform.free(node->data);
    delete node;
    node = next;
  }
  return cleared;
}

// What the queue holds, from the running totals at both ends, read under
// both locks so that an append and a take cannot fall between the reads.
uint32_t MessageQueue::Held(const uint32_t MessageQueue::*appended,
                            const uint32_t MessageQueue::*taken) const {
  RankedSection headHeld(lock, LockRank::QueueHead);
  RankedSection tailHeld(tailLock, LockRank::QueueTail);
  return this->*appended - this->*taken;
}

uint32_t MessageQueue::Count() const {
  return Held(&MessageQueue::count, &MessageQueue::takenCount);
}

uint32_t MessageQueue::Bytes() const {
  return Held(&MessageQueue::bytes, &MessageQueue::takenBytes);
}

}  // namespace orv
