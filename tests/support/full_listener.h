// A TCP listener on 127.0.0.1 that never accepts and whose accept queue is
// full, so that the system drops further SYNs to it: a connect to its port
// neither succeeds nor is refused until the connecting side gives up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/loopback.h"

namespace orv::test {

class FullListener {
 public:
  FullListener() = default;
  ~FullListener() { Close(); }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  // Listens with backlog 0 and connects clients of its own until one is
  // left waiting. False (with nothing open) when no client was left
  // waiting after a few.
  bool Start();
  std::string Service() const { return std::to_string(port_); }
  // Closes the listener and its clients: connects still waiting are then
  // refused.
  void Close();

 private:
  bool open_ = false;
  LoopbackSocket listener_{};
  uint16_t port_ = 0;
  std::vector<SOCKET> clients_;
};

}  // namespace orv::test
