#include "orvsim/replay.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "capture/pcapng.h"
#include "orvsim/endpoints.h"
#include "orvsim/frame_text.h"
#include "orvsim/net.h"
#include "orvsim/protocol.h"
#include "orvsim/stop_signals.h"

namespace orvsim {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kAcceptWaitMs = 100;

// Ids a client chose, by the recorded id they stand for.
using IdMap = std::map<uint32_t, uint32_t>;

uint32_t Mapped(const IdMap& map, uint32_t recorded) {
  auto it = map.find(recorded);
  return it == map.end() ? recorded : it->second;
}

class ReplayConnection {
 public:
  ReplayConnection(uint32_t id, std::string peer, std::unique_ptr<Stream> stream,
                   const RecordedConnection* script, const Options& options, Log* log,
                   std::atomic<int>* departures)
      : id_(id),
        peer_(std::move(peer)),
        stream_(std::move(stream)),
        script_(script),
        options_(options),
        log_(log),
        departures_(departures) {}
  ~ReplayConnection() {
    End("the replay is stopping");
    if (sender_.joinable()) sender_.join();
  }

  void Start() {
    log_->Linef("[conn %u] accepted %s, replaying %s (%zu client messages)", id_, peer_.c_str(),
                script_->name.c_str(), script_->steps.size());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Enqueue(script_->greeting, script_->startNs, Clock::now());
    }
    reader_ = std::thread([this] { ReadLoop(); });
    sender_ = std::thread([this] { SendLoop(); });
  }
  void End(const std::string& reason) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (reason_.empty()) reason_ = reason;
      ending_ = true;
      if (stream_) stream_->Shutdown();
    }
    wake_.notify_all();
  }
  bool Finished() const { return finished_.load(); }

 private:
  struct Due {
    Clock::time_point at;
    std::vector<uint8_t> frame;
  };

  void Trace(const std::string& text) {
    if (options_.trace) log_->Linef("[conn %u] %s", id_, text.c_str());
  }

  void Depart(const std::string& why) {
    log_->Linef("[conn %u] departs from the recording: %s", id_, why.c_str());
    departures_->fetch_add(1);
    End("departed from the recording");
  }

  // Queues recorded simulator frames with the client's ids in place, each at
  // its recorded distance from `anchorNs`, counted from `arrival`.
  void Enqueue(const std::vector<RecordedFrame>& frames, uint64_t anchorNs,
               Clock::time_point arrival) {
    for (const RecordedFrame& f : frames) {
      Due d;
      d.frame = f.bytes;
      uint8_t* m = d.frame.data();
      size_t size = d.frame.size();
      uint32_t id = size >= 12 ? wire::Get32(m + 8) : 0;
      if (id == wire::kIdException && size >= 20)
        wire::Put32(m + 16, Mapped(sends_, wire::Get32(m + 16)));
      if ((id == wire::kIdSimObjectData || id == wire::kIdSimObjectData + 1) && size >= 24) {
        wire::Put32(m + 12, Mapped(requests_, wire::Get32(m + 12)));
        wire::Put32(m + 20, Mapped(defines_, wire::Get32(m + 20)));
      }
      d.at = arrival;
      if (!options_.replayFast && f.timeNs > anchorNs) {
        double seconds = static_cast<double>(f.timeNs - anchorNs) / 1e9 / options_.replaySpeed;
        d.at += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      }
      if (!outbox_.empty() && d.at < outbox_.back().at) d.at = outbox_.back().at;
      outbox_.push_back(std::move(d));
    }
    wake_.notify_all();
  }

  // Pairs the ids of the client's message with the recorded one's; a
  // departure's text when a recorded id was already paired otherwise.
  std::string PairIds(const uint8_t* got, uint32_t gotSize, const std::vector<uint8_t>& recorded) {
    auto pair = [&](IdMap* map, const char* what, uint32_t offset) -> std::string {
      if (gotSize < offset + 4 || recorded.size() < offset + 4) return "";
      uint32_t r = wire::Get32(recorded.data() + offset);
      uint32_t c = wire::Get32(got + offset);
      auto [it, added] = map->emplace(r, c);
      if (added || it->second == c) return "";
      return Format("%s id %u where the recording has %u, which this client called %u before", what,
                    c, r, it->second);
    };
    std::string why = pair(&sends_, "send", orv::kSendIdOffset);
    switch (wire::Get32(got + orv::kTypeOffset)) {
      case wire::kTypeAddToDataDefinition:
        if (why.empty()) why = pair(&defines_, "definition", orv::kAddDefineIdOffset);
        break;
      case wire::kTypeRequestData:
        if (why.empty()) why = pair(&requests_, "request", orv::kRequestFieldsOffset);
        if (why.empty()) why = pair(&defines_, "definition", orv::kRequestFieldsOffset + 4);
        break;
      case wire::kTypeSetData:
        if (why.empty()) why = pair(&defines_, "definition", orv::kSetDefineIdOffset);
        break;
      default: break;
    }
    return why;
  }

  bool ReadFully(uint8_t* buffer, size_t n, size_t* got) {
    *got = 0;
    while (*got < n) {
      long r = stream_->Read(buffer + *got, n - *got);
      if (r <= 0) return false;
      *got += static_cast<size_t>(r);
    }
    return true;
  }

  void ReadLoop() {
    std::vector<uint8_t> message;
    size_t next = 0;
    const size_t total = script_->steps.size();
    for (;;) {
      uint8_t sizeField[4];
      size_t got = 0;
      if (!ReadFully(sizeField, 4, &got)) {
        if (stream_->IsShutdown()) return;
        if (got != 0 || !stream_->readError().empty()) {
          End(got ? "the client closed the connection inside a size field"
                  : "read failed: " + stream_->readError());
        } else if (next < total) {
          Depart(
              Format("the client closed the connection after %zu of the recording's %zu messages",
                     next, total));
        } else {
          End("the client closed the connection (the recording was followed to its end)");
        }
        return;
      }
      uint32_t size = wire::Get32(sizeField);
      std::string broken = CheckClientFrameSize(size);
      if (!broken.empty()) {
        Depart("bad message: " + broken);
        return;
      }
      message.resize(size);
      std::copy(sizeField, sizeField + 4, message.begin());
      if (!ReadFully(message.data() + 4, size - 4, &got)) {
        if (stream_->IsShutdown()) return;
        Depart(Format("the client closed the connection inside a message (%zu of %u bytes)",
                      got + 4, size));
        return;
      }
      Trace("recv " + DescribeClientFrame(message.data(), size));
      uint32_t type = wire::Get32(message.data() + orv::kTypeOffset);
      uint32_t sendId = wire::Get32(message.data() + orv::kSendIdOffset);
      if (next >= total) {
        Depart(Format("message %zu, %s (send id %u), is past the recording's %zu messages",
                      next + 1, wire::TypeName(type), sendId, total));
        return;
      }
      const RecordedStep& step = script_->steps[next];
      uint32_t recordedType = wire::Get32(step.message.bytes.data() + orv::kTypeOffset);
      if (type != recordedType) {
        Depart(Format("message %zu is %s (send id %u); the recording has %s there", next + 1,
                      wire::TypeName(type), sendId, wire::TypeName(recordedType)));
        return;
      }
      std::string why;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        why = PairIds(message.data(), size, step.message.bytes);
        if (why.empty()) Enqueue(step.replies, step.message.timeNs, Clock::now());
      }
      if (!why.empty()) {
        Depart(Format("message %zu, %s: ", next + 1, wire::TypeName(type)) + why);
        return;
      }
      ++next;
    }
  }

  void SendLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!ending_) {
      if (outbox_.empty()) {
        wake_.wait(lock);
        continue;
      }
      if (Clock::now() < outbox_.front().at) {
        wake_.wait_until(lock, outbox_.front().at);
        continue;
      }
      Due d = std::move(outbox_.front());
      outbox_.pop_front();
      lock.unlock();
      bool ok = stream_->Write(d.frame.data(), d.frame.size(), false);
      if (ok)
        Trace("send " +
              DescribeSimulatorFrame(d.frame.data(), static_cast<uint32_t>(d.frame.size())));
      lock.lock();
      if (!ok && reason_.empty()) reason_ = "write failed: " + stream_->writeError();
      if (!ok) break;
    }
    std::string reason = reason_;
    stream_->Shutdown();
    lock.unlock();
    if (reader_.joinable()) reader_.join();
    lock.lock();
    std::unique_ptr<Stream> closing = std::move(stream_);
    lock.unlock();
    closing.reset();
    log_->Linef("[conn %u] closed: %s", id_, reason.c_str());
    finished_.store(true);
  }

  const uint32_t id_;
  const std::string peer_;
  std::unique_ptr<Stream> stream_;
  const RecordedConnection* script_;
  const Options& options_;
  Log* log_;
  std::atomic<int>* departures_;

  std::mutex mutex_;  // guards what follows but the threads
  std::condition_variable wake_;
  std::deque<Due> outbox_;
  IdMap sends_, defines_, requests_;
  bool ending_ = false;
  std::string reason_;
  std::thread reader_;
  std::thread sender_;
  std::atomic<bool> finished_{false};
};

}  // namespace

