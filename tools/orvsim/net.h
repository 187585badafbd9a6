// Byte streams the stand-in serves clients on: TCP and (Linux) Unix-domain
// sockets, and (Windows) named-pipe instances. Sockets are non-blocking and
// waited on with short timeouts, so that another thread can end any read or
// write by calling Shutdown().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on
#endif

namespace orvsim {

#ifdef _WIN32
using NativeSocket = SOCKET;
constexpr NativeSocket kNoSocket = INVALID_SOCKET;
#else
using NativeSocket = int;
constexpr NativeSocket kNoSocket = -1;
#endif

constexpr int kWaitSliceMs = 50;  // how long a wait runs before it looks at Shutdown()

class Stream {
 public:
  virtual ~Stream() = default;  // closes
  // Up to n bytes: the count read, 0 at the end of the stream, -1 on failure
  // or after Shutdown().
  virtual long Read(uint8_t* buffer, size_t n) = 0;
  // All n bytes, one byte per write when bytewise; false on failure or after Shutdown().
  virtual bool Write(const uint8_t* data, size_t n, bool bytewise) = 0;
  // Makes pending and later reads and writes fail. Any thread.
  void Shutdown() { shutdown_.store(true); }
  bool IsShutdown() const { return shutdown_.load(); }
  // The close that follows resets the connection instead of ending it.
  virtual void SetAbortiveClose() = 0;
  // The last failure of Read, and of Write, as text. Each belongs to the
  // thread that reads, or writes.
  const std::string& readError() const { return readError_; }
  const std::string& writeError() const { return writeError_; }

 protected:
  std::atomic<bool> shutdown_{false};
  std::string readError_;
  std::string writeError_;
};

// Starts the socket layer (Windows); true when it runs.
bool StartSockets();
void CloseNativeSocket(NativeSocket s);
int LastSocketError();
std::string SocketErrorText(int error);
bool SetNonBlocking(NativeSocket s);
// 1 ready, 0 timed out, -1 failed.
int WaitSocket(NativeSocket s, bool forWrite, int timeoutMs);

// Takes ownership of a connected socket.
std::unique_ptr<Stream> MakeSocketStream(NativeSocket s, bool tcp);
#ifdef _WIN32
// Takes ownership of a connected pipe instance (opened for overlapped I/O).
std::unique_ptr<Stream> MakePipeStream(HANDLE pipe);
std::string Win32ErrorText(DWORD error);
#endif

}  // namespace orvsim
