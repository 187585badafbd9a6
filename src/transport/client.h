// CClient: the connection half of every session. It owns one socket or one
// client end of a named pipe, opened for overlapped I/O and bound to the
// thread pool; the receive buffer and the frame buffer; the send queue; and
// the record of why the connection ended. The session (ClientClient) derives
// from it; the transport knows a session only through these virtuals.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>

#include "platform/lock_rank.h"
#include "platform/platform.h"
#include "transport/frame_buffer.h"
#include "transport/io_kind.h"
#include "transport/io_operation.h"
#include "transport/message_queue.h"

namespace orv {

enum TransportKind : uint32_t {
  TransportSocket = 0,
  TransportPipe = 1,
};

enum ConnectionState : uint32_t {
  StateDown = 0,
  StateConnected = 2,
};

// Why a connection went down; stored in `failed`.
enum DisconnectReason : uint32_t {
  ReasonOrderly = 0,
  ReasonFrameTooLong = 1,
  ReasonFrameBadLength = 2,
  ReasonFrameNoMemory = 3,
  ReasonNoBytes = 4,
  ReasonPeerGone = 5,
  ReasonIoNotIssued = 6,
  ReasonCancelled = 8,
  ReasonIoFailed = 9,
};

inline constexpr uint32_t kInitialReceiveCapacity = 2048;
inline constexpr uint32_t kReceiveGrowth = 2048;
inline constexpr uint32_t kReceiveCeiling = 0x100000;  // 1,048,576
// A stream of frames grows the receive window, by doubling, up to
// kReceiveWindowCap; past kReceiveWindowAnyFrames only while the window holds
// at most kReceiveWindowMostFrames of the largest frame, so that one read of
// small frames never queues more of them than a 64 KiB window would.
inline constexpr uint32_t kReceiveWindowCap = 256 << 10;
inline constexpr uint32_t kReceiveWindowAnyFrames = 64 << 10;
inline constexpr uint32_t kReceiveWindowMostFrames = 64;
inline constexpr uint32_t kDefaultMaxMessageSize = 1024;

// Received messages that the caller has not taken may hold at most this much
// memory (or four of the longest frames, if more) before reads pause; reads
// resume once the caller has taken it below half.
inline constexpr int64_t kReceiveBoundFloor = 8 << 20;
// What a received message held for the caller costs beyond its bytes: its
// queue node and the headers and rounding of its two allocations (for the
// smallest messages, as the library's heap gives them out).
inline constexpr int64_t kHeldMessageOverhead = 96;
inline constexpr int64_t HeldCost(uint32_t size) { return int64_t{size} + kHeldMessageOverhead; }

// A message that would take the bytes not yet written (the queued blocks and
// the write in flight) above this is refused: the peer is not reading.
inline constexpr uint64_t kSendBound = 8 << 20;

// What a completed operation came to: reason 0 when it transferred bytes,
// otherwise the reason and result that its disconnect records.
struct IoOutcome {
  uint32_t reason;
  HRESULT result;
};

// Source of connection serials; never hands out 0.
extern std::atomic<uint32_t> g_connectionSerial;
uint32_t TakeNextSerial();

class CClient {
 public:
  explicit CClient(TransportKind kind);
  virtual ~CClient();
  CClient(const CClient&) = delete;
  CClient& operator=(const CClient&) = delete;

  // Virtual operations, in slot order after the destructor.
  virtual void Reset();
  virtual void Disconnect(uint32_t reason, HRESULT result);
  // Returns the memory it now holds for the caller (HeldCost of what it
  // queued, 0 when it keeps nothing), which counts toward the receive bound.
  virtual int OnMessage(FrameBuffer* frame);
  // Called once after every read that brought bytes, when its frames have
  // been handed to OnMessage and before the next read is issued or the
  // connection disconnects for a bad frame.
  virtual void OnReceiveData() {}

  // Connection objects come from the global allocator, through the seam.
  static void* operator new(size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* p) noexcept;
  static void operator delete(void* p, const std::nothrow_t&) noexcept;

  // Creates the send queue's lock; false when memory runs out. Part of
  // construction, kept apart because it can fail.
  bool CreateQueues();

