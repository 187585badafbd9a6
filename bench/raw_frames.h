// The raw baselines' receive loop, shared by the benchmarks: one 64 KiB
// buffer (or a frame's size, if larger), compacted only when full, and each
// whole frame copied out once by its 32-bit length, as the library does, but
// with nothing handed to another thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "wire/simulator_peer.h"

namespace bench {

inline constexpr size_t kRawReceiveBufferSize = 64 * 1024;

class RawFrameCutter {
 public:
  explicit RawFrameCutter(uint32_t frameSize)
      : buffer_(frameSize > kRawReceiveBufferSize ? frameSize : kRawReceiveBufferSize),
        frame_(frameSize) {}

  // One receive into the free end of the buffer through recv(where, room),
  // which returns the bytes received or 0 or less at the end; then cuts
  // every whole frame. Returns the frames cut, or -1 when recv gave nothing.
  template <typename Recv>
  long ReceiveOnce(Recv&& recv) {
    if (!Receive(recv)) return -1;
    return Cut([this](const uint8_t* f, uint32_t length) {
      std::memcpy(frame_.data(), f, length);
    });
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
