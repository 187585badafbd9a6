// The tap: listens as the simulator would, connects each client onward to
// the real simulator, forwards whole frames both ways unchanged, prints each
// one decoded and writes it to the capture. A broken frame, a failed read or
// write, or either side closing ends that connection alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/pcapng.h"
#include "orvsim/endpoints.h"
#include "orvsim/log.h"
#include "orvsim/net.h"
#include "orvsim/options.h"

namespace orvtap {

struct TapOptions {
  orvsim::Options listen;  // the listeners, the registry and --duration
  std::string toAddress;   // "host:port", or empty
  std::string toPipe;      // a full pipe name, or empty
  std::string capture;     // the capture file, or empty
  uint16_t linkType = orvcap::kLinkTypeUser0;
  bool quiet = false;  // no line per frame
};

class TapConnection;

class Tap {
 public:
  Tap(const TapOptions& options, orvsim::Log* log);
  ~Tap();  // stops
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

  bool Start(std::string* error);
  void Stop();
  std::string ListeningLine() const { return endpoints_.ListeningLine(); }
  const std::string& pipeEndpoint() const { return endpoints_.pipeEndpoint(); }
  // The capture's first write failure, if any.
  std::string CaptureError() const { return writer_.error(); }

 private:
  void Adopt(std::unique_ptr<orvsim::Stream> stream, std::string peer);

  const TapOptions options_;
  orvsim::Log* log_;
  orvcap::Writer writer_;
  bool capturing_ = false;
  orvsim::Endpoints endpoints_;
  std::vector<std::thread> acceptors_;
  std::atomic<bool> stopping_{false};
  bool started_ = false;

  std::mutex mutex_;  // guards connections_ and nextId_
  std::vector<std::unique_ptr<TapConnection>> connections_;
  uint32_t nextId_ = 0;
};

}  // namespace orvtap
