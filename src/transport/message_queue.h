// A locked first-in, first-out chain of queue nodes with count and byte total.
// A connection's send queue holds SendBlocks; a session's dispatch queue holds
// DispatchEntries. Both are the same node.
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

  // Creates and initialises the lock; false when memory runs out.
  bool Create();
  // Deletes the lock. The nodes, if any, are the owner's to free first.
  void Destroy();
  bool HasLock() const { return lock != nullptr; }

  void Append(QueueNode* node);
  QueueNode* TakeFirst();
  // Unlinks the whole chain under the lock, then frees each node and its data
  // (with free) outside it.
  void ClearSendQueue();
  // Unlinks the whole chain under the lock and returns it, oldest first.
  QueueNode* TakeAll();

  uint32_t Count() const;
  uint32_t Bytes() const;

  CRITICAL_SECTION* lock = nullptr;
  // Written under the lock with atomic stores, so that TakeFirst can see an
  // empty queue without taking the lock.
  QueueNode* head = nullptr;
  QueueNode* tail = nullptr;
  uint32_t count = 0;
  uint32_t bytes = 0;
};

}  // namespace orv
