// The text of each event of the trace: the messages the library sends,
// decoded field by field, and the records of the public header decoded from
// what is received; anything else shows its first bytes in hex.
#include <cstddef>
#include <cstring>

#include "OrvastrellSimConnect.h"
#include "platform/format_bounded.h"
#include "trace/trace.h"
#include "trace/trace_sink.h"
#include "wire/message_format.h"
#include "wire/simulator_peer.h"

namespace orv {

namespace {

// Bytes shown of a message that is not decoded, or of data values.
constexpr size_t kShownBytes = 32;

void Endpoint(TraceLine& line, int family, const char* address, const char* service) {
  if (!address) address = "";
  if (!service) service = "";
  if (family == 0) {
    const char* server = address[0] != '\0' ? address : peer::kLocalServer;
    char name[peer::kNamedPipeCapacity + 64];
    if (service[0] == '\0') {
      FormatBounded(name, sizeof name, peer::kDefaultPipeFormat, server);
    } else {
      FormatBounded(name, sizeof name, peer::kNamedPipeFormat, server, service);
    }
    line.Text("pipe ").Quoted(name, sizeof name);
    return;
  }
  line.Text(family == kAfInet6 ? "IPv6 " : "IPv4 ").Text(address);
  if (service[0] != '\0') line.Text(" port ").Text(service);
}

const char* AttemptOutcomeText(uint32_t outcome) {
  switch (outcome) {
    case TraceAttemptConnected: return "connected";
    case TraceAttemptFailed: return "failed";
    case TraceAttemptNoPort: return "not made, no port";
    case TraceAttemptNoWinsock: return "failed, the socket layer did not start";
    case TraceAttemptNoSession: return "failed, no memory for a session";
    default: return "unknown outcome";
  }
}

// The values of DisconnectReason (transport/client.h).
const char* BreakReasonText(uint32_t reason) {
  switch (reason) {
    case 1: return "a frame longer than the maximum message size";
    case 2: return "a frame length below 4";
    case 3: return "no memory for a frame";
    case 4: return "the simulator closed the connection";
    case 5: return "the simulator's end is gone";
    case 6: return "a read or write could not be issued";
    case 8: return "the operation was cancelled";
    case 9: return "a read or write failed";
    default: return "unknown";
  }
}

uint32_t Field(const uint8_t* message, uint32_t offset) { return GetU32(message + offset); }

void Named(TraceLine& line, const char* name, uint32_t value) {
  line.Char(' ').Text(name).Char(' ').Dec(value);
}

// The body of a sent message, after its header.
void SentBody(TraceLine& line, const uint8_t* m, uint32_t size, uint32_t type) {
  switch (type) {
    case kTypeOpen:
      if (size < kOpenMessageSize) break;
      line.Text(": name ").Quoted(reinterpret_cast<const char*>(m + kOpenNameOffset),
                                  kTextFieldSize);
      line.Text(" version ").Dec(Field(m, kOpenMajorOffset)).Char('.');
      line.Dec(Field(m, kOpenMinorOffset));
      return;
    case kTypeAddToDataDefinition: {
      if (size < kAddToDataDefinitionSize) break;
      line.Char(':');
      Named(line, "define", Field(m, kAddDefineIdOffset));
      line.Text(" datum ").Quoted(reinterpret_cast<const char*>(m + kAddDatumNameOffset),
                                  kTextFieldSize);
      line.Text(" units ").Quoted(reinterpret_cast<const char*>(m + kAddUnitsNameOffset),
                                  kTextFieldSize);
      Named(line, "type", Field(m, kAddDatumTypeOffset));
      uint32_t bits = Field(m, kAddEpsilonOffset);
      float epsilon;
      static_assert(sizeof epsilon == sizeof bits);
      std::memcpy(&epsilon, &bits, sizeof epsilon);
      line.Text(" epsilon ").Float(epsilon);
      Named(line, "datum-id", Field(m, kAddDatumIdOffset));
      return;
    }
    case kTypeRequestDataOnSimObject: {
      if (size < kRequestDataSize) break;
      static const char* const kNames[kRequestFieldCount] = {
          "request", "define", "object", "period", "flags", "origin", "interval", "limit"};
      line.Char(':');
      for (uint32_t i = 0; i < kRequestFieldCount; ++i) {
        Named(line, kNames[i], Field(m, kRequestFieldsOffset + 4 * i));
      }
      return;
    }
    case kTypeSetDataOnSimObject:
      if (size < kSetDataFixedSize) break;
      line.Char(':');
      Named(line, "define", Field(m, kSetDefineIdOffset));
      Named(line, "object", Field(m, kSetObjectIdOffset));
      Named(line, "flags", Field(m, kSetFlagsOffset));
      Named(line, "count", Field(m, kSetCountOffset));
      Named(line, "unit-size", Field(m, kSetUnitSizeOffset));
      line.Text(" data ");
      line.Bytes(m + kSetDataFixedSize, size - kSetDataFixedSize, kShownBytes);
      return;
    default: break;
  }
  if (size > kMessageHeaderSize) {
    line.Text(": ").Bytes(m + kMessageHeaderSize, size - kMessageHeaderSize, kShownBytes);
  }
}

const char* SentName(uint32_t type) {
  switch (type) {
    case kTypeOpen: return "Open";
    case kTypeAddToDataDefinition: return "AddToDataDefinition";
    case kTypeRequestDataOnSimObject: return "RequestDataOnSimObject";
    case kTypeSetDataOnSimObject: return "SetDataOnSimObject";
    default: return nullptr;
  }
}

const char* Via(bool host) { return host ? " via the host" : ""; }

const char* Times(uint32_t n) { return n == 1 ? " time" : " times"; }

void ReceivedBody(TraceLine& line, const uint8_t* m, uint32_t size, uint32_t id) {
  switch (id) {
    case ORVASTRELL_RECV_ID_OPEN:
      if (size < ORVASTRELL_RECEIVED_OPEN_SIZE) break;
      line.Text(": application ");
      line.Quoted(
          reinterpret_cast<const char*>(m + offsetof(OrvastrellReceivedOpen, applicationName)),
          sizeof(OrvastrellReceivedOpen::applicationName));
      line.Text(" version ");
      for (uint32_t i = 0; i < 4; ++i) {
        if (i) line.Char('.');
        line.Dec(Field(m, offsetof(OrvastrellReceivedOpen, applicationVersionMajor) + 4 * i));
      }
      line.Text(" interface ");
      for (uint32_t i = 0; i < 4; ++i) {
        if (i) line.Char('.');
        line.Dec(Field(m, offsetof(OrvastrellReceivedOpen, interfaceVersionMajor) + 4 * i));
      }
      Named(line, "host-id", Field(m, offsetof(OrvastrellReceivedOpen, hostId)));
      return;
    case ORVASTRELL_RECV_ID_EXCEPTION:
      if (size < ORVASTRELL_RECEIVED_EXCEPTION_SIZE) break;
      line.Char(':');
      Named(line, "exception", Field(m, offsetof(OrvastrellReceivedException, exception)));
      Named(line, "send-id", Field(m, offsetof(OrvastrellReceivedException, sendId)));
      Named(line, "argument", Field(m, offsetof(OrvastrellReceivedException, argument)));
      return;
    case ORVASTRELL_RECV_ID_SIMOBJECT_DATA:
      if (size < ORVASTRELL_RECEIVED_DATA_SIZE) break;
      line.Char(':');
      Named(line, "request", Field(m, offsetof(OrvastrellReceivedData, requestId)));
      Named(line, "object", Field(m, offsetof(OrvastrellReceivedData, objectId)));
      Named(line, "define", Field(m, offsetof(OrvastrellReceivedData, defineId)));
      Named(line, "flags", Field(m, offsetof(OrvastrellReceivedData, flags)));
      Named(line, "entry", Field(m, offsetof(OrvastrellReceivedData, entryNumber)));
      Named(line, "of", Field(m, offsetof(OrvastrellReceivedData, outOf)));
      Named(line, "datums", Field(m, offsetof(OrvastrellReceivedData, defineCount)));
      line.Text(" values ");
      line.Bytes(m + ORVASTRELL_RECEIVED_DATA_SIZE, size - ORVASTRELL_RECEIVED_DATA_SIZE,
                 kShownBytes);
      return;
    default: break;
  }
  if (size > peer::kMinDispatchedMessage) {
    line.Text(": ").Bytes(m + peer::kMinDispatchedMessage, size - peer::kMinDispatchedMessage,
                          kShownBytes);
  }
}

const char* ReceivedName(uint32_t id) {
  switch (id) {
    case ORVASTRELL_RECV_ID_OPEN: return "Open";
    case ORVASTRELL_RECV_ID_EXCEPTION: return "Exception";
    case ORVASTRELL_RECV_ID_SIMOBJECT_DATA: return "SimObjectData";
    default: return nullptr;
  }
}

}  // namespace

void WriteOpenAttempt(int family, const char* address, const char* service, uint32_t outcome,
                      DWORD error) {
  NoteAttempt(family, address, service);
  TraceLine line;
  line.Text("open-attempt ");
  Endpoint(line, family, address, service);
  line.Text(": ").Text(AttemptOutcomeText(outcome));
  if (outcome == TraceAttemptFailed) line.Text(", system error ").Dec(error);
  EmitTraceLine(nullptr, line);
}

void WriteConnected(const void* session) {
  NameSession(session);
  int family;
  const char* address;
  const char* service;
  LatestAttempt(&family, &address, &service);
  TraceLine line;
  line.Text("connected ");
  Endpoint(line, family, address, service);
  EmitTraceLine(session, line);
}

void WriteSent(const void* session, const uint8_t* bytes, size_t size, bool toHost) {
  size_t at = 0;
  while (at < size) {
    const uint8_t* m = bytes + at;
    size_t left = size - at;
    uint32_t length = left >= kMessageHeaderSize ? Field(m, kSizeOffset) : 0;
    TraceLine line;
    if (length < kMessageHeaderSize || length > left) {
      // Not a whole message: its bytes as they are.
      line.Text("sent").Text(Via(toHost)).Text(" bytes ").Dec(left).Text(": ");
      line.Bytes(m, left, kShownBytes);
      EmitTraceLine(session, line);
      return;
    }
    uint32_t type = Field(m, kTypeOffset);
    line.Text("sent").Text(Via(toHost)).Char(' ');
    if (const char* name = SentName(type)) {
      line.Text(name);
    } else {
      line.Text("type ").Hex(type);
    }
    Named(line, "size", length);
    Named(line, "send-id", Field(m, kSendIdOffset));
    SentBody(line, m, length, type);
    EmitTraceLine(session, line);
    at += length;
  }
}

void WriteReceived(const void* session, const uint8_t* message, uint32_t size, bool fromHost) {
  TraceLine line;
  line.Text("received").Text(Via(fromHost)).Char(' ');
  if (!message || size < peer::kMinDispatchedMessage) {
    line.Text("bytes ").Dec(size);
    if (message) line.Text(": ").Bytes(message, size, kShownBytes);
    EmitTraceLine(session, line, !fromHost);
    return;
  }
  uint32_t id = Field(message, peer::kMessageIdOffset);
  if (const char* name = ReceivedName(id)) {
    line.Text(name);
  } else {
    line.Text("id ").Dec(id);
  }
  Named(line, "size", size);
  Named(line, "version", Field(message, kVersionOffset));
  ReceivedBody(line, message, size, id);
  EmitTraceLine(session, line, !fromHost);
}

void WriteWindowPosted(const void* session, HWND window, uint32_t message) {
  TraceLine line;
  line.Text("notify window ").Hex(reinterpret_cast<uintptr_t>(window));
  line.Text(" message ").Hex(message).Text(" posted 1 time");
  EmitTraceLine(session, line);
}

void WriteEventSignalled(const void* session, HANDLE event, uint32_t times) {
  TraceLine line;
  line.Text("notify event ").Hex(reinterpret_cast<uintptr_t>(event));
  line.Text(" signalled ").Dec(times).Text(Times(times));
  EmitTraceLine(session, line);
}

void WriteNotifySkipped(const void* session) {
  TraceLine line;
  line.Text("notify skipped: no window and no event");
  EmitTraceLine(session, line);
}

void WriteBreak(const void* session, uint32_t reason, DWORD systemError, HRESULT result) {
  TraceLine line;
  line.Text("break reason ").Dec(reason).Text(" (").Text(BreakReasonText(reason)).Text("): ");
  line.Text("result ").Hex(static_cast<uint32_t>(result), 8);
  line.Text(", system error ").Dec(systemError);
  EmitTraceLine(session, line);
}

void WriteReadNotified(const void* session, bool notifying, HWND window, uint32_t message,
                       HANDLE event, uint32_t signals) {
  uint32_t messages = TakeUnnotified(session);
  if (messages == 0) return;  // a read that ended no message
  TraceLine line;
  if (!notifying) {
    line.Text("notify skipped: no window and no event");
    EmitTraceLine(session, line);
    return;
  }
  if (window && message) {
    line.Text("notify window ").Hex(reinterpret_cast<uintptr_t>(window));
    line.Text(" message ").Hex(message).Text(" posted ").Dec(messages).Text(Times(messages));
    EmitTraceLine(session, line);
  }
  if (event && signals != 0) WriteEventSignalled(session, event, signals);
}

void WriteClosed(const void* session) {
  TraceLine line;
  line.Text("close");
  EmitClosedLine(session, line);
}

}  // namespace orv
