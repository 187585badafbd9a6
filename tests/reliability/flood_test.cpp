// Floods: a peer sends frames of 4, 64 and 4096 bytes as fast as it can to a
// session whose caller does not dispatch, or dispatches flat out. The memory
// the library holds stays bounded (reads pause, and the peer meets the
// transport's back-pressure), and afterwards every frame is handed out once,
// whole and in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "reliability/wire_check.h"
#include "support/config_files.h"
#include "support/seam.h"
#include "support/sessions.h"
#include "support/test_peer.h"
#include "transport/client.h"

namespace orv {
namespace {

using Clock = std::chrono::steady_clock;
using reliability::U32At;
using test::TestPeer;

// The bytes asked of the seam's memory rows and not yet given back, and
// their peak, while an instance exists. Blocks taken before it are not
// counted when they are given back.
class HeapBytes {
 public:
  HeapBytes()
      : malloc_(g_platform.malloc, &Malloc),
        free_(g_platform.free, &Free),
        new_(g_platform.operatorNew, &New),
        delete_(g_platform.operatorDelete, &Delete) {}
  ~HeapBytes() = default;

  static size_t Current() {
    std::lock_guard<std::mutex> guard(Mutex());
    return s_current;
  }
  static size_t Peak() {
    std::lock_guard<std::mutex> guard(Mutex());
    return s_peak;
  }
  static void Restart() {
    std::lock_guard<std::mutex> guard(Mutex());
    Sizes().clear();
    s_current = s_peak = 0;
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex* m = new std::mutex;  // outlives pool threads at exit
    return *m;
  }
  static std::unordered_map<void*, size_t>& Sizes() {
    static auto* sizes = new std::unordered_map<void*, size_t>;
    return *sizes;
  }
  static void Add(void* p, size_t size) {
    if (!p) return;
    std::lock_guard<std::mutex> guard(Mutex());
    Sizes()[p] = size;
    s_current += size;
    if (s_current > s_peak) s_peak = s_current;
  }
  static void Remove(void* p) {
    if (!p) return;
    std::lock_guard<std::mutex> guard(Mutex());
    auto it = Sizes().find(p);
    if (it == Sizes().end()) return;
    s_current -= it->second;
    Sizes().erase(it);
  }
  static void* Malloc(size_t size) {
    void* p = g_platform.malloc.Default()(size);
    Add(p, size);
    return p;
  }
  static void Free(void* p) {
    Remove(p);
    g_platform.free.Default()(p);
  }
  static void* New(size_t size) {
    void* p = g_platform.operatorNew.Default()(size);
    Add(p, size);
    return p;
  }
  static void Delete(void* p) {
    Remove(p);
    g_platform.operatorDelete.Default()(p);
  }

  static inline size_t s_current = 0;
  static inline size_t s_peak = 0;
  test::ScopedSeam<SeamEntry<void* (*)(size_t)>> malloc_;
  test::ScopedSeam<SeamEntry<void (*)(void*)>> free_;
  test::ScopedSeam<SeamEntry<void* (*)(size_t)>> new_;
  test::ScopedSeam<SeamEntry<void (*)(void*)>> delete_;
};

// Frames that are handed out carry an id that means nothing to the library
// and a sequence number.
constexpr uint32_t kFloodId = 0x77;

// One frame of `length` bytes numbered `sequence`; 4-byte frames carry no
// number. The body is filled from the number, so that a cut shows.
void AppendFrame(std::vector<uint8_t>& out, uint32_t length, uint32_t sequence) {
  size_t at = out.size();
  out.resize(at + length);
  uint8_t* p = out.data() + at;
  std::memcpy(p, &length, 4);
  if (length < 16) return;
  std::memset(p + 4, static_cast<int>(sequence * 7 + 1), length - 4);
  std::memset(p + 4, 0, 4);
  std::memcpy(p + 8, &kFloodId, 4);
  std::memcpy(p + 12, &sequence, 4);
}

bool FrameIsWhole(const uint8_t* p, uint32_t size, uint32_t sequence) {
  if (U32At(p, 0) != size || U32At(p, 8) != kFloodId || U32At(p, 12) != sequence) return false;
  for (uint32_t i = 16; i < size; ++i) {
    if (p[i] != static_cast<uint8_t>(sequence * 7 + 1)) return false;
  }
  return true;
}

enum PeerKind { Tcp, Pipe };
// A caller that takes nothing until the peer is held back, one that takes
// as fast as it can, and one that pauses for 2 ms after every 1000
// messages, as a caller with work of its own does.
enum Caller { NotDispatching, DispatchingFlatOut, DispatchingSlowly };

struct FloodCase {
  PeerKind kind;
  uint32_t frameSize;
  Caller caller;
};

std::string CaseName(const ::testing::TestParamInfo<FloodCase>& info) {
  return std::string(info.param.kind == Tcp ? "Tcp" : "Pipe") + "_" +
         std::to_string(info.param.frameSize) + "_" +
         (info.param.caller == NotDispatching       ? "NotDispatching"
          : info.param.caller == DispatchingFlatOut ? "DispatchingFlatOut"
                                                    : "DispatchingSlowly");
}

// The stream a peer floods with: for 64 and 4096 bytes, numbered frames of
// that size; for 4 bytes, groups of 255 such frames (never handed out) each
// followed by one numbered 16-byte frame. About 4 MB, 19 MB and 25 MB, each
// well beyond what an unbounded queue would hold below the bound.
struct Flood {
  std::vector<uint8_t> chunk;  // one chunk of the stream, sent `chunks` times
  uint32_t numberedPerChunk = 0;
  uint32_t chunks = 0;
  uint32_t numberedSize = 0;

