// CClient: construction, InitConnection, Reset, Disconnect, reference counting
// and the teardown that precedes destruction.
#include "transport/client.h"

#include <cstring>

#include "trace/trace.h"

namespace orv {

std::atomic<uint32_t> g_connectionSerial{0};

// Adds 1, stepping over 0, as one atomic step across every connection.
uint32_t TakeNextSerial() {
  uint32_t current = g_connectionSerial.load(std::memory_order_relaxed);
  uint32_t next;
  do {
    next = current + 1;
    if (next == 0) next = 1;
  } while (!g_connectionSerial.compare_exchange_weak(current, next, std::memory_order_relaxed));
  return next;
}

void* CClient::operator new(size_t size, const std::nothrow_t&) noexcept {
  return g_platform.operatorNew(size);
}
void CClient::operator delete(void* p) noexcept { g_platform.operatorDelete(p); }
void CClient::operator delete(void* p, const std::nothrow_t&) noexcept {
  g_platform.operatorDelete(p);
}

CClient::CClient(TransportKind transportKind)
    : handle(kNoHandle),
      state(StateDown),
      lastError(0),
      failureResult(0),
      kind(transportKind),
      writeInFlight(false),
      recvBuffer(nullptr),
      recvEnd(nullptr),
      recvStart(nullptr),
      lockReady(false),
      recvCapacity(0),
      recvFloor(0),
      frameBuffer(nullptr),
      disableNagle(false),
      inFlightData(nullptr),
      serial(0),
      maxMessageSize(kDefaultMaxMessageSize),
      refCount(0),
      failed(0),
      io(transportKind == TransportPipe ? &kPipeIo : &kSocketIo),
      readPending(false),
      endpointHolds(1),
      closingHandle(kNoHandle),
      unwrittenBytes(0),
      writeOutstanding(false),
      freeWhenWritten(false),
      receiveBound(kReceiveBoundFloor),
      heldApart{},
      receiveHeld(0),
      heldApartAfter{} {
  std::memset(&connectionLock, 0, sizeof connectionLock);
  std::memset(&readOp, 0, sizeof readOp);
  std::memset(&writeOp, 0, sizeof writeOp);
  readBuf = WSABUF{};
  writeBuf = WSABUF{};
}

bool CClient::CreateQueues() { return sendQueue.Create(); }

CClient::~CClient() {
  sendQueue.Destroy();
  CloseEvent(readOp);
  CloseEvent(writeOp);
}

void CClient::CloseEvent(IoOperation& op) {
  if (op.overlapped.hEvent) {
    g_platform.CloseHandle(op.overlapped.hEvent);
    op.overlapped.hEvent = nullptr;
  }
}

bool CClient::InitConnection(uintptr_t endpoint, uint32_t maxSize, bool nagleOff) {
  void* buffer = g_platform.operatorNew(kInitialReceiveCapacity);
  void* frame = buffer ? g_platform.operatorNew(sizeof(FrameBuffer)) : nullptr;
  if (!frame) {
    g_platform.operatorDelete(buffer);
    return false;
  }
  handle = endpoint;
  endpointHolds.store(1, std::memory_order_relaxed);
  maxMessageSize = maxSize;
  disableNagle = nagleOff;
  int64_t longestFrame = maxSize < kReceiveCeiling ? maxSize : kReceiveCeiling;
  receiveBound = 4 * longestFrame > kReceiveBoundFloor ? 4 * longestFrame : kReceiveBoundFloor;
  receiveHeld.store(0, std::memory_order_relaxed);
  recvBuffer = static_cast<uint8_t*>(buffer);
  recvCapacity = recvFloor = kInitialReceiveCapacity;
  failed.store(0, std::memory_order_release);
  std::memset(&readOp.overlapped, 0, sizeof readOp.overlapped);
  std::memset(&writeOp.overlapped, 0, sizeof writeOp.overlapped);
  readOp.owner = this;
  readOp.isWrite = false;
  writeOp.owner = this;
  writeOp.isWrite = true;
  inFlightData = nullptr;
  state.store(StateDown, std::memory_order_release);
  frameBuffer = new (frame) FrameBuffer();
  g_platform.InitializeCriticalSection(&connectionLock);
  lockReady = true;
  return true;
}

void CClient::Reset() { ResetConnection(); }

void CClient::ResetConnection() {
  unwrittenBytes.fetch_sub(sendQueue.ClearSendQueue(), std::memory_order_relaxed);
  {
    ConnectionLock lock(*this);
    if (writeOutstanding) {
      // A cancelled write's bytes may still be read by the system until its
      // completion is delivered: the completion frees them, and until then
      // no other write may start.
      freeWhenWritten = true;
    } else {
      g_platform.free(inFlightData);
      inFlightData = nullptr;
      writeInFlight = false;
    }
    serial.store(TakeNextSerial(), std::memory_order_release);
    if (!readPending.load(std::memory_order_acquire)) recvStart = recvEnd = recvBuffer;
  }
  if (io->eventPerOperation) {
    MakeEvent(writeOp);
    MakeEvent(readOp);
  }
}

// Nothing waits on the event: completions arrive through the thread pool
// either way. A failed creation is reported and leaves the member empty.
void CClient::MakeEvent(IoOperation& op) {
  op.overlapped.hEvent = g_platform.CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!op.overlapped.hEvent) {
    (g_platform.printf)("CreateEvent failed with %d.\n",
                        static_cast<int>(g_platform.GetLastError()));
  }
}

