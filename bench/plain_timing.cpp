// A plain timing program, built for Linux and for Windows (where it runs
// under Wine): the same figures as the Google Benchmark suite in a reduced
// form, each beside its raw baseline on the same kind of socket in the same
// run. Google Benchmark is not built for mingw here, so this program carries
// the Windows figures.
//
//   orv_plain_timing [--quick | --scale N]
//
// --scale N divides the counts by N (Wine's sockets and thread pool are much
// slower than Linux's); --quick is --scale 100.
//
// Prints one line per figure, tab separated: name, library, the one-thread
// raw baseline, the two-thread raw pipeline (raw_pipeline.h, "-" where the
// figure has none), unit. The library's caller waits on the session's event
// (WaitForSingleObject on Windows, poll and read on the eventfd on Linux)
// when it has nothing to take, except in the rows marked spinning.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "OrvastrellSimConnect.h"
#include "raw_frames.h"
#include "raw_pipeline.h"
#include "wire/message_format.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void CloseSocket(Socket s) { closesocket(s); }
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void CloseSocket(Socket s) { close(s); }
#endif

using orv::kOpenMessageSize;
using orv::kRequestDataSize;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

bool SendAll(Socket s, const void* data, size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // Winsock takes the length as an int, so a large block goes out in pieces of at most 1 MiB;
    // the 25,600,000 bytes of the full 64-byte figure need at least 25 sends.
    int n = static_cast<int>(::send(s, p, static_cast<int>(std::min<size_t>(size, 1 << 20)), 0));
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool RecvAll(Socket s, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    int n = static_cast<int>(::recv(s, p, static_cast<int>(size), 0));
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Turns off Nagle's algorithm, which may hold back a small message until earlier data is
// acknowledged and so add waiting time to a round trip.
void NoDelay(Socket s) {
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// A loopback listener on a port the system picks, since bind gets port 0 and getsockname reads the
// choice back. Accept has no timeout, so each call needs a connection to match. The system
// completes connections into the backlog by itself, which lets one thread connect first and accept
// afterwards.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { CloseSocket(fd_); }
  Socket Accept() {
    Socket s = ::accept(fd_, nullptr, nullptr);
    if (s != kNoSocket) NoDelay(s);
    return s;
  }
  uint16_t Port() const { return port_; }

 private:
  Socket fd_;
  uint16_t port_ = 0;
};

Socket Connect(uint16_t port) {
  Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    CloseSocket(s);
    return kNoSocket;
  }
  return s;
}

// The block is built ahead so that the timed part only sends it. The 12-byte header is copied in
// full, so size must be at least 12; the largest block, 8000 frames of 41088 bytes, takes
// 328,704,000 bytes.
std::vector<uint8_t> Frames(uint32_t size, long count) {
  std::vector<uint8_t> out(static_cast<size_t>(size) * count);
  const uint32_t header[3] = {size, 1, 8};
  for (long i = 0; i < count; ++i) {
    uint8_t* f = out.data() + static_cast<size_t>(size) * i;
    std::memset(f, static_cast<int>(i & 0xFF), size);
    std::memcpy(f, header, 12);
  }
  return out;
}

// The session's event (and the raw pipeline's signal): an auto-reset Win32
// event on Windows, an eventfd on Linux.
struct Event {
#ifdef _WIN32
  Event() : handle(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}
  ~Event() { CloseHandle(handle); }
  void Wait() { WaitForSingleObject(handle, 5000); }
  void Set() { SetEvent(handle); }
#else
  // Members are initialised in the order they are declared, so fd must stay declared above handle,
  // which is computed from it.
  Event()
      : fd(eventfd(0, EFD_CLOEXEC)), handle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd))) {}
  ~Event() { close(fd); }
  void Wait() {
    pollfd p{fd, POLLIN, 0};
    uint64_t n;
    // Reading resets the count to zero, so several Set calls before it end in one wake-up, as with
    // the auto-reset event.
    if (poll(&p, 1, 5000) == 1 && read(fd, &n, sizeof n) != sizeof n) n = 0;
  }
  void Set() {
    uint64_t one = 1;
    if (write(fd, &one, sizeof one) != sizeof one) std::abort();
  }
  int fd;
#endif
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  HANDLE handle;
};

long RecvSome(Socket s, uint8_t* where, size_t room) {
  return static_cast<long>(::recv(s, reinterpret_cast<char*>(where), static_cast<int>(room), 0));
}

// Points at main's local listener and owns nothing; main sets it before the first figure and
// clears it after the last.
Listener* g_peer = nullptr;
// Keeps the raw pipeline's walk over the frames from being optimised away.
volatile uint64_t g_sink = 0;

HANDLE Open(HANDLE event) {
  HANDLE h = nullptr;
  if (SimConnect_Open(&h, "plain timing", nullptr, 0, event, 0) != ORVASTRELL_S_OK) return nullptr;
  return h;
}

