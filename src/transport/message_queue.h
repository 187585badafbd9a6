// A first-in, first-out chain of queue nodes with count and byte total.
// A connection's send queue holds SendBlocks; a session's dispatch queue holds
// DispatchEntries. Both are the same node.
//
// The queue has a lock for each end, so that a thread appending (a pool
// thread queuing a received message) and a thread taking (the caller) never
// wait on each other or share a lock's cache line. The chain always starts
// with a sentinel node: Append links after the tail under the tail's lock,
// TakeFirst unlinks after the sentinel under the head's lock, and the two
// ends meet only in the next pointer of the last node, which is atomic. The
// node TakeFirst returns is the old sentinel carrying the first message's
// data, size and flag; the first message's node becomes the new sentinel.
// Either lock is held only to link or unlink one node.
#pragma once

#include <cstdint>
#include <new>

#include "platform/platform.h"

namespace orv {

struct QueueNode {
  QueueNode* next = nullptr;
  // Heap memory (malloc/free), except in a DispatchEntry with fromHost set,
  // where it is the host's buffer.
  uint8_t* data = nullptr;
  uint32_t size = 0;
  uint32_t fromHost = 0;

  // Nodes come from the global allocator, through the seam.
  static void* operator new(size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* p) noexcept;
  static void operator delete(void* p, const std::nothrow_t&) noexcept;
};

using SendBlock = QueueNode;
using DispatchEntry = QueueNode;

class MessageQueue {
 public:
  MessageQueue() = default;
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // Creates and initialises the locks and the sentinel node; false when
  // memory runs out.
  bool Create();
  // Deletes the locks and the sentinel. The nodes, if any, are the owner's
  // to free first.
  void Destroy();
  bool HasLock() const { return lock != nullptr; }

  // True when nothing was waiting at the moment of the call; takes no lock.
  // For takers only (they take one at a time): head changes only in their
  // hands. It reads the sentinel's next pointer, which an appender writes
  // once per node, rather than the running count, which it writes on every
  // append: a caller polling an empty queue then leaves the appender's
  // lines alone.
  bool LooksEmpty() const { return __atomic_load_n(&head->next, __ATOMIC_ACQUIRE) == nullptr; }

  void Append(QueueNode* node);
  QueueNode* TakeFirst();
  // Unlinks the whole chain under both locks, then frees each node and its
  // data (with free) outside them; returns the sum of their sizes.
  uint64_t ClearSendQueue();
  // Unlinks the whole chain under both locks and returns it, oldest first.
  QueueNode* TakeAll();

  uint32_t Count() const;
  uint32_t Bytes() const;
  uint32_t Held(const uint32_t MessageQueue::*appended, const uint32_t MessageQueue::*taken) const;

  // The head's end, written by takers under *lock (rank QueueHead).
  CRITICAL_SECTION* lock = nullptr;
  QueueNode* head = nullptr;  // the sentinel; the first message follows it
  uint32_t takenCount = 0;    // nodes taken so far (wraps)
  uint32_t takenBytes = 0;

  // Keeps the two ends on cache lines of their own.
  unsigned char endsApart[64] = {};

  // The tail's end, written by appenders under *tailLock (rank QueueTail,
  // taken after *lock when both are). count and bytes are running totals of
  // what was appended; the queue holds count - takenCount nodes.
  CRITICAL_SECTION* tailLock = nullptr;
  QueueNode* tail = nullptr;
  uint32_t count = 0;
  uint32_t bytes = 0;
};

}  // namespace orv
