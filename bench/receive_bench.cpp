// Frames per second and bytes per second through the library's receive path
// (overlapped reads on the completion engine, cutting each frame into the
// frame buffer and handing it to OnMessage) against a plain blocking
// receive-and-cut loop on the same kind of socket, in the same run.
//
// Each iteration has a sender thread write kFramesPerIteration frames of the
// benchmark's size over loopback TCP; the iteration ends when the receiver
// has cut them all.
#define ORVASTRELL_POSIX_IMPL
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/client.h"

namespace {

constexpr int kFramesPerIteration = 20000;

std::vector<uint8_t> Frames(uint32_t size, int count) {
  std::vector<uint8_t> out(static_cast<size_t>(size) * count);
  for (int i = 0; i < count; ++i) {
    uint8_t* f = out.data() + static_cast<size_t>(size) * i;
    std::memset(f, i & 0xFF, size);
    std::memcpy(f, &size, 4);
  }
  return out;
}

// A loopback listener; Accept() returns the server end of one connection.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int Accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  std::string Port() const { return std::to_string(port_); }
  uint16_t PortNumber() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// Writes the same block once per Go(), on its own thread.
class Sender {
 public:
  Sender(int fd, std::vector<uint8_t> block) : fd_(fd), block_(std::move(block)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Sender() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    ::close(fd_);
  }
  void Go() {
    {
      std::lock_guard<std::mutex> g(m_);
      ++pending_;
    }
    cv_.notify_all();
  }

 private:
  void Run() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return stop_ || pending_ > 0; });
        if (stop_) return;
        --pending_;
      }
      size_t at = 0;
      while (at < block_.size()) {
        ssize_t n = ::send(fd_, block_.data() + at, block_.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
      }
    }
  }
  int fd_;
  std::vector<uint8_t> block_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  int pending_ = 0;
  bool stop_ = false;
};

// A connection that counts the frames handed to it.
class CountingClient : public orv::CClient {
 public:
  CountingClient() : CClient(orv::TransportSocket) {}
  void Reset() override {
    ResetConnection();
    state.store(orv::StateConnected);
  }
  int OnMessage(orv::FrameBuffer*) override {
    if (count_.fetch_add(1, std::memory_order_relaxed) + 1 == target_.load()) {
      std::lock_guard<std::mutex> g(m_);
      cv_.notify_all();
    }
    return 0;
  }
  void Expect(long total) { target_.store(total); }
  void Wait() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return count_.load() >= target_.load(); });
  }

 private:
  std::atomic<long> count_{0};
  std::atomic<long> target_{-1};
  std::mutex m_;
  std::condition_variable cv_;
};

void BM_ReceivePath(benchmark::State& state) {
  uint32_t size = static_cast<uint32_t>(state.range(0));
  orv::EnsureWinsock();
  Listener listener;
  auto* client = new (std::nothrow) CountingClient();
  client->CreateQueues();
  client->AddRef();
  if (client->ConnectEndpoint(WIN_AF_INET, "127.0.0.1", listener.Port().c_str(), 1 << 20, true)) {
    state.SkipWithError("cannot connect");
    client->Release();
    return;
  }
  Sender sender(listener.Accept(), Frames(size, kFramesPerIteration));
  long total = 0;
  for (auto _ : state) {
    total += kFramesPerIteration;
    client->Expect(total);
    sender.Go();
    client->Wait();
  }
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(total) * size);
  client->Disconnect(orv::ReasonOrderly, S_OK);
  while (client->refCount.load() != 1) std::this_thread::yield();
  client->Reset();
  client->Release();
}

// The same stream read with blocking recv into a buffer of the same size
// the library starts with, each whole frame copied out once.
void BM_RawReceiveAndCut(benchmark::State& state) {
  uint32_t size = static_cast<uint32_t>(state.range(0));
  Listener listener;
  int in = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(listener.PortNumber());
  ::connect(in, reinterpret_cast<sockaddr*>(&a), sizeof a);
  Sender sender(listener.Accept(), Frames(size, kFramesPerIteration));
  std::vector<uint8_t> buffer(std::max<uint32_t>(2048, size));
  std::vector<uint8_t> frame(size);
  size_t start = 0, end = 0;
  long total = 0;
  for (auto _ : state) {
    sender.Go();
    long cut = 0;
    while (cut < kFramesPerIteration) {
      if (end == buffer.size()) {
        std::memmove(buffer.data(), buffer.data() + start, end - start);
        end -= start;
        start = 0;
      }
      ssize_t n = ::recv(in, buffer.data() + end, buffer.size() - end, 0);
      if (n <= 0) {
        state.SkipWithError("connection ended");
        break;
      }
      end += static_cast<size_t>(n);
      while (end - start >= 4) {
        uint32_t length;
        std::memcpy(&length, buffer.data() + start, 4);
        if (end - start < length) break;
        std::memcpy(frame.data(), buffer.data() + start, length);
        benchmark::DoNotOptimize(frame.data());
        start += length;
        ++cut;
      }
      if (start == end) start = end = 0;
    }
    total += cut;
  }
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(total) * size);
  ::close(in);
}

BENCHMARK(BM_ReceivePath)->Arg(16)->Arg(256)->Arg(4096)->UseRealTime();
BENCHMARK(BM_RawReceiveAndCut)->Arg(16)->Arg(256)->Arg(4096)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