bool LoadRecording(const std::string& path, std::vector<RecordedConnection>* connections,
                   std::string* error) {
  orvcap::Capture capture;
  if (!orvcap::ReadCaptureFile(path, &capture, error)) return false;
  connections->clear();
  std::map<uint32_t, size_t> byInterface;  // interface → index in *connections
  for (size_t i = 0; i < capture.packets.size(); ++i) {
    orvcap::Packet& p = capture.packets[i];
    auto [it, added] = byInterface.emplace(p.interface, connections->size());
    if (added) {
      RecordedConnection c;
      const orvcap::Interface& iface = capture.interfaces[p.interface];
      c.name = iface.name.empty() ? Format("interface %u", p.interface) : iface.name;
      c.startNs = p.timeNs;
      connections->push_back(std::move(c));
    }
    RecordedConnection& c = (*connections)[it->second];
    uint32_t size = static_cast<uint32_t>(p.frame.size());
    RecordedFrame f{std::move(p.frame), p.timeNs};
    if (p.direction == orvcap::Direction::kToSimulator) {
      std::string broken = CheckClientFrameSize(size);
      if (!broken.empty()) {
        *error = Format("%s: packet %zu (%s, from the client): %s", path.c_str(), i + 1,
                        c.name.c_str(), broken.c_str());
        return false;
      }
      c.steps.push_back(RecordedStep{std::move(f), {}});
    } else if (c.steps.empty()) {
      c.greeting.push_back(std::move(f));
    } else {
      c.steps.back().replies.push_back(std::move(f));
    }
  }
  if (connections->empty()) {
    *error = path + ": the capture holds no frames";
    return false;
  }
  return true;
}

