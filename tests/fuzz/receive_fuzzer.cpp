// Fuzzes the receive path: a connection set up by hand, whose reads are
// "issued" by fake seam rows and completed here with OnIoComplete, is fed an
// arbitrary byte stream in arbitrary chunks with arbitrary completion
// statuses. A reference cutter applied to the same stream says which frames
// must be handed on, in which completion, and which disconnect must follow.
//
// Input:
//   byte 0        bit 0: pipe (else socket); bit 1: OnMessage takes the
//                 frame's memory, as a session does; bit 2: the next four
//                 bytes are maxMessageSize as they stand, else maxMessageSize
//                 is the next two bytes; bit 3: a long stream (up to
//                 kLongStreamBytes, enough for the largest frame), else up to
//                 kShortStreamBytes, which is much faster to fuzz
//   then records, each:
//     op byte     bits 0-2: status: 0-4 success; 5 one of kStatuses (index in
//                 the next byte); 6 the next four bytes; 7 success, but the
//                 connection is closed (orderly Disconnect) while the read is
//                 pending. Bit 3: fill (else literal)
//     literal     two-byte length, then that many bytes of the stream
//     fill        four-byte length (cut to what is left of the total), then
//                 the chunk's first byte; each next byte is one more
//   A record's bytes arrive over as many completions as the free space of
//   the receive buffer needs; the record's status goes with the first.
#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "platform/platform.h"
#include "support/seam.h"
#include "transport/client.h"

namespace {

using orv::CClient;
using orv::FrameBuffer;
using orv::g_platform;
using orv::fuzz::FuzzInput;
using orv::test::ScopedSeam;

constexpr uintptr_t kFakeHandle = 0x7A11;
constexpr uintptr_t kFakeEvent = 0x7E00;
constexpr uint32_t kCeiling = 1048576;
constexpr uint32_t kGrowth = 2048;
// The receive window doubles up to kWindowCap for frames of any length,
// and on up to kLargeWindowCap while it holds at most kMostFramesPerRead of
// the largest frame.
constexpr uint32_t kWindowCap = 64 * 1024;
constexpr uint32_t kLargeWindowCap = 256 * 1024;
constexpr size_t kMostFramesPerRead = 64;
constexpr size_t kShortStreamBytes = 64 * 1024;
constexpr size_t kLongStreamBytes = kCeiling + 128 * 1024;
constexpr int kMaxCompletions = 4096;

// Completion statuses worth trying: NTSTATUS values and the Win32 codes that
// some systems deliver in their place.
constexpr uint32_t kStatuses[] = {
    0x80000005,  // STATUS_BUFFER_OVERFLOW
    0xC000014B,  // STATUS_PIPE_BROKEN
    0xC0000120,  // STATUS_CANCELLED
    0xC00000B0,  // STATUS_PIPE_DISCONNECTED
    0xC000013C,  // STATUS_REMOTE_DISCONNECT
    0xC000020D,  // STATUS_CONNECTION_RESET
    0xC0000241,  // STATUS_CONNECTION_ABORTED
    0xC000013E,  // STATUS_LINK_FAILED
    109,         // ERROR_BROKEN_PIPE
    233,         // ERROR_PIPE_NOT_CONNECTED
    234,         // ERROR_MORE_DATA
    64,          // ERROR_NETNAME_DELETED
    995,         // ERROR_OPERATION_ABORTED
    1236,        // ERROR_CONNECTION_ABORTED
    997,         // ERROR_IO_PENDING
    1,
};

// What the fake read rows saw.
struct IssuedRead {
  int outstanding = 0;  // issued and not yet completed
  int issuedNow = 0;    // issued since the last reset of this counter
  uint8_t* buffer = nullptr;
  uint32_t length = 0;
  OVERLAPPED* overlapped = nullptr;
};
IssuedRead g_read;

void NoteRead(uintptr_t endpoint, uint8_t* buffer, uint32_t length, OVERLAPPED* overlapped) {
  FUZZ_REQUIRE(endpoint == kFakeHandle, "read on handle %#lx",
               static_cast<unsigned long>(endpoint));
  FUZZ_REQUIRE(g_read.outstanding == 0, "a second read was issued while one is outstanding");
  ++g_read.outstanding;
  ++g_read.issuedNow;
  g_read.buffer = buffer;
  g_read.length = length;
  g_read.overlapped = overlapped;
  g_platform.SetLastError(ERROR_IO_PENDING);
}

int FakeWSARecv(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD, LPDWORD flags,
                LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  FUZZ_REQUIRE(count == 1 && flags && *flags == 0 && routine == nullptr, "WSARecv with %u buffers",
               static_cast<unsigned>(count));
  NoteRead(static_cast<uintptr_t>(s), reinterpret_cast<uint8_t*>(buffers->buf), buffers->len,
           overlapped);
  return SOCKET_ERROR;
}
BOOL FakeReadFile(HANDLE h, LPVOID buffer, DWORD length, LPDWORD, LPOVERLAPPED overlapped) {
  NoteRead(reinterpret_cast<uintptr_t>(h), static_cast<uint8_t*>(buffer), length, overlapped);
  return FALSE;
}
int FakeShutdown(SOCKET, int) { return 0; }
int FakeCloseSocket(SOCKET) { return 0; }
BOOL FakeCancelIoEx(HANDLE, LPOVERLAPPED) { return TRUE; }
BOOL FakeCloseHandle(HANDLE) { return TRUE; }
HANDLE FakeCreateEvent(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR) {
  return reinterpret_cast<HANDLE>(kFakeEvent);
}

struct DisconnectCall {
  uint32_t reason;
  HRESULT result;
};

// A connection that records every frame handed on and every disconnect.
class Probe : public CClient {
 public:
  Probe(orv::TransportKind kind, bool takeData) : CClient(kind), takeData_(takeData) {}