// pipeline < 0: the figure has no pipeline baseline.
void Print(const std::string& figure, double library, double baseline, double pipeline,
           const char* unit) {
  char third[32] = "-";
  if (pipeline >= 0) std::snprintf(third, sizeof third, "%.6g", pipeline);
  std::printf("%s\t%.6g\t%.6g\t%s\t%s\n", figure.c_str(), library, baseline, third, unit);
  std::fflush(stdout);
}

// Frames per second through the library, its caller waiting on the event
// or spinning.
double LibraryReceive(const std::vector<uint8_t>& block, long frames, bool withEvent) {
  // Declared before the session and destroyed after SimConnect_Close, so the handle given to the
  // library stays valid throughout.
  Event event;
  HANDLE h = Open(withEvent ? event.handle : nullptr);
  if (!h) {
    std::fprintf(stderr, "cannot open a session\n");
    std::exit(1);
  }
  Socket server = g_peer->Accept();
  auto start = Clock::now();
  std::thread sender([&] { SendAll(server, block.data(), block.size()); });
  long got = 0;
  while (got < frames) {
    void* data;
    DWORD bytes;
    // ORVASTRELL_E_FAIL is handled as an empty queue: the waiting caller sleeps on the event only
    // then, and the spinning one asks again at once. A different failure leaves the loop, and the
    // rate covers the frames that came.
    HRESULT r = SimConnect_GetNextDispatch(h, &data, &bytes);
    if (r == ORVASTRELL_S_OK)
      ++got;
    else if (r != ORVASTRELL_E_FAIL)
      break;
    else if (withEvent)
      event.Wait();
  }
  // Taken before the teardown, because SimConnect_Close pauses for 100 ms.
  double rate = got / Seconds(start);
  sender.join();
  SimConnect_Close(h);
  CloseSocket(server);
  return rate;
}

// Frames per second through one thread's recv-and-cut loop.
double RawReceive(uint32_t size, const std::vector<uint8_t>& block, long frames) {
  Socket in = Connect(g_peer->Port());
  Socket server = g_peer->Accept();
  bench::RawFrameCutter cutter(size);
  auto start = Clock::now();
  // The sender has its own thread because a block larger than the socket buffers makes send wait
  // for a reader, and the reader is this thread.
  std::thread sender([&] { SendAll(server, block.data(), block.size()); });
  long got = 0;
  while (got < frames) {
    long n =
        cutter.ReceiveOnce([&](uint8_t* where, size_t room) { return RecvSome(in, where, room); });
    if (n < 0) break;
    got += n;
  }
  double rate = got / Seconds(start);
  sender.join();
  CloseSocket(in);
  CloseSocket(server);
  return rate;
}

// Frames per second through the two-thread raw pipeline.
double PipelineReceive(uint32_t size, const std::vector<uint8_t>& block, long frames) {
  Socket in = Connect(g_peer->Port());
  Socket server = g_peer->Accept();
  // The signal outlives the pipeline that refers to it: the inner block ends the pipeline, and its
  // thread, before the sockets close and the signal goes.
  Event signal;
  double rate = 0;
  {
    bench::RawPipeline<Event> pipeline(size, signal, bench::Notify::kPerReceive);
    pipeline.Start([in](uint8_t* where, size_t room) { return RecvSome(in, where, room); });
    auto start = Clock::now();
    std::thread sender([&] { SendAll(server, block.data(), block.size()); });
    long got = 0;
    while (got < frames) {
      long n = pipeline.Take();
      if (n < 0) break;
      got += n;
    }
    rate = got / Seconds(start);
    sender.join();
    ::shutdown(server, 2);
    // The receiving thread may be blocked in recv; shutting the server end down in both directions
    // ends its stream, without which Join would not return.
    pipeline.Join();
    g_sink = pipeline.checksum();
  }
  CloseSocket(in);
  CloseSocket(server);
  return rate;
}

void Receive(uint32_t size, long frames) {
  // All four runs send this one block. The raw and pipeline runs are made once, and both rows
  // print their figures.
  std::vector<uint8_t> block = Frames(size, frames);
  double event = LibraryReceive(block, frames, true);
  double spinning = LibraryReceive(block, frames, false);
  double raw = RawReceive(size, block, frames);
  double pipeline = PipelineReceive(size, block, frames);
  Print("receive " + std::to_string(size) + " B, event", event, raw, pipeline, "frames/s");
  Print("receive " + std::to_string(size) + " B, spinning", spinning, raw, pipeline, "frames/s");
}

