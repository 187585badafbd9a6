// A small loopback server for the stress test: a listener (TCP on 127.0.0.1
// or ::1, or a named pipe of this machine) whose accepted connections are
// separate objects, closed and freed one by one, so that a peer serving
// thousands of sessions keeps nothing of the ones it has finished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace orv::reliability {

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;  // closes
  // Writes all n bytes; false when the other side has gone.
  virtual bool SendAll(const void* data, size_t n) = 0;
  // Bytes read (> 0), 0 when nothing came within ms, -1 at the end of the
  // stream or on failure.
  virtual long Receive(uint8_t* buffer, size_t n, int ms) = 0;
  // Orderly end of what this side sends: the other side reads everything
  // written so far, then the end of the stream. A socket can still be read
  // afterwards (until the other side closes); a pipe is closed.
  virtual void EndWrites() = 0;
  // Ends the connection at once: a TCP connection is reset, a pipe closed.
  virtual void Abort() = 0;
};

class PeerListener {
 public:
  enum Kind { Tcp4, Tcp6, Pipe };
  // Null on failure. name: the pipe's name (Pipe only).
  static std::unique_ptr<PeerListener> Open(Kind kind, const std::string& name);
  virtual ~PeerListener() = default;
  // The port as text, or the pipe's name.
  virtual std::string Service() const = 0;
  // The next client within ms, or null.
  virtual std::unique_ptr<PeerConnection> Accept(int ms) = 0;
};

}  // namespace orv::reliability
