// The raw baselines' receive loop, shared by the benchmarks: one buffer,
// compacted only when full, and each whole frame copied out once by its
// 32-bit length, as the library does, but with nothing handed to another
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "wire/simulator_peer.h"

namespace bench {

// 64 KiB; for frames above 16 KiB, one frame rounded up to 2 KiB. A 64 KiB
// buffer of 41,088-byte frames ends in part of a frame after nearly every
// receive, which then moves to its start: half the rate of a buffer that
// holds one frame.
inline size_t RawReceiveBufferSize(uint32_t frameSize) {
  if (frameSize <= 16 * 1024) return 64 * 1024;
  return (static_cast<size_t>(frameSize) + 2047) / 2048 * 2048;
}

class RawFrameCutter {
 public:
  explicit RawFrameCutter(uint32_t frameSize)
      : buffer_(RawReceiveBufferSize(frameSize)), frame_(frameSize) {}

  // One receive into the free end of the buffer through recv(where, room),
  // which returns the bytes received or 0 or less at the end; then cuts
  // every whole frame. Returns the frames cut, or -1 when recv gave nothing.
  template <typename Recv>
  long ReceiveOnce(Recv&& recv) {
    if (!Receive(recv)) return -1;
    return Cut(
        [this](const uint8_t* f, uint32_t length) { std::memcpy(frame_.data(), f, length); });
  }

  // The receive alone: false when recv gave nothing.
  template <typename Recv>
  bool Receive(Recv&& recv) {
    if (end_ == buffer_.size()) {
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    long n = static_cast<long>(recv(buffer_.data() + end_, buffer_.size() - end_));
    if (n <= 0) return false;
    end_ += static_cast<size_t>(n);
    return true;
  }

  // The cut alone: hands every whole frame received to take(frame, length)
  // and returns how many.
  template <typename Take>
  long Cut(Take&& take) {
    long cut = 0;
    while (end_ - start_ >= orv::peer::kFrameLengthSize) {
      uint32_t length = orv::peer::ReadFrameLength(buffer_.data() + start_);
      if (end_ - start_ < length) break;
      take(buffer_.data() + start_, length);
      start_ += length;
      ++cut;
    }
    if (start_ == end_) start_ = end_ = 0;
    return cut;
  }

  // The last frame copied out, so that the copy cannot be optimised away.
  const uint8_t* frame() const { return frame_.data(); }

 private:
  std::vector<uint8_t> buffer_;
  std::vector<uint8_t> frame_;
  size_t start_ = 0, end_ = 0;
};

}  // namespace bench