  explicit Flood(uint32_t frameSize) {
    numberedSize = frameSize < 16 ? 16 : frameSize;
    uint32_t perChunk = frameSize == 4 ? 16 : frameSize == 64 ? 1000 : 16;
    chunks = frameSize == 4 ? 250 : frameSize == 64 ? 300 : 375;
    numberedPerChunk = perChunk;
  }
  uint32_t Numbered() const { return numberedPerChunk * chunks; }
  // Chunk c of the stream.
  std::vector<uint8_t> Chunk(uint32_t c, uint32_t frameSize) const {
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < numberedPerChunk; ++i) {
      if (frameSize == 4) {
        for (int k = 0; k < 255; ++k) AppendFrame(out, 4, 0);
      }
      AppendFrame(out, numberedSize, c * numberedPerChunk + i);
    }
    return out;
  }
};

// What the library may hold at most under a flood: the bound (received
// messages are counted at no less than the bytes asked for them), one read's
// frames past it, and the session with its buffers.
constexpr size_t kMostHeld = static_cast<size_t>(kReceiveBoundFloor) + (1 << 20);

class FloodTest : public test::ConfigFiles, public ::testing::WithParamInterface<FloodCase> {
 protected:
  void SetUp() override {
    test::ConfigFiles::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    test::WarmRegistry();
    const FloodCase& k = GetParam();
    if (k.kind == Tcp) {
      peer_ = TestPeer::ListenTcp(false);
      ASSERT_TRUE(peer_);
      Put(test::Current,
          "[SimConnect]\nProtocol=IPv4\nAddress=127.0.0.1\nPort=" + peer_->Service() + "\n");
    } else {
      peer_ = TestPeer::ListenPipe(TestPeer::UniquePipeName("flood"));
      ASSERT_TRUE(peer_);
      Put(test::Current, "[SimConnect]\nProtocol=Pipe\nAddress=.\nPort=" + peer_->Service() + "\n");
    }
  }
  void TearDown() override {
    if (handle_) SimConnect_Close(handle_);
    // The session's end fails the peer's blocked send.
    if (sender_.joinable()) sender_.join();
    peer_.reset();
    test::ConfigFiles::TearDown();
  }