int RunReplay(const Options& options, Log* log) {
  std::vector<RecordedConnection> recording;
  std::string error;
  if (!LoadRecording(options.replay, &recording, &error)) {
    std::fprintf(stderr, "orvsim: %s\n", error.c_str());
    return 1;
  }
  Endpoints endpoints;
  if (!endpoints.Open(options, &error)) {
    std::fprintf(stderr, "orvsim: %s\n", error.c_str());
    return 1;
  }
  log->Line(endpoints.ListeningLine());
  log->Linef("replaying %s: %zu recorded connections", options.replay.c_str(), recording.size());

  std::atomic<int> departures{0};
  std::atomic<bool> stopping{false};
  std::mutex mutex;  // guards connections and taken
  std::vector<std::unique_ptr<ReplayConnection>> connections;
  size_t taken = 0;
  uint32_t nextId = 0;
  std::vector<std::thread> acceptors;
  for (const auto& listener : endpoints.listeners()) {
    acceptors.emplace_back([&, l = listener.get()] {
      while (!stopping.load()) {
        std::string peer;
        std::string acceptError;
        std::unique_ptr<Stream> stream = l->Accept(kAcceptWaitMs, &peer, &acceptError);
        if (!stream) {
          if (!acceptError.empty()) log->Line(acceptError);
          continue;
        }
        std::lock_guard<std::mutex> lock(mutex);
        uint32_t id = ++nextId;
        if (taken >= recording.size()) {
          log->Linef(
              "[conn %u] departs from the recording: connection %u from %s, the recording has %zu",
              id, id, peer.c_str(), recording.size());
          departures.fetch_add(1);
          continue;  // closes it
        }
        auto c = std::make_unique<ReplayConnection>(id, std::move(peer), std::move(stream),
                                                    &recording[taken++], options, log, &departures);
        c->Start();
        connections.push_back(std::move(c));
      }
    });
  }

  auto start = Clock::now();
  auto limit = std::chrono::duration<double>(options.duration);
  while (!StopRequested()) {
    if (options.duration > 0 && Clock::now() - start >= limit) break;
    {
      std::lock_guard<std::mutex> lock(mutex);
      bool allDone = taken == recording.size();
      for (const auto& c : connections) allDone = allDone && c->Finished();
      if (allDone) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stopping.store(true);
  for (std::thread& t : acceptors) t.join();
  for (auto& c : connections) c->End("the replay is stopping");
  connections.clear();  // joins each
  endpoints.Close();
  if (taken < recording.size()) {
    log->Linef("stopped with %zu of the recording's %zu connections not replayed",
               recording.size() - taken, recording.size());
    departures.fetch_add(1);
  }
  log->Line(departures.load() ? "stopped: the clients departed from the recording" : "stopped");
  return departures.load() ? 3 : 0;
}

}  // namespace orvsim
