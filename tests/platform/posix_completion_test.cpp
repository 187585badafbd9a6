// The Linux completion engine behind BindIoCompletionCallback: completions
// on worker threads, their statuses, cancellation and deferred closing, no
// SIGPIPE, and a wait for readiness that fails.
#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/seam.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// One call of the completion routine: its three arguments, plus the thread it ran on, so that a
// test can tell a worker from its own thread.
struct Delivered {
  NTSTATUS status;
  DWORD bytes;
  OVERLAPPED* overlapped;
  std::thread::id thread;
};

// Every completion of the tests' descriptors, in order of delivery. A test
// may install a hook that runs inside the routine.
class Completions {
 public:
  // The routine is a plain function with no context argument beyond the OVERLAPPED, so what it
  // records has to live in one process-wide object.
  static Completions& Get() {
    static Completions c;
    return c;
  }
  static void CALLBACK Routine(DWORD status, DWORD bytes, OVERLAPPED* overlapped) {
    Completions& c = Get();
    // The hook is copied under the lock and run without it. A hook may therefore block for seconds
    // while other workers record their completions and the test waits in WaitFor.
    std::function<void(const Delivered&)> hook;
    {
      std::lock_guard<std::mutex> guard(c.mutex_);
      hook = c.hook_;
    }
    Delivered d{static_cast<NTSTATUS>(status), bytes, overlapped, std::this_thread::get_id()};
    // The hook runs before the completion is recorded. Once WaitFor has found an operation, the
    // hook has returned for it, which is what lets a test then drop the locals its hook refers to.
    if (hook) hook(d);
    std::lock_guard<std::mutex> guard(c.mutex_);
    c.delivered_.push_back(d);
    c.changed_.notify_all();
  }
  // Forgets the recorded completions and replaces the hook; with no argument the hook is removed.
  // Completions are matched by OVERLAPPED address, and a stack address can come round again, so
  // old records must go before a new OVERLAPPED is waited for.
  void Reset(std::function<void(const Delivered&)> hook = {}) {
    std::lock_guard<std::mutex> guard(mutex_);
    delivered_.clear();
    hook_ = std::move(hook);
  }
  // The completion of overlapped, waiting for it.
  bool WaitFor(OVERLAPPED* overlapped, Delivered* out, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Scans from the oldest record, so a completion that arrived before the call is found at once.
    // Records stay in the list: waiting twice for one OVERLAPPED gives the first match again. On a
    // timeout *out is left as it was.
    return changed_.wait_for(lock, timeout, [&] {
      for (const Delivered& d : delivered_) {
        if (d.overlapped == overlapped) {
          *out = d;
          return true;
        }
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivered> delivered_;
  std::function<void(const Delivered&)> hook_;
};

// A bound TCP client (through the stand-in) and the raw server end.
struct TcpPair {
  SOCKET client = INVALID_SOCKET;
  int server = -1;
  // Connects over loopback on one thread: the listener's backlog holds the connection until
  // accept4 takes it, so connect does not need a second thread. The client is bound to the
  // completion routine last, once it is connected.
  TcpPair() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    // The address was bound with port 0, which lets the system pick a free port; this reads the
    // chosen port back for the connect.
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    client = g_platform.socket(kAfInet, kSockStream, kIpprotoTcp);
    uint16_t family = kAfInet;  // the Windows layout the stand-in reads
    sockaddr_in windows = address;
    // Overwrites the first two bytes alone, where the Windows layout keeps the family. The port
    // and the address keep their places.
    std::memcpy(&windows, &family, sizeof family);
    EXPECT_EQ(g_platform.connect(client, reinterpret_cast<SOCKADDR*>(&windows), sizeof windows), 0);
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    EXPECT_TRUE(g_platform.BindIoCompletionCallback(reinterpret_cast<HANDLE>(client),
                                                    &Completions::Routine, 0));
  }
  // A test that closes an end itself sets the member back to INVALID_SOCKET or -1, so that the
  // number is not closed a second time here, when it may already belong to another descriptor.
  ~TcpPair() {
    if (client != INVALID_SOCKET) g_platform.closesocket(client);
    if (server >= 0) ::close(server);
  }
  void Reset() {
    // Lingering switched on with a time of zero makes close send a reset instead of an orderly end
    // of stream, so the client sees a broken connection.
    linger l{1, 0};
    setsockopt(server, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(server);
    server = -1;
  }
};

// A bound pipe end (a Unix-domain socket) and its raw server end.
struct PipePair {
  HANDLE client = nullptr;
  int server = -1;
  PipePair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The handle is the descriptor's number cast to a pointer, not the address of an object; tests
    // cast it back when they need the number.
    client = reinterpret_cast<HANDLE>(static_cast<intptr_t>(fds[0]));
    server = fds[1];
    EXPECT_TRUE(g_platform.BindIoCompletionCallback(client, &Completions::Routine, 0));
  }
  ~PipePair() {
    if (client) g_platform.CloseHandle(client);
    if (server >= 0) ::close(server);
  }
};

// Returns 0 when the read finished at once, or SOCKET_ERROR with WSA_IO_PENDING when it waits. The
// WSABUF and the counts die with this call, so the byte count is taken from the completion; buffer
// and ov must live until it has been delivered.
int Recv(SOCKET s, void* buffer, DWORD length, OVERLAPPED* ov) {
  WSABUF b{length, static_cast<CHAR*>(buffer)};
  DWORD count = 0, flags = 0;
  return g_platform.WSARecv(s, &b, 1, &count, &flags, ov, nullptr);
}
// The counterpart of Recv, with the same results and lifetimes. The const is cast away because
// WSABUF has a plain CHAR pointer, although a send just reads the data.
int Send(SOCKET s, const void* data, DWORD length, OVERLAPPED* ov) {
  WSABUF b{length, static_cast<CHAR*>(const_cast<void*>(data))};
  DWORD count = 0;
  return g_platform.WSASend(s, &b, 1, &count, 0, ov, nullptr);
}

// Clears the shared record around each test. The reset at the end also drops a hook that a failed
// assertion left behind, whose captures refer to locals that are gone.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override { Completions::Get().Reset(); }
  void TearDown() override { Completions::Get().Reset(); }
};

TEST_F(Engine, OperationsThatFinishAtOnceStillCompleteOnAWorker) {
  TcpPair pair;
  ASSERT_EQ(::send(pair.server, "hello", 5, 0), 5);
  // Gives the five bytes time to reach the client's socket, so that the read below finds them and
  // finishes in the call.
  std::this_thread::sleep_for(20ms);
  char buffer[16];
  OVERLAPPED read{}, write{};
  EXPECT_EQ(Recv(pair.client, buffer, sizeof buffer, &read), 0) << "finished at once";
  EXPECT_EQ(Send(pair.client, "abc", 3, &write), 0);
  Delivered r, w;
  // A result of 0 does not replace the completion: both operations are still reported through the
  // routine, so a caller must not handle the data twice.
  ASSERT_TRUE(Completions::Get().WaitFor(&read, &r));
  ASSERT_TRUE(Completions::Get().WaitFor(&write, &w));
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.bytes, 5u);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(w.status, STATUS_SUCCESS);
  EXPECT_EQ(w.bytes, 3u);
  EXPECT_NE(r.thread, std::this_thread::get_id());
  EXPECT_NE(w.thread, std::this_thread::get_id());
}

TEST_F(Engine, APendingReadCompletesWithTheDataThatArrives) {
  TcpPair pair;
  char buffer[64];
  OVERLAPPED read{};
  // Nothing has been sent yet, so the read has to wait.
  ASSERT_EQ(Recv(pair.client, buffer, sizeof buffer, &read), SOCKET_ERROR);
  EXPECT_EQ(g_platform.WSAGetLastError(), WSA_IO_PENDING);
  EXPECT_EQ(read.Internal, 0x103u) << "STATUS_PENDING while it waits";
  ASSERT_EQ(::send(pair.server, "0123456789", 10, 0), 10);
  Delivered d;
  ASSERT_TRUE(Completions::Get().WaitFor(&read, &d));
  EXPECT_EQ(d.status, STATUS_SUCCESS);
  EXPECT_EQ(d.bytes, 10u);
  // The engine writes the outcome into the OVERLAPPED as well: Internal goes from 0x103 to the
  // final status, and InternalHigh holds the 10 bytes moved.
  EXPECT_EQ(read.Internal, 0u);
  EXPECT_EQ(read.InternalHigh, 10u);
}

// Three ways for a waiting read to end: an orderly close of a socket gives success with 0 bytes, a
// reset gives an error status, and a pipe whose server closes gives STATUS_PIPE_BROKEN.
TEST_F(Engine, EndsOfAConnectionCompleteWithTheirStatuses) {
  {
    TcpPair closed;
    char buffer[8];
    OVERLAPPED read{};
    ASSERT_EQ(Recv(closed.client, buffer, sizeof buffer, &read), SOCKET_ERROR);
    ::close(closed.server);
    closed.server = -1;
    Delivered d;
    ASSERT_TRUE(Completions::Get().WaitFor(&read, &d));
    EXPECT_EQ(d.status, STATUS_SUCCESS) << "end of stream on a socket";
    EXPECT_EQ(d.bytes, 0u);
  }
  // The next block's OVERLAPPED may sit at the same stack address, and a wait for it would then
  // find the completion recorded above.
  Completions::Get().Reset();
  {
    TcpPair reset;
    char buffer[8];
    OVERLAPPED read{};
    ASSERT_EQ(Recv(reset.client, buffer, sizeof buffer, &read), SOCKET_ERROR);
    reset.Reset();
    Delivered d;
    ASSERT_TRUE(Completions::Get().WaitFor(&read, &d));
    EXPECT_EQ(d.status, STATUS_CONNECTION_RESET);
  }
  Completions::Get().Reset();
  {
    PipePair pipe;
    char buffer[8];
    OVERLAPPED read{};
    ASSERT_FALSE(g_platform.ReadFile(pipe.client, buffer, sizeof buffer, nullptr, &read));
    EXPECT_EQ(g_platform.GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ::close(pipe.server);
    pipe.server = -1;
    Delivered d;
    ASSERT_TRUE(Completions::Get().WaitFor(&read, &d));
    EXPECT_EQ(d.status, STATUS_PIPE_BROKEN) << "the server went away during the read";

    // Once the server is gone, reads and writes fail at once.
    OVERLAPPED again{};
    // These calls report the failure directly through GetLastError, unlike the read above, which
    // was already waiting and so got its error by completion.
    EXPECT_FALSE(g_platform.ReadFile(pipe.client, buffer, sizeof buffer, nullptr, &again));
    EXPECT_EQ(g_platform.GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_FALSE(g_platform.WriteFile(pipe.client, "x", 1, nullptr, &again));
    EXPECT_EQ(g_platform.GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  }
}

// Bytes sent before the close are still handed over as a successful read of 4; the broken pipe
// shows on the read after that.
TEST_F(Engine, APipeReadGetsTheDataLeftBeforeItsServerWent) {
  PipePair pipe;
  ASSERT_EQ(::send(pipe.server, "tail", 4, 0), 4);
  ::close(pipe.server);
  pipe.server = -1;
  char buffer[8];
  OVERLAPPED read{};
  EXPECT_TRUE(g_platform.ReadFile(pipe.client, buffer, sizeof buffer, nullptr, &read));
  Delivered d;
  ASSERT_TRUE(Completions::Get().WaitFor(&read, &d));
  EXPECT_EQ(d.bytes, 4u);
  OVERLAPPED next{};
  EXPECT_FALSE(g_platform.ReadFile(pipe.client, buffer, sizeof buffer, nullptr, &next));
  EXPECT_EQ(g_platform.GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST_F(Engine, CancelIoExCancelsPendingOperationsAndLeavesTheDescriptorUsable) {
  TcpPair pair;
  char buffer[8];
  OVERLAPPED first{}, second{};
  ASSERT_EQ(Recv(pair.client, buffer, sizeof buffer, &first), SOCKET_ERROR);
  // Only the form that cancels everything on the handle is there.
  EXPECT_FALSE(g_platform.CancelIoEx(reinterpret_cast<HANDLE>(pair.client), &first));
  EXPECT_EQ(g_platform.GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A null OVERLAPPED cancels what is pending on the handle. The call just requests it: the read
  // still completes through the routine, and its buffer is in use until then.
  EXPECT_TRUE(g_platform.CancelIoEx(reinterpret_cast<HANDLE>(pair.client), nullptr));
  Delivered d;
  ASSERT_TRUE(Completions::Get().WaitFor(&first, &d));
  EXPECT_EQ(d.status, STATUS_CANCELLED);
  EXPECT_EQ(d.bytes, 0u);
  // The same client, without a new bind, takes another read into the same buffer, which is free
  // again because the cancelled read has been delivered.
  ASSERT_EQ(Recv(pair.client, buffer, sizeof buffer, &second), SOCKET_ERROR);
  ASSERT_EQ(::send(pair.server, "ok", 2, 0), 2);
  ASSERT_TRUE(Completions::Get().WaitFor(&second, &d));
  EXPECT_EQ(d.status, STATUS_SUCCESS);
  EXPECT_EQ(d.bytes, 2u);
}

// Closing with a read pending cancels the read but must hold back the real close until its routine
// has returned. Otherwise a new descriptor could get the same number while a worker is still
// dealing with the old one.
TEST_F(Engine, AClosedDescriptorIsNotReusedBeforeItsCancelledReadIsDelivered) {
  for (bool pipeKind : {false, true}) {
    SCOPED_TRACE(pipeKind ? "pipe, CloseHandle" : "socket, closesocket");
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    // Holds the routine inside the hook until the test sets release, which keeps open the span in
    // which the number must not be reused.
    Completions::Get().Reset([&](const Delivered&) {
      std::unique_lock<std::mutex> lock(m);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
    TcpPair tcp;
    PipePair pipe;
    int fd;
    char buffer[8];
    OVERLAPPED read{};
    if (pipeKind) {
      // The number is noted before the close, since the handle is given up afterwards and the
      // checks below still need to ask about it.
      fd = static_cast<int>(reinterpret_cast<intptr_t>(pipe.client));
      ASSERT_FALSE(g_platform.ReadFile(pipe.client, buffer, sizeof buffer, nullptr, &read));
      ASSERT_TRUE(g_platform.CloseHandle(pipe.client));
      pipe.client = nullptr;
    } else {
      fd = static_cast<int>(tcp.client);
      ASSERT_EQ(Recv(tcp.client, buffer, sizeof buffer, &read), SOCKET_ERROR);
      ASSERT_EQ(g_platform.closesocket(tcp.client), 0);
      tcp.client = INVALID_SOCKET;
    }
    {
      std::unique_lock<std::mutex> lock(m);
      // Waits until a worker is inside the routine; checking earlier would not cover the time
      // while it runs.
      ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
    }
    // While the routine runs, new descriptors get other numbers.
    std::vector<SOCKET> fresh;
    // The system hands out the lowest free number, so a descriptor closed too early would soon
    // turn up among new sockets. Eight are opened to use up lower gaps first.
    for (int i = 0; i < 8; ++i) {
      fresh.push_back(g_platform.socket(kAfInet, kSockStream, kIpprotoTcp));
      EXPECT_NE(static_cast<int>(fresh.back()), fd);
    }
    {
      std::lock_guard<std::mutex> lock(m);
      release = true;
    }
    cv.notify_all();
    Delivered d;
    ASSERT_TRUE(Completions::Get().WaitFor(&read, &d));
    EXPECT_EQ(d.status, STATUS_CANCELLED);
    // Then it is closed.
    bool closed = false;
    // The close happens on a worker after the routine returns, and so possibly after WaitFor does.
    // F_GETFD fails once the number is closed; this asks up to 500 times, about 1 ms apart.
    for (int i = 0; i < 500 && !closed; ++i) {
      closed = fcntl(fd, F_GETFD) == -1;
      if (!closed) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(closed);
    for (SOCKET s : fresh) g_platform.closesocket(s);
    // The hook refers to this pass's mutex, condition and flags, so it is removed before they go
    // out of scope.
    Completions::Get().Reset();
  }
}

// A large write may go out in many parts as the peer makes room, yet it is reported once, with the
// full count. The data must stay in place until then.
TEST_F(Engine, AWriteCompletesWhenAllItsBytesAreWritten) {
  TcpPair pair;
  // 8 << 20 is 8,388,608 bytes, well beyond a usual socket buffer, so the write depends on the
  // reader thread to make progress.
  std::vector<char> data(8 << 20);
  // The values repeat every 256 bytes, so a lost or repeated stretch shows in the comparison
  // unless its length is a multiple of 256.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  OVERLAPPED write{};
  int rc = Send(pair.client, data.data(), static_cast<DWORD>(data.size()), &write);
  // How much the socket takes at once depends on the system and on the reader's pace, so both
  // outcomes are accepted; the completion is what counts.
  ASSERT_TRUE(rc == 0 || g_platform.WSAGetLastError() == WSA_IO_PENDING);
  std::vector<char> got;
  std::thread reader([&] {
    char chunk[65536];
    while (got.size() < data.size()) {
      ssize_t n = ::recv(pair.server, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got.insert(got.end(), chunk, chunk + n);
    }
  });
  Delivered d;
  ASSERT_TRUE(Completions::Get().WaitFor(&write, &d, 20s));
  reader.join();
  EXPECT_EQ(d.status, STATUS_SUCCESS);
  EXPECT_EQ(d.bytes, data.size());
  EXPECT_TRUE(got == data);
}

TEST_F(Engine, AReadAndAWriteOfOneConnectionCompleteOnTwoThreadsAtOnce) {
  TcpPair pair;
  char buffer[8];
  OVERLAPPED read{}, write{};
  std::vector<char> data(8 << 20, 'w');
  std::mutex m;
  std::condition_variable cv;
  bool writeDone = false, sawWriteDuringRead = false;
  // Both routines run this hook. The read's gives up the mutex while it waits, which lets the
  // write's enter and set writeDone. If one thread had to serve both in turn, the wait would run
  // out after 5 s and return false.
  Completions::Get().Reset([&](const Delivered& d) {
    std::unique_lock<std::mutex> lock(m);
    if (d.overlapped == &write) {
      writeDone = true;
      cv.notify_all();
    } else if (d.overlapped == &read) {
      // The read's routine waits for the write's, which must run elsewhere.
      sawWriteDuringRead = cv.wait_for(lock, 5s, [&] { return writeDone; });
    }
  });
  ASSERT_EQ(Recv(pair.client, buffer, sizeof buffer, &read), SOCKET_ERROR);
  int rc = Send(pair.client, data.data(), static_cast<DWORD>(data.size()), &write);
  ASSERT_TRUE(rc == 0 || g_platform.WSAGetLastError() == WSA_IO_PENDING);
  ASSERT_EQ(::send(pair.server, "r", 1, 0), 1);  // the read completes first
  // Time for the read's routine to start waiting. The write is held back until the drain thread
  // below begins to read, so the read is meant to come first.
  std::this_thread::sleep_for(20ms);
  std::thread drain([&] {
    char chunk[65536];
    size_t total = 0;
    while (total < data.size()) {
      ssize_t n = ::recv(pair.server, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
  });
  Delivered d;
  // 10 s is longer than the hook's own 5 s, so a serialised engine fails the check on
  // sawWriteDuringRead instead of this wait.
  ASSERT_TRUE(Completions::Get().WaitFor(&read, &d, 10s));
  drain.join();
  EXPECT_TRUE(sawWriteDuringRead);
  Completions::Get().Reset();
}

// While one routine keeps the worker that waits for readiness busy, the
// others still run: an operation that finishes at once, and one that waits
// for readiness, both on another connection.
TEST_F(Engine, ARoutineThatBlocksHoldsUpNoOtherConnection) {
  TcpPair first, second;
  char buffer[8], later[8];
  OVERLAPPED blocking{}, atOnce{}, waiting{};
  std::mutex m;
  std::condition_variable cv;
  bool blockingStarted = false, atOnceDone = false, waitingDone = false, sawBoth = false;
  // The blocking routine stays here until both other routines have run. If either needs the thread
  // it occupies, its wait ends after 5 s with sawBoth false.
  Completions::Get().Reset([&](const Delivered& d) {
    std::unique_lock<std::mutex> lock(m);
    if (d.overlapped == &blocking) {
      blockingStarted = true;
      cv.notify_all();
      sawBoth = cv.wait_for(lock, 5s, [&] { return atOnceDone && waitingDone; });
    } else if (d.overlapped == &atOnce) {
      atOnceDone = true;
      cv.notify_all();
    } else if (d.overlapped == &waiting) {
      waitingDone = true;
      cv.notify_all();
    }
  });
  ASSERT_EQ(Recv(first.client, buffer, sizeof buffer, &blocking), SOCKET_ERROR);
  ASSERT_EQ(::send(first.server, "b", 1, 0), 1);
  {
    std::unique_lock<std::mutex> lock(m);
    // The other two operations are issued after a worker is known to be held; issued earlier, they
    // could complete before anything blocked.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return blockingStarted; }));
  }
  // The blocking routine runs; now one operation finishes as it is issued
  // and another only when its data comes.
  int rc = Send(second.client, "s", 1, &atOnce);
  ASSERT_TRUE(rc == 0 || g_platform.WSAGetLastError() == WSA_IO_PENDING);
  // The second server has sent nothing yet, so this read must wait for readiness, and some other
  // worker has to take over that wait.
  ASSERT_EQ(Recv(second.client, later, sizeof later, &waiting), SOCKET_ERROR);
  ASSERT_EQ(::send(second.server, "w", 1, 0), 1);
  Delivered d;
  ASSERT_TRUE(Completions::Get().WaitFor(&blocking, &d, 10s));
  EXPECT_TRUE(sawBoth) << "completions of another connection waited for a blocked routine";
  // All three routines have returned before the test's state goes.
  ASSERT_TRUE(Completions::Get().WaitFor(&atOnce, &d, 10s));
  ASSERT_TRUE(Completions::Get().WaitFor(&waiting, &d, 10s));
  Completions::Get().Reset();
}

// Times the engine's worker threads have gone to sleep so far.
long WorkerSleeps() {
  long total = 0;
  // Linux lists each thread of the process as a directory here, with its name in comm and its
  // counters in status.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // Skips other threads, and also one that ended after it was listed, whose comm can no longer
    // be read.
    if (!std::getline(comm, name) || name != "orv-worker") continue;
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      // A voluntary switch is counted when a thread gives up the processor to wait. The label is
      // 24 characters long, so the number follows from there; matching at position 0 keeps out the
      // line for nonvoluntary switches.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
    }
  }
  return total;
}

// With nothing to do, the workers sleep until something happens: no timer
// wakes them while no completion runs.
TEST_F(Engine, IdleWorkersDoNotWakeUp) {
  // One completed read makes sure that workers exist and have run before the quiet period is
  // measured.
  TcpPair pair;
  char buffer[8];
  OVERLAPPED read{};
  ASSERT_EQ(Recv(pair.client, buffer, sizeof buffer, &read), SOCKET_ERROR);
  ASSERT_EQ(::send(pair.server, "x", 1, 0), 1);
  Delivered d;
  ASSERT_TRUE(Completions::Get().WaitFor(&read, &d));
  // Let the worker standing by see that no batch follows, then watch.
  std::this_thread::sleep_for(400ms);
  long before = WorkerSleeps();
  ASSERT_GT(before, 0) << "no worker thread found";
  std::this_thread::sleep_for(1s);
  // One sleep is allowed for a worker still settling down; a periodic timer shorter than half the
  // second watched would exceed that.
  EXPECT_LE(WorkerSleeps() - before, 1) << "a worker kept waking up in an idle process";
}

TEST_F(Engine, WritingToAGoneEndNeverRaisesSigpipe) {
  // Kept so that the last line can put the process's own disposition back for the tests that
  // follow.
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &before), 0);
  // Make a SIGPIPE fatal for the length of the test, as it is by default.
  struct sigaction fatal {};
  fatal.sa_handler = SIG_DFL;
  ASSERT_EQ(sigaction(SIGPIPE, &fatal, nullptr), 0);
  {
    TcpPair tcp;
    ::close(tcp.server);
    tcp.server = -1;
    std::this_thread::sleep_for(20ms);
    std::vector<char> data(1 << 16, 'x');
    // The first writes after the peer's close can still be accepted. The peer then answers with a
    // reset, and later writes fail, which is where a plain write would raise the signal.
    for (int i = 0; i < 20; ++i) {
      OVERLAPPED write{};
      if (Send(tcp.client, data.data(), static_cast<DWORD>(data.size()), &write) == 0 ||
          g_platform.WSAGetLastError() == WSA_IO_PENDING) {
        Delivered d;
        // Waits for a write that was accepted before its OVERLAPPED goes out of scope at the end
        // of the pass.
        ASSERT_TRUE(Completions::Get().WaitFor(&write, &d));
      }
    }
    PipePair pipe;
    ::close(pipe.server);
    pipe.server = -1;
    OVERLAPPED write{};
    // A socket pair knows at once that its other end is closed, so here the first write fails in
    // the call.
    EXPECT_FALSE(g_platform.WriteFile(pipe.client, data.data(), 100, nullptr, &write));
    EXPECT_EQ(g_platform.GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  }
  struct sigaction after {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_DFL) << "the library left the disposition alone";
  sigaction(SIGPIPE, &before, nullptr);
}

// A wait for readiness that is interrupted waits again: nothing is failed.
std::atomic<int> g_interruptions{0};
// Stands in for epoll_wait. fetch_add returns the old value, so the calls that see 0, 1 and 2 fail
// with EINTR and the fourth goes on to the real wait. It is reached through Default(), since the
// seam now leads back here.
int InterruptedWait(int epoll, epoll_event* events, int count, int timeout) {
  if (g_interruptions.fetch_add(1) < 3) {
    errno = EINTR;
    return -1;
  }
  return g_platform.epoll_wait.Default()(epoll, events, count, timeout);
}

TEST_F(Engine, AnInterruptedWaitForReadinessWaitsAgain) {
  TcpPair pair, waker;
  char buffer[8];
  OVERLAPPED read{};
  ASSERT_EQ(Recv(pair.client, buffer, sizeof buffer, &read), SOCKET_ERROR);
  // Set to zero before the seam is installed, so that the first wait made through it is counted as
  // the first interruption.
  g_interruptions = 0;
  test::ScopedSeam seam(g_platform.epoll_wait, &InterruptedWait);
  // The poller leaves the wait it is in and makes the interrupted ones.
  ASSERT_EQ(::send(waker.server, "w", 1, 0), 1);
  Delivered d;
  // 200 ms without a completion shows that the interruptions were not passed on to the read as an
  // error.
  EXPECT_FALSE(Completions::Get().WaitFor(&read, &d, 200ms)) << "the read completed with no data";
  ASSERT_EQ(::send(pair.server, "data", 4, 0), 4);
  ASSERT_TRUE(Completions::Get().WaitFor(&read, &d));
  EXPECT_EQ(d.status, STATUS_SUCCESS);
  EXPECT_EQ(d.bytes, 4u);
  // Three interrupted waits and at least one real one, which delivered the data.
  EXPECT_GE(g_interruptions.load(), 4) << "the interrupted waits were not all made";
}

// epoll_wait failing as it does once the epoll set's descriptor is gone.
std::atomic<int> g_lostWaits{0};
// Fails on each call and counts it, so the test can tell one abandoned wait from a loop that keeps
// retrying.
int LostSetWait(int, epoll_event*, int, int) {
  g_lostWaits.fetch_add(1);
  errno = EBADF;
  return -1;
}

// A wait for readiness that fails for good: every outstanding operation
// completes with an error, so its connection breaks instead of waiting for
// ever; the workers stop waiting in the set instead of spinning on the
// failure; the channels it watched fail what is issued on them next; and the
// next bind gets a new set that works.
TEST_F(Engine, AWaitForReadinessThatFailsFailsOutstandingOperationsAndStopsPolling) {
  // The waker has no operation of its own. Its byte makes a worker return from the real wait it is
  // already in and call the failing one.
  TcpPair tcp, waker;
  PipePair pipe;
  char tcpBuffer[8], pipeBuffer[8];
  OVERLAPPED tcpRead{}, tcpWrite{}, pipeRead{};
  ASSERT_EQ(Recv(tcp.client, tcpBuffer, sizeof tcpBuffer, &tcpRead), SOCKET_ERROR);
  ASSERT_FALSE(g_platform.ReadFile(pipe.client, pipeBuffer, sizeof pipeBuffer, nullptr, &pipeRead));
  ASSERT_EQ(g_platform.GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  // More than the socket takes while its peer reads nothing: the write waits.
  std::vector<char> data(16 << 20, 'x');
  // 16 << 20 is 16,777,216 bytes. With this write pending as well, the lost set leaves a socket
  // read, a socket write and a pipe read outstanding.
  ASSERT_EQ(Send(tcp.client, data.data(), static_cast<DWORD>(data.size()), &tcpWrite),
            SOCKET_ERROR);
  ASSERT_EQ(g_platform.WSAGetLastError(), WSA_IO_PENDING);
  {
    g_lostWaits = 0;
    test::ScopedSeam seam(g_platform.epoll_wait, &LostSetWait);
    ASSERT_EQ(::send(waker.server, "w", 1, 0), 1);
    for (OVERLAPPED* op : {&tcpRead, &tcpWrite, &pipeRead}) {
      Delivered d;
      ASSERT_TRUE(Completions::Get().WaitFor(op, &d)) << "an operation waits for ever";
      // An NTSTATUS from 0xC0000000 up is an error. It must also differ from STATUS_CANCELLED,
      // because nobody closed or cancelled these operations.
      EXPECT_GE(static_cast<uint32_t>(d.status), 0xC0000000u) << std::hex << d.status;
      EXPECT_NE(d.status, STATUS_CANCELLED);
    }
    int waits = g_lostWaits.load();
    std::this_thread::sleep_for(300ms);
    // The count is taken after the three failures were delivered and compared 300 ms later: a
    // worker that retried would have raised it.
    EXPECT_EQ(g_lostWaits.load(), waits) << "the workers keep waiting in a set that fails";
    // Exactly one wait failed: the worker that met the failure gave up the set, and no other
    // worker went into it afterwards.
    EXPECT_EQ(waits, 1);

    OVERLAPPED again{};
    // The socket was watched by the lost set, so a new read is refused in the call and not left
    // pending.
    EXPECT_EQ(Recv(tcp.client, tcpBuffer, sizeof tcpBuffer, &again), SOCKET_ERROR);
    EXPECT_EQ(g_platform.WSAGetLastError(), WSAENETDOWN) << "nothing would ever report it";
  }
  // The seam has been put back by now, and the constructor's bind is what makes the engine set up
  // a new set. The older pairs stay open beside it.
  TcpPair fresh;
  char buffer[8];
  OVERLAPPED read{};
  ASSERT_EQ(Recv(fresh.client, buffer, sizeof buffer, &read), SOCKET_ERROR);
  ASSERT_EQ(::send(fresh.server, "new", 3, 0), 3);
  Delivered d;
  ASSERT_TRUE(Completions::Get().WaitFor(&read, &d)) << "a descriptor bound after the loss";
  EXPECT_EQ(d.status, STATUS_SUCCESS);
  EXPECT_EQ(d.bytes, 3u);
}

}  // namespace
}  // namespace orv
#endif
