// Send: data calls per second through the library
// (SimConnect_RequestDataOnSimObject, a 48-byte message, and
// SimConnect_SetDataOnSimObject with 8 bytes, 1 KB and 40 KB of data), each
// iteration ending when the peer has read every byte, against raw send() of
// messages of the same sizes, one message per call, on the same kind of
// socket.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "bench_main.h"
#include "bench_support.h"
#include "wire/message_format.h"

namespace bench {

namespace {

using orv::kOpenMessageSize;  // already on its way after the open
using orv::kRequestDataSize;
using orv::kSetDataFixedSize;

// 0 stands for the data request; otherwise the bytes of set data.
uint32_t MessageSize(int64_t dataBytes) {
  return dataBytes == 0 ? kRequestDataSize : kSetDataFixedSize + static_cast<uint32_t>(dataBytes);
}

// About 1 MB per iteration, at most 20,000 calls.
int CallsPerIteration(uint32_t messageSize) {
  return std::clamp(static_cast<int>((1u << 20) / messageSize), 25, 20000);
}

void SetRates(benchmark::State& state, long calls, uint32_t messageSize) {
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(calls) * messageSize);
}

void LibrarySend(benchmark::State& state) {
  const int64_t dataBytes = state.range(0);
  const uint32_t messageSize = MessageSize(dataBytes);
  const int perIteration = CallsPerIteration(messageSize);
  std::vector<uint8_t> data(static_cast<size_t>(std::max<int64_t>(dataBytes, 1)), 0x5A);
  HANDLE h = OpenSession(nullptr);
  int server = h ? Peer().Accept() : -1;
  if (server < 0) {
    state.SkipWithError("cannot open a session");
    if (h) SimConnect_Close(h);
    return;
  }
  long calls = 0;
  {
    Reader reader(server);
    uint64_t expected = kOpenMessageSize;
    for (auto _ : state) {
      for (int i = 0; i < perIteration; ++i) {
        HRESULT r = dataBytes == 0 ? SimConnect_RequestDataOnSimObject(h, static_cast<DWORD>(i), 1,
                                                                       0, 3, 0, 0, 0, 0)
                                   : SimConnect_SetDataOnSimObject(
                                         h, 1, 0, 0, 1, static_cast<DWORD>(dataBytes), data.data());
        if (r != ORVASTRELL_S_OK) {
          state.SkipWithError("a data call failed");
          break;
        }
      }
      expected += static_cast<uint64_t>(perIteration) * messageSize;
      if (!reader.WaitFor(expected)) {
        state.SkipWithError("the peer did not get every byte");
        break;
      }
      calls += perIteration;
    }
    SimConnect_Close(h);
  }
  SetRates(state, calls, messageSize);
}

void RawSend(benchmark::State& state) {
  const uint32_t messageSize = MessageSize(state.range(0));
  const int perIteration = CallsPerIteration(messageSize);
  std::vector<uint8_t> message = MakeFrames(messageSize, 1);
  int out = ConnectRaw(Peer().Port());
  int server = out >= 0 ? Peer().Accept() : -1;
  if (server < 0) {
    state.SkipWithError("cannot connect");
    if (out >= 0) ::close(out);
    return;
  }
  long calls = 0;
  {
    Reader reader(server);
    uint64_t expected = 0;
    for (auto _ : state) {
      for (int i = 0; i < perIteration; ++i) {
        if (!SendAll(out, message.data(), message.size())) {
          state.SkipWithError("send failed");
          break;
        }
      }
      expected += static_cast<uint64_t>(perIteration) * messageSize;
      if (!reader.WaitFor(expected)) {
        state.SkipWithError("the peer did not get every byte");
        break;
      }
      calls += perIteration;
    }
    ::close(out);
  }
  SetRates(state, calls, messageSize);
}

}  // namespace

void RegisterSend(const Options&) {
  // 0: the data request (48 bytes); then set data with 8 bytes, 1 KB, 40 KB.
  for (int dataBytes : {0, 8, 1024, 40960}) {
    benchmark::RegisterBenchmark("send/library", LibrarySend)
        ->Arg(dataBytes)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("send/raw", RawSend)
        ->Arg(dataBytes)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace bench