  // Takes the open endpoint; false when the receive buffer or the frame
  // buffer cannot be allocated (nothing is then held and the endpoint is the
  // caller's to close).
  bool InitConnection(uintptr_t endpoint, uint32_t maxMessageSize, bool nagleOff);
  bool IsBroken() const { return failed.load(std::memory_order_acquire) != 0; }

  // Reference counting. Release returns true when it dropped the last
  // reference and destroyed the object.
  void AddRef();
  bool Release();

  // Endpoint opening (endpoint.cpp): false on success, true on failure.
  bool ConnectEndpoint(int family, const char* address, const char* service,
                       uint32_t maxReceiveSize, bool nagleOff);

  // Receive path (receive.cpp; the cutting in receive_window.cpp).
  void PostReceive();
  // A read's completion (from OnIoComplete): hands its frames on and issues
  // the next read, or disconnects.
  void ReadCompleted(IoOutcome outcome, DWORD bytes);
  FrameResult ExtractFrame();
  // Sizes the window for the next read, from what the last one brought.
  void FitReceiveWindow(bool filled, uint32_t largestFrame);
  // Counts what one read's frames left held for the caller, on the pool
  // thread that cut them. With mayPause, a total above receiveBound pauses
  // reads: false is returned and the next read is the caller's to issue.
  bool HoldReceived(int64_t cost, bool mayPause);
  // Gives back what the caller has taken; true when this ended a pause (the
  // total is below half the bound): the caller then issues the next read.
  bool ReleaseReceived(int64_t cost);
  // Whether reads are paused now (for tests and diagnostics).
  bool ReceivePaused() const { return (receiveHeld.load(std::memory_order_acquire) & 1) != 0; }

  // Send queue (send_queue.cpp). *writeNotIssued, when given, is set when
  // the write that this call started could not be issued (the connection is
  // then down with reason 6), so that a caller can tell its own block's fate
  // from a break on a completion thread.
  bool QueueSend(SendBlock* block, bool* writeNotIssued = nullptr);
  // Starts the next write unless one is in flight; a write which could not
  // be issued is reported in *writeError (0 otherwise), so that the caller
  // disconnects once it has left connectionLock.
  bool SendNext(bool fromCompletion, DWORD* writeError);
  // A write's completion (from OnIoComplete), whatever its status: its bytes
  // are written or lost, and bytes that Reset left to it are freed. When
  // written and the connection is connected, the next block is started (as
  // SendNext(true)); otherwise the connection disconnects.
  void WriteCompleted(IoOutcome outcome);

  bool IsConnected() const { return state.load(std::memory_order_acquire) == StateConnected; }
  SOCKET Socket() const { return static_cast<SOCKET>(handle); }

