// A registered session whose connection is "connected" with no endpoint
// behind it: writes are captured from WSASend and completed by hand, reads are
// fed into the receive window and completed by hand. No network, no pool
// thread: everything runs on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "session/close_session.h"
#include "session/registry.h"
#include "support/seam.h"
#include "transport/client.h"
#include "wire/byte_order.h"
#include "wire/simulator_peer.h"

namespace orv::test {

using Bytes = std::vector<uint8_t>;

// Little-endian builder for expected and received messages.
class ByteWriter {
 public:
  ByteWriter& U32(uint32_t v) {
    uint8_t b[4];
    PutU32(b, v);
    return Raw(b, sizeof b);
  }
  ByteWriter& Raw(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
    return *this;
  }
  // A 256-byte text field: the text, then zeros.
  ByteWriter& Text(const std::string& s) {
    Bytes field(256, 0);
    std::memcpy(field.data(), s.data(), s.size() < 255 ? s.size() : 255);
    bytes_.insert(bytes_.end(), field.begin(), field.end());
    return *this;
  }
  ByteWriter& Zeros(size_t n) {
    bytes_.insert(bytes_.end(), n, 0);
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

inline uint32_t ReadU32(const uint8_t* p) { return GetU32(p); }

// A received message: its length, then `id` in its place, then filler.
inline Bytes Received(uint32_t length, uint32_t id, uint8_t fill = 0x5A) {
  Bytes b(length, fill);
  uint8_t field[4];
  PutU32(field, length);
  std::memcpy(b.data(), field, length < 4 ? length : 4);
  if (length >= peer::kMinDispatchedMessage) PutU32(b.data() + peer::kMessageIdOffset, id);
  return b;
}

// The fake wire shared by every FakeConnection: writes by socket value, and
// the number of reads issued on each.
struct FakeWire {
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::pair<SOCKET, Bytes>>& Writes() {
    static std::vector<std::pair<SOCKET, Bytes>> w;
    return w;
  }
  static std::vector<std::pair<SOCKET, int>>& Reads() {
    static std::vector<std::pair<SOCKET, int>> r;
    return r;
  }
  static int& ReadsOn(SOCKET s) {
    for (auto& r : Reads())
      if (r.first == s) return r.second;
    Reads().push_back({s, 0});
    return Reads().back().second;
  }

  static int Send(SOCKET s, LPWSABUF bufs, DWORD count, LPDWORD, DWORD, LPWSAOVERLAPPED,
                  LPWSAOVERLAPPED_COMPLETION_ROUTINE) {
    Bytes data;
    for (DWORD i = 0; i < count; ++i) {
      auto* p = reinterpret_cast<const uint8_t*>(bufs[i].buf);
      data.insert(data.end(), p, p + bufs[i].len);
    }
    std::lock_guard<std::mutex> lock(Mutex());
    Writes().push_back({s, std::move(data)});
    return 0;  // completes later, by hand
  }
  static int Recv(SOCKET s, LPWSABUF, DWORD, LPDWORD, LPDWORD, LPWSAOVERLAPPED,
                  LPWSAOVERLAPPED_COMPLETION_ROUTINE) {
    std::lock_guard<std::mutex> lock(Mutex());
    ++ReadsOn(s);
    return 0;  // completes later, by hand
  }
  static int Shutdown(SOCKET, int) { return 0; }
  static int CloseSocket(SOCKET) { return 0; }
  static BOOL CancelIoEx(HANDLE, LPOVERLAPPED) { return TRUE; }
};

class FakeConnection {
 public:
  explicit FakeConnection(uintptr_t socketValue = 0x5151, uint32_t maxMessageSize = 4096)
      : send_(g_platform.WSASend, &FakeWire::Send),
        recv_(g_platform.WSARecv, &FakeWire::Recv),
        shutdown_(g_platform.shutdown, &FakeWire::Shutdown),
        closesocket_(g_platform.closesocket, &FakeWire::CloseSocket),
        cancel_(g_platform.CancelIoEx, &FakeWire::CancelIoEx),
        socket_(static_cast<SOCKET>(socketValue)) {
    session_ = CreateSession(TransportSocket);
    EXPECT_NE(session_, nullptr);
    if (!session_) return;
    EXPECT_TRUE(session_->InitConnection(socketValue, maxMessageSize, false));
    session_->Reset();  // through the virtual table: connected
    session_->PostReceive();
  }
  ~FakeConnection() { Close(); }
  FakeConnection(const FakeConnection&) = delete;
  FakeConnection& operator=(const FakeConnection&) = delete;

  ClientClient* session() const { return session_; }
  HANDLE handle() const { return reinterpret_cast<HANDLE>(session_); }

  // The writes issued since the last call, in order; each is completed in
  // turn, which starts the next queued one.
  std::vector<Bytes> TakeWrites() {
    std::vector<Bytes> out;
    for (;;) {
      Bytes next;
      bool found = false;
      {
        std::lock_guard<std::mutex> lock(FakeWire::Mutex());
        auto& writes = FakeWire::Writes();
        for (auto it = writes.begin(); it != writes.end(); ++it) {
          if (it->first == socket_) {
            next = std::move(it->second);
            writes.erase(it);
            found = true;
            break;
          }
        }
      }
      if (!found) break;
      auto length = static_cast<DWORD>(next.size());
      out.push_back(std::move(next));
      OnIoComplete(0, length, &session_->writeOp.overlapped);
    }
    return out;
  }

  // All bytes written since the last call, joined.
  Bytes TakeSent() {
    Bytes all;
    for (const Bytes& w : TakeWrites()) all.insert(all.end(), w.begin(), w.end());
    return all;
  }

  bool ReadOutstanding() {
    std::lock_guard<std::mutex> lock(FakeWire::Mutex());
    return FakeWire::ReadsOn(socket_) > 0;
  }

  // Completes the outstanding read with these bytes.
  void Receive(const Bytes& bytes) {
    ASSERT_TRUE(ReadOutstanding());
    ASSERT_LE(bytes.size(), session_->readBuf.len);
    std::memcpy(session_->readBuf.buf, bytes.data(), bytes.size());
    Complete(0, static_cast<DWORD>(bytes.size()));
  }

  // Completes the outstanding read with a status and no bytes (0 bytes with
  // status 0: the peer closed the connection).
  void CompleteRead(DWORD status) {
    ASSERT_TRUE(ReadOutstanding());
    Complete(status, 0);
  }

  // Closes the session by hand, as the close does (the message handed out
  // last is given back), and drops every reference the test holds: the
  // creator's, and those of a write or read still outstanding.
  void Close() {
    if (!session_) return;
    TakeWrites();
    // The library's own close, without its pause.
    {
      test::ScopedSeam noPause(
          g_platform.Sleep, +[](DWORD) {});
      EXPECT_EQ(CloseSession(handle()), 0u);
    }
    ClientClient* s = session_;
    session_ = nullptr;
    bool read = false;
    {
      std::lock_guard<std::mutex> lock(FakeWire::Mutex());
      read = FakeWire::ReadsOn(socket_) > 0;
      FakeWire::ReadsOn(socket_) = 0;
    }
    if (read) OnIoComplete(static_cast<DWORD>(STATUS_CANCELLED), 0, &s->readOp.overlapped);
    ReleaseSession(s);
  }

 private:
  void Complete(DWORD status, DWORD bytes) {
    {
      std::lock_guard<std::mutex> lock(FakeWire::Mutex());
      --FakeWire::ReadsOn(socket_);
    }
    OnIoComplete(status, bytes, &session_->readOp.overlapped);
  }

  ScopedSeam<decltype(g_platform.WSASend)> send_;
  ScopedSeam<decltype(g_platform.WSARecv)> recv_;
  ScopedSeam<decltype(g_platform.shutdown)> shutdown_;
  ScopedSeam<decltype(g_platform.closesocket)> closesocket_;
  ScopedSeam<decltype(g_platform.CancelIoEx)> cancel_;
  SOCKET socket_;
  ClientClient* session_ = nullptr;
};

}  // namespace orv::test
