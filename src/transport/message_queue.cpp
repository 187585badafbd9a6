#include "transport/message_queue.h"

#include <new>

namespace orv {

void* QueueNode::operator new(size_t size, const std::nothrow_t&) noexcept {
  return g_platform.operatorNew(size);
}
void QueueNode::operator delete(void* p) noexcept { g_platform.operatorDelete(p); }
void QueueNode::operator delete(void* p, const std::nothrow_t&) noexcept {
  g_platform.operatorDelete(p);
}

bool MessageQueue::Create() {
  void* memory = g_platform.operatorNew(sizeof(CRITICAL_SECTION));
  if (!memory) return false;
  lock = static_cast<CRITICAL_SECTION*>(memory);
  g_platform.InitializeCriticalSection(lock);
  head = tail = nullptr;
  count = bytes = 0;
  return true;
}

void MessageQueue::Destroy() {
  if (!lock) return;
  g_platform.DeleteCriticalSection(lock);
  g_platform.operatorDelete(lock);
  lock = nullptr;
}

void MessageQueue::Append(QueueNode* node) {
  g_platform.EnterCriticalSection(lock);
  if (!head) {
    __atomic_store_n(&head, node, __ATOMIC_RELEASE);
  } else {
    tail->next = node;
  }
  tail = node;
  count += 1;
  bytes += node->size;
  g_platform.LeaveCriticalSection(lock);
}

QueueNode* MessageQueue::TakeFirst() {
  // A caller polling an empty queue does not take the lock, so it never
  // holds up the thread appending to it.
  if (!__atomic_load_n(&head, __ATOMIC_ACQUIRE)) return nullptr;
  g_platform.EnterCriticalSection(lock);
  QueueNode* node = head;
  if (node) {
    __atomic_store_n(&head, node->next, __ATOMIC_RELAXED);
    node->next = nullptr;
    if (!head) tail = nullptr;
    count -= 1;
    bytes -= node->size;
  } else {
    count = 0;
    bytes = 0;
  }
  g_platform.LeaveCriticalSection(lock);
  return node;
}

QueueNode* MessageQueue::TakeAll() {
  g_platform.EnterCriticalSection(lock);
  QueueNode* chain = head;
  __atomic_store_n(&head, nullptr, __ATOMIC_RELAXED);
  tail = nullptr;
  count = bytes = 0;
  g_platform.LeaveCriticalSection(lock);
  return chain;
}

void MessageQueue::ClearSendQueue() {
  QueueNode* node = TakeAll();
  while (node) {
    QueueNode* next = node->next;
    g_platform.free(node->data);
    delete node;
    node = next;
  }
}

uint32_t MessageQueue::Count() const {
  g_platform.EnterCriticalSection(lock);
  uint32_t n = count;
  g_platform.LeaveCriticalSection(lock);
  return n;
}

uint32_t MessageQueue::Bytes() const {
  g_platform.EnterCriticalSection(lock);
  uint32_t n = bytes;
  g_platform.LeaveCriticalSection(lock);
  return n;
}

}  // namespace orv
