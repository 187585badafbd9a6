// Ctrl-C and SIGTERM (and on Windows the console's close events) ask the
// running program to stop; the programs poll StopRequested().
#pragma once

namespace orvsim {

class StopSignals {
 public:
  StopSignals();  // clears any earlier request and installs the handlers
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
};

bool StopRequested();
// Called once the program has cleaned up: a Windows close event waits for it.
void MarkStopped();

}  // namespace orvsim
