// Round trip: a data request (48 bytes) goes out, the peer answers with one
// data message, and the caller gets it from SimConnect_GetNextDispatch after
// waiting on the session's eventfd; median and 99th percentile of the time
// from the call to the message in hand. The baseline is a raw ping-pong of
// the same sizes on the same kind of socket (send, then a blocking receive).
#include <benchmark/benchmark.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "bench_support.h"
#include "wire/message_format.h"

namespace bench {

namespace {

using orv::kOpenMessageSize;
using orv::kRequestDataSize;

using Clock = std::chrono::steady_clock;

// Answers each 48-byte request with one frame, on its own thread.
class Responder {
 public:
  Responder(int fd, uint32_t replySize, uint32_t skipFirst)
      : fd_(fd), reply_(MakeFrames(replySize, 1)) {
    thread_ = std::thread([this, skipFirst] {
      std::vector<uint8_t> in(std::max(kRequestDataSize, skipFirst));
      if (skipFirst && !RecvAll(fd_, in.data(), skipFirst)) return;
      while (RecvAll(fd_, in.data(), kRequestDataSize)) {
        if (!SendAll(fd_, reply_.data(), reply_.size())) return;
      }
    });
  }
  ~Responder() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_;
  std::vector<uint8_t> reply_;
  std::thread thread_;
};

void Report(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void LibraryRoundTrip(benchmark::State& state) {
  const uint32_t replySize = static_cast<uint32_t>(state.range(0));
  int eventFd = ::eventfd(0, EFD_CLOEXEC);
  HANDLE h = OpenSession(EventHandle(eventFd));
  int server = h ? Peer().Accept() : -1;
  if (server < 0) {
    state.SkipWithError("cannot open a session");
    if (h) SimConnect_Close(h);
    ::close(eventFd);
    return;
  }
  std::vector<double> micros;
  {
    Responder responder(server, replySize, kOpenMessageSize);
    for (auto _ : state) {
      auto start = Clock::now();
      if (SimConnect_RequestDataOnSimObject(h, 1, 1, 0, 1, 0, 0, 0, 0) != ORVASTRELL_S_OK) {
        state.SkipWithError("the request failed");
        break;
      }
      for (;;) {
        void* data = nullptr;
        DWORD bytes = 0;
        HRESULT r = SimConnect_GetNextDispatch(h, &data, &bytes);
        if (r == ORVASTRELL_S_OK) break;
        uint64_t count;
        if (r != ORVASTRELL_E_FAIL || ::read(eventFd, &count, sizeof count) != sizeof count) {
          state.SkipWithError("the connection broke");
          break;
        }
      }
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    SimConnect_Close(h);
  }
  ::close(eventFd);
  Report(state, micros);
}

void RawRoundTrip(benchmark::State& state) {
  const uint32_t replySize = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> request = MakeFrames(kRequestDataSize, 1);
  std::vector<uint8_t> reply(replySize);
  int fd = ConnectRaw(Peer().Port());
  int server = fd >= 0 ? Peer().Accept() : -1;
  if (server < 0) {
    state.SkipWithError("cannot connect");
    if (fd >= 0) ::close(fd);
    return;
  }
  std::vector<double> micros;
  {
    Responder responder(server, replySize, 0);
    for (auto _ : state) {
      auto start = Clock::now();
      if (!SendAll(fd, request.data(), request.size()) ||
          !RecvAll(fd, reply.data(), reply.size())) {
        state.SkipWithError("the ping-pong failed");
        break;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ::close(fd);
  }
  Report(state, micros);
}

}  // namespace

void RegisterRoundTrip(const Options&) {
  for (int replySize : {64, 4096}) {
    benchmark::RegisterBenchmark("roundtrip/library", LibraryRoundTrip)
        ->Arg(replySize)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("roundtrip/raw", RawRoundTrip)
        ->Arg(replySize)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace bench