  void Disconnect(uint32_t reason, HRESULT result) override {
    disconnects.push_back({reason, result});
    CClient::Disconnect(reason, result);
  }

  int OnMessage(FrameBuffer* frame) override {
    for (const DisconnectCall& d : disconnects) {
      FUZZ_REQUIRE(d.reason == orv::ReasonOrderly, "frame handed on after disconnect reason %u",
                   d.reason);
    }
    FUZZ_REQUIRE(frame == frameBuffer, "OnMessage given another buffer");
    FUZZ_REQUIRE(frame->data != nullptr && frame->length >= 4 && frame->capacity >= frame->length,
                 "frame length %u capacity %u data %p", frame->length, frame->capacity,
                 static_cast<void*>(frame->data));
    frames.emplace_back(frame->data, frame->data + frame->length);
    if (takeData_) {
      g_platform.free(frame->data);
      frame->data = nullptr;
      frame->capacity = 0;
      frame->length = 0;
    }
    return 0;
  }

  std::vector<std::vector<uint8_t>> frames;
  std::vector<DisconnectCall> disconnects;

 private:
  bool takeData_;
};

// Cuts the same stream the simple way: every whole frame, in order, and the
// first bad length field.
class ReferenceCutter {
 public:
  explicit ReferenceCutter(uint32_t limit) : limit_(limit) {}

  // Adds bytes and appends every frame now whole to out. Returns 0 while more
  // bytes are needed, else the disconnect reason (1 too long, 2 too short).
  uint32_t Feed(const uint8_t* bytes, size_t count, std::vector<std::vector<uint8_t>>& out) {
    pending_.insert(pending_.end(), bytes, bytes + count);
    for (;;) {
      size_t available = pending_.size() - start_;
      if (available < 4) break;
      const uint8_t* p = pending_.data() + start_;
      uint32_t length = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
      if (length > limit_) return orv::ReasonFrameTooLong;
      if (length < 4) return orv::ReasonFrameBadLength;
      if (available < length) break;
      out.emplace_back(p, p + length);
      start_ += length;
    }
    if (start_ > 0 && start_ * 2 >= pending_.size()) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(start_));
      start_ = 0;
    }
    return 0;
  }

  const uint8_t* Pending() const { return pending_.data() + start_; }
  size_t PendingSize() const { return pending_.size() - start_; }

 private:
  uint32_t limit_;
  std::vector<uint8_t> pending_;
  size_t start_ = 0;
};

