// The stand-in's command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvsim {

struct Options {
  // Listeners. The pipe name is the full name, "\\.\pipe\...".
  bool pipe = true;
  std::string pipeName;
  bool ipv4 = true;
  bool ipv6 = true;
  uint16_t port4 = 0;  // 0: chosen by the system
  uint16_t port6 = 0;
  bool registry = true;  // publish the TCP ports in the current user's registry

  // Behaviour.
  uint32_t hostId = 0;  // the host id in the reply to the Open message
  uint32_t rate = 60;   // simulated frames per second
  double duration = 0;  // seconds until the stand-in stops by itself; 0: never
  bool trace = false;

  // Bounds against clients that take more than their share.
  uint32_t maxConnections = 64;    // connections beyond these are refused
  size_t outboxBytes = 1u << 20;   // replies queued for a client that reads nothing
  size_t setLogBytes = 16u << 20;  // the set-data log, whose oldest records go first

  // Fault modes.
  uint32_t closeAfter = 0;   // close each connection after this many messages; 0: never
  bool badLength = false;    // after the Open reply, a frame whose length field is 2
  uint32_t oversize = 0;     // after the Open reply, a frame of this many bytes; 0: none
  bool byteAtATime = false;  // every frame written one byte per write
  bool stopReading = false;  // read nothing after the Open message
  bool reset = false;        // reset the connection after the Open reply

  // Replay of a capture instead of the simulated world (replay.h).
  std::string replay;       // the capture file; empty: no replay
  double replaySpeed = 1;   // recorded gaps divided by this
  bool replayFast = false;  // no waiting at all
};

enum class ParseStatus { kRun, kHelp, kVersion, kError };

// Fills options from argv[1..argc-1]. kError comes with a one-line error.
ParseStatus ParseOptions(int argc, const char* const* argv, Options* options, std::string* error);

// Whether name ("--port4") is one of the stand-in's options, and if so
// whether it takes a value.
bool IsOption(const std::string& name, bool* takesValue);

// Splits "--name=value" into *arg ("--name") and *value; false, with both
// left as they are, for an argument with no inline value.
bool SplitInlineValue(std::string* arg, std::string* value);

// The full pipe name for --pipe NAME: "\\.\pipe\NAME", or NAME itself when it
// is already a full name (starts with two backslashes).
std::string FullPipeName(const std::string& name);
// The simulator's default pipe on the local machine.
std::string DefaultPipeName();

const char* HelpText();
// "orvsim <library version>" and a newline, for --version.
const char* VersionText();

}  // namespace orvsim
