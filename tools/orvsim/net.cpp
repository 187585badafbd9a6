/*
 * Moves a client's bytes over a socket or, on Windows, a named pipe, both behind the Stream
 * interface, and wraps the socket calls that differ between Windows and POSIX. Transfers wait in
 * slices of kWaitSliceMs and look at the shutdown flag in between, so another thread can end them.
 * The socket stream gets there with a non-blocking socket and WaitSocket, the pipe stream with an
 * overlapped operation and its event. Each stream owns its handle and closes it in the destructor;
 * SetAbortiveClose has to come before that to change how the connection ends.
 */
#include "orvsim/net.h"

#include <algorithm>
#include <chrono>

#ifndef _WIN32
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include "orvsim/log.h"

namespace orvsim {
namespace {

// Limits the time a closing socket spends on leftovers, so that a client that keeps sending cannot
// hold up the destructor.
constexpr int kDrainMs = 200;

#ifdef _WIN32
constexpr int kShutdownSend = SD_SEND;
bool WouldBlock(int error) { return error == WSAEWOULDBLOCK; }
bool Interrupted(int) { return false; }
int SendFlags() { return 0; }
#else
constexpr int kShutdownSend = SHUT_WR;
bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
bool Interrupted(int error) { return error == EINTR; }
int SendFlags() { return MSG_NOSIGNAL; }  // a vanished client must not raise SIGPIPE
#endif

class SocketStream final : public Stream {
 public:
  // Read and Write rely on the non-blocking mode: a blocking recv or send would not come back to
  // look at the shutdown flag.
  SocketStream(NativeSocket s, bool tcp) : socket_(s), tcp_(tcp) { SetNonBlocking(socket_); }
  // Drain has to run while the socket is still open. It is skipped after SetAbortiveClose, because
  // its orderly end of the sending side would defeat the reset.
  ~SocketStream() override {
    if (!abortive_) Drain();
    CloseNativeSocket(socket_);
  }

  long Read(uint8_t* buffer, size_t n) override {
    // The cap of 1 MiB keeps the length within an int, however large n is.
    int chunk = static_cast<int>(std::min<size_t>(n, 1 << 20));
    for (;;) {
      // Checked on each pass, so a Shutdown() from another thread ends an idle read after about
      // one wait slice.
      if (IsShutdown()) return Failed(&readError_, "shut down", -1);
      auto r = recv(socket_, reinterpret_cast<char*>(buffer), chunk, 0);
      if (r >= 0) return static_cast<long>(r);
      int error = LastSocketError();
      if (Interrupted(error)) continue;
      if (!WouldBlock(error)) return Failed(&readError_, SocketErrorText(error), -1);
      if (WaitSocket(socket_, false, kWaitSliceMs) < 0) {
        return Failed(&readError_, SocketErrorText(LastSocketError()), -1);
      }
    }
  }

  // Loops because send may accept only part of a chunk; done counts the bytes accepted so far and
  // is where the next send starts.
  bool Write(const uint8_t* data, size_t n, bool bytewise) override {
    if (bytewise) SetNoDelay();
    size_t done = 0;
    while (done < n) {
      if (IsShutdown()) return Failed(&writeError_, "shut down", false);
      int chunk = static_cast<int>(bytewise ? 1 : std::min<size_t>(n - done, 1 << 20));
      auto r = send(socket_, reinterpret_cast<const char*>(data + done), chunk, SendFlags());
      if (r > 0) {
        done += static_cast<size_t>(r);
        continue;
      }
      int error = LastSocketError();
      if (r < 0 && Interrupted(error)) continue;
      if (r < 0 && !WouldBlock(error)) return Failed(&writeError_, SocketErrorText(error), false);
      if (WaitSocket(socket_, true, kWaitSliceMs) < 0) {
        return Failed(&writeError_, SocketErrorText(LastSocketError()), false);
      }
    }
    return true;
  }

  // A linger time of zero makes the close drop unsent data and reset a TCP connection. The flag
  // tells the destructor to leave out Drain.
  void SetAbortiveClose() override {
    abortive_ = true;
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    setsockopt(socket_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  }

 private:
  // Stores the reason and hands back the caller's failure value, so one helper serves Read's -1
  // and Write's false.
  template <typename R>
  static R Failed(std::string* error, const std::string& why, R result) {
    *error = why;
    return result;
  }
  // Without this, TCP may join single-byte writes into larger segments. It does nothing for a
  // Unix-domain socket or when already done.
  void SetNoDelay() {
    if (!tcp_ || noDelay_) return;
    int one = 1;
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    noDelay_ = true;
  }

  // Ends the sending side, then reads what the client still sends for a
  // moment: closing a socket with unread bytes resets the connection, and the
  // client should see the end of the stream instead.
  void Drain() {
    shutdown(socket_, kShutdownSend);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainMs);
    char scratch[4096];
    // The shutdown flag is not looked at here, so a stream ended by Shutdown() is still drained;
    // the deadline bounds the loop.
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = recv(socket_, scratch, sizeof scratch, 0);
      if (r > 0) continue;
      if (r == 0 || !WouldBlock(LastSocketError())) return;
      if (WaitSocket(socket_, false, 20) < 0) return;
    }
  }

