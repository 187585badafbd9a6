// The raw baseline's receive loop, shared by the benchmarks: one buffer of
// the size the library's receive buffer reaches, compacted only when full,
// and each whole frame copied out once by its 32-bit length, as the library
// does, but with nothing handed to another thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "wire/simulator_peer.h"

namespace bench {

// The receive buffer the library ends with for frames of this size: 2048
// bytes, grown by 2048 until one frame fits.
inline size_t LibraryReceiveBufferSize(uint32_t frameSize) {
  size_t capacity = 2048;
  while (capacity < frameSize) capacity += 2048;
  return capacity;
}

class RawFrameCutter {
 public:
  explicit RawFrameCutter(uint32_t frameSize)
      : buffer_(LibraryReceiveBufferSize(frameSize)), frame_(frameSize) {}

  // One receive into the free end of the buffer through recv(where, room),
  // which returns the bytes received or 0 or less at the end; then cuts
  // every whole frame. Returns the frames cut, or -1 when recv gave nothing.
  template <typename Recv>
  long ReceiveOnce(Recv&& recv) {
    if (end_ == buffer_.size()) {
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    long n = static_cast<long>(recv(buffer_.data() + end_, buffer_.size() - end_));
    if (n <= 0) return -1;
    end_ += static_cast<size_t>(n);
    long cut = 0;
    while (end_ - start_ >= orv::peer::kFrameLengthSize) {
      uint32_t length = orv::peer::ReadFrameLength(buffer_.data() + start_);
      if (end_ - start_ < length) break;
      std::memcpy(frame_.data(), buffer_.data() + start_, length);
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
