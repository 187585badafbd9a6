// orvsim: a stand-in for the simulator's SimConnect server. See --help.
#include "orvsim/run.h"

int main(int argc, char** argv) { return orvsim::RunMain(argc, argv); }
