#include "orvsim/run.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "orvsim/log.h"
#include "orvsim/net.h"
#include "orvsim/options.h"
#include "orvsim/replay.h"
#include "orvsim/server.h"
#include "orvsim/stop_signals.h"

namespace orvsim {

int RunMain(int argc, const char* const* argv) {
  Options options;
  std::string error;
  switch (ParseOptions(argc, argv, &options, &error)) {
    case ParseStatus::kHelp:
      std::fputs(HelpText(), stdout);
      std::fflush(stdout);
      return 0;
    case ParseStatus::kVersion:
      std::fputs(VersionText(), stdout);
      std::fflush(stdout);
      return 0;
    case ParseStatus::kError:
      std::fprintf(stderr, "orvsim: %s\nTry 'orvsim --help'.\n", error.c_str());
      return 2;
    case ParseStatus::kRun: break;
  }

  StopSignals signals;
  Log log;
  if (!options.replay.empty()) {
    int status = RunReplay(options, &log);
    MarkStopped();
    return status;
  }
  Server server(options, &log);
  if (!server.Start(&error)) {
    std::fprintf(stderr, "orvsim: %s\n", error.c_str());
    return 1;
  }
  log.Line(server.ListeningLine());

  auto start = std::chrono::steady_clock::now();
  auto limit = std::chrono::duration<double>(options.duration);
  while (!StopRequested()) {
    if (options.duration > 0 && std::chrono::steady_clock::now() - start >= limit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  server.Stop();
  log.Line("stopped");
  MarkStopped();
  return 0;
}

}  // namespace orvsim
