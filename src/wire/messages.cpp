// Builders of the four messages, into areas that staging reserved (all zero,
// send id written).
#include <cstring>

#include "api/message_format.h"

namespace orv {

void WriteHeader(uint8_t* message, uint32_t size, uint32_t type) {
  PutU32(message + 0, size);
  PutU32(message + 4, kProtocolVersion);
  PutU32(message + 8, type);
}

HRESULT FillTextField(uint8_t* field, const char* text) {
  if (!text) return S_OK;
  for (uint32_t i = 0; i < kTextFieldSize; ++i) {
    if (text[i] == '\0') {
      field[i] = 0;
      return S_OK;
    }
    field[i] = static_cast<uint8_t>(text[i]);
  }
  field[kTextFieldSize - 1] = 0;
  return STRSAFE_E_INSUFFICIENT_BUFFER;
}

HRESULT BuildOpenMessage(uint8_t* message, const char* name) {
  WriteHeader(message, kOpenMessageSize, kTypeOpen);
  HRESULT hr = FillTextField(message + 16, name);
  if (hr != S_OK) return hr;
  // 272 stays 0; 276 holds the bytes 00 58 53 46; 288 and 292 stay 0.
  PutU32(message + 276, 0x46535800);
  PutU32(message + 280, 12);
  PutU32(message + 284, 2);
  return S_OK;
}

HRESULT BuildAddToDataDefinition(uint8_t* message, uint32_t defineId, const char* datumName,
                                 const char* unitsName, uint32_t datumType, float epsilon,
                                 uint32_t datumId) {
  WriteHeader(message, kAddToDataDefinitionSize, kTypeAddToDataDefinition);
  PutU32(message + 16, defineId);
  HRESULT hr = FillTextField(message + 20, datumName);
  if (hr != S_OK) return hr;
  hr = FillTextField(message + 276, unitsName);
  if (hr != S_OK) return hr;
  PutU32(message + 532, datumType);
  static_assert(sizeof(float) == sizeof(uint32_t));
  uint32_t bits;
  std::memcpy(&bits, &epsilon, sizeof bits);
  PutU32(message + 536, bits);
  PutU32(message + 540, datumId);
  return S_OK;
}

void BuildRequestData(uint8_t* message, const RequestDataArgs& args) {
  WriteHeader(message, kRequestDataSize, kTypeRequestDataOnSimObject);
  const uint32_t fields[8] = {args.requestId, args.defineId, args.objectId, args.period,
                              args.flags,     args.origin,   args.interval, args.limit};
  for (int i = 0; i < 8; ++i) PutU32(message + 16 + 4 * i, fields[i]);
}

bool SetDataMessageSize(uint32_t arrayCount, uint32_t unitSize, uint32_t* size, uint32_t* count) {
  uint32_t n = arrayCount ? arrayCount : 1;
  // The product of two 32-bit values always fits in 64 bits: no wrap-around.
  uint64_t total = uint64_t{kSetDataFixedSize} + uint64_t{n} * uint64_t{unitSize};
  if (total > 0xFFFFFFFFull) return false;
  *size = static_cast<uint32_t>(total);
  *count = n;
  return true;
}

void BuildSetData(uint8_t* message, uint32_t size, uint32_t defineId, uint32_t objectId,
                  uint32_t flags, uint32_t count, uint32_t unitSize, const void* data) {
  WriteHeader(message, size, kTypeSetDataOnSimObject);
  PutU32(message + 16, defineId);
  PutU32(message + 20, objectId);
  PutU32(message + 24, flags);
  PutU32(message + 28, count);
  PutU32(message + 32, unitSize);
  uint32_t n = size - kSetDataFixedSize;
  if (n) std::memcpy(message + kSetDataFixedSize, data, n);
}

}  // namespace orv
