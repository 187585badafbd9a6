// The program: parses the command line, runs the server until Ctrl-C (or
// SIGTERM, or --duration) and stops it cleanly. Returns the exit status:
// 0 after a clean stop or --help, 1 when the server cannot start, 2 for bad
// arguments.
#pragma once

namespace orvsim {

int RunMain(int argc, const char* const* argv);

}  // namespace orvsim
