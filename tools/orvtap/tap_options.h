// orvtap's command line. The listener options are the stand-in's own, parsed
// by its parser.
#pragma once

#include <string>

#include "orvsim/options.h"
#include "orvtap/tap.h"

namespace orvtap {

orvsim::ParseStatus ParseTapOptions(int argc, const char* const* argv, TapOptions* options,
                                    std::string* error);
const char* TapHelpText();
const char* TapVersionText();

// The program; returns the exit status (see the help text).
int RunTap(int argc, const char* const* argv);

}  // namespace orvtap
