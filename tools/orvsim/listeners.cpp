/*
 * Opens the loopback TCP and pipe endpoints and turns each arriving client into a Stream. The
 * Listen functions do the complete setup, so clients can connect as soon as one returns, before
 * the first Accept(). Accept() waits for a limited time and separates "nobody came", a null result
 * with the error untouched, from a real failure, which sets the error text. The socket listeners
 * share one accept routine, while the Windows pipe needs a fresh instance for each client. Each
 * listener owns its handle and closes it when destroyed.
 */
#include "orvsim/listeners.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include "orvsim/log.h"
#include "orvsim/publish.h"

namespace orvsim {
namespace {

#ifdef _WIN32
using AddressLength = int;
NativeSocket NewSocket(int family, int type) { return socket(family, type, 0); }
NativeSocket AcceptSocket(NativeSocket s, sockaddr* address, AddressLength* length) {
  return accept(s, address, length);
}
#else
using AddressLength = socklen_t;
// Close-on-exec is set as the socket is created, so a program started by this process does not
// inherit it and keep the endpoint open.
NativeSocket NewSocket(int family, int type) { return socket(family, type | SOCK_CLOEXEC, 0); }
NativeSocket AcceptSocket(NativeSocket s, sockaddr* address, AddressLength* length) {
  return accept4(s, address, length, SOCK_CLOEXEC);
}
#endif

// Accepts on a listening socket, waiting in one poll.
NativeSocket AcceptOne(NativeSocket listener, int timeoutMs, sockaddr_storage* address,
                       std::string* error) {
  int ready = WaitSocket(listener, false, timeoutMs);
  // Zero is a time-out and leaves the error untouched; only a negative result is reported.
  if (ready <= 0) {
    if (ready < 0) *error = "waiting for a client: " + SocketErrorText(LastSocketError());
    return kNoSocket;
  }
  AddressLength length = sizeof *address;
  NativeSocket s = AcceptSocket(listener, reinterpret_cast<sockaddr*>(address), &length);
  if (s == kNoSocket) {
    // The client may vanish between the poll and the accept. Such errors return no socket and no
    // error text, so the caller can simply try again.
    int e = LastSocketError();
#ifdef _WIN32
    bool harmless = e == WSAEWOULDBLOCK || e == WSAECONNRESET;
#else
    bool harmless = e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED;
#endif
    if (!harmless) *error = "accepting a client: " + SocketErrorText(e);
  }
  return s;
}

class TcpListener final : public Listener {
 public:
  // Takes ownership of a socket that is already listening.
  explicit TcpListener(NativeSocket s) : socket_(s) {}
  ~TcpListener() override { CloseNativeSocket(socket_); }

  std::unique_ptr<Stream> Accept(int timeoutMs, std::string* peer, std::string* error) override {
    sockaddr_storage address{};
    NativeSocket s = AcceptOne(socket_, timeoutMs, &address, error);
    if (s == kNoSocket) return nullptr;
    // The question marks stay if the lookup fails. The numeric flags keep it from asking a name
    // server, which could stall the accept.
    char host[64] = "?";
    char port[16] = "?";
    getnameinfo(reinterpret_cast<sockaddr*>(&address), sizeof address, host, sizeof host, port,
                sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
    *peer = address.ss_family == AF_INET6 ? Format("tcp [%s]:%s", host, port)
                                          : Format("tcp %s:%s", host, port);
    return MakeSocketStream(s, true);
  }

 private:
  NativeSocket socket_;
};

#ifndef _WIN32
// A Unix-domain socket standing for the pipe. The socket file is removed when
// the listener goes, unless another server has replaced it meanwhile.
class UnixListener final : public Listener {
 public:
  // The device and inode identify the socket file this listener created, as the path alone could
  // later name another one.
  UnixListener(NativeSocket s, std::string path, dev_t device, ino_t inode)
      : socket_(s), path_(std::move(path)), device_(device), inode_(inode) {}
  ~UnixListener() override {
    CloseNativeSocket(socket_);
    struct stat st {};
    // If another server has unlinked the file and bound the same path, the inode differs and its
    // file is left alone.
    if (stat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
      unlink(path_.c_str());
    }
  }

  std::unique_ptr<Stream> Accept(int timeoutMs, std::string* peer, std::string* error) override {
    sockaddr_storage address{};
    NativeSocket s = AcceptOne(socket_, timeoutMs, &address, error);
    if (s == kNoSocket) return nullptr;
    *peer = "pipe " + path_;
    return MakeSocketStream(s, false);
  }

