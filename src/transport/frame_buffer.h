// The buffer into which one received frame is cut.
#pragma once

#include <cstdint>

namespace orv {

struct FrameBuffer {
  uint32_t length = 0;      // length of the frame last cut into it
  uint32_t capacity = 0;    // bytes allocated at data
  uint8_t* data = nullptr;  // heap memory (malloc/free), or null
};

enum FrameResult : uint32_t {
  FrameReady = 0,
  FrameIncomplete = 1,
  FrameTooLong = 2,
  FrameBadLength = 3,
  FrameNoMemory = 4,
};

}  // namespace orv
