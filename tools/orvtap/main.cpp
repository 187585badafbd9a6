// orvtap: a recording tap between clients and the simulator. See --help.
#include "orvtap/tap_options.h"

int main(int argc, char** argv) { return orvtap::RunTap(argc, argv); }
