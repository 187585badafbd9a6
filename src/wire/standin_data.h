// The data message that the tools' simulator stand-in sends for a data
// request. It is the stand-in's own choice, not something the library reads:
// the stand-in writes it, and the tests and benchmarks that talk to the
// stand-in read it.
#pragma once

#include <cstdint>

namespace orv::standin {

inline constexpr uint32_t kDataId = 8;
// 0 size, 4 version, 8 id, then these fields, then the values back to back.
inline constexpr uint32_t kDataRequestIdOffset = 12;
inline constexpr uint32_t kDataObjectIdOffset = 16;
inline constexpr uint32_t kDataDefineIdOffset = 20;
inline constexpr uint32_t kDataFlagsOffset = 24;
inline constexpr uint32_t kDataEntryOffset = 28;
inline constexpr uint32_t kDataOutOfOffset = 32;
inline constexpr uint32_t kDataCountOffset = 36;
inline constexpr uint32_t kDataHeaderSize = 40;

}  // namespace orv::standin
