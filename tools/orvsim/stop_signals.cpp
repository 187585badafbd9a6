#include "orvsim/stop_signals.h"

#include <atomic>
#include <csignal>

#ifdef _WIN32
#include <windows.h>
#endif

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
  return TRUE;
}
#else
struct sigaction g_oldInt {};
struct sigaction g_oldTerm {};
extern "C" void OnStopSignal(int) { g_stopRequested.store(true); }
#endif

}  // namespace

StopSignals::StopSignals() {
  g_stopRequested.store(false);
  g_stopped.store(false);
#ifdef _WIN32
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &g_oldInt);
  sigaction(SIGTERM, &action, &g_oldTerm);
#endif
}

StopSignals::~StopSignals() {
#ifdef _WIN32
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
#else
  sigaction(SIGINT, &g_oldInt, nullptr);
  sigaction(SIGTERM, &g_oldTerm, nullptr);
#endif
}

bool StopRequested() { return g_stopRequested.load(); }
void MarkStopped() { g_stopped.store(true); }

}  // namespace orvsim
