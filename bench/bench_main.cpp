// The benchmark program: every figure of the library beside its raw
// baseline, measured in the same run on the same kind of socket.
//
//   orv_bench [--quick] [Google Benchmark flags]
//
// --quick shortens the scale figure's measurement (for CI, together with
// --benchmark_min_time=0.01 and a filter on small session counts).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench_main.h"

namespace bench {

namespace {
std::unique_ptr<Listener> g_peer;
}  // namespace

Listener& Peer() { return *g_peer; }

}  // namespace bench

int main(int argc, char** argv) {
  bench::Options options;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      options.quick = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  // Before any thread exists.
  bench::StartScalePeer();
  bench::PrepareWorld();
  bench::RaiseDescriptorLimit();
  bench::g_peer = std::make_unique<bench::Listener>();
  bench::UseTcpPeer(bench::Peer().Port());

  bench::RegisterReceive(options);
  bench::RegisterSend(options);
  bench::RegisterRoundTrip(options);
  bench::RegisterOpenClose(options);
  bench::RegisterScale(options);
  bench::RegisterCxx(options);

  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::g_peer.reset();
  return 0;
}
