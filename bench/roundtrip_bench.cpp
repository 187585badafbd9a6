// Round trip: a data request (48 bytes) goes out, the peer answers with one
// data message, and the caller gets it from SimConnect_GetNextDispatch after
// waiting on the session's eventfd; median and 99th percentile of the time
// from the call to the message in hand. Two baselines of the same sizes on
// the same kind of socket: a raw ping-pong (send, then a blocking receive),
// and the raw two-thread pipeline (send, then wait on the eventfd of a
// thread that receives and queues the reply).
//
// Loopback round trips here are bimodal: fast when the caller and the peer's
// thread run on one CPU, slow when the reply must wake a thread on another.
// Each round trip records whether the caller ended on the CPU where the peer
// received the request, and the figures are also given for each kind.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "bench_support.h"
#include "raw_pipeline.h"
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
        cpu_.store(sched_getcpu(), std::memory_order_relaxed);
        if (!SendAll(fd_, reply_.data(), reply_.size())) return;
      }
    });
  }
  // The CPU on which the last request arrived.
  int Cpu() const { return cpu_.load(std::memory_order_relaxed); }
  ~Responder() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_;
  std::vector<uint8_t> reply_;
  std::atomic<int> cpu_{-1};
  std::thread thread_;
};

// Round trip times, split by whether the caller and the peer shared a CPU.
struct Samples {
  std::vector<double> all, same, cross;
  void Add(double micros, bool sameCpu) {
    all.push_back(micros);
    (sameCpu ? same : cross).push_back(micros);
  }
};

double Median(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void Report(benchmark::State& state, Samples& s) {
  if (s.all.empty()) return;
  state.counters["median_us"] = Median(s.all);
  state.counters["p99_us"] = s.all[std::min(s.all.size() - 1, s.all.size() * 99 / 100)];
  state.counters["same_cpu_share"] = static_cast<double>(s.same.size()) / s.all.size();
  state.counters["median_same_cpu_us"] = Median(s.same);
  state.counters["median_cross_cpu_us"] = Median(s.cross);
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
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
  Samples samples;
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
        if (r != ORVASTRELL_E_FAIL || !WaitOnEvent(eventFd)) {
          state.SkipWithError("the connection broke");
          break;
        }
      }
      samples.Add(Since(start), sched_getcpu() == responder.Cpu());
    }
    SimConnect_Close(h);
  }
  ::close(eventFd);
  Report(state, samples);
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
  Samples samples;
  {
    Responder responder(server, replySize, 0);
    for (auto _ : state) {
      auto start = Clock::now();
      if (!SendAll(fd, request.data(), request.size()) ||
          !RecvAll(fd, reply.data(), reply.size())) {
        state.SkipWithError("the ping-pong failed");
        break;
      }
      samples.Add(Since(start), sched_getcpu() == responder.Cpu());
    }
    ::close(fd);
  }
  Report(state, samples);
}

void PipelineRoundTrip(benchmark::State& state) {
  const uint32_t replySize = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> request = MakeFrames(kRequestDataSize, 1);
  int fd = ConnectRaw(Peer().Port());
  int server = fd >= 0 ? Peer().Accept() : -1;
  if (server < 0) {
    state.SkipWithError("cannot connect");
    if (fd >= 0) ::close(fd);
    return;
  }
  Samples samples;
  EventFdSignal signal;
  RawPipeline<EventFdSignal> pipeline(replySize, signal, Notify::kPerReceive);
  pipeline.Start([fd](uint8_t* where, size_t room) { return ::recv(fd, where, room, 0); });
  {
    Responder responder(server, replySize, 0);
    for (auto _ : state) {
      auto start = Clock::now();
      if (!SendAll(fd, request.data(), request.size()) || pipeline.Take() != 1) {
        state.SkipWithError("the ping-pong failed");
        break;
      }
      samples.Add(Since(start), sched_getcpu() == responder.Cpu());
    }
  }  // the responder shuts the connection down, so the receiving thread ends
  pipeline.Join();
  ::close(fd);
  Report(state, samples);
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
    benchmark::RegisterBenchmark("roundtrip/raw_pipeline", PipelineRoundTrip)
        ->Arg(replySize)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace bench