 private:
  NativeSocket socket_;
  std::string path_;
  dev_t device_;
  ino_t inode_;
};
#endif

#ifdef _WIN32
// A named-pipe server: one instance waits for a client at a time, and a new
// one is created as soon as a client takes it.
class PipeListener final : public Listener {
 public:
  explicit PipeListener(std::string name) : name_(std::move(name)) {
    // A manual-reset event stays signalled after the wait in Accept(), until CreateInstance()
    // resets it for the next client.
    event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  ~PipeListener() override {
    DropInstance();
    if (event_) CloseHandle(event_);
  }

  // Creates the next instance and starts waiting on it. The first instance
  // must be the pipe's first, so that a second server on the name fails.
  bool CreateInstance(std::string* error) {
    DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first_) openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    instance_ =
        CreateNamedPipeA(name_.c_str(), openMode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                         PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
    if (instance_ == INVALID_HANDLE_VALUE) {
      DWORD e = GetLastError();
      *error = Format("cannot create pipe %s: %s%s", name_.c_str(), Win32ErrorText(e).c_str(),
                      first_ && e == ERROR_ACCESS_DENIED ? " (another server has it?)" : "");
      return false;
    }
    first_ = false;
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_;
    ResetEvent(event_);
    connected_ = false;
    // An overlapped connect normally returns zero with ERROR_IO_PENDING. ERROR_PIPE_CONNECTED
    // means a client got in between the creation and this call; the event is not signalled then,
    // so connected_ tells Accept() not to wait.
    if (!ConnectNamedPipe(instance_, &overlapped_)) {
      DWORD e = GetLastError();
      if (e == ERROR_PIPE_CONNECTED) {
        connected_ = true;
      } else if (e != ERROR_IO_PENDING) {
        *error = "waiting on pipe " + name_ + ": " + Win32ErrorText(e);
        CloseHandle(instance_);
        instance_ = INVALID_HANDLE_VALUE;
        return false;
      }
    } else {
      connected_ = true;
    }
    return true;
  }

  std::unique_ptr<Stream> Accept(int timeoutMs, std::string* peer, std::string* error) override {
    // There is no instance if the last attempt to create one failed, so each call tries again
    // before waiting.
    if (instance_ == INVALID_HANDLE_VALUE && !CreateInstance(error)) return nullptr;
    if (!connected_) {
      // A time-out leaves the instance and its pending connect in place for the next call.
      if (WaitForSingleObject(event_, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0)
        return nullptr;
      DWORD unused = 0;
      if (!GetOverlappedResult(instance_, &overlapped_, &unused, FALSE)) {
        DWORD e = GetLastError();
        CloseHandle(instance_);
        instance_ = INVALID_HANDLE_VALUE;
        // A client that came and went before the connection was taken.
        if (e != ERROR_NO_DATA && e != ERROR_BROKEN_PIPE) {
          *error = "waiting on pipe " + name_ + ": " + Win32ErrorText(e);
        }
        return nullptr;
      }
    }
    // The handle passes to the stream, and clearing instance_ keeps DropInstance() from closing
    // it. The finished connect no longer needs overlapped_ and event_, so the next instance can
    // use them.
    HANDLE taken = instance_;
    instance_ = INVALID_HANDLE_VALUE;
    *peer = Format("pipe instance %llu", static_cast<unsigned long long>(++accepted_));
    std::string ignored;
    // Created before the stream is returned, to keep short the time in which a new client finds no
    // free instance.
    CreateInstance(&ignored);  // retried by the next Accept if it fails
    return MakePipeStream(taken);
  }

 private:
  void DropInstance() {
    if (instance_ == INVALID_HANDLE_VALUE) return;
    // A pending connect still refers to overlapped_. It is cancelled and waited for, because the
    // system could otherwise write to that memory after the listener is gone.
    if (!connected_) {
      CancelIoEx(instance_, &overlapped_);
      DWORD unused = 0;
      GetOverlappedResult(instance_, &overlapped_, &unused, TRUE);
    }
    CloseHandle(instance_);
    instance_ = INVALID_HANDLE_VALUE;
  }

  std::string name_;
  HANDLE event_ = nullptr;
  HANDLE instance_ = INVALID_HANDLE_VALUE;
  OVERLAPPED overlapped_{};
  bool connected_ = false;
  bool first_ = true;
  unsigned long long accepted_ = 0;
};
#endif

}  // namespace

// With port 0 the system picks a free port at bind, and getsockname then reads it back, so the
// caller learns for example 40123 rather than 0.
std::unique_ptr<Listener> ListenTcp(bool ipv6, uint16_t port, uint16_t* boundPort,
                                    std::string* error) {
  const char* where = ipv6 ? "[::1]" : "127.0.0.1";
  // The error text is built before the socket is closed, since closing could overwrite the last
  // error.
  auto fail = [&](NativeSocket s, const char* step) -> std::unique_ptr<Listener> {
    *error = Format("cannot listen on %s:%u: %s: %s", where, port, step,
                    SocketErrorText(LastSocketError()).c_str());
    CloseNativeSocket(s);
    return nullptr;
  };
  NativeSocket s = NewSocket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM);
  if (s == kNoSocket) return fail(s, "socket");
  // Keeps accept from blocking when a client has gone again after the poll reported it.
  if (!SetNonBlocking(s)) return fail(s, "non-blocking mode");
  int one = 1;
#ifndef _WIN32
  // A restarted stand-in can take its port back at once.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  sockaddr_storage address{};
  AddressLength length = 0;
  if (ipv6) {
    // Restricts the socket to IPv6, so that the IPv4 listener can use the same port number.
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one);
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *a;
  }
  if (bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0) return fail(s, "bind");
  if (listen(s, SOMAXCONN) != 0) return fail(s, "listen");
  // getsockname takes the buffer's size in length and returns the size used, so it must be set to
  // the full size again.
  length = sizeof address;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return fail(s, "getsockname");
  *boundPort = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                          : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return std::make_unique<TcpListener>(s);
}

#ifdef _WIN32
// A wait that succeeds means a free instance exists. One that fails with anything but "file not
// found", such as a time-out with all instances busy, still proves that the pipe exists, so both
// cases are refused.
std::unique_ptr<Listener> ListenPipe(const std::string& pipeName, std::string* endpoint,
                                     std::string* error) {
  // FILE_FLAG_FIRST_PIPE_INSTANCE alone is not enough everywhere (Wine lets a
  // second server create instances), so look for a live server first; the
  // wait uses up no instance of it.
  if (WaitNamedPipeA(pipeName.c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND) {
    *error = "pipe " + pipeName + " is already served by another process";
    return nullptr;
  }
  auto listener = std::make_unique<PipeListener>(pipeName);
  if (!listener->CreateInstance(error)) return nullptr;
  *endpoint = pipeName;
  return listener;
}
#else
std::unique_ptr<Listener> ListenPipe(const std::string& pipeName, std::string* endpoint,
                                     std::string* error) {
  std::string path;
  if (!PipeSocketFile(pipeName, &path, error)) return nullptr;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating zero: with the 108 bytes Linux gives sun_path, 107
  // characters fit and 108 are refused.
  if (path.size() >= sizeof address.sun_path) {
    *error = "socket path too long: " + path;
    return nullptr;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Reads errno when called, so each caller must reach it with the errno of the failed step
  // intact.
  auto fail = [&](NativeSocket s, const char* step) -> std::unique_ptr<Listener> {
    *error = Format("cannot listen on pipe %s (%s): %s: %s", pipeName.c_str(), path.c_str(), step,
                    SocketErrorText(errno).c_str());
    CloseNativeSocket(s);
    return nullptr;
  };
  NativeSocket s = NewSocket(AF_UNIX, SOCK_STREAM);
  if (s == kNoSocket) return fail(s, "socket");
  if (!SetNonBlocking(s)) return fail(s, "non-blocking mode");
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EADDRINUSE) return fail(s, "bind");
    // A socket file is there: take it over only if nobody answers on it.
    NativeSocket probe = NewSocket(AF_UNIX, SOCK_STREAM);
    // A file left by a server that has ended refuses the connection, whereas a listening server
    // accepts it.
    bool live = probe != kNoSocket &&
                connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    CloseNativeSocket(probe);
    if (live) {
      // The probe's calls may have changed errno, so it is set again for the message.
      errno = EADDRINUSE;
      return fail(s, "another server is listening there");
    }
    // bind does not replace an existing file, so the leftover must go first.
    unlink(path.c_str());
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail(s, "bind");
  }
  struct stat st {};
  // stat records the identity of the new file, which the listener's destructor compares before it
  // removes the path.
  if (listen(s, SOMAXCONN) != 0 || stat(path.c_str(), &st) != 0) {
    // unlink may change errno, so the value from the failed step is kept for the message.
    int e = errno;
    unlink(path.c_str());
    errno = e;
    return fail(s, "listen");
  }
  *endpoint = path;
  return std::make_unique<UnixListener>(s, path, st.st_dev, st.st_ino);
}
#endif

}  // namespace orvsim
