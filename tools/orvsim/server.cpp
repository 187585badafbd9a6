#include "orvsim/server.h"

#include <chrono>

#include "orvsim/publish.h"
#include "orvsim/thread_start.h"

namespace orvsim {
namespace {

constexpr int kAcceptWaitMs = 100;

}  // namespace

Server::Server(const Options& options, Log* log)
    : options_(options), log_(log), world_(options.rate, options.setLogBytes) {}

Server::~Server() { Stop(); }

bool Server::Start(std::string* error) {
  if (started_) return true;
  if (!StartSockets()) {
    *error = "cannot start the socket layer";
    return false;
  }
  stopping_.store(false);
  bool ok = true;
  if (ok && options_.pipe) {
    auto l = ListenPipe(options_.pipeName, &pipeEndpoint_, error);
    ok = l != nullptr;
    if (ok) listeners_.push_back(std::move(l));
  }
  if (ok && options_.ipv4) {
    auto l = ListenTcp(false, options_.port4, &port4_, error);
    ok = l != nullptr;
    if (ok) listeners_.push_back(std::move(l));
  }
  if (ok && options_.ipv6) {
    auto l = ListenTcp(true, options_.port6, &port6_, error);
    ok = l != nullptr;
    if (ok) listeners_.push_back(std::move(l));
  }
  if (ok && options_.registry && options_.ipv4) {
    ok = PublishPort(kPortValueIpv4, port4_, error);
    if (ok) published_.push_back(kPortValueIpv4);
  }
  if (ok && options_.registry && options_.ipv6) {
    ok = PublishPort(kPortValueIpv6, port6_, error);
    if (ok) published_.push_back(kPortValueIpv6);
  }
  started_ = true;
  if (!ok) {
    Stop();
    return false;
  }
  for (auto& l : listeners_) {
    std::thread acceptor;
    if (!StartThread([this, p = l.get()] { AcceptLoop(p); }, &acceptor, error)) {
      Stop();
      return false;
    }
    acceptors_.push_back(std::move(acceptor));
  }
  return true;
}

void Server::Stop() {
  if (!started_) return;
  stopping_.store(true);
  for (std::thread& t : acceptors_) t.join();
  acceptors_.clear();
  for (const char* value : published_) UnpublishPort(value);
  published_.clear();
  listeners_.clear();
  std::vector<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    connections.swap(connections_);
  }
  for (auto& c : connections) c->Stop("the server is stopping");
  connections.clear();  // joins each
  pipeEndpoint_.clear();
  port4_ = port6_ = 0;
  started_ = false;
}

std::string Server::ListeningLine() const {
  std::string pipe = options_.pipe ? options_.pipeName : "off";
  std::string v4 = options_.ipv4 ? std::to_string(port4_) : "off";
  std::string v6 = options_.ipv6 ? std::to_string(port6_) : "off";
  return "listening pipe=" + pipe + " ipv4=" + v4 + " ipv6=" + v6;
}

void Server::AcceptLoop(Listener* listener) {
  while (!stopping_.load()) {
    std::string peer;
    std::string error;
    std::unique_ptr<Stream> stream = listener->Accept(kAcceptWaitMs, &peer, &error);
    if (stream) {
      Adopt(std::move(stream), std::move(peer));
    } else if (!error.empty()) {
      log_->Line(error);
      // Out of descriptors or the like: give the system a moment.
      std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptWaitMs));
    }
  }
}

void Server::Adopt(std::unique_ptr<Stream> stream, std::string peer) {
  std::vector<std::unique_ptr<Connection>> done;
  size_t open = 0;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    // Connections that have ended are joined here, outside the lock.
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->Finished()) {
        done.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    open = connections_.size();
    if (open < options_.maxConnections) {
      auto c = std::make_unique<Connection>(++nextId_, std::move(peer), std::move(stream), options_,
                                            &world_, log_);
      // One that cannot start is closed and finished already.
      if (c->Start())
        connections_.push_back(std::move(c));
      else
        done.push_back(std::move(c));
    }
  }
  done.clear();
  if (stream) {
    // Closed at once, so that a client opening connections without end
    // cannot hold this thread.
    stream->SetAbortiveClose();
    stream.reset();
    log_->Linef("refused %s: %zu connections are open (--max-connections %u)", peer.c_str(), open,
                options_.maxConnections);
  }
}

}  // namespace orvsim