void CClient::ApplyNagleSetting() {
  if (disableNagle) io->disableNagle(handle);
}

void CClient::Disconnect(uint32_t reason, HRESULT result) { DisconnectConnection(reason, result); }

namespace {

// E_UNEXPECTED: a failure that came with no code of its own.
constexpr HRESULT kUnexpectedFailure = static_cast<HRESULT>(0x8000FFFFu);

// The result a failing disconnect records: negative, and never E_FAIL, which
// the entry points also give for an empty queue or an unknown handle.
HRESULT RecordedFailure(HRESULT result) {
  if (result < 0 && result != E_FAIL) return result;
  auto code = static_cast<uint32_t>(result);
  // A system error code (a read or write that could not be issued, or a
  // completion code with no status of its own): its HRESULT.
  if (code != 0 && code < 0x10000) return static_cast<HRESULT>(0x80070000u | code);
  return kUnexpectedFailure;
}

}  // namespace

void CClient::DisconnectConnection(uint32_t reason, HRESULT result) {
  // The thread's error is read before anything else can change it. Reason 6
  // comes with the code of the call that failed, which is kept as it is.
  DWORD threadError = 0;
  if (reason == ReasonIoNotIssued) {
    threadError = static_cast<DWORD>(result);
  } else if (reason != 0) {
    threadError = io->lastError();
  }
  uint32_t oldState;
  {
    ConnectionLock lock(*this);
    oldState = state.exchange(StateDown, std::memory_order_acq_rel);
    serial.store(0, std::memory_order_release);
    // Recorded under the lock: a second failing disconnect, which records
    // nothing and marks the connection broken, cannot then be seen before
    // the first one's result.
    if (oldState == StateConnected && reason != 0) {
      lastError.store(threadError, std::memory_order_relaxed);
      failureResult.store(RecordedFailure(result), std::memory_order_relaxed);
    }
  }
  if (oldState == StateConnected && reason != 0)
    TraceBreak(this, reason, threadError, failureResult.load(std::memory_order_relaxed));
  if (oldState == StateConnected) {
    CloseEndpoint();
    CloseEvent(readOp);
    CloseEvent(writeOp);
  }
  failed.store(reason, std::memory_order_release);
}

void CClient::CloseEndpoint() {
  // A connection reset after closing has no endpoint left to close.
  if (handle != kNoHandle) {
    closingHandle.store(handle, std::memory_order_relaxed);
    uintptr_t closing = handle;
    handle = kNoHandle;
    // Ends the outstanding read and write, whichever thread issued them.
    // When nothing could be cancelled, or the cancel failed, nothing is
    // transferring: the endpoint is closed now.
    if (!io->cancel(closing)) CloseClosingHandle();
    ReleaseEndpointHold();
  }
}

int CClient::OnMessage(FrameBuffer*) { return 0; }

void CClient::ReleaseEndpointHold() {
  if (endpointHolds.fetch_sub(1, std::memory_order_acq_rel) == 1) CloseClosingHandle();
}

void CClient::CloseClosingHandle() {
  uintptr_t closing = closingHandle.exchange(kNoHandle, std::memory_order_acq_rel);
  if (closing != kNoHandle) io->close(closing);
}

void CClient::AddRef() { refCount.fetch_add(1, std::memory_order_relaxed); }

bool CClient::Release() {
  if (refCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
  TeardownConnection();
  delete this;
  return true;
}

void CClient::TeardownConnection() {
  sendQueue.ClearSendQueue();
  // The bytes of the last write, when no Reset came after it. Its completion
  // has been handled: the write held a reference until then.
  g_platform.free(inFlightData);
  inFlightData = nullptr;
  g_platform.operatorDelete(recvBuffer);
  recvBuffer = nullptr;
  if (frameBuffer) {
    g_platform.free(frameBuffer->data);
    frameBuffer->~FrameBuffer();
    g_platform.operatorDelete(frameBuffer);
    frameBuffer = nullptr;
  }
  recvStart = recvEnd = nullptr;
  recvCapacity = recvFloor = 0;
  if (lockReady) {
    g_platform.DeleteCriticalSection(&connectionLock);
    lockReady = false;
  }
}

}  // namespace orv
