// The messages sent to the simulator: the 16-byte header, the type ids and
// sizes, and the builders that fill a reserved, all-zero area. Every field is
// a little-endian 32-bit value at a fixed offset; bytes no field sets stay 0.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace orv {

#pragma pack(push, 1)
struct MessageHeader {
  uint32_t size;     // whole message, header included
  uint32_t version;  // kProtocolVersion
  uint32_t type;     // one of the type ids below
  uint32_t sendId;   // written by ReserveMessage
};
#pragma pack(pop)
static_assert(sizeof(MessageHeader) == 16);

inline constexpr uint32_t kProtocolVersion = 6;

inline constexpr uint32_t kTypeOpen = 0xF0000001;
inline constexpr uint32_t kTypeAddToDataDefinition = 0xF000000C;
inline constexpr uint32_t kTypeRequestDataOnSimObject = 0xF000000E;
inline constexpr uint32_t kTypeSetDataOnSimObject = 0xF0000010;

inline constexpr uint32_t kOpenMessageSize = 296;
inline constexpr uint32_t kAddToDataDefinitionSize = 544;
inline constexpr uint32_t kRequestDataSize = 48;
inline constexpr uint32_t kSetDataFixedSize = 36;  // before the data

inline constexpr uint32_t kTextFieldSize = 256;
inline constexpr uint32_t kSendIdOffset = 12;

// Little-endian stores and loads, whatever the host byte order.
inline void PutU32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
  at[2] = static_cast<uint8_t>(value >> 16);
  at[3] = static_cast<uint8_t>(value >> 24);
}
inline uint32_t GetU32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// Writes size, version and type; the send id is already in place.
void WriteHeader(uint8_t* message, uint32_t size, uint32_t type);

// Copies a caller's string into a 256-byte field that is already zero. A null
// string leaves it empty. A string of 256 characters or more is cut to 255
// and yields STRSAFE_E_INSUFFICIENT_BUFFER; otherwise S_OK.
HRESULT FillTextField(uint8_t* field, const char* text);

// The Open message (296 bytes) in a reserved area: S_OK, or
// STRSAFE_E_INSUFFICIENT_BUFFER when the name has 256 characters or more (the
// area must then be given up, not sent). A null name gives an empty one.
HRESULT BuildOpenMessage(uint8_t* message, const char* name);

// The add-to-data-definition message (544 bytes). The datum name is filled
// first; when it does not fit the units name is not looked at.
HRESULT BuildAddToDataDefinition(uint8_t* message, uint32_t defineId, const char* datumName,
                                 const char* unitsName, uint32_t datumType, float epsilon,
                                 uint32_t datumId);

// The request-data message (48 bytes): the eight arguments in their order.
struct RequestDataArgs {
  uint32_t requestId, defineId, objectId, period, flags, origin, interval, limit;
};
void BuildRequestData(uint8_t* message, const RequestDataArgs& args);

// Size of a set-data message. The array count 0 counts as 1 (written to
// `count`); false when 36 + count * unitSize does not fit in 32 bits.
bool SetDataMessageSize(uint32_t arrayCount, uint32_t unitSize, uint32_t* size, uint32_t* count);

// The set-data message of `size` bytes (from SetDataMessageSize); copies
// size - 36 bytes from data, which may be null only when that is 0.
void BuildSetData(uint8_t* message, uint32_t size, uint32_t defineId, uint32_t objectId,
                  uint32_t flags, uint32_t count, uint32_t unitSize, const void* data);

}  // namespace orv
