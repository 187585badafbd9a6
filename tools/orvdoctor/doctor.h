// orvdoctor: shows how SimConnect_Open would connect, with the library's own
// settings reader and opening code, and what to change when it cannot.
#pragma once

#include <functional>
#include <string>

namespace orvdoctor {

using Output = std::function<void(const std::string& line)>;

// Runs the doctor with a command line (argv[0] is the program). Every line of
// output goes to `out` as it is made. Returns the exit status: 0 when an
// attempt connected, 1 when none did, 2 for bad arguments.
int RunDoctor(int argc, const char* const* argv, const Output& out);

const char* HelpText();

}  // namespace orvdoctor
