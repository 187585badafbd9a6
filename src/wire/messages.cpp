// Builders of the four messages, into areas that staging reserved (all zero,
// send id written).
#include <cstring>

#include "wire/message_format.h"

namespace orv {

// Leaves the dword at kSendIdOffset alone, since staging wrote it before the builders run.
void WriteHeader(uint8_t* message, uint32_t size, uint32_t type) {
  PutU32(message + kSizeOffset, size);
  PutU32(message + kVersionOffset, kProtocolVersion);
  PutU32(message + kTypeOffset, type);
}

TextFit FillTextField(uint8_t* field, const char* text) {
  if (!text) return TextFit::Fits;
  // The terminator must turn up within the field: 255 characters put it at index 255 and fit,
  // while 256 run the loop out. No character past the 256th is read, so an unterminated longer
  // text is not overrun.
  for (uint32_t i = 0; i < kTextFieldSize; ++i) {
    if (text[i] == '\0') {
      field[i] = 0;
      return TextFit::Fits;
    }
    field[i] = static_cast<uint8_t>(text[i]);
  }
  // The loop stored a character in the last byte; this replaces it so that even the cut text ends
  // in a NUL.
  field[kTextFieldSize - 1] = 0;
  return TextFit::TooLong;
}

TextFit BuildOpenMessage(uint8_t* message, const char* name) {
  WriteHeader(message, kOpenMessageSize, kTypeOpen);
  if (FillTextField(message + kOpenNameOffset, name) != TextFit::Fits) return TextFit::TooLong;
  // The other dwords of the tail stay 0.
  PutU32(message + kOpenMarkerOffset, kOpenMarker);
  PutU32(message + kOpenMajorOffset, kOpenMajor);
  PutU32(message + kOpenMinorOffset, kOpenMinor);
  return TextFit::Fits;
}

TextFit BuildAddToDataDefinition(uint8_t* message, uint32_t defineId, const char* datumName,
                                 const char* unitsName, uint32_t datumType, float epsilon,
                                 uint32_t datumId) {
  WriteHeader(message, kAddToDataDefinitionSize, kTypeAddToDataDefinition);
  PutU32(message + kAddDefineIdOffset, defineId);
  // On TooLong the header, the define id and part of the text are already written, so the area
  // holds an incomplete message.
  if (FillTextField(message + kAddDatumNameOffset, datumName) != TextFit::Fits ||
      FillTextField(message + kAddUnitsNameOffset, unitsName) != TextFit::Fits) {
    return TextFit::TooLong;
  }
  PutU32(message + kAddDatumTypeOffset, datumType);
  static_assert(sizeof(float) == sizeof(uint32_t));
  uint32_t bits;
  // Copies the float's bit pattern rather than converting its value: 1.0f goes out as 0x3F800000,
  // not as 1.
  std::memcpy(&bits, &epsilon, sizeof bits);
  PutU32(message + kAddEpsilonOffset, bits);
  PutU32(message + kAddDatumIdOffset, datumId);
  return TextFit::Fits;
}

void BuildRequestData(uint8_t* message, const RequestDataArgs& args) {
  WriteHeader(message, kRequestDataSize, kTypeRequestDataOnSimObject);
  // The array order is the wire order: field i lands at 16 + 4 * i, so limit, the last, takes
  // offsets 44 to 47 and ends the 48 bytes.
  const uint32_t fields[kRequestFieldCount] = {args.requestId, args.defineId, args.objectId,
                                               args.period,    args.flags,    args.origin,
                                               args.interval,  args.limit};
  for (uint32_t i = 0; i < kRequestFieldCount; ++i) {
    PutU32(message + kRequestFieldsOffset + 4 * i, fields[i]);
  }
}

bool SetDataMessageSize(uint32_t arrayCount, uint32_t unitSize, uint32_t* size, uint32_t* count) {
  uint32_t n = arrayCount ? arrayCount : 1;
  // The product of two 32-bit values always fits in 64 bits: no wrap-around.
  uint64_t total = uint64_t{kSetDataFixedSize} + uint64_t{n} * uint64_t{unitSize};
  // Two units of 0x80000000 bytes give 0x100000024, which is refused with both outputs left
  // untouched.
  if (total > 0xFFFFFFFFull) return false;
  *size = static_cast<uint32_t>(total);
  *count = n;
  return true;
}

void BuildSetData(uint8_t* message, uint32_t size, uint32_t defineId, uint32_t objectId,
                  uint32_t flags, uint32_t count, uint32_t unitSize, const void* data) {
  WriteHeader(message, size, kTypeSetDataOnSimObject);
  PutU32(message + kSetDefineIdOffset, defineId);
  PutU32(message + kSetObjectIdOffset, objectId);
  PutU32(message + kSetFlagsOffset, flags);
  PutU32(message + kSetCountOffset, count);
  PutU32(message + kSetUnitSizeOffset, unitSize);
  // Needs size to be at least 36, or the unsigned subtraction wraps to a huge length.
  uint32_t n = size - kSetDataFixedSize;
  // The test keeps a null data pointer away from memcpy, which does not allow one even for zero
  // bytes.
  if (n) std::memcpy(message + kSetDataFixedSize, data, n);
}

}  // namespace orv
