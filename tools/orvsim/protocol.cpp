/*
 * Translates between raw message bytes and typed structs, and describes messages as text. A
 * received message has to pass CheckSize on its length and then CheckMessage on its contents
 * before a Decode function or DescribeMessage gets it, because those read at fixed offsets without
 * checking that the bytes are there. Both checks return an empty string for a good message and
 * otherwise the reason to refuse it. Plain 32-bit fields are read through tables of offsets and
 * member pointers, while replies are built in zero-filled buffers. Nothing is kept between calls.
 */
#include "orvsim/protocol.h"

#include <type_traits>

#include "orvsim/log.h"

namespace orvsim::wire {
namespace {

bool Terminated(const uint8_t* text) { return std::memchr(text, 0, kTextSize) != nullptr; }

// Takes the text up to the first nul, or the whole field when there is none, so it does not read
// past kTextSize bytes. Bytes after the nul are ignored.
std::string Text(const uint8_t* text) {
  const void* nul = std::memchr(text, 0, kTextSize);
  size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - text) : kTextSize;
  return std::string(reinterpret_cast<const char*>(text), n);
}

// Where a 32-bit field of a message lies, and the member it is decoded into.
template <typename Message>
struct Field {
  uint32_t offset;
  uint32_t Message::*member;
};

// N is deduced from the table, so a new field needs only a new entry. Members outside the table,
// such as an AddDatum's name and epsilon, are left to the caller.
template <typename Message, size_t N>
Message DecodeFields(const uint8_t* message, const Field<Message> (&fields)[N]) {
  Message m;
  for (const Field<Message>& f : fields) m.*f.member = Get32(message + f.offset);
  return m;
}

// The two names and the float epsilon are not here, since DecodeFields handles only 32-bit
// integers; DecodeAddDatum adds them.
constexpr Field<AddDatum> kAddDatumFields[] = {
    {orv::kSendIdOffset, &AddDatum::sendId},
    {orv::kAddDefineIdOffset, &AddDatum::defineId},
    {orv::kAddDatumTypeOffset, &AddDatum::type},
    {orv::kAddDatumIdOffset, &AddDatum::datumId},
};

// The request's eight fields follow one another from kRequestFieldsOffset.
constexpr uint32_t RequestField(uint32_t i) { return orv::kRequestFieldsOffset + 4 * i; }
constexpr Field<RequestData> kRequestDataFields[] = {
    {orv::kSendIdOffset, &RequestData::sendId}, {RequestField(0), &RequestData::requestId},
    {RequestField(1), &RequestData::defineId},  {RequestField(2), &RequestData::objectId},
    {RequestField(3), &RequestData::period},    {RequestField(4), &RequestData::flags},
    {RequestField(5), &RequestData::origin},    {RequestField(6), &RequestData::interval},
    {RequestField(7), &RequestData::limit},
};
// Proves that the last field ends where the message does: a 16-byte header and eight fields of 4
// bytes make 48.
static_assert(RequestField(orv::kRequestFieldCount) == orv::kRequestDataSize);

// The values behind this header vary in length, so DecodeSetData copies them separately.
constexpr Field<SetData> kSetDataFields[] = {
    {orv::kSendIdOffset, &SetData::sendId},        {orv::kSetDefineIdOffset, &SetData::defineId},
    {orv::kSetObjectIdOffset, &SetData::objectId}, {orv::kSetFlagsOffset, &SetData::flags},
    {orv::kSetCountOffset, &SetData::count},       {orv::kSetUnitSizeOffset, &SetData::unitSize},
};

}  // namespace

// Gives a text for unknown types too, so the result can go straight into a %s.
const char* TypeName(uint32_t type) {
  switch (type) {
    case kTypeOpen: return "Open";
    case kTypeAddToDataDefinition: return "AddToDataDefinition";
    case kTypeRequestData: return "RequestDataOnSimObject";
    case kTypeSetData: return "SetDataOnSimObject";
    default: return "unknown";
  }
}

// Needs only the length field, so a bad length can be refused before the body is read. Sizes equal
// to either limit pass.
std::string CheckSize(uint32_t size) {
  if (size < kHeaderSize)
    return Format("size %u is below the header's %u bytes", size, kHeaderSize);
  if (size > kMaxMessageSize)
    return Format("size %u is above the limit of %u bytes", size, kMaxMessageSize);
  return std::string();
}

