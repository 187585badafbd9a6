// Trace text for any frame of a conversation, either way, as the tap and the
// replay print it: the stand-in's own messages decoded field by field, others
// by their header and first bytes. Also the framing rules that both apply.
#pragma once

#include <cstdint>
#include <string>

namespace orvsim {

// A client message's size field: at least a header, at most the largest
// frame the library receives. Empty when it holds.
std::string CheckClientFrameSize(uint32_t size);
// A simulator frame's length field, as the library's receive path checks it.
std::string CheckSimulatorFrameSize(uint32_t size);

// One line for a whole frame.
std::string DescribeClientFrame(const uint8_t* frame, uint32_t size);
std::string DescribeSimulatorFrame(const uint8_t* frame, uint32_t size);

}  // namespace orvsim
