// Fuzzes the capture file reader: any bytes either parse into packets that
// keep the reader's promises (every frame whole, within the limits, on a
// described interface) or are refused with a reason.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "capture/pcapng.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvcap::Capture capture;
  std::string error;
  if (!orvcap::ReadCapture(data, size, &capture, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  for (const orvcap::Packet& p : capture.packets) {
    if (p.interface >= capture.interfaces.size()) std::abort();
    if (p.frame.size() < orvcap::kMinFrame || p.frame.size() > orvcap::kMaxFrame) std::abort();
    uint32_t length = static_cast<uint32_t>(p.frame[0]) | p.frame[1] << 8 | p.frame[2] << 16 |
                      static_cast<uint32_t>(p.frame[3]) << 24;
    if (length != p.frame.size()) std::abort();
  }
  return 0;
}
