// What the benchmark files share with the program's main.
#pragma once

#include "bench_support.h"

namespace bench {

struct Options {
  // A very short run that only shows that everything still works (CTest).
  bool quick = false;
};

// The listener every session opened with OpenSession connects to.
Listener& Peer();

void RegisterReceive(const Options& options);
void RegisterSend(const Options& options);
void RegisterRoundTrip(const Options& options);
void RegisterOpenClose(const Options& options);
void RegisterScale(const Options& options);
void RegisterCxx(const Options& options);

// The scale figure's peer runs in a child process, forked before any thread
// starts; call first in main.
void StartScalePeer();

}  // namespace bench
