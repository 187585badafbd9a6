// Open and close: SimConnect_Open then SimConnect_Close against a listening
// peer, and the whole fallback chain with nothing listening (the default
// pipe, IPv6 and IPv4 at the published ports, the default pipe again; each
// failed attempt closes its session). Every close pauses 100 ms by design;
// the pauses are part of the figures. The baselines make the same connection
// attempts with raw sockets and pause as long as the library's closes do.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "bench_main.h"
#include "bench_support.h"
#include "wire/message_format.h"

namespace bench {

namespace {

using orv::kOpenMessageSize;
constexpr uint32_t kNoConfiguration = 0xFFFFFFFF;
constexpr int kClosePauseMs = 100;
constexpr int kChainAttempts = 4;

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(kClosePauseMs)); }

// Accepts connections on the peer listener and reads each until it ends.
class Acceptor {
 public:
  Acceptor() {
    thread_ = std::thread([this] {
      char buffer[4096];
      while (!stop_.load()) {
        int fd = Peer().Accept(50);
        if (fd < 0) continue;
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(fd);
      }
    });
  }
  ~Acceptor() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void SetMs(benchmark::State& state, int pauses) {
  state.counters["design_pause_ms"] = pauses * kClosePauseMs;
}

void LibraryOpenClose(benchmark::State& state) {
  Acceptor acceptor;
  for (auto _ : state) {
    HANDLE h = OpenSession(nullptr);
    if (!h) {
      state.SkipWithError("open failed");
      break;
    }
    SimConnect_Close(h);
  }
  SetMs(state, 1);
}

void RawOpenClose(benchmark::State& state) {
  Acceptor acceptor;
  std::vector<uint8_t> open = MakeFrames(kOpenMessageSize, 1);
  for (auto _ : state) {
    int fd = ConnectRaw(Peer().Port());
    if (fd < 0 || !SendAll(fd, open.data(), open.size())) {
      state.SkipWithError("connect failed");
      break;
    }
    Pause();
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  SetMs(state, 1);
}

void LibraryFallbackChain(benchmark::State& state) {
  PublishPorts(ClosedPort(false), ClosedPort(true));
  for (auto _ : state) {
    HANDLE h = nullptr;
    if (SimConnect_Open(&h, "bench", nullptr, 0, nullptr, kNoConfiguration) != ORVASTRELL_E_FAIL) {
      state.SkipWithError("an open found something listening");
      if (h) SimConnect_Close(h);
      break;
    }
  }
  PublishPorts(0, 0);
  SetMs(state, kChainAttempts);
}

bool ConnectFails(int family, const void* address, socklen_t length) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool failed = ::connect(fd, static_cast<const sockaddr*>(address), length) != 0;
  ::close(fd);
  return failed;
}

void RawFallbackChain(benchmark::State& state) {
  sockaddr_un pipe{};
  pipe.sun_family = AF_UNIX;
  std::string path = MissingPipeSocketPath();
  std::strncpy(pipe.sun_path, path.c_str(), sizeof pipe.sun_path - 1);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  v6.sin6_port = htons(ClosedPort(true));
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  v4.sin_port = htons(ClosedPort(false));
  for (auto _ : state) {
    bool allFailed = ConnectFails(AF_UNIX, &pipe, sizeof pipe);
    Pause();
    allFailed &= ConnectFails(AF_INET6, &v6, sizeof v6);
    Pause();
    allFailed &= ConnectFails(AF_INET, &v4, sizeof v4);
    Pause();
    allFailed &= ConnectFails(AF_UNIX, &pipe, sizeof pipe);
    Pause();
    if (!allFailed) {
      state.SkipWithError("a connect went through");
      break;
    }
  }
  SetMs(state, kChainAttempts);
}

}  // namespace

void RegisterOpenClose(const Options&) {
  benchmark::RegisterBenchmark("open_close/library", LibraryOpenClose)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("open_close/raw", RawOpenClose)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("fallback_chain/library", LibraryFallbackChain)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("fallback_chain/raw", RawFallbackChain)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace bench
