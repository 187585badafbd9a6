// The stand-in's server run in-process for a test, its lines kept.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvsim/options.h"
#include "orvsim/server.h"
#include "test_client.h"
#include "wire/simulator_peer.h"

namespace orvsim_test {

constexpr int kStandInWaitMs = 5000;

class StandIn {
 public:
  explicit StandIn(orvsim::Options options)
      : log_([this](const std::string& line) {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(line);
        }) {
    options.pipeName = orvsim::FullPipeName(UniqueName("server"));
    options.registry = false;
    server_ = std::make_unique<orvsim::Server>(options, &log_);
    std::string error;
    started_ = server_->Start(&error);
    EXPECT_TRUE(started_) << error;
  }

  orvsim::Server& server() { return *server_; }
  bool started() const { return started_; }

  std::unique_ptr<TestClient> Connect(TestClient::Endpoint kind = TestClient::kIpv4) {
    uint16_t port = kind == TestClient::kIpv6 ? server_->ipv6Port() : server_->ipv4Port();
    auto c = TestClient::Connect(kind, port, server_->pipeEndpoint());
    EXPECT_NE(c, nullptr);
    return c;
  }

  // Connects and completes the Open exchange.
  std::unique_ptr<TestClient> Open(TestClient::Endpoint kind = TestClient::kIpv4) {
    auto c = Connect(kind);
    if (!c) return nullptr;
    EXPECT_TRUE(c->Send(OpenMessage(1, "test client")));
    std::vector<uint8_t> reply;
    EXPECT_EQ(c->ReadFrame(&reply, kStandInWaitMs), ReadStatus::kOk);
    EXPECT_EQ(reply.size(), orv::peer::kOpenReplySize);
    return c;
  }

  // Whether a line containing `text` has been logged so far.
  bool HasLine(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Waits until a line containing `text` has been logged.
  bool WaitForLine(const std::string& text, int timeoutMs = kStandInWaitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& l : lines_) {
          if (l.find(text) != std::string::npos) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  std::string Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const std::string& l : lines_) all += l + "\n";
    return all;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  orvsim::Log log_;
  std::unique_ptr<orvsim::Server> server_;
  bool started_ = false;
};

inline orvsim::Options FastOptions() {
  orvsim::Options o;
  o.rate = 200;
  return o;
}

}  // namespace orvsim_test
