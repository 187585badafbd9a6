#include "orvsim/server.h"

#include "orvsim/thread_start.h"

namespace orvsim {

Server::Server(const Options& options, Log* log)
    : options_(options), log_(log), world_(options.rate, options.setLogBytes) {}

Server::~Server() { Stop(); }

bool Server::Start(std::string* error) {
  if (started_) return true;
  if (!endpoints_.Open(options_, error)) return false;
  stopping_.store(false);
  started_ = true;
  for (const auto& l : endpoints_.listeners()) {
    std::thread acceptor;
    auto accept = [this, p = l.get()] {
      AcceptUntilStopped(p, stopping_, log_,
                         [this](std::unique_ptr<Stream> stream, std::string peer) {
                           Adopt(std::move(stream), std::move(peer));
                         });
    };
    if (!StartThread(accept, &acceptor, error)) {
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
  endpoints_.Close();
  std::vector<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    connections.swap(connections_);
  }
  for (auto& c : connections) c->Stop("the server is stopping");
  connections.clear();  // joins each
  started_ = false;
}

void Server::Adopt(std::unique_ptr<Stream> stream, std::string peer) {
  std::vector<std::unique_ptr<Connection>> done;
  size_t open = 0;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    // Connections that have ended are joined here, outside the lock.
    TakeFinished(connections_, done);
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