// The NTSTATUS that a completion's code stands for.
uint32_t AsNtStatus(uint32_t code) {
  switch (code) {
    case 109: return 0xC000014B;
    case 233: return 0xC00000B0;
    case 64: return 0xC000020D;
    case 995: return 0xC0000120;
    case 234: return 0x80000005;
    case 1236: return 0xC0000241;
    default: return code;
  }
}

// The disconnect that a completion's status causes before any byte is
// looked at; reason 0 when the bytes are taken.
DisconnectCall StatusOutcome(bool pipe, uint32_t code) {
  uint32_t status = AsNtStatus(code);
  if (status == 0 || (pipe && status == 0x80000005)) return {0, 0};
  uint32_t reason = orv::ReasonIoFailed;
  switch (status) {
    case 0xC00000B0:
    case 0xC000013C:
    case 0xC000014B:
    case 0xC000020D: reason = orv::ReasonPeerGone; break;
    case 0xC0000120: reason = orv::ReasonCancelled; break;
    default: break;
  }
  return {reason, static_cast<HRESULT>(status)};
}

// The bytes of one record: taken from the input, or made on demand.
struct Chunk {
  const uint8_t* literal;  // null for a fill
  uint8_t first;           // a fill's first byte
  size_t count;

  void Produce(size_t offset, size_t n, uint8_t* out) const {
    if (literal) {
      if (n) std::memcpy(out, literal + offset, n);
      return;
    }
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + offset + i);
  }
};

class Run {
 public:
  Run(Probe* connection, bool pipe, uint32_t limit, size_t streamLimit)
      : c_(connection), pipe_(pipe), reference_(limit), streamLimit_(streamLimit) {}

  bool ReadPending() const { return g_read.outstanding == 1; }
  bool Done() const { return done_ || completions_ >= kMaxCompletions; }
  size_t StreamRoom() const { return streamLimit_ - streamBytes_; }

