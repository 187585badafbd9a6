#include "orvtap/tap.h"

#include <chrono>

#include "orvsim/frame_text.h"
#include "orvsim/protocol.h"
#include "orvsim/thread_start.h"
#include "orvtap/connect.h"

namespace orvtap {

using orvsim::Format;
using orvsim::Stream;

namespace {

uint64_t NowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}
}  // namespace

// One client: its owner thread connects onward, then forwards the client's
// frames while a second thread forwards the simulator's.
class TapConnection {
 public:
  TapConnection(uint32_t id, std::string peer, std::unique_ptr<Stream> client,
                const TapOptions& options, orvsim::Log* log, orvcap::Writer* writer)
      : id_(id),
        peer_(std::move(peer)),
        client_(std::move(client)),
        options_(options),
        log_(log),
        writer_(writer) {}
  ~TapConnection() {
    End("the tap is stopping");
    if (owner_.joinable()) owner_.join();
  }

  // False when its thread cannot be made: the connection is closed and
  // finished already, with a line saying why.
  bool Start() {
    log_->Linef("[conn %u] accepted %s", id_, peer_.c_str());
    std::string error;
    if (orvsim::StartThread([this] { Run(); }, &owner_, &error)) return true;
    client_->SetAbortiveClose();
    client_.reset();
    log_->Linef("[conn %u] closed: cannot start a thread: %s", id_, error.c_str());
    finished_.store(true);
    return false;
  }
  void End(const std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reason_.empty()) reason_ = reason;
    if (client_) client_->Shutdown();
    if (server_) server_->Shutdown();
    ended_ = true;
  }
  bool Finished() const { return finished_.load(); }

 private:
  void Run() {
    std::string target = options_.toPipe.empty() ? options_.toAddress : "pipe " + options_.toPipe;
    std::string error;
    std::unique_ptr<Stream> server = options_.toPipe.empty()
                                         ? ConnectTcp(options_.toAddress, &error)
                                         : ConnectPipe(options_.toPipe, &error);
    bool ready = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!server) {
        reason_ = "cannot reach the simulator: " + error;
      } else if (!ended_) {
        server_ = std::move(server);
        ready = true;
      }
    }
    if (ready) {
      log_->Linef("[conn %u] forwarding to %s", id_, target.c_str());
      if (writer_)
        interface_ = writer_->AddInterface(Format("conn %u", id_), peer_ + " to " + target);
      std::thread fromServer;
      if (orvsim::StartThread([this] { Pump(false); }, &fromServer, &error)) {
        Pump(true);
        fromServer.join();
      } else {
        End("cannot start a thread: " + error);
      }
    }
    std::unique_ptr<Stream> closingServer, closingClient;
    std::string reason;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closingServer = std::move(server_);
      closingClient = std::move(client_);
      reason = reason_;
    }
    closingServer.reset();
    closingClient.reset();
    log_->Linef("[conn %u] closed: %s", id_, reason.c_str());
    finished_.store(true);
  }

  static bool ReadFully(Stream* s, uint8_t* buffer, size_t n, size_t* got) {
    *got = 0;
    while (*got < n) {
      long r = s->Read(buffer + *got, n - *got);
      if (r <= 0) return false;
      *got += static_cast<size_t>(r);
    }
    return true;
  }

  void Pump(bool fromClient) {
    Stream* from = fromClient ? client_.get() : server_.get();
    Stream* to = fromClient ? server_.get() : client_.get();
    const char* source = fromClient ? "the client" : "the simulator";
    const char* sink = fromClient ? "the simulator" : "the client";
    const char* arrow = fromClient ? "client->sim" : "sim->client";
    std::vector<uint8_t> frame;
    for (;;) {
      uint8_t lengthField[4];
      size_t got = 0;
      if (!ReadFully(from, lengthField, 4, &got)) {
        if (from->IsShutdown()) return;
        if (got == 0 && from->readError().empty()) {
          End(Format("%s closed the connection", source));
        } else if (got == 0) {
          End(Format("reading from %s failed: %s", source, from->readError().c_str()));
        } else {
          End(Format("%s closed the connection inside a length field (%zu of 4 bytes)", source,
                     got));
        }
        return;
      }
      uint32_t size = orvsim::wire::Get32(lengthField);
      std::string broken =
          fromClient ? orvsim::CheckClientFrameSize(size) : orvsim::CheckSimulatorFrameSize(size);
      if (!broken.empty()) {
        End(Format("bad frame from %s, not forwarded: %s", source, broken.c_str()));
        return;
      }
      frame.resize(size);
      std::copy(lengthField, lengthField + 4, frame.begin());
      if (!ReadFully(from, frame.data() + 4, size - 4, &got)) {
        if (from->IsShutdown()) return;
        End(Format("%s closed the connection inside a frame (%zu of %u bytes), not forwarded",
                   source, got + 4, size));
        return;
      }
      // Recorded before it is forwarded: whatever it causes comes after it.
      if (writer_)
        writer_->WritePacket(
            interface_, fromClient ? orvcap::Direction::kToSimulator : orvcap::Direction::kToClient,
            NowNs(), frame.data(), size);
      if (!options_.quiet) {
        std::string text = fromClient ? orvsim::DescribeClientFrame(frame.data(), size)
                                      : orvsim::DescribeSimulatorFrame(frame.data(), size);
        log_->Linef("[conn %u] %s %s", id_, arrow, text.c_str());
      }
      if (!to->Write(frame.data(), size, false)) {
        if (to->IsShutdown()) return;
        End(Format("writing to %s failed: %s", sink, to->writeError().c_str()));
        return;
      }
    }
  }

  const uint32_t id_;
  const std::string peer_;
  std::unique_ptr<Stream> client_;
  const TapOptions& options_;
  orvsim::Log* log_;
  orvcap::Writer* writer_;
  uint32_t interface_ = 0;

  std::mutex mutex_;  // guards server_ (as a pointer), reason_ and ended_
  std::unique_ptr<Stream> server_;
  std::string reason_;
  bool ended_ = false;
  std::thread owner_;
  std::atomic<bool> finished_{false};
};

