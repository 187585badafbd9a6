// One client's connection: a reader thread that checks and handles every
// message, and a sender thread that writes replies, fault frames and the data
// messages of the client's requests as the simulated clock reaches them. The
// sender alone ends the connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvsim/log.h"
#include "orvsim/net.h"
#include "orvsim/options.h"
#include "orvsim/world.h"

namespace orvsim {

class Connection {
 public:
  Connection(uint32_t id, std::string peer, std::unique_ptr<Stream> stream, const Options& options,
             World* world, Log* log);
  ~Connection();  // stops and joins

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts its two threads. False when one cannot be made: the connection
  // is then closed and finished, with a line saying why.
  bool Start();
  // Ends the connection from outside; Join() waits for it.
  void Stop(const std::string& reason);
  void Join();
  bool Finished() const { return finished_.load(); }

 private:
  struct Outgoing {
    enum Kind { kFrame, kOversize, kReset } kind = kFrame;
    std::vector<uint8_t> bytes;
    uint32_t oversize = 0;
    std::string trace;
  };

  void ReadLoop();
  void SendLoop();
  // Reads exactly n bytes; false at the end of the stream or on failure, with
  // *got the bytes that did arrive.
  bool ReadFully(uint8_t* buffer, size_t n, size_t* got);
  // Handles a message that passed the checks. Returns false when reading stops.
  bool Handle(const uint8_t* message, uint32_t size);
  bool Send(const Outgoing& item);
  // What a queued item holds in memory, its trace line included.
  static size_t Cost(const Outgoing& item);
  void Queue(Outgoing item);  // mutex_ held
  // Ends the connection now (graceful: after the queued frames are written).
  void End(const std::string& reason, bool graceful);
  void Trace(const std::string& text);

  const uint32_t id_;
  const std::string peer_;
  std::unique_ptr<Stream> stream_;
  const Options& options_;
  World* world_;
  Log* log_;

  std::mutex mutex_;  // guards everything below but the threads
  std::condition_variable wake_;
  std::deque<Outgoing> outbox_;
  size_t outboxBytes_ = 0;  // Cost() of the items in outbox_
  ClientState client_;
  bool opened_ = false;
  uint32_t received_ = 0;
  bool ending_ = false;   // close now
  bool closing_ = false;  // close once the outbox is empty
  std::string reason_;

  std::thread reader_;
  std::thread sender_;
  std::atomic<bool> finished_{false};
};

}  // namespace orvsim
