// The listeners that the options ask for and the ports published for them,
// opened and closed together, and the accept loop over them: what every
// program that listens as the simulator would shares (the stand-in's Server,
// the tap and the replay).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvsim/listeners.h"
#include "orvsim/log.h"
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
  uint16_t ipv4Port() const { return port4_; }
  uint16_t ipv6Port() const { return port6_; }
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
  uint16_t port4_ = 0;
  uint16_t port6_ = 0;
};

// Accepts on `listener` until `stopping` is set, handing each client to
// `adopt`. A failed accept (out of descriptors, say) is logged and tried
// again after a pause.
void AcceptUntilStopped(Listener* listener, const std::atomic<bool>& stopping, Log* log,
                        const std::function<void(std::unique_ptr<Stream>, std::string)>& adopt);

// Moves the connections that have finished from `live` to `done`, so that
// they are joined after the lock that guards `live` is let go.
template <typename Connection>
void TakeFinished(std::vector<std::unique_ptr<Connection>>& live,
                  std::vector<std::unique_ptr<Connection>>& done) {
  for (auto it = live.begin(); it != live.end();) {
    if ((*it)->Finished()) {
      done.push_back(std::move(*it));
      it = live.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace orvsim
