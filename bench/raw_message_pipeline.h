// A second two-thread raw baseline, held to the library's rules for a
// received message: the receiving thread copies each frame once into a heap
// block of exactly its length, links it in a node of its own under the
// queue's tail lock (one node each time) and signals the taker once per receive;
// the taker unlinks one node at a time under the head lock, reads its message and
// frees the previous block and node, as one dispatch call per message does.
// Beside the plain pipeline (raw_pipeline.h, one copy per frame into one
// buffer, taken all at once) it shows what those rules cost on their own,
// without anything else the library does.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "pipeline_thread.h"
#include "raw_frames.h"
#include "wire/simulator_peer.h"

namespace bench {

template <typename Signal>
class RawMessagePipeline {
 public:
  RawMessagePipeline(uint32_t frameSize, Signal& signal) : cutter_(frameSize), signal_(signal) {}
  ~RawMessagePipeline() {
    Join();
    Free(current_);
    while (Node* node = head_) {
      head_ = node->next.load(std::memory_order_relaxed);
      Free(node);
    }
  }
  RawMessagePipeline(const RawMessagePipeline&) = delete;
  RawMessagePipeline& operator=(const RawMessagePipeline&) = delete;

  // Starts the receiving thread on recv(where, room), as RawFrameCutter
  // takes it; the thread ends when recv gives nothing.
  template <typename Recv>
  void Start(Recv recv) {
    thread_.Start([this, recv]() mutable { Run(recv); });
  }
  void Join() { thread_.Join(); }

  // Takes messages one at a time until none is queued, waiting when none
  // is at the start. Returns the number taken, or -1 once the receiving
  // thread has ended and nothing is left.
  long Take() {
    for (;;) {
      long count = 0;
      while (Node* node = TakeOne()) {
        Free(current_);
        current_ = node;
        // The caller's side of a message: its length and last byte.
        uint32_t length = orv::peer::ReadFrameLength(node->data);
        checksum_ += node->data[length - 1];
        ++count;
      }
      if (count > 0) return count;
      if (ended_.load(std::memory_order_acquire) && !head_->next.load(std::memory_order_acquire)) {
        return -1;
      }
      signal_.Wait();
    }
  }

  uint64_t checksum() const { return checksum_; }

 private:
  struct Node {
    std::atomic<Node*> next{nullptr};
    uint8_t* data = nullptr;
  };

  static void Free(Node* node) {
    if (!node) return;
    std::free(node->data);
    delete node;
  }

  // The queue has a lock at each end and a sentinel node, so that the two
  // threads take different locks: the taker unlinks after the sentinel,
  // and the node it returns is the old sentinel carrying the first
  // message's data.
  Node* TakeOne() {
    if (!head_->next.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard<std::mutex> g(headLock_);
    Node* sentinel = head_;
    Node* first = sentinel->next.load(std::memory_order_acquire);
    sentinel->data = first->data;
    first->data = nullptr;
    head_ = first;
    return sentinel;
  }

  void Append(Node* node) {
    std::lock_guard<std::mutex> g(tailLock_);
    tail_->next.store(node, std::memory_order_release);
    tail_ = node;
  }

  template <typename Recv>
  void Run(Recv& recv) {
    for (;;) {
      if (!cutter_.Receive(recv)) {
        ended_.store(true, std::memory_order_release);
        signal_.Set();
        return;
      }
      long cut = cutter_.Cut([this](const uint8_t* f, uint32_t length) {
        auto* data = static_cast<uint8_t*>(std::malloc(length));
        if (!data) std::abort();
        std::memcpy(data, f, length);
        Node* node = new Node;
        node->data = data;
        Append(node);
      });
      if (cut != 0) signal_.Set();
    }
  }

  RawFrameCutter cutter_;
  Signal& signal_;
  Node* head_ = new Node;  // the sentinel
  std::mutex headLock_;
  // The appender's end on lines of its own.
  alignas(128) Node* tail_ = head_;
  std::mutex tailLock_;
  alignas(128) std::atomic<bool> ended_{false};
  Node* current_ = nullptr;
  uint64_t checksum_ = 0;
  PipelineThread thread_;  // last: joined before the members it uses go
};

}  // namespace bench
