/*
 * Turns raw frames of either direction into one line of text and checks their length fields. A
 * frame that matches a known layout is decoded field by field; another falls back to its header
 * and up to 32 further bytes in hex. Callers pass the whole frame with its real byte count as
 * size, since fields are read by offset on the strength of that number.
 */
#include "orvsim/frame_text.h"

#include <algorithm>
#include <cstring>

#include "orvsim/log.h"
#include "orvsim/protocol.h"

namespace orvsim {
namespace {

constexpr uint32_t kHexBytes = 32;

// Bytes 0x0A and 0xFF give "0A FF".
std::string Hex(const uint8_t* p, uint32_t n) {
  std::string out;
  for (uint32_t i = 0; i < n; ++i) out += Format("%s%02X", i ? " " : "", p[i]);
  return out;
}

// The first test keeps size - from from wrapping. With size 50 and from 12, 38 bytes remain: 32
// are shown, then " ...".
std::string Tail(const uint8_t* frame, uint32_t size, uint32_t from) {
  if (size <= from) return "";
  uint32_t n = std::min(size - from, kHexBytes);
  return " bytes=[" + Hex(frame + from, n) + (size - from > n ? " ..." : "") + "]";
}

}  // namespace

std::string CheckClientFrameSize(uint32_t size) { return wire::CheckSize(size); }

std::string CheckSimulatorFrameSize(uint32_t size) {
  if (size < orv::peer::kMinFrameLength)
    return Format("length %u is below the %u bytes of the length field", size,
                  orv::peer::kMinFrameLength);
  if (size > orv::peer::kLargestReceivableFrame)
    return Format("length %u is above the limit of %u bytes", size,
                  orv::peer::kLargestReceivableFrame);
  return "";
}

std::string DescribeClientFrame(const uint8_t* frame, uint32_t size) {
  // Must come first: the fallback below reads the type, version and send id from the header.
  if (size < wire::kHeaderSize) return Format("frame size=%u (shorter than a header)", size);
  std::string broken = wire::CheckMessage(frame, size);
  if (broken.empty()) return wire::DescribeMessage(frame, size);
  uint32_t type = wire::Get32(frame + orv::kTypeOffset);
  return Format("%s size=%u version=%u sendId=%u (not decoded: %s)", wire::TypeName(type), size,
                wire::Get32(frame + orv::kVersionOffset), wire::Get32(frame + orv::kSendIdOffset),
                broken.c_str()) +
         Tail(frame, size, wire::kHeaderSize);
}

std::string DescribeSimulatorFrame(const uint8_t* frame, uint32_t size) {
  // Without an id to read, the bytes after the length field are shown instead.
  if (size < orv::peer::kMinDispatchedMessage)
    return Format("frame size=%u (too short for an id)", size) + Tail(frame, size, 4);
  uint32_t version = wire::Get32(frame + 4);
  uint32_t id = wire::Get32(frame + orv::peer::kMessageIdOffset);
  auto at = [&](uint32_t offset) { return wire::Get32(frame + offset); };
  if (id == wire::kIdOpen && size == wire::kOpenReplySize) {
    // One byte longer than the field and zeroed, so a name that fills the field still ends in a
    // NUL.
    char name[wire::kTextSize + 1] = {};
    std::memcpy(name, frame + 12, wire::kTextSize);
    return Format("OpenReply size=%u version=%u id=%u name=\"%s\" hostId=%u", size, version, id,
                  wire::Printable(name).c_str(), at(wire::kOpenReplyHostIdOffset));
  }
  // The exact size is tested with the id, since the fixed offsets below must exist; an exception
  // of another size ends in the plain Message line.
  if (id == wire::kIdException && size == wire::kExceptionSize) {
    return Format("Exception size=%u version=%u id=%u exception=%u sendId=%u argument=%u", size,
                  version, id, at(12), at(16), at(20));
  }
  if (id == wire::kIdSimObjectData && size >= wire::kDataHeaderSize) {
    namespace data = orv::standin;
    return Format(
               "Data size=%u version=%u id=%u request=%u object=%u define=%u flags=0x%X "
               "entry=%u outOf=%u defineCount=%u",
               size, version, id, at(data::kDataRequestIdOffset), at(data::kDataObjectIdOffset),
               at(data::kDataDefineIdOffset), at(data::kDataFlagsOffset),
               at(data::kDataEntryOffset), at(data::kDataOutOfOffset), at(data::kDataCountOffset)) +
           Tail(frame, size, wire::kDataHeaderSize);
  }
  return Format("Message size=%u version=%u id=%u", size, version, id) + Tail(frame, size, 12);
}

}  // namespace orvsim