  // Delivers the chunk's bytes from offset on, as many as the issued read
  // has room for, as one completion with the given code; returns the number
  // delivered.
  size_t Complete(uint32_t code, const Chunk& chunk, size_t offset, bool closeFirst) {
    FUZZ_REQUIRE(ReadPending(), "no read outstanding");
    FUZZ_REQUIRE(g_read.overlapped == &c_->readOp.overlapped,
                 "read issued with another OVERLAPPED");
    FUZZ_REQUIRE(g_read.buffer == c_->recvEnd && g_read.length >= 1 &&
                     g_read.length == c_->recvCapacity - (c_->recvEnd - c_->recvBuffer),
                 "read of %u bytes at offset %ld, capacity %u", g_read.length,
                 static_cast<long>(g_read.buffer - c_->recvBuffer), c_->recvCapacity);
    size_t n = chunk.count - offset < g_read.length ? chunk.count - offset : g_read.length;
    delivered_.resize(n);
    chunk.Produce(offset, n, delivered_.data());
    if (n) std::memcpy(g_read.buffer, delivered_.data(), n);
    const uint8_t* bytes = delivered_.data();
    ++completions_;
    streamBytes_ += n;

    std::vector<DisconnectCall> expectedDisconnects;
    bool connected = true;
    if (closeFirst) {
      c_->Disconnect(orv::ReasonOrderly, S_OK);
      expectedDisconnects.push_back({orv::ReasonOrderly, S_OK});
      connected = false;
    }
    DisconnectCall byStatus = StatusOutcome(pipe_, code);
    std::vector<std::vector<uint8_t>> expectedFrames;
    if (byStatus.reason != 0) {
      expectedDisconnects.push_back(byStatus);
    } else if (n == 0) {
      expectedDisconnects.push_back({orv::ReasonNoBytes, static_cast<HRESULT>(0xC000013E)});
    } else {
      uint32_t reason = reference_.Feed(bytes, n, expectedFrames);
      if (reason != 0) {
        expectedDisconnects.push_back({reason, E_ABORT});
      }
    }
    bool expectRead = connected && expectedDisconnects.empty();

    size_t framesBefore = c_->frames.size();
    size_t disconnectsBefore = c_->disconnects.size() - (closeFirst ? 1 : 0);
    OVERLAPPED* overlapped = g_read.overlapped;
    g_read.outstanding = 0;
    g_read.issuedNow = 0;
    orv::OnIoComplete(code, static_cast<DWORD>(n), overlapped);

    // The frames of this completion, whole and in order.
    size_t handed = c_->frames.size() - framesBefore;
    FUZZ_REQUIRE(handed == expectedFrames.size(),
                 "completion %d (code %#x, %zu bytes) handed on %zu frames, expected %zu",
                 completions_, code, n, handed, expectedFrames.size());
    for (size_t i = 0; i < handed; ++i) {
      largestFrame_ = std::max(largestFrame_, expectedFrames[i].size());
      FUZZ_REQUIRE(c_->frames[framesBefore + i] == expectedFrames[i],
                   "frame %zu of completion %d differs (length %zu, expected %zu)", i, completions_,
                   c_->frames[framesBefore + i].size(), expectedFrames[i].size());
    }
    // The disconnects, with their reasons and results.
    size_t disconnected = c_->disconnects.size() - disconnectsBefore;
    FUZZ_REQUIRE(disconnected == expectedDisconnects.size(),
                 "completion %d (code %#x, %zu bytes): %zu disconnects, expected %zu (first "
                 "reason %u)",
                 completions_, code, n, disconnected, expectedDisconnects.size(),
                 expectedDisconnects.empty() ? 0u : expectedDisconnects[0].reason);
    for (size_t i = 0; i < disconnected; ++i) {
      const DisconnectCall& got = c_->disconnects[disconnectsBefore + i];
      FUZZ_REQUIRE(got.reason == expectedDisconnects[i].reason &&
                       got.result == expectedDisconnects[i].result,
                   "completion %d: disconnect reason %u result %#x, expected %u %#x", completions_,
                   got.reason, static_cast<unsigned>(got.result), expectedDisconnects[i].reason,
                   static_cast<unsigned>(expectedDisconnects[i].result));
    }
    FUZZ_REQUIRE(g_read.issuedNow == (expectRead ? 1 : 0), "completion %d issued %d reads",
                 completions_, g_read.issuedNow);
    FUZZ_REQUIRE(c_->refCount.load() == (expectRead ? 2 : 1), "refCount %d after completion %d",
                 c_->refCount.load(), completions_);
    if (expectRead) CheckWindow();
    if (!expectRead) done_ = true;
    return n;
  }

 private:
  // The receive window holds exactly the bytes that no frame has taken (and
  // starts over at the buffer's start once they are all taken), and the
  // buffer grew only as far as a single waiting frame needed.
  void CheckWindow() {
    FUZZ_REQUIRE(c_->recvBuffer <= c_->recvStart && c_->recvStart <= c_->recvEnd &&
                     c_->recvEnd < c_->recvBuffer + c_->recvCapacity,
                 "window [%ld, %ld) of %u", static_cast<long>(c_->recvStart - c_->recvBuffer),
                 static_cast<long>(c_->recvEnd - c_->recvBuffer), c_->recvCapacity);
    size_t waiting = static_cast<size_t>(c_->recvEnd - c_->recvStart);
    FUZZ_REQUIRE(waiting != 0 || c_->recvStart == c_->recvBuffer,
                 "an empty window left at offset %ld",
                 static_cast<long>(c_->recvStart - c_->recvBuffer));
    FUZZ_REQUIRE(waiting == reference_.PendingSize() &&
                     std::memcmp(c_->recvStart, reference_.Pending(), waiting) == 0,
                 "window holds %zu bytes, expected %zu", waiting, reference_.PendingSize());
    if (waiting > mostWaiting_) mostWaiting_ = waiting;
    // The buffer grows by one step when a frame's start fills it, and by
    // doubling when whole frames fill it, up to the cap that the largest
    // frame allows, so it is never larger than both that cap and one step
    // over the most bytes ever waiting.
    size_t byFrames = mostWaiting_ + kGrowth;
    size_t cap = std::max<size_t>(
        kWindowCap, std::min<size_t>(kLargeWindowCap, kMostFramesPerRead * largestFrame_));
    FUZZ_REQUIRE(c_->recvCapacity % kGrowth == 0 && c_->recvCapacity <= kCeiling &&
                     c_->recvCapacity <= std::max(byFrames, cap),
                 "capacity %u with at most %zu bytes waiting and frames of at most %zu",
                 c_->recvCapacity, mostWaiting_, largestFrame_);
  }