// Reads until total bytes have arrived.
void ReadTotal(Socket s, uint64_t total) {
  std::vector<char> buffer(1 << 16);
  while (total > 0) {
    // Asking for no more than is left lets the function return with the last byte instead of
    // waiting for the connection to end. With a total of 65,600 and a first read of 65,536, the
    // next asks for 64.
    int n = static_cast<int>(
        ::recv(s, buffer.data(), static_cast<int>(std::min<uint64_t>(total, buffer.size())), 0));
    if (n <= 0) return;
    total -= static_cast<uint64_t>(n);
  }
}

void Send(long calls) {
  double library = 0, raw = 0;
  {
    HANDLE h = Open(nullptr);
    Socket server = g_peer->Accept();
    auto start = Clock::now();
    // The library sends its open message before the requests, so the reader counts that too;
    // otherwise it would stop before the last requests had arrived. The uint64_t keeps the product
    // 64-bit on Windows, where long has 32 bits.
    std::thread reader(
        [&] { ReadTotal(server, kOpenMessageSize + uint64_t{kRequestDataSize} * calls); });
    for (long i = 0; i < calls; ++i) {
      SimConnect_RequestDataOnSimObject(h, static_cast<DWORD>(i), 1, 0, 3, 0, 0, 0, 0);
    }
    // The time runs until the peer holds every byte, so calls whose data is still in a buffer are
    // not counted as done.
    reader.join();
    library = calls / Seconds(start);
    SimConnect_Close(h);
    CloseSocket(server);
  }
  {
    Socket out = Connect(g_peer->Port());
    Socket server = g_peer->Accept();
    std::vector<uint8_t> message = Frames(kRequestDataSize, 1);
    auto start = Clock::now();
    std::thread reader([&] { ReadTotal(server, uint64_t{kRequestDataSize} * calls); });
    for (long i = 0; i < calls; ++i) SendAll(out, message.data(), message.size());
    reader.join();
    raw = calls / Seconds(start);
    CloseSocket(out);
    CloseSocket(server);
  }
  Print("send 48 B data requests", library, raw, -1, "calls/s");
}

// Answers each request with one prepared reply until the connection ends. skipFirst is the length
// of the library's open message, which has to be read off first or the requests after it would be
// cut at the wrong offset; the raw runs pass 0.
void Responder(Socket s, uint32_t skipFirst, uint32_t replySize) {
  std::vector<uint8_t> in(std::max(skipFirst, kRequestDataSize));
  std::vector<uint8_t> reply = Frames(replySize, 1);
  if (skipFirst && !RecvAll(s, in.data(), skipFirst)) return;
  while (RecvAll(s, in.data(), kRequestDataSize)) {
    if (!SendAll(s, reply.data(), reply.size())) return;
  }
}

double Percentile(std::vector<double>& v, int p) {
  std::sort(v.begin(), v.end());
  // With 3000 samples the 99th percentile is element 2970 of the sorted vector; with 20 it is 20 *
  // 99 / 100 = 19, the largest. The empty check comes first because size() - 1 would wrap on an
  // empty vector.
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * p / 100)];
}

void RoundTrip(int iterations) {
  const uint32_t replySize = 64;
  std::vector<double> library, raw, pipelined;
  {
    Event event;
    HANDLE h = Open(event.handle);
    Socket server = g_peer->Accept();
    std::thread responder([&] { Responder(server, kOpenMessageSize, replySize); });
    for (int i = 0; i < iterations; ++i) {
      auto start = Clock::now();
      SimConnect_RequestDataOnSimObject(h, 1, 1, 0, 1, 0, 0, 0, 0);
      for (;;) {
        void* data;
        DWORD bytes;
        HRESULT r = SimConnect_GetNextDispatch(h, &data, &bytes);
        // Only an empty queue leads to a wait. A wake-up left from an earlier reply just costs one
        // more turn of the loop.
        if (r == ORVASTRELL_S_OK || r != ORVASTRELL_E_FAIL) break;
        event.Wait();
      }
      library.push_back(Seconds(start) * 1e6);
    }
    SimConnect_Close(h);
    ::shutdown(server, 2);
    responder.join();
    CloseSocket(server);
  }
  {
    Socket s = Connect(g_peer->Port());
    Socket server = g_peer->Accept();
    std::thread responder([&] { Responder(server, 0, replySize); });
    std::vector<uint8_t> request = Frames(kRequestDataSize, 1), reply(replySize);
    for (int i = 0; i < iterations; ++i) {
      auto start = Clock::now();
      SendAll(s, request.data(), request.size());
      RecvAll(s, reply.data(), reply.size());
      raw.push_back(Seconds(start) * 1e6);
    }
    // Closing this end is what makes Responder's RecvAll fail and lets the join return.
    CloseSocket(s);
    responder.join();
    CloseSocket(server);
  }
  {
    Socket s = Connect(g_peer->Port());
    Socket server = g_peer->Accept();
    std::thread responder([&] { Responder(server, 0, replySize); });
    std::vector<uint8_t> request = Frames(kRequestDataSize, 1);
    Event signal;
    {
      bench::RawPipeline<Event> pipeline(replySize, signal, bench::Notify::kPerReceive);
      pipeline.Start([s](uint8_t* where, size_t room) { return RecvSome(s, where, room); });
      for (int i = 0; i < iterations; ++i) {
        auto start = Clock::now();
        SendAll(s, request.data(), request.size());
        // One request is outstanding at a time, so a single reply frame is expected; another
        // result ends the run, and the percentiles use the samples so far.
        if (pipeline.Take() != 1) break;
        pipelined.push_back(Seconds(start) * 1e6);
      }
      // The receiving thread's recv ends with the peer's close, which every
      // platform reports as the end of the stream; this end's own shutdown
      // is not relied on to wake a recv blocked on it.
      ::shutdown(s, 2);
      responder.join();
      CloseSocket(server);
      pipeline.Join();
    }
    CloseSocket(s);
  }
  Print("round trip 48 B / 64 B, median", Percentile(library, 50), Percentile(raw, 50),
        Percentile(pipelined, 50), "us");
  Print("round trip 48 B / 64 B, 99th percentile", Percentile(library, 99), Percentile(raw, 99),
        Percentile(pipelined, 99), "us");
}

