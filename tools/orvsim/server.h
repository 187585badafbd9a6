// The stand-in as a whole: its listeners, one accept thread for each, the
// connections, the simulated world and what it publishes in the registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvsim/connection.h"
#include "orvsim/endpoints.h"
#include "orvsim/listeners.h"
#include "orvsim/log.h"
#include "orvsim/options.h"
#include "orvsim/world.h"

namespace orvsim {

class Server {
 public:
  Server(const Options& options, Log* log);
  ~Server();  // stops

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listeners and publishes the ports. On failure nothing is left
  // open or published, and *error says why.
  bool Start(std::string* error);
  // Closes every connection and listener and removes what was published.
  void Stop();

  uint16_t ipv4Port() const { return endpoints_.ipv4Port(); }
  uint16_t ipv6Port() const { return endpoints_.ipv6Port(); }
  // What a client opens for the pipe: the pipe name on Windows, the socket
  // path on Linux. Empty without a pipe listener.
  const std::string& pipeEndpoint() const { return endpoints_.pipeEndpoint(); }
  // "listening pipe=<name> ipv4=<port> ipv6=<port>".
  std::string ListeningLine() const { return endpoints_.ListeningLine(); }
  std::vector<SetDataRecord> SetDataLog() const { return world_.SetDataLog(); }

 private:
  void Adopt(std::unique_ptr<Stream> stream, std::string peer);

  const Options options_;
  Log* log_;
  World world_;
  Endpoints endpoints_;
  std::vector<std::thread> acceptors_;
  std::atomic<bool> stopping_{false};
  bool started_ = false;

  std::mutex connectionsMutex_;
  std::vector<std::unique_ptr<Connection>> connections_;
  uint32_t nextId_ = 0;
};

}  // namespace orvsim
