// Receive: frames per second and bytes per second from a peer that writes
// frames of one size as fast as it can over loopback TCP, through the library
// to a caller that drains them with SimConnect_GetNextDispatch until it has
// none and then waits on the session's eventfd (poll, then read), as an
// event loop does; or, for reference, spins on SimConnect_GetNextDispatch.
// Two baselines on the same kind of socket: a raw loop on one thread that
// receives into one buffer (raw_frames.h) and cuts each frame out by its
// length, and the raw two-thread pipeline (raw_pipeline.h), the limit of any
// design that hands messages from one thread to another, signalling once
// per receive or, to show what a signal per frame costs, once per frame;
// and the same pipeline held to one heap block and one node per message
// (raw_message_pipeline.h).
#include <benchmark/benchmark.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "bench_main.h"
#include "bench_support.h"
#include "raw_frames.h"
#include "raw_message_pipeline.h"
#include "raw_pipeline.h"

namespace bench {

namespace {

// About 4 MB per iteration, and between 256 and 20,000 frames.
int FramesPerIteration(uint32_t size) {
  return std::clamp(static_cast<int>((4u << 20) / size), 256, 20000);
}

void SetRates(benchmark::State& state, uint32_t size, long frames) {
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(frames) * size);
}

void LibraryReceive(benchmark::State& state, bool withEvent) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  const int perIteration = FramesPerIteration(size);
  int eventFd = withEvent ? ::eventfd(0, EFD_CLOEXEC) : -1;
  HANDLE h = OpenSession(withEvent ? EventHandle(eventFd) : nullptr);
  int server = h ? Peer().Accept() : -1;
  if (server < 0) {
    state.SkipWithError("cannot open a session");
    if (h) SimConnect_Close(h);
    if (eventFd >= 0) ::close(eventFd);
    return;
  }
  long total = 0;
  {
    Sender sender(server, MakeFrames(size, perIteration));
    for (auto _ : state) {
      sender.Go();
      int got = 0;
      while (got < perIteration) {
        void* data = nullptr;
        DWORD bytes = 0;
        HRESULT r = SimConnect_GetNextDispatch(h, &data, &bytes);
        if (r == ORVASTRELL_S_OK) {
          ++got;
        } else if (r != ORVASTRELL_E_FAIL) {
          state.SkipWithError("the connection broke");
          break;
        } else if (withEvent && !WaitOnEvent(eventFd)) {
          state.SkipWithError("the wait failed");
          break;
        }
      }
      total += got;
    }
    SimConnect_Close(h);
  }
  SetRates(state, size, total);
  if (eventFd >= 0) ::close(eventFd);
}

void RawReceive(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  const int perIteration = FramesPerIteration(size);
  int in = ConnectRaw(Peer().Port());
  int server = in >= 0 ? Peer().Accept() : -1;
  if (server < 0) {
    state.SkipWithError("cannot connect");
    if (in >= 0) ::close(in);
    return;
  }
  RawFrameCutter cutter(size);
  long total = 0;
  {
    Sender sender(server, MakeFrames(size, perIteration));
    for (auto _ : state) {
      sender.Go();
      long cut = 0;
      while (cut < perIteration) {
        long n = cutter.ReceiveOnce(
            [&](uint8_t* where, size_t room) { return ::recv(in, where, room, 0); });
        if (n < 0) {
          state.SkipWithError("the connection ended");
          break;
        }
        cut += n;
        benchmark::DoNotOptimize(cutter.frame());
      }
      total += cut;
    }
  }
  ::close(in);
  SetRates(state, size, total);
}

// Receives through a two-thread pipeline, made as Pipeline(frame size,
// signal, extra...).
template <template <typename> class Pipeline, typename... Extra>
void PipelineReceive(benchmark::State& state, Extra... extra) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  const int perIteration = FramesPerIteration(size);
  int in = ConnectRaw(Peer().Port());
  int server = in >= 0 ? Peer().Accept() : -1;
  if (server < 0) {
    state.SkipWithError("cannot connect");
    if (in >= 0) ::close(in);
    return;
  }
  EventFdSignal signal;
  Pipeline<EventFdSignal> pipeline(size, signal, extra...);
  pipeline.Start([in](uint8_t* where, size_t room) { return ::recv(in, where, room, 0); });
  long total = 0;
  {
    Sender sender(server, MakeFrames(size, perIteration));
    for (auto _ : state) {
      sender.Go();
      long got = 0;
      while (got < perIteration) {
        long n = pipeline.Take();
        if (n < 0) {
          state.SkipWithError("the connection ended");
          break;
        }
        got += n;
      }
      total += got;
    }
  }  // the sender closes its end, so the receiving thread ends
  pipeline.Join();
  benchmark::DoNotOptimize(pipeline.checksum());
  ::close(in);
  SetRates(state, size, total);
}

}  // namespace

void RegisterReceive(const Options&) {
  for (int size : {16, 64, 256, 1024, 4096, 41088}) {
    auto configure = [&](benchmark::internal::Benchmark* b) {
      b->Arg(size)->UseRealTime()->Unit(benchmark::kMillisecond);
    };
    configure(benchmark::RegisterBenchmark("receive/library", LibraryReceive, false));
    configure(benchmark::RegisterBenchmark("receive/library_eventfd", LibraryReceive, true));
    configure(benchmark::RegisterBenchmark("receive/raw", RawReceive));
    configure(benchmark::RegisterBenchmark(
        "receive/raw_pipeline", PipelineReceive<RawPipeline, Notify>, Notify::kPerReceive));
    configure(benchmark::RegisterBenchmark(
        "receive/raw_pipeline_per_frame", PipelineReceive<RawPipeline, Notify>, Notify::kPerFrame));
    configure(benchmark::RegisterBenchmark("receive/raw_message_pipeline",
                                           PipelineReceive<RawMessagePipeline>));
  }
}

}  // namespace bench
