/*
 * Gives the stress test's peer threads the server side of TCP and pipe connections, with one
 * implementation for Windows and one for POSIX systems. PeerListener::Open picks a listener, the
 * listener's Accept waits a bounded time and hands over a connection object that owns its socket
 * or pipe handle, and the peer thread then sends and receives through it. An invalid handle value
 * marks a connection that has ended, so later calls fail quickly and the destructor does not close
 * twice. The classes hold no locks: one thread at a time is expected to use an object.
 */
#include "reliability/stress_peer.h"

#include "support/loopback.h"

#include <cstring>

#ifdef _WIN32
#include "platform/win32/win32_api.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "platform/standin_publish.h"
#endif

namespace orv::reliability {

namespace {

#ifdef _WIN32
// ---------------------------------------------------------------- Windows --

class SocketConnection final : public PeerConnection {
 public:
  explicit SocketConnection(SOCKET s) : s_(s) {}
  ~SocketConnection() override {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  bool SendAll(const void* data, size_t n) override {
    const char* p = static_cast<const char*>(data);
    // send may take only part of the data, so the loop moves on by what was accepted: 3000 of 8000
    // bytes leaves 5000 for the next round.
    while (n > 0 && s_ != INVALID_SOCKET) {
      int sent = ::send(s_, p, static_cast<int>(n), 0);
      if (sent <= 0) return false;
      p += sent;
      n -= static_cast<size_t>(sent);
    }
    return n == 0;
  }
  long Receive(uint8_t* buffer, size_t n, int ms) override {
    if (s_ == INVALID_SOCKET) return -1;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s_, &set);
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us, and 0
    // makes select a plain poll.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    if (select(0, &set, nullptr, nullptr, &tv) != 1) return 0;
    int got = ::recv(s_, reinterpret_cast<char*>(buffer), static_cast<int>(n), 0);
    // An ended stream also counts as readable, and recv then gives 0. It is turned into -1 here,
    // because 0 already means that nothing came in time.
    return got > 0 ? got : -1;
  }
  void EndWrites() override {
    if (s_ != INVALID_SOCKET) ::shutdown(s_, SD_SEND);
  }
  void Abort() override {
    if (s_ == INVALID_SOCKET) return;
    // Lingering switched on with a time of zero makes closesocket discard unsent data and send a
    // reset instead of the normal closing sequence.
    linger l{1, 0};
    setsockopt(s_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    closesocket(s_);
    s_ = INVALID_SOCKET;
  }

 private:
  SOCKET s_;
};

// Reads and writes share one manual-reset event, so only one operation may run at a time. SendAll
// and Receive each wait for theirs to finish before returning, because the OVERLAPPED lives on
// their stack.
class PipeConnection final : public PeerConnection {
 public:
  PipeConnection(HANDLE pipe) : pipe_(pipe), event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~PipeConnection() override {
    Abort();
    if (event_) CloseHandle(event_);
  }
  bool SendAll(const void* data, size_t n) override {
    if (pipe_ == INVALID_HANDLE_VALUE) return false;
    OVERLAPPED ov{};
    ov.hEvent = event_;
    ResetEvent(event_);
    DWORD written = 0;
    if (!WriteFile(pipe_, data, static_cast<DWORD>(n), nullptr, &ov) &&
        GetLastError() != ERROR_IO_PENDING) {
      return false;
    }
    // Waits without a time limit, so a client that stops reading can hold the caller here once the
    // pipe's buffer is full.
    return GetOverlappedResult(pipe_, &ov, &written, TRUE) && written == n;
  }
  long Receive(uint8_t* buffer, size_t n, int ms) override {
    if (pipe_ == INVALID_HANDLE_VALUE) return -1;
    OVERLAPPED ov{};
    ov.hEvent = event_;
    ResetEvent(event_);
    if (!ReadFile(pipe_, buffer, static_cast<DWORD>(n), nullptr, &ov)) {
      if (GetLastError() != ERROR_IO_PENDING) return -1;
      // On a timeout the read is only asked to stop. The waiting GetOverlappedResult below must
      // still run, since the system may write to ov and buffer until the read has really ended. If
      // data arrived just before the cancel, it is returned as usual and not lost.
      if (WaitForSingleObject(event_, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) CancelIo(pipe_);
    }
    DWORD got = 0;
    if (!GetOverlappedResult(pipe_, &ov, &got, TRUE)) {
      // A cancelled read is the timeout case and gives 0; other errors, such as a client that
      // closed its end, give -1.
      return GetLastError() == ERROR_OPERATION_ABORTED ? 0 : -1;
    }
    return static_cast<long>(got);
  }
  void EndWrites() override {
    // Waits until the client has read what was written, so that nothing
    // written before an orderly close is lost.
    if (pipe_ != INVALID_HANDLE_VALUE) FlushFileBuffers(pipe_);
    Abort();
  }
  void Abort() override {
    if (pipe_ == INVALID_HANDLE_VALUE) return;
    CloseHandle(pipe_);
    pipe_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE pipe_;
  HANDLE event_;
};

class TcpListener final : public PeerListener {
 public:
  static std::unique_ptr<PeerListener> Make(bool ipv6) {
    SOCKET s;
    uint16_t port;
    if (!test::ListenLoopback(ipv6, 64, &s, &port)) return nullptr;
    auto l = std::make_unique<TcpListener>();
    l->s_ = s;
    l->port_ = port;
    return l;
  }
  ~TcpListener() override { closesocket(s_); }
  std::string Service() const override { return std::to_string(port_); }
  std::unique_ptr<PeerConnection> Accept(int ms) override {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s_, &set);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    if (select(0, &set, nullptr, nullptr, &tv) != 1) return nullptr;
    SOCKET c = ::accept(s_, nullptr, nullptr);
    if (c == INVALID_SOCKET) return nullptr;
    return std::make_unique<SocketConnection>(c);
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
  uint16_t port_ = 0;
};

// Keeps one pipe instance waiting for a client between calls to Accept. The system writes to
// connect_ while that wait is pending, so the object must stay at its address and end the wait
// before it is freed.
class PipeListener final : public PeerListener {
 public:
  static std::unique_ptr<PeerListener> Make(const std::string& name) {
    auto l = std::make_unique<PipeListener>();
    l->name_ = name;
    l->full_ = "\\\\.\\pipe\\" + name;
    l->connect_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!l->connect_.hEvent || !l->Listen()) return nullptr;
    return l;
  }
  ~PipeListener() override {
    if (instance_ != INVALID_HANDLE_VALUE) {
      // Cancelling does not finish the wait at once; the result is collected before the handle,
      // the event and connect_ go away.
      CancelIo(instance_);
      DWORD ignored;
      GetOverlappedResult(instance_, &connect_, &ignored, TRUE);
      CloseHandle(instance_);
    }
    if (connect_.hEvent) CloseHandle(connect_.hEvent);
  }
  std::string Service() const override { return name_; }
  std::unique_ptr<PeerConnection> Accept(int ms) override {
    // Tries again when the previous call could not set up a new instance, which is why the result
    // of Listen further down can be ignored.
    if (instance_ == INVALID_HANDLE_VALUE && !Listen()) return nullptr;
    // After a timeout the instance stays pending, and a client that comes later is picked up by
    // the next call.
    if (WaitForSingleObject(connect_.hEvent, static_cast<DWORD>(ms)) != WAIT_OBJECT_0)
      return nullptr;
    DWORD ignored;
    // The outcome must be read before Listen runs again, because Listen clears connect_ and resets
    // its event.
    bool ok = GetOverlappedResult(instance_, &connect_, &ignored, FALSE) ||
              GetLastError() == ERROR_PIPE_CONNECTED;
    HANDLE taken = instance_;
    instance_ = INVALID_HANDLE_VALUE;
    // Sets up the next instance before the client is served, so that another client finds a pipe
    // to open.
    Listen();
    if (!ok) {
      CloseHandle(taken);
      return nullptr;
    }
    return std::make_unique<PipeConnection>(taken);
  }

 private:
  bool Listen() {
    instance_ = CreateNamedPipeA(full_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                 PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
    if (instance_ == INVALID_HANDLE_VALUE) return false;
    // The event is created once in Make and reused, so its handle is saved across the clearing of
    // the structure.
    HANDLE event = connect_.hEvent;
    std::memset(&connect_, 0, sizeof connect_);
    connect_.hEvent = event;
    ResetEvent(event);
    if (ConnectNamedPipe(instance_, &connect_)) {
      SetEvent(event);
      return true;
    }
    DWORD e = GetLastError();
    if (e == ERROR_IO_PENDING) return true;
    // A client may connect between the creation of the pipe and this call. No pending operation
    // will signal the event then, so it is set by hand to let Accept's wait succeed.
    if (e == ERROR_PIPE_CONNECTED) {
      SetEvent(event);
      return true;
    }
    CloseHandle(instance_);
    instance_ = INVALID_HANDLE_VALUE;
    return false;
  }

  std::string name_, full_;
  HANDLE instance_ = INVALID_HANDLE_VALUE;
  OVERLAPPED connect_{};
};

#else
// ------------------------------------------------------------------ Linux --

bool WaitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  int n;
  do {
    // A signal restarts the wait with the full ms. A hang-up or error also makes poll return 1, so
    // the caller's next recv or accept4 is what reports it.
    n = poll(&p, 1, ms);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

// Serves TCP and Unix domain sockets alike; tcp_ matters only in Abort, where a TCP connection is
// made to reset.
class SocketConnection final : public PeerConnection {
 public:
  SocketConnection(int fd, bool tcp) : fd_(fd), tcp_(tcp) {}
  ~SocketConnection() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool SendAll(const void* data, size_t n) override {
    const char* p = static_cast<const char*>(data);
    while (n > 0 && fd_ >= 0) {
      // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE
      // and by default end the whole test process.
      ssize_t sent = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      p += sent;
      n -= static_cast<size_t>(sent);
    }
    return n == 0;
  }
  long Receive(uint8_t* buffer, size_t n, int ms) override {
    if (fd_ < 0) return -1;
    if (!WaitFor(fd_, POLLIN, ms)) return 0;
    ssize_t got = ::recv(fd_, buffer, n, 0);
    // An interrupted read counts as nothing received, so the caller simply asks again.
    if (got < 0 && errno == EINTR) return 0;
    return got > 0 ? static_cast<long>(got) : -1;
  }
  void EndWrites() override {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  }
  void Abort() override {
    if (fd_ < 0) return;
    if (tcp_) {
      linger l{1, 0};
      setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool tcp_;
};

class SocketListener final : public PeerListener {
 public:
  static std::unique_ptr<PeerListener> MakeTcp(bool ipv6) {
    int s;
    uint16_t port;
    if (!test::ListenLoopback(ipv6, 64, &s, &port)) return nullptr;
    auto l = std::make_unique<SocketListener>();
    l->fd_ = s;
    l->tcp_ = true;
    l->service_ = std::to_string(port);
    return l;
  }
  // A pipe is played by a Unix domain socket whose file path is derived from the Windows-style
  // pipe name. A file left at that path would make bind fail, so it is removed first.
  static std::unique_ptr<PeerListener> MakePipe(const std::string& name) {
    DWORD error = 0;
    std::string path;
    if (!posix::EnsurePipeDirectory(&error) ||
        !posix::PipeSocketPath(("\\\\.\\pipe\\" + name).c_str(), &path, &error)) {
      return nullptr;
    }
    ::unlink(path.c_str());
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return nullptr;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s, 64) != 0) {
      ::close(s);
      return nullptr;
    }
    auto l = std::make_unique<SocketListener>();
    l->fd_ = s;
    l->service_ = name;
    l->path_ = path;
    return l;
  }
  ~SocketListener() override {
    ::close(fd_);
    // Closing a Unix domain socket leaves its file behind. For TCP path_ is empty and there is
    // nothing to remove.
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  std::string Service() const override { return service_; }
  std::unique_ptr<PeerConnection> Accept(int ms) override {
    if (!WaitFor(fd_, POLLIN, ms)) return nullptr;
    // The accepted descriptor does not inherit close-on-exec from the listener, so it is requested
    // again here.
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return nullptr;
    return std::make_unique<SocketConnection>(c, tcp_);
  }

 private:
  int fd_ = -1;
  bool tcp_ = false;
  std::string service_;
  std::string path_;
};
#endif

}  // namespace

// For TCP the name is ignored and the caller learns the port from Service; a kind that is neither
// Pipe nor Tcp6 gives an IPv4 listener.
std::unique_ptr<PeerListener> PeerListener::Open(Kind kind, const std::string& name) {
#ifdef _WIN32
  if (kind == Pipe) return PipeListener::Make(name);
  return TcpListener::Make(kind == Tcp6);
#else
  if (kind == Pipe) return SocketListener::MakePipe(name);
  return SocketListener::MakeTcp(kind == Tcp6);
#endif
}

}  // namespace orv::reliability
