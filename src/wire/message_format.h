// The messages sent to the simulator: the 16-byte header, the type ids,
// sizes and field offsets, and the builders that fill a reserved, all-zero
// area. Every field is a little-endian 32-bit value at a fixed offset; bytes
// no field sets stay 0.
#pragma once

#include <cstdint>

#include "wire/byte_order.h"

namespace orv {

#pragma pack(push, 1)
struct MessageHeader {
  uint32_t size;     // whole message, header included
  uint32_t version;  // kProtocolVersion
  uint32_t type;     // one of the type ids below
  uint32_t sendId;   // written by the staging that reserves the message
};
#pragma pack(pop)
static_assert(sizeof(MessageHeader) == 16);

inline constexpr uint32_t kMessageHeaderSize = sizeof(MessageHeader);
inline constexpr uint32_t kProtocolVersion = 6;

// Header fields.
inline constexpr uint32_t kSizeOffset = 0;
inline constexpr uint32_t kVersionOffset = 4;
inline constexpr uint32_t kTypeOffset = 8;
inline constexpr uint32_t kSendIdOffset = 12;

inline constexpr uint32_t kTypeOpen = 0xF0000001;
inline constexpr uint32_t kTypeAddToDataDefinition = 0xF000000C;
inline constexpr uint32_t kTypeRequestDataOnSimObject = 0xF000000E;
inline constexpr uint32_t kTypeSetDataOnSimObject = 0xF0000010;

inline constexpr uint32_t kOpenMessageSize = 296;
inline constexpr uint32_t kAddToDataDefinitionSize = 544;
inline constexpr uint32_t kRequestDataSize = 48;
inline constexpr uint32_t kSetDataFixedSize = 36;  // before the data

inline constexpr uint32_t kTextFieldSize = 256;

// The Open message's body: the application name, then six dwords of which
// four are constants (offsets 272 and 288..292 stay 0).
inline constexpr uint32_t kOpenNameOffset = 16;
inline constexpr uint32_t kOpenTailOffset = 272;
inline constexpr uint32_t kOpenTailCount = 6;
inline constexpr uint32_t kOpenMarkerOffset = 276;
inline constexpr uint32_t kOpenMarker = 0x46535800;  // the bytes 00 58 53 46
inline constexpr uint32_t kOpenMajorOffset = 280;
inline constexpr uint32_t kOpenMajor = 12;
inline constexpr uint32_t kOpenMinorOffset = 284;
inline constexpr uint32_t kOpenMinor = 2;

// The add-to-data-definition message's body.
inline constexpr uint32_t kAddDefineIdOffset = 16;
inline constexpr uint32_t kAddDatumNameOffset = 20;
inline constexpr uint32_t kAddUnitsNameOffset = 276;
inline constexpr uint32_t kAddDatumTypeOffset = 532;
inline constexpr uint32_t kAddEpsilonOffset = 536;
inline constexpr uint32_t kAddDatumIdOffset = 540;

// The request-data message's body: its eight arguments from offset 16 on.
inline constexpr uint32_t kRequestFieldsOffset = 16;
inline constexpr uint32_t kRequestFieldCount = 8;

// The set-data message's body; the data follows at kSetDataFixedSize.
inline constexpr uint32_t kSetDefineIdOffset = 16;
inline constexpr uint32_t kSetObjectIdOffset = 20;
inline constexpr uint32_t kSetFlagsOffset = 24;
inline constexpr uint32_t kSetCountOffset = 28;
inline constexpr uint32_t kSetUnitSizeOffset = 32;

// Whether a caller's text fitted its 256-byte field.
enum class TextFit { Fits, TooLong };

// Writes size, version and type; the send id is already in place.
void WriteHeader(uint8_t* message, uint32_t size, uint32_t type);

// Copies a caller's string into a 256-byte field that is already zero. A null
// string leaves it empty. A string of 256 characters or more is cut to 255
// and yields TooLong.
TextFit FillTextField(uint8_t* field, const char* text);

// The Open message (296 bytes) in a reserved area: TooLong when the name has
// 256 characters or more (the area must then be given up, not sent). A null
// name gives an empty one.
TextFit BuildOpenMessage(uint8_t* message, const char* name);

// The add-to-data-definition message (544 bytes). The datum name is filled
// first; when it does not fit the units name is not looked at.
TextFit BuildAddToDataDefinition(uint8_t* message, uint32_t defineId, const char* datumName,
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
