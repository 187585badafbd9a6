// Shared pieces of the Linux benchmarks: a private settings world for the
// library (its own configuration folders, registry file, pipe folder and
// current directory, so that no setting of the machine or of another
// program is read or touched), loopback TCP listeners and clients, the
// frames a peer sends, and the process's CPU time and resident memory.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OrvastrellSimConnect.h"

namespace bench {

// Creates the private world and makes it current. Call once, first.
void PrepareWorld();
// The library's settings: every open with configuration index 0 goes to
// 127.0.0.1:port over TCP.
void UseTcpPeer(uint16_t port);
// Publishes the simulator's ports in the registry file (0: none).
void PublishPorts(uint16_t ipv4, uint16_t ipv6);
// A socket path in the private pipe folder that nothing serves.
std::string MissingPipeSocketPath();

// A listening TCP socket on 127.0.0.1 (or ::1) at a port the system picks.
class Listener {
 public:
  explicit Listener(bool ipv6 = false, int backlog = 1024);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // The server end of the next connection; -1 after timeoutMs.
  int Accept(int timeoutMs = 5000);
  uint16_t Port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port on which nothing listens (connects are refused).
uint16_t ClosedPort(bool ipv6);

// A blocking TCP client connected to 127.0.0.1:port; -1 on failure.
int ConnectRaw(uint16_t port);

void SetNoDelay(int fd);
bool SendAll(int fd, const void* data, size_t size);
bool RecvAll(int fd, void* data, size_t size);

// count frames of size bytes back to back, each a data message: its length,
// version 1, id 8, then a byte pattern.
std::vector<uint8_t> MakeFrames(uint32_t size, int count);

// Opens a session through the library with configuration index 0; the
// event may be null. Returns null on failure.
HANDLE OpenSession(HANDLE event);
// An eventfd descriptor as the library's event HANDLE.
HANDLE EventHandle(int eventFd);
// What an event loop does with the session's eventfd: poll until it is
// readable, then read it to reset its count. False if either call fails.
bool WaitOnEvent(int eventFd);

// An eventfd as the raw pipeline's signal.
class EventFdSignal {
 public:
  EventFdSignal();
  ~EventFdSignal();
  EventFdSignal(const EventFdSignal&) = delete;
  EventFdSignal& operator=(const EventFdSignal&) = delete;
  void Set();
  void Wait() { WaitOnEvent(fd_); }

 private:
  int fd_;
};

// Writes a block of bytes on its own thread once per Go().
class Sender {
 public:
  Sender(int fd, std::vector<uint8_t> block);
  ~Sender();  // stops and closes fd
  void Go();

 private:
  void Run();
  int fd_;
  std::vector<uint8_t> block_;
  std::mutex m_;
  std::condition_variable cv_;
  int pending_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// Reads and counts every byte arriving on fd, on its own thread.
class Reader {
 public:
  explicit Reader(int fd);
  ~Reader();  // closes fd, then stops
  // Waits until total bytes have arrived in all; false after timeoutMs.
  bool WaitFor(uint64_t total, int timeoutMs = 30000);
  uint64_t Total() const { return total_.load(); }

 private:
  void Run();
  int fd_;
  std::atomic<uint64_t> total_{0};
  std::atomic<uint64_t> target_{~uint64_t{0}};
  std::mutex m_;
  std::condition_variable cv_;
  std::thread thread_;
};

// CPU time of the whole process (every thread), in seconds.
double ProcessCpuSeconds();
// Resident memory of the process in bytes.
long ResidentBytes();
// Raises the soft descriptor limit to the hard one; returns the new limit.
long RaiseDescriptorLimit();

}  // namespace bench