  void Open() {
    ASSERT_EQ(SimConnect_Open(&handle_, "flood", nullptr, 0, nullptr, 0), S_OK);
    client_ = peer_->Accept();
    ASSERT_GE(client_, 0);
  }
  // Floods from a thread of its own; flood_ outlives it.
  void StartFlood(uint32_t frameSize) {
    flood_ = std::make_unique<Flood>(frameSize);
    sender_ = std::thread([this, frameSize] {
      for (uint32_t c = 0; c < flood_->chunks; ++c) {
        if (!peer_->Send(client_, flood_->Chunk(c, frameSize))) return;
        chunksSent_.fetch_add(1);
      }
    });
  }
  // Waits until the library's memory has not grown for a while: it holds
  // all it will hold while nobody takes anything.
  void WaitUntilHeldSettles() {
    size_t last = HeapBytes::Current();
    auto still = Clock::now();
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() - still < std::chrono::milliseconds(750) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      size_t now = HeapBytes::Current();
      if (now > last) still = Clock::now();
      last = now;
    }
  }
  // Dispatches until every numbered frame has been handed out or the time
  // runs out; each must come whole, once and in order.
  void TakeEverything(const Flood& flood, bool slowly) {
    uint32_t next = 0;
    auto deadline = Clock::now() + std::chrono::seconds(120);
    while (next < flood.Numbered() && Clock::now() < deadline) {
      void* m = nullptr;
      DWORD size = 0;
      HRESULT hr = SimConnect_GetNextDispatch(handle_, &m, &size);
      if (hr == E_FAIL) continue;  // nothing waiting, or a 4-byte frame taken
      ASSERT_EQ(hr, S_OK);
      ASSERT_EQ(size, flood.numberedSize);
      ASSERT_TRUE(FrameIsWhole(static_cast<uint8_t*>(m), size, next))
          << "frame " << next << " arrived as " << U32At(m, 12);
      ++next;
      if (slowly && next % 1000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(next, flood.Numbered());
    // Nothing after the last one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 1000; ++i) {
      void* m = nullptr;
      DWORD size = 0;
      ASSERT_EQ(SimConnect_GetNextDispatch(handle_, &m, &size), E_FAIL);
    }
  }

  std::unique_ptr<TestPeer> peer_;
  HANDLE handle_ = nullptr;
  int client_ = -1;
  std::unique_ptr<Flood> flood_;
  std::thread sender_;
  std::atomic<uint32_t> chunksSent_{0};
};

TEST_P(FloodTest, HeldMemoryStaysBoundedAndEveryFrameArrivesOnceInOrder) {
  const FloodCase& k = GetParam();
  HeapBytes heap;
  HeapBytes::Restart();
  ASSERT_NO_FATAL_FAILURE(Open());
  StartFlood(k.frameSize);
  const Flood& flood = *flood_;
  if (k.caller == NotDispatching) {
    WaitUntilHeldSettles();
    size_t held = HeapBytes::Peak();
    std::printf("[ flood %u B, not dispatching ] %u of %u chunks sent, library holds %zu KiB\n",
                k.frameSize, chunksSent_.load(), flood.chunks, held >> 10);
    EXPECT_LE(held, kMostHeld);
  }
  ASSERT_NO_FATAL_FAILURE(TakeEverything(flood, k.caller == DispatchingSlowly));
  sender_.join();
  size_t peak = HeapBytes::Peak();
  std::printf("[ flood %u B, %s ] peak held %zu KiB\n", k.frameSize,
              CaseName(::testing::TestParamInfo<FloodCase>(k, 0)).c_str(), peak >> 10);
  EXPECT_LE(peak, kMostHeld);
  EXPECT_EQ(SimConnect_Close(handle_), S_OK);
  handle_ = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FloodTest,
    ::testing::Values(FloodCase{Tcp, 4, NotDispatching}, FloodCase{Tcp, 64, NotDispatching},
                      FloodCase{Tcp, 4096, NotDispatching}, FloodCase{Tcp, 4, DispatchingFlatOut},
                      FloodCase{Tcp, 64, DispatchingFlatOut},
                      FloodCase{Tcp, 4096, DispatchingFlatOut},
                      FloodCase{Tcp, 64, DispatchingSlowly}, FloodCase{Pipe, 64, NotDispatching},
                      FloodCase{Pipe, 4096, NotDispatching}),
    CaseName);

using PausedClose = FloodTest;

// A session closed while its reads are paused holds no read, so closing it
// releases it and everything it held.
TEST_P(PausedClose, ASessionClosedWhilePausedIsReleased) {
  const FloodCase& k = GetParam();
  HeapBytes heap;
  HeapBytes::Restart();
  ASSERT_NO_FATAL_FAILURE(Open());
  StartFlood(k.frameSize);
  WaitUntilHeldSettles();
  EXPECT_LE(HeapBytes::Peak(), kMostHeld);
  EXPECT_EQ(SimConnect_Close(handle_), S_OK);
  handle_ = nullptr;
  sender_.join();
  auto deadline = Clock::now() + std::chrono::seconds(15);
  while (HeapBytes::Current() != 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(HeapBytes::Current(), 0u) << "the session or its messages were not released";
}

INSTANTIATE_TEST_SUITE_P(Frames, PausedClose,
                         ::testing::Values(FloodCase{Tcp, 4096, NotDispatching},
                                           FloodCase{Pipe, 4096, NotDispatching}),
                         CaseName);

}  // namespace
}  // namespace orv
