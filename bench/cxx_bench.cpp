// The C++ interface's caller beside the C caller: the receive (64 B and
// 4096 B frames, waiting on the session's event when nothing is waiting)
// and the round trip of receive_bench.cpp and roundtrip_bench.cpp, written
// with orv::Session, next() and wait_for(). The messages are views of the
// library's bytes, as the C caller's are; nothing is copied.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "OrvastrellSimConnect.hpp"
#include "bench_main.h"
#include "bench_support.h"
#include "wire/message_format.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// Aims at 4 MiB per iteration within the clamp: 64-byte frames would give 65,536 and are cut to
// 20,000, while 4096-byte frames give 1,024. The size must not be zero, since it is the divisor.
int FramesPerIteration(uint32_t size) {
  return std::clamp(static_cast<int>((4u << 20) / size), 256, 20000);
}

void CxxReceive(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  const int perIteration = FramesPerIteration(size);
  std::error_code ec;
  orv::Session s = orv::Session::open("bench", ec);
  // Accept runs only after a successful open; otherwise it would sit out its timeout for a
  // connection that never comes. Both failures end up as -1.
  int server = ec ? -1 : Peer().Accept();
  if (server < 0) {
    state.SkipWithError("cannot open a session");
    return;
  }
  long total = 0;
  {
    // The sender takes over the server descriptor and closes it at the end of this scope, after
    // s.close() has run.
    Sender sender(server, MakeFrames(size, perIteration));
    for (auto _ : state) {
      sender.Go();
      int got = 0;
      while (got < perIteration && !ec) {
        if (std::optional<orv::Message> m = s.next(ec)) {
          benchmark::DoNotOptimize(m->size());
          ++got;
        } else if (!ec) {
          // Reached only when next() had no message and no error; whatever ends the wait, the loop
          // asks next() again unless ec is set.
          s.wait_for(std::chrono::seconds(5), ec);
        }
      }
      if (ec) {
        state.SkipWithError("the connection broke");
        break;
      }
      // A broken iteration leaves the loop before this line, so its partial count stays out of the
      // rate.
      total += got;
    }
    s.close();
  }
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(total) * size);
}

// Answers each 48-byte request with one frame, after the Open message.
void Respond(int fd, uint32_t replySize) {
  std::vector<uint8_t> reply = MakeFrames(replySize, 1);
  // One buffer serves both reads below, so it has the size of the larger message.
  std::vector<uint8_t> in(std::max(orv::kRequestDataSize, orv::kOpenMessageSize));
  // The Open message has to be consumed first, or every later request would be read at a shifted
  // boundary.
  if (!RecvAll(fd, in.data(), orv::kOpenMessageSize)) return;
  while (RecvAll(fd, in.data(), orv::kRequestDataSize)) {
    if (!SendAll(fd, reply.data(), reply.size())) return;
  }
}

void CxxRoundTrip(benchmark::State& state) {
  const uint32_t replySize = static_cast<uint32_t>(state.range(0));
  std::error_code ec;
  orv::Session s = orv::Session::open("bench", ec);
  int server = ec ? -1 : Peer().Accept();
  if (server < 0) {
    state.SkipWithError("cannot open a session");
    return;
  }
  std::vector<double> samples;
  std::thread responder(Respond, server, replySize);
  for (auto _ : state) {
    auto start = Clock::now();
    s.request_data_on_sim_object(1, 1, 0, 1, 0, 0, 0, 0, ec);
    std::optional<orv::Message> m;
    while (!ec && !(m = s.next(ec))) {
      if (!ec) s.wait_for(std::chrono::seconds(5), ec);
    }
    if (ec) {
      state.SkipWithError("the connection broke");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::shutdown(server, SHUT_RDWR);
  // The shutdown ends the responder's blocking read; joining before the close keeps the descriptor
  // number from being reused while that thread still holds it.
  responder.join();
  ::close(server);
  s.close();
  // With no samples the indexes below would be out of range.
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["median_us"] = samples[samples.size() / 2];
  // With 200 sorted samples this picks index 198, and the median above index 100.
  state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

}  // namespace

void RegisterCxx(const Options&) {
  for (int size : {64, 4096}) {
    benchmark::RegisterBenchmark("receive/cxx_eventfd", CxxReceive)
        ->Arg(size)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("roundtrip/cxx", CxxRoundTrip)
        ->Arg(size)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace bench