Tap::Tap(const TapOptions& options, orvsim::Log* log) : options_(options), log_(log) {}

Tap::~Tap() { Stop(); }

bool Tap::Start(std::string* error) {
  if (started_) return true;
  if (!options_.capture.empty()) {
    if (!writer_.Open(options_.capture, options_.linkType, error)) return false;
    capturing_ = true;
  }
  if (!endpoints_.Open(options_.listen, error)) return false;
  stopping_.store(false);
  started_ = true;
  for (const auto& l : endpoints_.listeners()) {
    std::thread acceptor;
    auto accept = [this, p = l.get()] {
      orvsim::AcceptUntilStopped(p, stopping_, log_,
                                 [this](std::unique_ptr<Stream> stream, std::string peer) {
                                   Adopt(std::move(stream), std::move(peer));
                                 });
    };
    if (!orvsim::StartThread(accept, &acceptor, error)) {
      Stop();
      return false;
    }
    acceptors_.push_back(std::move(acceptor));
  }
  return true;
}

void Tap::Stop() {
  if (!started_) return;
  stopping_.store(true);
  for (std::thread& t : acceptors_) t.join();
  acceptors_.clear();
  std::vector<std::unique_ptr<TapConnection>> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& c : connections) c->End("the tap is stopping");
  connections.clear();  // joins each
  endpoints_.Close();
  started_ = false;
}

void Tap::Adopt(std::unique_ptr<Stream> stream, std::string peer) {
  std::vector<std::unique_ptr<TapConnection>> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    orvsim::TakeFinished(connections_, done);
    auto c = std::make_unique<TapConnection>(++nextId_, std::move(peer), std::move(stream),
                                             options_, log_, capturing_ ? &writer_ : nullptr);
    // One that cannot start is closed and finished already.
    if (c->Start())
      connections_.push_back(std::move(c));
    else
      done.push_back(std::move(c));
  }
  done.clear();
}

}  // namespace orvtap