void OpenClose(int iterations) {
  std::atomic<bool> stop{false};
  double library = 0, raw = 0;
  std::thread acceptor([&] {
    char buffer[4096];
    // One thread serves both halves: with 5 iterations it takes 5 library and 5 raw connections.
    // The count has to match the connections made, or the join would wait in Accept.
    for (int i = 0; i < 2 * iterations; ++i) {
      Socket s = g_peer->Accept();
      while (::recv(s, buffer, sizeof buffer, 0) > 0) {
      }
      CloseSocket(s);
    }
  });
  auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) {
    HANDLE h = Open(nullptr);
    SimConnect_Close(h);
  }
  library = Seconds(start) * 1e3 / iterations;
  std::vector<uint8_t> open = Frames(kOpenMessageSize, 1);
  start = Clock::now();
  for (int i = 0; i < iterations; ++i) {
    Socket s = Connect(g_peer->Port());
    SendAll(s, open.data(), open.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the library's close pause
    ::shutdown(s, 2);
    CloseSocket(s);
  }
  raw = Seconds(start) * 1e3 / iterations;
  acceptor.join();
  Print("open + close, peer listening (100 ms pause by design)", library, raw, -1, "ms");
}

// A private current directory with the settings, and on Linux private
// configuration, registry and pipe folders.
fs::path PrepareWorld() {
  fs::path base = fs::temp_directory_path() /
                  ("orv-plain-" + std::to_string(Clock::now().time_since_epoch().count()));
  fs::create_directories(base / "work");
#ifndef _WIN32
  fs::create_directories(base / "run");
  fs::permissions(base / "run", fs::perms::owner_all, fs::perm_options::replace);
  // The system and user folders are named but not created here, so lookups there do not reach the
  // machine's own settings.
  setenv("XDG_CONFIG_DIRS", (base / "system").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (base / "user").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (base / "run").c_str(), 1);
#endif
  fs::current_path(base / "work");
  return base;
}

}  // namespace

int main(int argc, char** argv) {
  int scale = 1;
  if (argc > 1 && std::strcmp(argv[1], "--quick") == 0) scale = 100;
  // atoi gives 0 for text that is no number, and the lower bound of 1 keeps the divisions below
  // valid.
  if (argc > 2 && std::strcmp(argv[1], "--scale") == 0) scale = std::max(1, std::atoi(argv[2]));
#ifdef _WIN32
  WSADATA wsa;
  // Winsock must be started before the first socket call, which is in Listener's constructor.
  WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
  fs::path world = PrepareWorld();
  Listener peer;
  g_peer = &peer;
  // PrepareWorld has already changed directory, so the relative name lands in the private folder;
  // the stream closes with the statement, before the first open.
  std::ofstream("SimConnect.cfg") << "[SimConnect]\nProtocol=IPv4\nAddress=127.0.0.1\nPort="
                                  << peer.Port() << "\n";
  Receive(64, 400000 / scale);
  Receive(4096, 40000 / scale);
  Receive(41088, 8000 / scale);
  Send(200000 / scale);
  // With --quick this makes 30 round trips; the floor of 20 matters at larger scales, such as 200,
  // where the division gives 15.
  RoundTrip(std::max(20, 3000 / scale));
  // Each iteration pauses for 100 ms, hence the small counts.
  OpenClose(scale >= 100 ? 1 : 5);
  g_peer = nullptr;
  std::error_code ignored;
  // Windows does not remove a directory that is a process's current one, so step out of it first.
  fs::current_path(world.parent_path(), ignored);
  fs::remove_all(world, ignored);
  return 0;
}
