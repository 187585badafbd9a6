// The listeners that the options ask for and the ports published for them,
// opened and closed together, for the programs that listen as the simulator
// would without being the stand-in's Server: the tap and the replay.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvsim/listeners.h"
#include "orvsim/options.h"

namespace orvsim {

class Endpoints {
 public:
  Endpoints() = default;
  ~Endpoints() { Close(); }
  Endpoints(const Endpoints&) = delete;
  Endpoints& operator=(const Endpoints&) = delete;

  // Opens the pipe and TCP listeners of `options` and publishes the ports.
  // On failure nothing is left open or published.
  bool Open(const Options& options, std::string* error);
  // Removes what was published and closes the listeners.
  void Close();

  const std::vector<std::unique_ptr<Listener>>& listeners() const { return listeners_; }
  // "listening pipe=<name> ipv4=<port> ipv6=<port>", as the stand-in prints it.
  std::string ListeningLine() const { return line_; }
  // What a client opens for the pipe: the pipe name on Windows, the socket
  // path on Linux. Empty without a pipe listener.
  const std::string& pipeEndpoint() const { return pipeEndpoint_; }

 private:
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<const char*> published_;
  std::string line_;
  std::string pipeEndpoint_;
};

}  // namespace orvsim