// Reads the version and type unconditionally, so the header must be present, which CheckSize
// ensures. size must be the number of bytes really held in message.
std::string CheckMessage(const uint8_t* message, uint32_t size) {
  uint32_t version = Get32(message + orv::kVersionOffset);
  uint32_t type = Get32(message + orv::kTypeOffset);
  if (version != kVersion) return Format("version %u (expected %u)", version, kVersion);
  uint32_t expected = 0;
  switch (type) {
    case kTypeOpen: expected = kOpenSize; break;
    case kTypeAddToDataDefinition: expected = kAddToDataDefinitionSize; break;
    case kTypeRequestData: expected = kRequestDataSize; break;
    case kTypeSetData: {
      // count and unitSize lie beyond the common header, so the longer header has to be there
      // before they are read.
      if (size < kSetDataHeaderSize) {
        return Format("SetDataOnSimObject of %u bytes is shorter than its %u-byte header", size,
                      kSetDataHeaderSize);
      }
      uint32_t count = Get32(message + orv::kSetCountOffset);
      uint32_t unitSize = Get32(message + orv::kSetUnitSizeOffset);
      // Multiplied in 64 bits: a count and unit size of 65536 each would give 0 in 32 bits, and a
      // bare header would then match.
      uint64_t n = static_cast<uint64_t>(count) * unitSize;
      // A count of 2 with unit size 8 needs 36 + 16 = 52 bytes. A count of 0 is accepted with the
      // header alone.
      if (kSetDataHeaderSize + n != size) {
        return Format("SetDataOnSimObject size %u does not match count %u x unit size %u + %u",
                      size, count, unitSize, kSetDataHeaderSize);
      }
      return std::string();
    }
    default: return Format("unknown message type 0x%08X", type);
  }
  // Has to come before the name checks, which search whole text fields at fixed offsets and rely
  // on the full size.
  if (size != expected) return Format("%s size %u (expected %u)", TypeName(type), size, expected);
  if (type == kTypeOpen && !Terminated(message + orv::kOpenNameOffset))
    return "Open: application name not terminated";
  if (type == kTypeAddToDataDefinition && (!Terminated(message + orv::kAddDatumNameOffset) ||
                                           !Terminated(message + orv::kAddUnitsNameOffset))) {
    return "AddToDataDefinition: datum or units name not terminated";
  }
  return std::string();
}

OpenMessage DecodeOpen(const uint8_t* message) {
  OpenMessage m;
  m.sendId = Get32(message + orv::kSendIdOffset);
  m.applicationName = Text(message + orv::kOpenNameOffset);
  // Ties the array in the struct to the number of words in the message, so the loop cannot write
  // past tail.
  static_assert(std::extent_v<decltype(OpenMessage::tail)> == orv::kOpenTailCount);
  for (uint32_t i = 0; i < orv::kOpenTailCount; ++i) {
    m.tail[i] = Get32(message + orv::kOpenTailOffset + 4 * i);
  }
  return m;
}

AddDatum DecodeAddDatum(const uint8_t* message) {
  AddDatum m = DecodeFields(message, kAddDatumFields);
  m.name = Text(message + orv::kAddDatumNameOffset);
  m.units = Text(message + orv::kAddUnitsNameOffset);
  // The epsilon is sent as the bits of a 32-bit float. They are copied unchanged, because
  // assigning the integer would convert its value instead.
  uint32_t bits = Get32(message + orv::kAddEpsilonOffset);
  std::memcpy(&m.epsilon, &bits, sizeof bits);
  return m;
}

RequestData DecodeRequestData(const uint8_t* message) {
  return DecodeFields(message, kRequestDataFields);
}

// size must be the one CheckMessage accepted; below the header size the range would run backwards.
// The values are copied, so the result does not depend on the message buffer afterwards.
SetData DecodeSetData(const uint8_t* message, uint32_t size) {
  SetData m = DecodeFields(message, kSetDataFields);
  m.data.assign(message + kSetDataHeaderSize, message + size);
  return m;
}

