// Helpers for the transport tests: a CClient that records what it is handed,
// a hand-driven connection whose reads and writes are issued through fake
// seam rows, so that completions can be delivered by the test, and a
// connection to a real loopback peer of each kind.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/seam.h"
#include "support/test_peer.h"
#include "transport/client.h"

namespace orv::test {

// A connection that keeps a copy of every frame handed to OnMessage and of
// every disconnect, and that becomes connected on Reset as a session does.
class RecordingClient : public CClient {
 public:
  explicit RecordingClient(TransportKind kind) : CClient(kind) {}

  void Reset() override {
    ResetConnection();
    state.store(StateConnected, std::memory_order_release);
  }
  void Disconnect(uint32_t reason, HRESULT result) override {
    DisconnectConnection(reason, result);
    std::lock_guard<std::mutex> guard(mutex_);
    reasons_.push_back(reason);
    changed_.notify_all();
  }
  int OnMessage(FrameBuffer* frame) override {
    std::lock_guard<std::mutex> guard(mutex_);
    messages_.emplace_back(frame->data, frame->data + frame->length);
    changed_.notify_all();
    return 0;
  }

  std::vector<std::vector<uint8_t>> Messages() {
    std::lock_guard<std::mutex> guard(mutex_);
    return messages_;
  }
  std::vector<uint32_t> Reasons() {
    std::lock_guard<std::mutex> guard(mutex_);
    return reasons_;
  }
  bool WaitMessages(size_t count, int timeoutMs = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return messages_.size() >= count; });
  }
  bool WaitDisconnect(int timeoutMs = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return !reasons_.empty(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<uint8_t>> messages_;
  std::vector<uint32_t> reasons_;
};

// A new connection from the global allocator with one reference, the test's.
inline RecordingClient* NewClient(TransportKind kind) {
  auto* client = new (std::nothrow) RecordingClient(kind);
  if (!client) return nullptr;
  if (!client->CreateQueues()) {
    delete client;
    return nullptr;
  }
  client->AddRef();
  return client;
}

// Waits until only the test's reference is left (every read and write has
// completed and dropped its own).
inline bool WaitForOnlyOurReference(CClient* client, int timeoutMs = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (client->refCount.load() != 1) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A SendBlock holding a copy of bytes.
inline SendBlock* NewBlock(const std::vector<uint8_t>& bytes) {
  auto* block = new (std::nothrow) SendBlock();
  block->data = static_cast<uint8_t*>(g_platform.malloc(bytes.size()));
  std::memcpy(block->data, bytes.data(), bytes.size());
  block->size = static_cast<uint32_t>(bytes.size());
  return block;
}

// Winsock must be running for real sockets on Windows.
inline void StartSockets() { ASSERT_TRUE(EnsureWinsock()); }

// A connection driven by hand: its endpoint is a made-up handle, reads and
// writes are recorded by fake WSARecv/ReadFile/WSASend/WriteFile rows that
// leave them pending, and the test completes them with OnIoComplete.
class DrivenConnection : public ::testing::Test {
 protected:
  static constexpr uintptr_t kFakeHandle = 0x7A11;

  struct Issued {
    uint8_t* buffer;
    uint32_t length;
  };
  static std::vector<Issued>& Reads() {
    static std::vector<Issued> v;
    return v;
  }
  static std::vector<Issued>& Writes() {
    static std::vector<Issued> v;
    return v;
  }
  // The error that the next read or write fails with at once (0: pending).
  static DWORD& NextReadError() {
    static DWORD e = 0;
    return e;
  }
  static DWORD& NextWriteError() {
    static DWORD e = 0;
    return e;
  }
  // Operations issued and not yet completed by the test.
  static int& OutstandingReads() {
    static int n = 0;
    return n;
  }
  static int& OutstandingWrites() {
    static int n = 0;
    return n;
  }
  static void NoteRead(uint8_t* buffer, uint32_t length) {
    Reads().push_back({buffer, length});
    if (!NextReadError()) ++OutstandingReads();
    g_platform.SetLastError(NextReadError() ? NextReadError() : ERROR_IO_PENDING);
  }
  static void NoteWrite(uint8_t* buffer, uint32_t length) {
    Writes().push_back({buffer, length});
    if (!NextWriteError()) ++OutstandingWrites();
    g_platform.SetLastError(NextWriteError() ? NextWriteError() : ERROR_IO_PENDING);
  }

  static int FakeWSARecv(SOCKET, LPWSABUF b, DWORD, LPDWORD, LPDWORD, LPWSAOVERLAPPED,
                         LPWSAOVERLAPPED_COMPLETION_ROUTINE) {
    NoteRead(reinterpret_cast<uint8_t*>(b->buf), b->len);
    return SOCKET_ERROR;
  }
  static BOOL FakeReadFile(HANDLE, LPVOID buffer, DWORD length, LPDWORD, LPOVERLAPPED) {
    NoteRead(static_cast<uint8_t*>(buffer), length);
    return FALSE;
  }
  static int FakeWSASend(SOCKET, LPWSABUF b, DWORD, LPDWORD, DWORD, LPWSAOVERLAPPED,
                         LPWSAOVERLAPPED_COMPLETION_ROUTINE) {
    NoteWrite(reinterpret_cast<uint8_t*>(b->buf), b->len);
    return SOCKET_ERROR;
  }
  static BOOL FakeWriteFile(HANDLE, LPCVOID buffer, DWORD length, LPDWORD, LPOVERLAPPED) {
    NoteWrite(static_cast<uint8_t*>(const_cast<void*>(buffer)), length);
    return FALSE;
  }
  static int FakeShutdown(SOCKET, int) { return 0; }
  static int FakeCloseSocket(SOCKET) { return 0; }
  static BOOL FakeCancelIoEx(HANDLE, LPOVERLAPPED) { return TRUE; }
  static BOOL FakeCloseHandle(HANDLE h) {
    if (reinterpret_cast<uintptr_t>(h) == kFakeHandle) return TRUE;
    return g_platform.CloseHandle.Default()(h);
  }

  void SetUp() override {
    Reads().clear();
    Writes().clear();
    NextReadError() = 0;
    NextWriteError() = 0;
    OutstandingReads() = 0;
    OutstandingWrites() = 0;
  }

  void TearDown() override {
    if (client_) {
      // Complete whatever is still outstanding, so that only our reference
      // is left, then let the connection go.
      NextReadError() = ERROR_NOT_ENOUGH_MEMORY;  // issue nothing new
      NextWriteError() = ERROR_NOT_ENOUGH_MEMORY;
      while (OutstandingReads() > 0) CompleteRead(STATUS_CANCELLED, 0);
      while (OutstandingWrites() > 0) CompleteWrite(STATUS_CANCELLED, 0);
      client_->Reset();
      EXPECT_EQ(client_->refCount.load(), 1);
      client_->Release();
      client_ = nullptr;
    }
  }

  // A connected connection of the given kind, with its first read issued.
  RecordingClient* Open(TransportKind kind, uint32_t maxMessageSize) {
    SetUp();
    client_ = NewClient(kind);
    if (!client_ || !client_->InitConnection(kFakeHandle, maxMessageSize, false)) return nullptr;
    client_->Reset();
    client_->PostReceive();
    return client_;
  }

  // Completes the outstanding read with status and bytes.
  void CompleteRead(DWORD status, DWORD bytes) {
    --OutstandingReads();
    OnIoComplete(status, bytes, &client_->readOp.overlapped);
  }
  void CompleteWrite(DWORD status, DWORD bytes) {
    --OutstandingWrites();
    OnIoComplete(status, bytes, &client_->writeOp.overlapped);
  }

  // Delivers bytes as the system would: each read takes what fits in the
  // free space it was given, and completes.
  void Feed(const std::vector<uint8_t>& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      ASSERT_EQ(OutstandingReads(), 1) << "no read outstanding at byte " << at;
      Issued read = Reads().back();
      ASSERT_GT(read.length, 0u);
      size_t n = std::min<size_t>(read.length, bytes.size() - at);
      std::memcpy(read.buffer, bytes.data() + at, n);
      at += n;
      CompleteRead(0, static_cast<DWORD>(n));
    }
  }

  RecordingClient* client_ = nullptr;

  ScopedSeam<decltype(g_platform.WSARecv)> recv_{g_platform.WSARecv, &FakeWSARecv};
  ScopedSeam<decltype(g_platform.ReadFile)> read_{g_platform.ReadFile, &FakeReadFile};
  ScopedSeam<decltype(g_platform.WSASend)> send_{g_platform.WSASend, &FakeWSASend};
  ScopedSeam<decltype(g_platform.WriteFile)> write_{g_platform.WriteFile, &FakeWriteFile};
  ScopedSeam<decltype(g_platform.shutdown)> shutdown_{g_platform.shutdown, &FakeShutdown};
  ScopedSeam<decltype(g_platform.closesocket)> closesocket_{g_platform.closesocket,
                                                            &FakeCloseSocket};
  ScopedSeam<decltype(g_platform.CancelIoEx)> cancel_{g_platform.CancelIoEx, &FakeCancelIoEx};
  ScopedSeam<decltype(g_platform.CloseHandle)> close_{g_platform.CloseHandle, &FakeCloseHandle};
};

// The kinds of real endpoint that a connection runs on, as test parameters.
enum PeerKind { Tcp4, Tcp6, Pipe };

inline std::string PeerKindName(const ::testing::TestParamInfo<PeerKind>& info) {
  static const char* const kNames[] = {"Tcp4", "Tcp6", "Pipe"};
  return kNames[static_cast<int>(info.param)];
}

// A connection to a TestPeer of the parameter's kind. Listen starts the peer,
// Connect opens the connection and has the peer accept it; TearDown closes
// it and waits until its reads and writes have dropped their references.
class LiveConnection : public ::testing::TestWithParam<PeerKind> {
 protected:
  // tag goes into the pipe's name, so that test programs do not meet.
  void Listen(const char* tag) {
    StartSockets();
    peer_ = GetParam() == Pipe ? TestPeer::ListenPipe(TestPeer::UniquePipeName(tag))
                               : TestPeer::ListenTcp(GetParam() == Tcp6);
    ASSERT_NE(peer_, nullptr);
  }
  void Connect(uint32_t maxMessageSize, bool disableNagle = false) {
    client_ = NewClient(peer_->IsPipe() ? TransportPipe : TransportSocket);
    ASSERT_NE(client_, nullptr);
    ASSERT_FALSE(client_->ConnectEndpoint(peer_->Family(), peer_->Address(),
                                          peer_->Service().c_str(), maxMessageSize, disableNagle));
    server_ = peer_->Accept();
    ASSERT_GE(server_, 0);
  }
  void TearDown() override {
    if (!client_) return;
    client_->Disconnect(ReasonOrderly, S_OK);
    EXPECT_TRUE(WaitForOnlyOurReference(client_));
    client_->Reset();
    client_->Release();
  }

  std::unique_ptr<TestPeer> peer_;
  RecordingClient* client_ = nullptr;
  int server_ = -1;
};

}  // namespace orv::test
