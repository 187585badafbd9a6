// orvsim --replay: plays a recorded conversation back to clients. Each
// recorded connection becomes a script of client messages, each with the
// simulator frames that followed it; a client must send the script's message
// types in order and gets those frames, timed as recorded (or scaled, or at
// once), with the ids it chose put in place of the recorded ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvsim/log.h"
#include "orvsim/options.h"

namespace orvsim {

struct RecordedFrame {
  std::vector<uint8_t> bytes;
  uint64_t timeNs = 0;
};

struct RecordedStep {
  RecordedFrame message;               // from the client
  std::vector<RecordedFrame> replies;  // from the simulator, until the next message
};

struct RecordedConnection {
  std::string name;
  std::vector<RecordedFrame> greeting;  // simulator frames before any client message
  std::vector<RecordedStep> steps;
  uint64_t startNs = 0;
};

// Reads a capture and cuts it into connections, in the order they began.
bool LoadRecording(const std::string& path, std::vector<RecordedConnection>* connections,
                   std::string* error);

// Serves options.replay on the listeners of `options` until every recorded
// connection has been played and closed, a stop signal, or --duration.
// Returns the exit status: 0, 1 (the file or a listener failed), 3 (a
// client departed from the recording, or recorded connections were left).
int RunReplay(const Options& options, Log* log);

}  // namespace orvsim
