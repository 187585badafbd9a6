/*
 * Opens the listeners the options ask for, publishes their TCP ports and undoes both as a unit.
 * Open is a chain in which ok skips the later steps after the first failure; Close then removes
 * what was done so far. AcceptUntilStopped is the loop that turns one listener's clients into
 * streams for a callback.
 */
#include "orvsim/endpoints.h"

#include <chrono>
#include <thread>

#include "orvsim/net.h"
#include "orvsim/publish.h"

namespace orvsim {
namespace {

constexpr int kAcceptWaitMs = 100;

}  // namespace

bool Endpoints::Open(const Options& options, std::string* error) {
  Close();
  if (!StartSockets()) {
    *error = "cannot start the socket layer";
    return false;
  }
  uint16_t& port4 = port4_;
  uint16_t& port6 = port6_;
  bool ok = true;
  auto add = [&](std::unique_ptr<Listener> l) {
    ok = l != nullptr;
    if (ok) listeners_.push_back(std::move(l));
  };
  if (ok && options.pipe) add(ListenPipe(options.pipeName, &pipeEndpoint_, error));
  if (ok && options.ipv4) add(ListenTcp(false, options.port4, &port4, error));
  if (ok && options.ipv6) add(ListenTcp(true, options.port6, &port6, error));
  auto publish = [&](const char* value, uint16_t port) {
    ok = PublishPort(value, port, error);
    // Recorded on success alone, so Close does not remove a value this object did not publish.
    if (ok) published_.push_back(value);
  };
  // Comes after listening, because a requested port 0 is replaced by the real one there.
  if (ok && options.registry && options.ipv4) publish(kPortValueIpv4, port4);
  if (ok && options.registry && options.ipv6) publish(kPortValueIpv6, port6);
  if (!ok) {
    Close();
    return false;
  }
  line_ = "listening pipe=" + (options.pipe ? options.pipeName : std::string("off")) +
          " ipv4=" + (options.ipv4 ? std::to_string(port4) : "off") +
          " ipv6=" + (options.ipv6 ? std::to_string(port6) : "off");
  return true;
}

void Endpoints::Close() {
  for (const char* value : published_) UnpublishPort(value);
  published_.clear();
  listeners_.clear();
  pipeEndpoint_.clear();
  port4_ = port6_ = 0;
}

void AcceptUntilStopped(Listener* listener, const std::atomic<bool>& stopping, Log* log,
                        const std::function<void(std::unique_ptr<Stream>, std::string)>& adopt) {
  // The flag is looked at between waits, so an idle loop notices a stop after about 100 ms at the
  // latest.
  while (!stopping.load()) {
    std::string peer;
    std::string error;
    std::unique_ptr<Stream> stream = listener->Accept(kAcceptWaitMs, &peer, &error);
    if (stream) {
      adopt(std::move(stream), std::move(peer));
    } else if (!error.empty()) {
      log->Line(error);
      std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptWaitMs));
    }
  }
}

}  // namespace orvsim
