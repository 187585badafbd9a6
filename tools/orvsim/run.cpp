/*
 * Turns a command line into one server run and an exit status. The console or signal handler does
 * nothing to the server itself: it raises an atomic flag that the main thread polls, so starting,
 * stopping and logging stay on the main thread. A second flag goes the other way and tells the
 * Windows handler that cleanup is over.
 */
#include "orvsim/run.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "orvsim/log.h"
#include "orvsim/net.h"
#include "orvsim/options.h"
#include "orvsim/server.h"

namespace orvsim {
namespace {

std::atomic<bool> g_stopRequested{false};
std::atomic<bool> g_stopped{false};

#ifdef _WIN32
BOOL WINAPI OnConsoleEvent(DWORD event) {
  g_stopRequested.store(true);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // The process ends when this returns: give the main thread time to clean up.
    for (int i = 0; i < 100 && !g_stopped.load(); ++i) Sleep(50);
  }
  // TRUE marks the event as handled, so for Ctrl-C the default handler does not end the process
  // before the main loop sees the flag.
  return TRUE;
}

class StopSignals {
 public:
  StopSignals() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }
  ~StopSignals() { SetConsoleCtrlHandler(OnConsoleEvent, FALSE); }
};
#else
// A signal handler may do very little. Logging or taking a lock here could deadlock with the
// thread it interrupted.
extern "C" void OnStopSignal(int) { g_stopRequested.store(true); }

class StopSignals {
 public:
  StopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // The previous actions are kept so that the destructor can put them back when RunMain()
    // returns.
    sigaction(SIGINT, &action, &oldInt_);
    sigaction(SIGTERM, &action, &oldTerm_);
  }
  ~StopSignals() {
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
  }

 private:
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};
#endif

}  // namespace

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

  // The flags are globals and outlive a run; a second call in the same process would otherwise
  // stop at once.
  g_stopRequested.store(false);
  g_stopped.store(false);
  // Installed before the server starts, so a signal during startup is remembered. Destruction runs
  // in reverse, so the server goes before the log it writes to.
  StopSignals signals;
  Log log;
  Server server(options, &log);
  if (!server.Start(&error)) {
    std::fprintf(stderr, "orvsim: %s\n", error.c_str());
    return 1;
  }
  log.Line(server.ListeningLine());

  auto start = std::chrono::steady_clock::now();
  auto limit = std::chrono::duration<double>(options.duration);
  while (!g_stopRequested.load()) {
    // A duration of 0 means no limit. With 1.5 the loop ends at the first check after 1.5 seconds,
    // some 20 ms late at worst.
    if (options.duration > 0 && std::chrono::steady_clock::now() - start >= limit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  server.Stop();
  log.Line("stopped");
  // Must follow Stop(), because a waiting OnConsoleEvent() returns on this flag and the process
  // may then end.
  g_stopped.store(true);
  return 0;
}

}  // namespace orvsim
