// The two-thread raw baseline, shared by the benchmarks: a receiving thread
// recv()s into the raw loop's buffer (raw_frames.h), cuts the whole frames into a queue under a
// lock (one copy per frame, as the library makes) and signals the taker; the
// taker waits on the signal only when the queue is empty, takes everything
// queued at once and walks its frames. No design that hands messages from a
// pool thread to the caller's thread can do less per message, so this is the
// limit such a design can reach on the machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "pipeline_thread.h"
#include "raw_frames.h"
#include "wire/simulator_peer.h"

namespace bench {

enum class Notify {
  kPerReceive,  // one signal for all the frames one recv() cut
  kPerFrame,    // one signal for every frame
};

// Signal has Set() (from the receiving thread) and Wait(), which returns
// after at least one Set() since the last Wait() returned.
template <typename Signal>
class RawPipeline {
 public:
  RawPipeline(uint32_t frameSize, Signal& signal, Notify notify)
      : cutter_(frameSize), signal_(signal), notify_(notify) {}
  RawPipeline(const RawPipeline&) = delete;
  RawPipeline& operator=(const RawPipeline&) = delete;

  // Starts the receiving thread on recv(where, room), as RawFrameCutter
  // takes it; the thread ends when recv gives nothing.
  template <typename Recv>
  void Start(Recv recv) {
    thread_.Start([this, recv]() mutable { Run(recv); });
  }
  void Join() { thread_.Join(); }

  // Takes every frame queued, waiting when none is. Returns the number
  // taken, or -1 once the receiving thread has ended and nothing is left.
  long Take() {
    for (;;) {
      long count = 0;
      bool ended = false;
      taken_.clear();
      {
        std::lock_guard<std::mutex> g(m_);
        std::swap(taken_, queue_);
        std::swap(count, queued_);
        ended = ended_;
      }
      if (count > 0) {
        // The caller's side of a message: its length and first bytes.
        const uint8_t* p = taken_.data();
        for (long i = 0; i < count; ++i) {
          uint32_t length = orv::peer::ReadFrameLength(p);
          checksum_ += p[length - 1];
          p += length;
        }
        return count;
      }
      if (ended) return -1;
      signal_.Wait();
    }
  }

  // Depends on every byte taken, so that the walk cannot be optimised away.
  uint64_t checksum() const { return checksum_; }

 private:
  template <typename Recv>
  void Run(Recv& recv) {
    for (;;) {
      if (!cutter_.Receive(recv)) {
        {
          std::lock_guard<std::mutex> g(m_);
          ended_ = true;
        }
        signal_.Set();
        return;
      }
      long cut;
      {
        std::lock_guard<std::mutex> g(m_);
        cut = cutter_.Cut([this](const uint8_t* f, uint32_t length) {
          queue_.insert(queue_.end(), f, f + length);
        });
        queued_ += cut;
      }
      if (cut == 0) continue;
      if (notify_ == Notify::kPerReceive) {
        signal_.Set();
      } else {
        for (long i = 0; i < cut; ++i) signal_.Set();
      }
    }
  }

  RawFrameCutter cutter_;
  Signal& signal_;
  const Notify notify_;
  std::mutex m_;
  std::vector<uint8_t> queue_;
  long queued_ = 0;
  bool ended_ = false;
  std::vector<uint8_t> taken_;
  uint64_t checksum_ = 0;
  PipelineThread thread_;  // last: joined before the members it uses go
};

}  // namespace bench