  NativeSocket socket_;
  bool tcp_;
  bool noDelay_ = false;
  bool abortive_ = false;
};

#ifdef _WIN32
// A pipe instance with overlapped reads and writes, each waited for in slices.
class PipeStream final : public Stream {
 public:
  // One manual-reset event per direction, so that a read and a write can be pending at once on two
  // threads without ending each other's wait.
  explicit PipeStream(HANDLE pipe) : pipe_(pipe) {
    readEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    writeEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  ~PipeStream() override {
    // Disconnecting discards what the client has not read yet, the pipe's counterpart of a reset.
    if (abortive_) DisconnectNamedPipe(pipe_);
    CloseHandle(pipe_);
    if (readEvent_) CloseHandle(readEvent_);
    if (writeEvent_) CloseHandle(writeEvent_);
  }

  long Read(uint8_t* buffer, size_t n) override {
    DWORD count = 0;
    DWORD length = static_cast<DWORD>(std::min<size_t>(n, 1 << 20));
    DWORD error = Transfer(false, buffer, length, &count);
    if (error == ERROR_SUCCESS || error == ERROR_MORE_DATA) return static_cast<long>(count);
    // A client that closes its end is the normal end of the stream, reported as 0 just as recv
    // does for a socket.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) return 0;
    return -1;
  }

  bool Write(const uint8_t* data, size_t n, bool bytewise) override {
    size_t done = 0;
    while (done < n) {
      DWORD length = static_cast<DWORD>(bytewise ? 1 : std::min<size_t>(n - done, 1 << 20));
      DWORD count = 0;
      if (Transfer(true, const_cast<uint8_t*>(data + done), length, &count) != ERROR_SUCCESS) {
        return false;
      }
      done += count;
    }
    return true;
  }

  void SetAbortiveClose() override { abortive_ = true; }

 private:
  // One overlapped read or write, waited for until it completes or the stream
  // is shut down (then it is cancelled). Returns the Win32 result.
  DWORD Transfer(bool write, uint8_t* data, DWORD length, DWORD* count) {
    std::string* errorText = write ? &writeError_ : &readError_;
    if (IsShutdown()) return Fail(errorText, ERROR_OPERATION_ABORTED);
    OVERLAPPED ov{};
    ov.hEvent = write ? writeEvent_ : readEvent_;
    ResetEvent(ov.hEvent);
    // The count pointer is null because an overlapped call may return before the count is known;
    // GetOverlappedResult supplies it below, also when the call completes at once.
    BOOL ok = write ? WriteFile(pipe_, data, length, nullptr, &ov)
                    : ReadFile(pipe_, data, length, nullptr, &ov);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (!ok && error != ERROR_IO_PENDING) return Fail(errorText, error);
    while (WaitForSingleObject(ov.hEvent, kWaitSliceMs) == WAIT_TIMEOUT) {
      if (IsShutdown()) {
        CancelIoEx(pipe_, &ov);
        break;
      }
    }
    // Waits until the operation has really ended, cancelled or not. Returning earlier would let
    // the system write to ov and the caller's buffer after they are gone. An operation that
    // completed before the cancel still counts as a success.
    if (!GetOverlappedResult(pipe_, &ov, count, TRUE)) {
      DWORD e = GetLastError();
      return e == ERROR_MORE_DATA ? e : Fail(errorText, e);
    }
    return ERROR_SUCCESS;
  }
  static DWORD Fail(std::string* errorText, DWORD error) {
    *errorText = Win32ErrorText(error);
    return error;
  }

  HANDLE pipe_;
  HANDLE readEvent_ = nullptr;
  HANDLE writeEvent_ = nullptr;
  bool abortive_ = false;
};
#endif

}  // namespace

#ifdef _WIN32
bool StartSockets() {
  // A local static is initialised once even when several threads call, so WSAStartup runs a single
  // time and later calls return its first result.
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

void CloseNativeSocket(NativeSocket s) {
  if (s != kNoSocket) closesocket(s);
}

int LastSocketError() { return WSAGetLastError(); }

// Trailing line breaks and spaces are trimmed to keep the text fit for one line. If the system
// gives no text, n is 0 and just the number is returned.
std::string Win32ErrorText(DWORD error) {
  char text[256] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           error, 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) text[--n] = 0;
  return n ? Format("%s (error %lu)", text, static_cast<unsigned long>(error))
           : Format("error %lu", static_cast<unsigned long>(error));
}

std::string SocketErrorText(int error) { return Win32ErrorText(static_cast<DWORD>(error)); }

bool SetNonBlocking(NativeSocket s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

int WaitSocket(NativeSocket s, bool forWrite, int timeoutMs) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = forWrite ? POLLWRNORM : POLLRDNORM;
  int r = WSAPoll(&p, 1, timeoutMs);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

std::unique_ptr<Stream> MakePipeStream(HANDLE pipe) { return std::make_unique<PipeStream>(pipe); }
#else
bool StartSockets() { return true; }

void CloseNativeSocket(NativeSocket s) {
  if (s != kNoSocket) close(s);
}

int LastSocketError() { return errno; }

std::string SocketErrorText(int error) {
  return Format("%s (errno %d)", std::strerror(error), error);
}

bool SetNonBlocking(NativeSocket s) {
  // Reads the flags first, so that adding O_NONBLOCK keeps the others.
  int flags = fcntl(s, F_GETFL, 0);
  return flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}

// An error or hang-up also gives 1; the recv or send that follows then reports it.
int WaitSocket(NativeSocket s, bool forWrite, int timeoutMs) {
  pollfd p{};
  p.fd = s;
  p.events = forWrite ? POLLOUT : POLLIN;
  int r = poll(&p, 1, timeoutMs);
  // A signal cut the wait short. Reporting a time-out sends the caller round its loop again.
  if (r < 0 && errno == EINTR) return 0;
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}
#endif

std::unique_ptr<Stream> MakeSocketStream(NativeSocket s, bool tcp) {
  return std::make_unique<SocketStream>(s, tcp);
}

}  // namespace orvsim