  // Fields, in order. Who owns each: the atomics are read and changed by
  // any thread; writeInFlight, inFlightData, writeBuf, writeOp,
  // writeOutstanding and freeWhenWritten under connectionLock; the receive
  // window (recvBuffer to recvFloor, frameBuffer, readOp, readBuf) by the
  // read path, the one thread running the outstanding read's issue or
  // completion (readPending says when); kind, io, lockReady, disableNagle,
  // maxMessageSize and receiveBound are set by the opening caller before the
  // first operation is issued and only read after; handle too, except that
  // the one Disconnect that takes the state down clears it (CloseEndpoint).
  // The lock order is in docs/ARCHITECTURE.md.
  uintptr_t handle;  // socket or pipe handle; all bits set when there is none
  std::atomic<uint32_t> state;
  std::atomic<uint32_t> lastError;
  std::atomic<int32_t> failureResult;
  const TransportKind kind;
  MessageQueue sendQueue;
  bool writeInFlight;
  uint8_t* recvBuffer;
  uint8_t* recvEnd;
  uint8_t* recvStart;
  bool lockReady;
  CRITICAL_SECTION connectionLock;
  uint32_t recvCapacity;
  // The window that one frame has needed (never less than the first): the
  // window returns to it once a stream of frames has been drained.
  uint32_t recvFloor;
  FrameBuffer* frameBuffer;
  bool disableNagle;
  IoOperation readOp;
  WSABUF readBuf;
  IoOperation writeOp;
  uint8_t* inFlightData;
  WSABUF writeBuf;
  std::atomic<uint32_t> serial;
  uint32_t maxMessageSize;
  std::atomic<int32_t> refCount;
  std::atomic<uint32_t> failed;
  // The calls of this connection's kind of endpoint.
  const IoKind* const io;
  // A read is outstanding, or its completion is still using the receive
  // window. A Reset then leaves the window to the read path: a close resets
  // the connection while its last read may be completing on a pool thread.
  std::atomic<bool> readPending;
  // The endpoint stays open while an operation issued on it is outstanding:
  // closed under one, its handle value can go to a new endpoint before the
  // operation ends, and some systems then carry the old operation's bytes
  // to or from that endpoint. One hold for the connection and one for each
  // outstanding operation; Disconnect moves the handle to closingHandle and
  // cancels its operations, and the last hold to go closes it.
  std::atomic<uint32_t> endpointHolds;
  std::atomic<uintptr_t> closingHandle;
  // Bytes handed to QueueSend and not yet written: the queued blocks and the
  // write in flight. The data calls refuse a message that would take it
  // above kSendBound.
  std::atomic<uint64_t> unwrittenBytes;
  // A write was issued and its completion has not been handled yet; under
  // connectionLock. The system may read the write's bytes until then, even
  // once it has been cancelled.
  bool writeOutstanding;
  // Reset left inFlightData to the outstanding write's completion to free.
  bool freeWhenWritten;
  // Reads pause while the received messages held for the caller cost more
  // than this.
  int64_t receiveBound;
  // Twice the memory that received messages held for the caller cost, plus
  // 1 while reads are paused. The pool thread adds a read's messages once it
  // has queued them and sets the 1 when the total is above the bound, in one
  // read-modify-write; the caller subtracts what it took (in steps, see
  // dispatch.cpp) and, when that brings the total below half with the 1
  // set, clears it in another and issues the read. Every change is a
  // read-modify-write of this one word, so a pause and the take that ends
  // it cannot miss each other. Apart from the fields that pool threads
  // change on every read.
  unsigned char heldApart[64];
  std::atomic<int64_t> receiveHeld;
  unsigned char heldApartAfter[64];

  // An operation on the endpoint completed, or could not be issued.
  void ReleaseEndpointHold();

 protected:
  // The CClient steps of Reset and Disconnect, for the overrides.
  void ResetConnection();
  void DisconnectConnection(uint32_t reason, HRESULT result);
  // TCP_NODELAY on a socket when disableNagle is set.
  void ApplyNagleSetting();

 private:
  // Issues op's read or write of buffer with a reference and an endpoint
  // hold for it; called under connectionLock. On failure the hold is given
  // back and the error returned; the reference is the caller's to drop.
  DWORD IssueOperation(IoOperation& op, WSABUF* buffer);
  // The read's frames, each handed to OnMessage; what they left held for
  // the caller is added to *held. Returns the result that ended the loop.
  // filled: the read took all the room it was given; the window is then
  // sized for the next read.
  FrameResult HandOnFrames(int64_t* held, bool filled);
  // After a read's frames: the next read, a pause, or a disconnect for a
  // bad frame.
  void ContinueReading(FrameResult last, int64_t held);
  // The teardown that precedes destruction when the last reference goes.
  void TeardownConnection();
  void MakeEvent(IoOperation& op);
  void CloseEvent(IoOperation& op);
  // Hands the handle to closingHandle, cancels its operations and gives up
  // the connection's hold.
  void CloseEndpoint();
  // Closes closingHandle, once.
  void CloseClosingHandle();
};

// Holds a connection's lock for a scope, when the connection has one: one
// whose endpoint never opened has none.
class ConnectionLock {
 public:
  explicit ConnectionLock(CClient& connection)
      : held_(connection.lockReady ? &connection.connectionLock : nullptr, LockRank::Connection) {}

 private:
  RankedSection held_;
};

// The completion routine bound to every handle (completion_routine.cpp).
void CALLBACK OnIoComplete(DWORD status, DWORD bytes, OVERLAPPED* overlapped);
// The NTSTATUS that a completion's status stands for: some systems deliver
// the Win32 error code instead (ERROR_BROKEN_PIPE for STATUS_PIPE_BROKEN,
// ...); values of 0x10000 and above pass unchanged (completion_routine.cpp).
NTSTATUS CompletionStatusFromCode(DWORD code);

// Starts Winsock once per process (endpoint.cpp).
extern std::atomic<bool> g_winsockStarted;
bool EnsureWinsock();

}  // namespace orv
