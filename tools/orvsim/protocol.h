// The wire formats the stand-in reads and writes, the rules it checks, and
// the text of its trace. Every field is a little-endian 32-bit value.
//
// Received (each message starts with a 16-byte header):
//   offset 0 size (whole message), 4 version (6), 8 type, 12 send id
//   0xF0000001 Open, 296 bytes: 16 application name (256), 272..292 six dwords
//   0xF000000C add to data definition, 544 bytes: 16 definition id,
//     20 datum name (256), 276 units (256), 532 datum type, 536 epsilon
//     (32-bit float), 540 datum id
//   0xF000000E request data, 48 bytes: 16 request id, 20 definition id,
//     24 object id, 28 period, 32 flags, 36 origin, 40 interval, 44 limit
//   0xF0000010 set data, 36 + n bytes: 16 definition id, 20 object id,
//     24 flags, 28 count, 32 unit size, 36 the data (n = count x unit size)
//
// Sent (each frame starts with its 32-bit length, the length included):
//   Open reply, 308 bytes: 0 size, 4 version, 8 id 2, 12 application name
//     (256), 268 eight version dwords, 300 host id, 304 0
//   Data, 40 + values: 0 size, 4 version, 8 id 8, 12 request id, 16 object id,
//     20 definition id, 24 flags, 28 entry number, 32 out of, 36 define count,
//     40 the values back to back
//   Exception, 24 bytes: 0 size, 4 version, 8 id 1, 12 exception, 16 send id
//     of the refused message, 20 the argument at fault (1-based, after the
//     handle)
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "wire/message_format.h"
#include "wire/simulator_peer.h"
#include "wire/standin_data.h"

namespace orvsim::wire {

// The stand-in's names for the library's wire definitions.
constexpr uint32_t kVersion = orv::kProtocolVersion;
constexpr uint32_t kHeaderSize = orv::kMessageHeaderSize;
constexpr uint32_t kMaxMessageSize = 1u << 20;  // nothing sane is larger
constexpr uint32_t kTextSize = orv::kTextFieldSize;

constexpr uint32_t kTypeOpen = orv::kTypeOpen;
constexpr uint32_t kTypeAddToDataDefinition = orv::kTypeAddToDataDefinition;
constexpr uint32_t kTypeRequestData = orv::kTypeRequestDataOnSimObject;
constexpr uint32_t kTypeSetData = orv::kTypeSetDataOnSimObject;

constexpr uint32_t kOpenSize = orv::kOpenMessageSize;
constexpr uint32_t kAddToDataDefinitionSize = orv::kAddToDataDefinitionSize;
constexpr uint32_t kRequestDataSize = orv::kRequestDataSize;
constexpr uint32_t kSetDataHeaderSize = orv::kSetDataFixedSize;

constexpr uint32_t kIdOpen = orv::peer::kOpenReplyId;
constexpr uint32_t kIdSimObjectData = orv::standin::kDataId;
constexpr uint32_t kOpenReplySize = orv::peer::kOpenReplySize;
constexpr uint32_t kOpenReplyHostIdOffset = orv::peer::kOpenReplyHostIdOffset;
constexpr uint32_t kDataHeaderSize = orv::standin::kDataHeaderSize;
constexpr uint32_t kIdException = 1;
constexpr uint32_t kExceptionSize = 24;

// Why a request cannot be served, as an exception message says.
enum Exception : uint32_t {
  kExceptionNone = 0,
  kExceptionUnknownDefinition = 1,  // no datum was added to the definition
  kExceptionUnknownPeriod = 2,
};
// Argument positions of the refused calls, counted after the handle.
constexpr uint32_t kArgumentRequestDefinition = 2;
constexpr uint32_t kArgumentRequestPeriod = 4;
constexpr uint32_t kArgumentSetDefinition = 1;

// A refusal: the exception, and the argument at fault.
struct Refusal {
  Exception exception = kExceptionNone;
  uint32_t argument = 0;
};

inline constexpr auto& Get32 = orv::GetU32;
inline constexpr auto& Put32 = orv::PutU32;

struct OpenMessage {
  uint32_t sendId = 0;
  std::string applicationName;
  uint32_t tail[6] = {};  // offsets 272 to 292
};

// One datum of a data definition, as an add-to-data-definition message
// carries it and a client's definition keeps it.
struct Datum {
  std::string name;
  std::string units;
  uint32_t type = 0;
  float epsilon = 0;
  uint32_t datumId = 0;
};

struct AddDatum : Datum {
  uint32_t sendId = 0;
  uint32_t defineId = 0;
};

struct RequestData {
  uint32_t sendId = 0;
  uint32_t requestId = 0;
  uint32_t defineId = 0;
  uint32_t objectId = 0;
  uint32_t period = 0;
  uint32_t flags = 0;
  uint32_t origin = 0;
  uint32_t interval = 0;
  uint32_t limit = 0;
};

struct SetData {
  uint32_t sendId = 0;
  uint32_t defineId = 0;
  uint32_t objectId = 0;
  uint32_t flags = 0;
  uint32_t count = 0;
  uint32_t unitSize = 0;
  std::vector<uint8_t> data;
};

// Periods of a data request.
enum Period : uint32_t {
  kPeriodNever = 0,
  kPeriodOnce = 1,
  kPeriodVisualFrame = 2,
  kPeriodSimFrame = 3,
  kPeriodSecond = 4,
};

const char* TypeName(uint32_t type);

// The rule for a size field alone, checked as soon as its 4 bytes are in.
// Empty when it holds, otherwise why not.
std::string CheckSize(uint32_t size);
// The rules for a whole message of `size` bytes (its size field already
// passed CheckSize): version, type, the size its type calls for, terminated
// text fields. Empty when they hold.
std::string CheckMessage(const uint8_t* message, uint32_t size);

// Decoders for messages that passed CheckMessage.
OpenMessage DecodeOpen(const uint8_t* message);
AddDatum DecodeAddDatum(const uint8_t* message);
RequestData DecodeRequestData(const uint8_t* message);
SetData DecodeSetData(const uint8_t* message, uint32_t size);

// One trace line for a message that passed CheckMessage.
std::string DescribeMessage(const uint8_t* message, uint32_t size);

std::vector<uint8_t> EncodeOpenReply(uint32_t hostId);
std::vector<uint8_t> EncodeException(const Refusal& refusal, uint32_t sendId);
// One trace line for an exception message.
std::string DescribeException(const Refusal& refusal, uint32_t sendId);

// Text made safe for one line: control and non-ASCII bytes as \xNN.
std::string Printable(const std::string& text);

}  // namespace orvsim::wire
