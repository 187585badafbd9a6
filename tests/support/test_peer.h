// TestPeer: a loopback server that plays the simulator's side of a
// connection in tests, on real sockets and pipes of the test process.
//
//   auto peer = TestPeer::ListenTcp(/*ipv6=*/false);      // or ListenPipe(...)
//   client->ConnectEndpoint(peer->Family(), peer->Address(), peer->Service().c_str(), 1024, false);
//   int c = peer->Accept();                 // index of the accepted client
//   peer->Send(c, MakeFrame(16, 0xAB));     // or SendSplit(c, bytes, {3, 9})
//   peer->ReadAtLeast(c, 20);               // what the client wrote, in Received(c)
//   peer->Close(c);                         // or Abort(c) for a TCP reset
//
// Kinds:
// - TCP on 127.0.0.1 or ::1 at a port chosen by the system.
// - A named pipe on the local machine: on Windows a real named-pipe server
//   (CreateNamedPipeA); on Linux a Unix-domain listener at the path that the
//   library's pipe stand-in connects to (orv::posix::PipeSocketPath).
//
// All calls are made from the test's threads and wait at most the time-out
// given (milliseconds); nothing runs in the background. The peer closes
// everything it holds when destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orv::test {

class TestPeer {
 public:
  // A TCP listener on 127.0.0.1 (ipv6 false) or ::1; null on failure.
  static std::unique_ptr<TestPeer> ListenTcp(bool ipv6);
  // A pipe server for "\\.\pipe\<name>"; null on failure. With
  // singleInstance, one client at a time can be waiting or connected, so that
  // Occupy() makes the pipe busy.
  static std::unique_ptr<TestPeer> ListenPipe(const std::string& name, bool singleInstance = false);
  // A pipe name that no other test process uses.
  static std::string UniquePipeName(const char* tag);

  ~TestPeer();
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  // The arguments for CClient::ConnectEndpoint: family (Windows values: 2,
  // 23, or 0 for a pipe), address ("127.0.0.1", "::1" or "." for a pipe) and
  // service (the port as text, or the pipe's name).
  int Family() const;
  const char* Address() const;
  std::string Service() const;
  bool IsPipe() const { return kind_ == Kind::Pipe; }
  // "\\.\pipe\<name>" for a pipe peer.
  std::string FullPipeName() const;

  // Waits for the next client; returns its index (0, 1, ...) or -1.
  int Accept(int timeoutMs = 5000);
  // Reads from client until at least count bytes have been received from it
  // in all, or the time runs out; true when they have.
  bool ReadAtLeast(int client, size_t count, int timeoutMs = 5000);
  // Reads until the client closes its end; true when the end was seen.
  bool ReadUntilClosed(int client, int timeoutMs = 5000);
  // Everything received from client so far.
  std::vector<uint8_t> Received(int client) const;

  bool Send(int client, const void* data, size_t size);
  bool Send(int client, const std::vector<uint8_t>& bytes) {
    return Send(client, bytes.data(), bytes.size());
  }
  // Sends bytes in pieces cut at the given ascending offsets, pausing
  // pauseMs after each piece so that each tends to arrive in a read of its
  // own.
  bool SendSplit(int client, const std::vector<uint8_t>& bytes, const std::vector<size_t>& cuts,
                 int pauseMs = 10);

  // Closes the server's end of client: a socket's reader sees end of stream,
  // a pipe's reader sees the pipe broken.
  void Close(int client);
  // TCP: ends the connection with a reset. Pipe: as Close.
  void Abort(int client);
  // Stops listening: later opens find no server.
  void StopListening();

  // Single-instance pipe peers: takes the free instance with a client of the
  // peer's own, so that the next open fails with ERROR_PIPE_BUSY ...
  bool Occupy();
  // ... and gives it back, so that a waiting open goes through. May be
  // called from another thread than the one waiting; on Windows it returns
  // once the next client has taken the instance (at most 5 s).
  void FreeOccupied();

  struct Client;
  struct Native;

 private:
  enum class Kind { Tcp4, Tcp6, Pipe };
  TestPeer(Kind kind, std::string pipeName, bool singleInstance);
  bool ReadSome(Client& client, int timeoutMs, bool* ended);
  Client* Find(int client) const;

  Kind kind_;
  std::string pipeName_;
  bool singleInstance_;
  uint16_t port_ = 0;
  std::unique_ptr<Native> native_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Client>> clients_;
};

// A frame of length bytes (its 32-bit little-endian length first), the rest
// filled with fill, then fill + 1, ... so that cut errors show.
std::vector<uint8_t> MakeFrame(uint32_t length, uint8_t fill = 0);
// Frames back to back.
std::vector<uint8_t> Concat(const std::vector<std::vector<uint8_t>>& parts);

}  // namespace orv::test