// Takes a checked message, as the decoders do. Names sent by the client go through Printable, so
// they cannot break the line or end their quotes early.
std::string DescribeMessage(const uint8_t* message, uint32_t size) {
  uint32_t type = Get32(message + orv::kTypeOffset);
  std::string head =
      Format("%s size=%u sendId=%u", TypeName(type), size, Get32(message + orv::kSendIdOffset));
  switch (type) {
    case kTypeOpen: {
      OpenMessage m = DecodeOpen(message);
      return head + Format(
                        " name=\"%s\" reserved=%u clientTag=0x%08X clientVersionMajor=%u "
                        "clientVersionMinor=%u clientBuildMajor=%u clientBuildMinor=%u",
                        Printable(m.applicationName).c_str(), m.tail[0], m.tail[1], m.tail[2],
                        m.tail[3], m.tail[4], m.tail[5]);
    }
    case kTypeAddToDataDefinition: {
      AddDatum m = DecodeAddDatum(message);
      return head + Format(" define=%u name=\"%s\" units=\"%s\" type=%u epsilon=%g datumId=%u",
                           m.defineId, Printable(m.name).c_str(), Printable(m.units).c_str(),
                           m.type, static_cast<double>(m.epsilon), m.datumId);
    }
    case kTypeRequestData: {
      RequestData m = DecodeRequestData(message);
      return head + Format(
                        " request=%u define=%u object=%u period=%u flags=0x%X origin=%u "
                        "interval=%u limit=%u",
                        m.requestId, m.defineId, m.objectId, m.period, m.flags, m.origin,
                        m.interval, m.limit);
    }
    case kTypeSetData: {
      SetData m = DecodeFields(message, kSetDataFields);  // the data itself is not needed
      return head + Format(" define=%u object=%u flags=0x%X count=%u unitSize=%u bytes=%u",
                           m.defineId, m.objectId, m.flags, m.count, m.unitSize,
                           size - kSetDataHeaderSize);
    }
    default: return head;
  }
}

std::vector<uint8_t> EncodeOpenReply(uint32_t hostId) {
  // The zero fill supplies the version numbers not set below, the last word and the padding behind
  // the name.
  std::vector<uint8_t> m(kOpenReplySize, 0);
  Put32(&m[orv::kSizeOffset], kOpenReplySize);
  Put32(&m[orv::kVersionOffset], kVersion);
  Put32(&m[orv::peer::kMessageIdOffset], kIdOpen);
  static const char kName[] = "orvsim";
  // sizeof counts the terminating nul as well. The name field takes 256 bytes from offset 12, so
  // the version numbers begin at 268.
  std::memcpy(&m[12], kName, sizeof kName);
  // Application version 1.0.0.0, protocol version 6.0.0.0.
  Put32(&m[268], 1);
  // The fifth of the eight version numbers, at 268 + 4 x 4 = 284. They end at 300, where the host
  // id follows.
  Put32(&m[284], kVersion);
  Put32(&m[kOpenReplyHostIdOffset], hostId);
  return m;
}

// Six 32-bit words, 24 bytes in all. sendId is that of the refused message, so the client can tell
// which of its calls failed.
std::vector<uint8_t> EncodeException(const Refusal& refusal, uint32_t sendId) {
  std::vector<uint8_t> m(kExceptionSize, 0);
  Put32(&m[0], kExceptionSize);
  Put32(&m[4], kVersion);
  Put32(&m[8], kIdException);
  Put32(&m[12], refusal.exception);
  Put32(&m[16], sendId);
  Put32(&m[20], refusal.argument);
  return m;
}

// Shows the values EncodeException writes, so the two have to change together. A code without a
// text of its own is shown as other.
std::string DescribeException(const Refusal& refusal, uint32_t sendId) {
  const char* what = refusal.exception == kExceptionUnknownDefinition ? "unknown definition"
                     : refusal.exception == kExceptionUnknownPeriod   ? "unknown period"
                                                                      : "other";
  return Format("Exception size=%u id=%u exception=%u (%s) sendId=%u argument=%u", kExceptionSize,
                kIdException, refusal.exception, what, sendId, refusal.argument);
}

std::string Printable(const std::string& text) {
  std::string out;
  // The unsigned type matters: as a negative char, a byte such as 0xE9 would be widened and print
  // as more than two hex digits.
  for (unsigned char c : text) {
    // The quote and backslash are escaped too, so that a quoted name has a clear end and an escape
    // cannot be mistaken for the client's own text: a"b becomes a\x22b.
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      out += Format("\\x%02X", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace orvsim::wire
