/*
 * Plays the server side of a connection for tests, over loopback TCP or a local pipe, which on
 * Linux is a Unix socket. A Listen call creates the peer, Accept stores a connection in clients_
 * and returns its index, and the reading, sending and closing calls take that index. ReadSome
 * appends one batch of bytes to a client's received data; ReadAtLeast and ReadUntilClosed repeat
 * it until a deadline. mutex_ covers the client list and the received bytes, and is not held while
 * waiting for input. The platform halves come first, the shared logic last.
 */
#include "support/test_peer.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/loopback.h"
#include "wire/simulator_peer.h"

#ifdef _WIN32
#include "platform/win32/win32_api.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "platform/standin_publish.h"
#endif

namespace orv::test {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, since poll takes a negative timeout as "wait forever". Part milliseconds are
// dropped, so 0.6 ms left already counts as expired.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

#ifdef _WIN32
// ---------------------------------------------------------------- Windows --

struct TestPeer::Native {
  SOCKET listener = INVALID_SOCKET;
  HANDLE instance = INVALID_HANDLE_VALUE;  // the pipe instance waiting for a client
  // The system writes to this while a wait for a client is pending, so it must stay at one address
  // for that time. Its event is created once in ListenPipe and reused for each wait.
  OVERLAPPED connect{};
  // True only while ConnectNamedPipe is outstanding. False with the event set means that a client
  // is already connected.
  bool connectPending = false;
  HANDLE filler = INVALID_HANDLE_VALUE;
};

struct TestPeer::Client {
  SOCKET socket = INVALID_SOCKET;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  // Manual-reset event for pipe transfers, used by both ReadSome and Send; each resets it before
  // starting its own operation.
  HANDLE event = nullptr;
  std::vector<uint8_t> received;
  bool ended = false;
};

namespace {

// With single set, the system allows one instance of the name, so a second client finds the pipe
// busy. Overlapped mode is what lets Accept and ReadSome wait with a timeout.
HANDLE NewInstance(const std::string& fullName, bool single) {
  return CreateNamedPipeA(fullName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                          single ? 1 : PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
}

// Starts waiting for a client on the instance; false on failure.
bool Listen(TestPeer::Native& n) {
  ResetEvent(n.connect.hEvent);
  // The event handle must survive the memset, which clears the status left by the previous wait.
  HANDLE event = n.connect.hEvent;
  std::memset(&n.connect, 0, sizeof n.connect);
  n.connect.hEvent = event;
  n.connectPending = false;
  if (ConnectNamedPipe(n.instance, &n.connect)) {
    SetEvent(event);
    return true;
  }
  DWORD e = GetLastError();
  if (e == ERROR_IO_PENDING) {
    n.connectPending = true;
    return true;
  }
  // A client that came before the wait is connected; one that came and went
  // already is taken all the same, and its reads see the pipe closed.
  if (e == ERROR_PIPE_CONNECTED || e == ERROR_NO_DATA) {
    // No operation is pending that would signal the event, so it is set by hand; otherwise Accept
    // would time out although a client is there.
    SetEvent(event);
    return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<TestPeer> TestPeer::ListenPipe(const std::string& name, bool singleInstance) {
  std::unique_ptr<TestPeer> peer(new TestPeer(Kind::Pipe, name, singleInstance));
  Native& n = *peer->native_;
  n.connect.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  n.instance = NewInstance(peer->FullPipeName(), singleInstance);
  // Returning null destroys peer, whose destructor closes whichever of the event and the instance
  // was created.
  if (!n.connect.hEvent || n.instance == INVALID_HANDLE_VALUE || !Listen(n)) return nullptr;
  return peer;
}

std::string TestPeer::UniquePipeName(const char* tag) {
  static std::atomic<int> counter{0};
  // The process id keeps parallel test programs apart and the counter keeps names within one
  // program apart: tag "read" in process 4120 first gives "orv-test-4120-0-read".
  return "orv-test-" + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(counter.fetch_add(1)) + "-" + tag;
}

TestPeer::~TestPeer() {
  for (auto& c : clients_) {
    if (c->socket != INVALID_SOCKET) closesocket(c->socket);
    if (c->pipe != INVALID_HANDLE_VALUE) CloseHandle(c->pipe);
    if (c->event) CloseHandle(c->event);
  }
  StopListening();
  if (native_->filler != INVALID_HANDLE_VALUE) CloseHandle(native_->filler);
  // Closed after StopListening, because a pending wait still uses this event until it has been
  // cancelled.
  if (native_->connect.hEvent) CloseHandle(native_->connect.hEvent);
}

void TestPeer::StopListening() {
  Native& n = *native_;
  if (n.listener != INVALID_SOCKET) closesocket(n.listener);
  n.listener = INVALID_SOCKET;
  if (n.instance != INVALID_HANDLE_VALUE) {
    if (n.connectPending) {
      CancelIo(n.instance);
      DWORD ignored;
      // Cancelling only requests the end. This waits until the system is done with n.connect,
      // before the handle and the structure go away.
      GetOverlappedResult(n.instance, &n.connect, &ignored, TRUE);
    }
    CloseHandle(n.instance);
  }
  n.instance = INVALID_HANDLE_VALUE;
  n.connectPending = false;
}

int TestPeer::Accept(int timeoutMs) {
  Native& n = *native_;
  auto client = std::make_unique<Client>();
  if (kind_ != Kind::Pipe) {
    if (n.listener == INVALID_SOCKET) return -1;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(n.listener, &set);
    // Split into seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    if (select(0, &set, nullptr, nullptr, &tv) != 1) return -1;
    SOCKET s = ::accept(n.listener, nullptr, nullptr);
    if (s == INVALID_SOCKET) return -1;
    client->socket = s;
  } else {
    if (n.instance == INVALID_HANDLE_VALUE) return -1;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (WaitForSingleObject(n.connect.hEvent, static_cast<DWORD>(RemainingMs(deadline))) !=
          WAIT_OBJECT_0) {
        return -1;
      }
      DWORD ignored;
      if (!n.connectPending || GetOverlappedResult(n.instance, &n.connect, &ignored, FALSE)) break;
      // A wait for a client ends with the thread that started it: when that
      // was the thread of an earlier Accept, now gone, start it again here.
      if (GetLastError() != ERROR_OPERATION_ABORTED || !Listen(n)) return -1;
    }
    client->pipe = n.instance;
    client->event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The handle now belongs to the client entry; clearing it here keeps StopListening from
    // closing the accepted connection.
    n.instance = INVALID_HANDLE_VALUE;
    n.connectPending = false;
    ResetEvent(n.connect.hEvent);
    // A pipe instance serves one client, so the next client needs a fresh one. A single-instance
    // peer gets none, and a further Accept returns -1.
    if (!singleInstance_) {
      n.instance = NewInstance(FullPipeName(), false);
      if (n.instance != INVALID_HANDLE_VALUE) Listen(n);
    }
  }
  std::lock_guard<std::mutex> guard(mutex_);
  clients_.push_back(std::move(client));
  return static_cast<int>(clients_.size() - 1);
}

// Makes one attempt to read. False with *ended untouched means that nothing came in time; *ended
// is set when the connection is closed or broken.
bool TestPeer::ReadSome(Client& c, int timeoutMs, bool* ended) {
  uint8_t buffer[65536];
  DWORD got = 0;
  if (c.socket != INVALID_SOCKET) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(c.socket, &set);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    if (select(0, &set, nullptr, nullptr, &tv) != 1) return false;
    int n = ::recv(c.socket, reinterpret_cast<char*>(buffer), sizeof buffer, 0);
    if (n <= 0) {
      *ended = true;
      return false;
    }
    got = static_cast<DWORD>(n);
  } else {
    OVERLAPPED ov{};
    ov.hEvent = c.event;
    ResetEvent(c.event);
    if (!ReadFile(c.pipe, buffer, sizeof buffer, nullptr, &ov)) {
      DWORD e = GetLastError();
      if (e != ERROR_IO_PENDING) {
        *ended = true;
        return false;
      }
      if (WaitForSingleObject(c.event, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) {
        CancelIo(c.pipe);
      }
    }
    // Waits for the read to finish even after a cancel, because buffer and ov are on this stack
    // frame. Data that arrived just before the cancel is still reported as a success and kept.
    if (!GetOverlappedResult(c.pipe, &ov, &got, TRUE)) {
      // An aborted read is the result of the timeout's own cancel, so the client does not count as
      // ended.
      if (GetLastError() != ERROR_OPERATION_ABORTED) *ended = true;
      return false;
    }
  }
  std::lock_guard<std::mutex> guard(mutex_);
  c.received.insert(c.received.end(), buffer, buffer + got);
  return got > 0;
}

bool TestPeer::Send(int index, const void* data, size_t size) {
  Client* c = Find(index);
  if (!c) return false;
  const char* p = static_cast<const char*>(data);
  if (c->socket != INVALID_SOCKET) {
    // send may take only part of the data, so the loop continues from the first unsent byte.
    while (size > 0) {
      int n = ::send(c->socket, p, static_cast<int>(size), 0);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  OVERLAPPED ov{};
  ov.hEvent = c->event;
  ResetEvent(c->event);
  DWORD written = 0;
  if (!WriteFile(c->pipe, p, static_cast<DWORD>(size), nullptr, &ov) &&
      GetLastError() != ERROR_IO_PENDING) {
    return false;
  }
  // Blocks until the write is complete, since ov must outlive it; there is no timeout.
  return GetOverlappedResult(c->pipe, &ov, &written, TRUE) && written == size;
}

void TestPeer::Close(int index) {
  Client* c = Find(index);
  if (!c) return;
  if (c->socket != INVALID_SOCKET) closesocket(c->socket);
  if (c->pipe != INVALID_HANDLE_VALUE) CloseHandle(c->pipe);
  // The entry stays in clients_, so other indexes do not shift and Received still returns this
  // client's bytes. The invalid values keep the destructor from closing the handles again.
  c->socket = INVALID_SOCKET;
  c->pipe = INVALID_HANDLE_VALUE;
}

void TestPeer::Abort(int index) {
  Client* c = Find(index);
  if (c && c->socket != INVALID_SOCKET) {
    // Lingering with a time of zero makes the close reset the connection instead of ending it in
    // order. Pipe clients skip this and are just closed.
    linger l{1, 0};
    setsockopt(c->socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  }
  Close(index);
}

bool TestPeer::Occupy() {
  Native& n = *native_;
  if (!singleInstance_ || n.filler != INVALID_HANDLE_VALUE) return false;
  // Connects to the peer's own single instance, so that other opens find the pipe busy until
  // FreeOccupied.
  n.filler = CreateFileA(FullPipeName().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  return n.filler != INVALID_HANDLE_VALUE;
}

void TestPeer::FreeOccupied() {
  Native& n = *native_;
  if (n.filler == INVALID_HANDLE_VALUE) return;
  // An instance must be disconnected from its old client before Listen can wait on it again.
  DisconnectNamedPipe(n.instance);
  CloseHandle(n.filler);
  n.filler = INVALID_HANDLE_VALUE;
  // A wait for a client ends with the thread that started it, so this
  // thread stays until the waiting open has taken the instance.
  if (Listen(n)) WaitForSingleObject(n.connect.hEvent, 5000);
}

#else
// ------------------------------------------------------------------ Linux --

struct TestPeer::Native {
  int listener = -1;
  int filler = -1;
  // Path of the socket file; empty for TCP peers and after StopListening, so nothing is unlinked
  // then.
  std::string path;
};

struct TestPeer::Client {
  int fd = -1;
  std::vector<uint8_t> received;
  bool ended = false;
};

namespace {

bool WaitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = poll(&p, 1, timeoutMs);
  } while (n < 0 && errno == EINTR);
  // poll also returns 1 for a hang-up or an error, which the recv that follows then reports.
  return n == 1;
}

}  // namespace

std::unique_ptr<TestPeer> TestPeer::ListenPipe(const std::string& name, bool singleInstance) {
  std::unique_ptr<TestPeer> peer(new TestPeer(Kind::Pipe, name, singleInstance));
  Native& n = *peer->native_;
  DWORD error = 0;
  if (!orv::posix::EnsurePipeDirectory(&error) ||
      !orv::posix::PipeSocketPath(peer->FullPipeName().c_str(), &n.path, &error)) {
    return nullptr;
  }
  ::unlink(n.path.c_str());
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return nullptr;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, n.path.c_str(), n.path.size() + 1);
  // A backlog of 0 holds one client waiting to be accepted: the one "instance".
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s, singleInstance ? 0 : 16) != 0) {
    ::close(s);
    return nullptr;
  }
  // From here the destructor closes the socket; the failure branch above has to do it itself.
  n.listener = s;
  return peer;
}

std::string TestPeer::UniquePipeName(const char* tag) {
  static std::atomic<int> counter{0};
  return "orv-test-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
         tag;
}

TestPeer::~TestPeer() {
  for (auto& c : clients_) {
    if (c->fd >= 0) ::close(c->fd);
  }
  if (native_->filler >= 0) ::close(native_->filler);
  StopListening();
}

void TestPeer::StopListening() {
  Native& n = *native_;
  if (n.listener >= 0) ::close(n.listener);
  n.listener = -1;
  // Closing a Unix socket leaves its file behind, so it is removed separately.
  if (!n.path.empty()) ::unlink(n.path.c_str());
  n.path.clear();
}

int TestPeer::Accept(int timeoutMs) {
  Native& n = *native_;
  if (n.listener < 0 || !WaitReadable(n.listener, timeoutMs)) return -1;
  int fd = ::accept4(n.listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  auto client = std::make_unique<Client>();
  client->fd = fd;
  std::lock_guard<std::mutex> guard(mutex_);
  clients_.push_back(std::move(client));
  return static_cast<int>(clients_.size() - 1);
}

bool TestPeer::ReadSome(Client& c, int timeoutMs, bool* ended) {
  if (c.fd < 0 || !WaitReadable(c.fd, timeoutMs)) return false;
  uint8_t buffer[65536];
  ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
  if (n <= 0) {
    // 0 bytes means that the other side closed. An interrupted call says nothing about the
    // connection, so the caller may try again.
    if (n == 0 || errno != EINTR) *ended = true;
    return false;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  c.received.insert(c.received.end(), buffer, buffer + n);
  return true;
}

bool TestPeer::Send(int index, const void* data, size_t size) {
  Client* c = Find(index);
  if (!c || c->fd < 0) return false;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and by default end
    // the test program.
    ssize_t n = ::send(c->fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void TestPeer::Close(int index) {
  Client* c = Find(index);
  if (!c || c->fd < 0) return;
  ::close(c->fd);
  c->fd = -1;
}

void TestPeer::Abort(int index) {
  Client* c = Find(index);
  // The reset on close is a TCP feature, so Unix sockets are closed the normal way.
  if (c && c->fd >= 0 && !IsPipe()) {
    linger l{1, 0};
    setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  Close(index);
}

bool TestPeer::Occupy() {
  Native& n = *native_;
  if (!singleInstance_ || n.filler >= 0 || n.path.empty()) return false;
  // Non-blocking, so that a full backlog makes connect fail at once instead of hanging the test.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, n.path.c_str(), n.path.size() + 1);
  // A Unix stream connect completes as soon as it is queued, without an accept; the filler then
  // holds the queue's place.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  n.filler = fd;
  return true;
}

void TestPeer::FreeOccupied() {
  Native& n = *native_;
  if (n.filler < 0) return;
  // Accepting the waiting filler frees the backlog's one place.
  int served = ::accept4(n.listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (served >= 0) ::close(served);
  ::close(n.filler);
  n.filler = -1;
}

#endif
// ------------------------------------------------------------------ both --

TestPeer::TestPeer(Kind kind, std::string pipeName, bool singleInstance)
    : kind_(kind),
      pipeName_(std::move(pipeName)),
      singleInstance_(singleInstance),
      native_(std::make_unique<Native>()) {}

std::unique_ptr<TestPeer> TestPeer::ListenTcp(bool ipv6) {
  std::unique_ptr<TestPeer> peer(new TestPeer(ipv6 ? Kind::Tcp6 : Kind::Tcp4, "", false));
  if (!ListenLoopback(ipv6, 16, &peer->native_->listener, &peer->port_)) return nullptr;
  return peer;
}

int TestPeer::Family() const {
  // The values are literals rather than the system's constants, so the result is the same on both
  // platforms.
  switch (kind_) {
    case Kind::Tcp4: return 2;
    case Kind::Tcp6: return 23;
    default: return 0;
  }
}

const char* TestPeer::Address() const {
  switch (kind_) {
    case Kind::Tcp4: return peer::kLoopbackIPv4;
    case Kind::Tcp6: return peer::kLoopbackIPv6;
    default: return peer::kLocalServer;
  }
}

// For a pipe this is the bare name, without the prefix that FullPipeName adds; for TCP it is the
// port in decimal.
std::string TestPeer::Service() const { return IsPipe() ? pipeName_ : std::to_string(port_); }

std::string TestPeer::FullPipeName() const { return "\\\\.\\pipe\\" + pipeName_; }

TestPeer::Client* TestPeer::Find(int client) const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (client < 0 || static_cast<size_t>(client) >= clients_.size()) return nullptr;
  // The pointer stays valid after the lock is released: clients_ holds unique_ptrs, so growth of
  // the vector in a later Accept moves the pointers and not the clients.
  return clients_[static_cast<size_t>(client)].get();
}

bool TestPeer::ReadAtLeast(int index, size_t count, int timeoutMs) {
  Client* c = Find(index);
  if (!c) return false;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // count is the total since the connection was accepted, as reading does not consume
      // anything: after a wait for 16 bytes, waiting for 8 more takes a count of 24. Checking this
      // before the deadline and the ended flag lets bytes that arrived just before a close still
      // count.
      if (c->received.size() >= count) return true;
    }
    int left = RemainingMs(deadline);
    if (left == 0 || c->ended) return false;
    ReadSome(*c, left, &c->ended);
  }
}

bool TestPeer::ReadUntilClosed(int index, int timeoutMs) {
  Client* c = Find(index);
  if (!c) return false;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Data that arrives meanwhile is kept in received. A client already marked as ended gives true
  // whatever the timeout.
  while (!c->ended) {
    int left = RemainingMs(deadline);
    if (left == 0) return false;
    ReadSome(*c, left, &c->ended);
  }
  return true;
}

std::vector<uint8_t> TestPeer::Received(int index) const {
  // Find locks mutex_ itself, so it has to be called before the guard; the mutex is not recursive.
  Client* c = Find(index);
  std::lock_guard<std::mutex> guard(mutex_);
  return c ? c->received : std::vector<uint8_t>{};
}

bool TestPeer::SendSplit(int client, const std::vector<uint8_t>& bytes,
                         const std::vector<size_t>& cuts, int pauseMs) {
  size_t start = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    // Cuts are offsets from the start of bytes, in rising order. Ten bytes with cuts 4 and 7 go
    // out as pieces of 4, 3 and 3, with a pause after the first two. A repeated cut sends nothing
    // but still pauses.
    size_t end = i < cuts.size() ? cuts[i] : bytes.size();
    // Checked piece by piece, so earlier pieces have already been sent when a bad cut returns
    // false.
    if (end < start || end > bytes.size()) return false;
    if (end > start && !Send(client, bytes.data() + start, end - start)) return false;
    if (i < cuts.size() && pauseMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    start = end;
  }
  return true;
}

std::vector<uint8_t> MakeFrame(uint32_t length, uint8_t fill) {
  std::vector<uint8_t> frame(length);
  for (uint32_t i = 0; i < length; ++i) frame[i] = static_cast<uint8_t>(fill + i);
  // Overwrites the first bytes with the whole frame's length, low byte first. Length 6 with fill
  // 0x10 gives 06 00 00 00 14 15; a length below 4 gets only that many length bytes.
  for (uint32_t i = 0; i < 4 && i < length; ++i) frame[i] = static_cast<uint8_t>(length >> (8 * i));
  return frame;
}

std::vector<uint8_t> Concat(const std::vector<std::vector<uint8_t>>& parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace orv::test