  Probe* c_;
  bool pipe_;
  ReferenceCutter reference_;
  size_t streamLimit_;
  int completions_ = 0;
  size_t streamBytes_ = 0;
  size_t mostWaiting_ = 0;
  size_t largestFrame_ = 0;  // the longest frame handed on so far
  bool done_ = false;
  std::vector<uint8_t> delivered_;
};

void Drive(FuzzInput& in, Run& run) {
  while (!in.Empty() && !run.Done()) {
    uint8_t op = in.U8();
    uint32_t code = 0;
    bool closeFirst = false;
    switch (op & 7) {
      case 5: code = kStatuses[in.U8() % (sizeof kStatuses / sizeof kStatuses[0])]; break;
      case 6: code = in.U32(); break;
      case 7: closeFirst = true; break;
      default: break;
    }
    Chunk chunk{nullptr, 0, 0};
    size_t room = run.StreamRoom();
    if (op & 8) {
      uint32_t wanted = in.U32();
      chunk.count = wanted < room ? wanted : room;
      chunk.first = in.U8();
    } else {
      size_t wanted = in.U16();
      chunk.literal = in.Bytes(wanted < room ? wanted : room, &chunk.count);
    }
    // The first completion carries the record's status; the rest of the
    // bytes follow in plain successful completions.
    size_t done = run.Complete(code, chunk, 0, closeFirst);
    while (done < chunk.count && !run.Done()) done += run.Complete(0, chunk, done, false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScopedSeam recv(g_platform.WSARecv, &FakeWSARecv);
  ScopedSeam read(g_platform.ReadFile, &FakeReadFile);
  ScopedSeam shut(g_platform.shutdown, &FakeShutdown);
  ScopedSeam closeSocket(g_platform.closesocket, &FakeCloseSocket);
  ScopedSeam cancel(g_platform.CancelIoEx, &FakeCancelIoEx);
  ScopedSeam closeHandle(g_platform.CloseHandle, &FakeCloseHandle);
  ScopedSeam createEvent(g_platform.CreateEventA, &FakeCreateEvent);
  g_read = IssuedRead{};

  FuzzInput in(data, size);
  uint8_t flags = in.U8();
  bool pipe = flags & 1;
  uint32_t maxMessageSize = (flags & 4) ? in.U32() : in.U16();
  uint32_t limit = maxMessageSize < kCeiling ? maxMessageSize : kCeiling;

  auto* connection =
      new (std::nothrow) Probe(pipe ? orv::TransportPipe : orv::TransportSocket, flags & 2);
  FUZZ_REQUIRE(connection != nullptr, "out of memory");
  FUZZ_REQUIRE(connection->CreateQueues(), "CreateQueues failed");
  connection->AddRef();  // ours, until the end
  FUZZ_REQUIRE(connection->InitConnection(kFakeHandle, maxMessageSize, false),
               "InitConnection failed");
  connection->Reset();
  connection->state.store(orv::StateConnected);
  connection->PostReceive();
  FUZZ_REQUIRE(g_read.outstanding == 1 && connection->refCount.load() == 2,
               "first read not issued");

  Run run(connection, pipe, limit, (flags & 8) ? kLongStreamBytes : kShortStreamBytes);
  Drive(in, run);

  // Close with the read still pending, as closing a session does: the read
  // then completes as cancelled and drops its reference.
  if (run.ReadPending()) {
    connection->Disconnect(orv::ReasonOrderly, S_OK);
    OVERLAPPED* overlapped = g_read.overlapped;
    g_read.outstanding = 0;
    orv::OnIoComplete(STATUS_CANCELLED, 0, overlapped);
    FUZZ_REQUIRE(g_read.outstanding == 0, "read issued after close");
  }
  FUZZ_REQUIRE(connection->refCount.load() == 1, "refCount %d at the end",
               connection->refCount.load());
  FUZZ_REQUIRE(connection->Release(), "last reference did not destroy the connection");
  return 0;
}
