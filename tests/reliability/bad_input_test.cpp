// Bad input on every entry point: handles that name nothing (random numbers,
// addresses of unmapped memory), names of every awkward length, null
// pointers, and peers that send garbage, absurd lengths, one byte at a time,
// or never read.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orvsim/server.h"
#include "reliability/wire_check.h"
#include "support/config_files.h"
#include "support/peer_settings.h"
#include "support/seam.h"
#include "support/sessions.h"
#include "support/test_peer.h"
#include "wire/simulator_peer.h"

#ifndef _WIN32
#include <sys/mman.h>
#endif

namespace orv {
namespace {

using Clock = std::chrono::steady_clock;
using reliability::U32At;
using test::TestPeer;

// Addresses that are certainly not mapped: a page given back to the system.
uintptr_t UnmappedAddress() {
#ifdef _WIN32
  void* p = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  VirtualFree(p, 0, MEM_RELEASE);
#else
  void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  munmap(p, 4096);
#endif
  return reinterpret_cast<uintptr_t>(p);
}

// All five calls that take a handle fail with E_FAIL and write nothing.
void ExpectEveryCallRejects(HANDLE h, const std::string& what) {
  SCOPED_TRACE(what);
  uint8_t data[16] = {};
  EXPECT_EQ(SimConnect_AddToDataDefinition(h, 1, "A", "b", 4, 0.0f, 0), E_FAIL);
  EXPECT_EQ(SimConnect_RequestDataOnSimObject(h, 1, 1, 0, 1, 0, 0, 0, 0), E_FAIL);
  EXPECT_EQ(SimConnect_SetDataOnSimObject(h, 1, 0, 0, 1, sizeof data, data), E_FAIL);
  void* out = &data;
  DWORD size = 77;
  EXPECT_EQ(SimConnect_GetNextDispatch(h, &out, &size), E_FAIL);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(SimConnect_Close(h), E_FAIL);
}

// A session to a TCP test peer through the settings file.
class PeerSession : public test::TcpPeerSettings {
 protected:
  // Opens with `name`; the peer's client index in *client.
  HRESULT Open(HANDLE* h, const char* name, int* client) {
    HRESULT hr = SimConnect_Open(h, name, nullptr, 0, nullptr, 0);
    *client = hr == S_OK ? peer_->Accept() : -1;
    return hr;
  }
  // The messages the peer received from client, cut by their size fields.
  std::vector<std::vector<uint8_t>> Messages(int client, size_t count) {
    std::vector<std::vector<uint8_t>> out;
    size_t at = 0;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (out.size() < count && Clock::now() < deadline) {
      std::vector<uint8_t> bytes = peer_->Received(client);
      while (bytes.size() - at >= 4) {
        uint32_t size = U32At(bytes.data() + at, 0);
        if (size < 16 || bytes.size() - at < size) break;
        out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
      }
      if (out.size() < count) peer_->ReadAtLeast(client, bytes.size() + 1, 50);
    }
    return out;
  }
  // Waits for the connection's failure and returns what the dispatch call
  // reports once the queue is empty; every message handed out on the way is
  // whole (its length field is its size).
  HRESULT WaitForFailure(HANDLE h, int ms = 3000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
      void* m = nullptr;
      DWORD size = 0;
      HRESULT hr = SimConnect_GetNextDispatch(h, &m, &size);
      if (hr == S_OK) {
        EXPECT_EQ(U32At(m, 0), size);
        continue;
      }
      if (hr != E_FAIL) return hr;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return E_FAIL;
  }
};

TEST(BadHandles, HandlesThatNameNoSessionFailEverywhere) {
  std::mt19937_64 rng(20240601);
  int local = 0;
  std::vector<std::pair<std::string, uintptr_t>> handles = {
      {"null", 0},
      {"one", 1},
      {"all bits", ~uintptr_t{0}},
      {"kernel half", uintptr_t{0xFFFF800000000000ull}},
      {"unmapped page", UnmappedAddress()},
      {"unmapped page + 8", UnmappedAddress() + 8},
      {"a stack variable", reinterpret_cast<uintptr_t>(&local)},
      {"a function", reinterpret_cast<uintptr_t>(&SimConnect_Close)},
  };
  for (int i = 0; i < 200; ++i) handles.emplace_back("random", static_cast<uintptr_t>(rng()));
  for (const auto& [what, value] : handles) {
    ExpectEveryCallRejects(reinterpret_cast<HANDLE>(value), what + " " + std::to_string(value));
  }
}

TEST_F(PeerSession, OpenFailuresLeaveANullHandle) {
  // The caller's variable holds garbage before; a failed open leaves null.
  HANDLE h = reinterpret_cast<HANDLE>(UnmappedAddress());
  EXPECT_EQ(SimConnect_Open(&h, "x", nullptr, 0, nullptr, 7), E_INVALIDARG);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(SimConnect_Open(nullptr, "x", nullptr, 0, nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(peer_->Accept(200), -1) << "an open without a handle pointer connected";
}

TEST_F(PeerSession, ApplicationNamesOfEveryLength) {
  test::WarmRegistry();
  test::SeamLeakCounter leaks;
  for (size_t length : {size_t{0}, size_t{255}, size_t{256}, size_t{100000}}) {
    SCOPED_TRACE("name of " + std::to_string(length));
    std::string name(length, 'n');
    HANDLE h = nullptr;
    int c = -1;
    HRESULT hr = Open(&h, name.c_str(), &c);
    if (length <= 255) {
      ASSERT_EQ(hr, S_OK);
      auto m = Messages(c, 1);
      ASSERT_EQ(m.size(), 1u);
      ASSERT_EQ(m[0].size(), orv::kOpenMessageSize);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(m[0].data() + 16)), name);
      EXPECT_EQ(SimConnect_Close(h), S_OK);
    } else {
      EXPECT_EQ(hr, STRSAFE_E_INSUFFICIENT_BUFFER);
      // The session it made is closed without sending anything, and its
      // handle is rejected everywhere.
      c = peer_->Accept();
      ASSERT_GE(c, 0);
      EXPECT_TRUE(peer_->ReadUntilClosed(c));
      EXPECT_TRUE(peer_->Received(c).empty());
      ExpectEveryCallRejects(h, "handle of the refused open");
    }
  }
  // A null name is an empty one.
  HANDLE h = nullptr;
  int c = -1;
  ASSERT_EQ(Open(&h, nullptr, &c), S_OK);
  auto m = Messages(c, 1);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0][16], 0);
  EXPECT_EQ(SimConnect_Close(h), S_OK);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (leaks.Outstanding() != 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(leaks.Outstanding(), 0);
}

TEST_F(PeerSession, DatumAndUnitsNamesOfEveryLengthAndNullPointers) {
  HANDLE h = nullptr;
  int c = -1;
  ASSERT_EQ(Open(&h, "names", &c), S_OK);
  struct Case {
    size_t datum, units;
    bool nullDatum, nullUnits;
    HRESULT result;
  } cases[] = {
      {0, 0, false, false, S_OK},
      {255, 255, false, false, S_OK},
      {256, 1, false, false, STRSAFE_E_INSUFFICIENT_BUFFER},
      {1, 256, false, false, STRSAFE_E_INSUFFICIENT_BUFFER},
      {100000, 3, false, false, STRSAFE_E_INSUFFICIENT_BUFFER},
      {3, 100000, false, false, STRSAFE_E_INSUFFICIENT_BUFFER},
      {0, 4, true, false, S_OK},
      {4, 0, false, true, S_OK},
      {0, 0, true, true, S_OK},
  };
  std::vector<std::pair<std::string, std::string>> sent;  // names of the calls that succeeded
  std::vector<uint32_t> ids;                              // their send ids
  uint32_t nextId = 2;
  for (const Case& k : cases) {
    std::string datum(k.datum, 'd'), units(k.units, 'u');
    HRESULT hr = SimConnect_AddToDataDefinition(h, 1, k.nullDatum ? nullptr : datum.c_str(),
                                                k.nullUnits ? nullptr : units.c_str(), 4, 0.0f, 9);
    EXPECT_EQ(hr, k.result) << "datum " << k.datum << ", units " << k.units;
    if (hr == S_OK) {
      sent.emplace_back(k.nullDatum ? "" : datum, k.nullUnits ? "" : units);
      ids.push_back(nextId);
    }
    ++nextId;  // a refused name still uses up its number
  }
  // Null data with a size to copy is refused and sends nothing; with nothing
  // to copy it is a 36-byte message.
  EXPECT_EQ(SimConnect_SetDataOnSimObject(h, 1, 0, 0, 1, 8, nullptr), E_INVALIDARG);
  EXPECT_EQ(SimConnect_SetDataOnSimObject(h, 1, 0, 0, 3, 0, nullptr), S_OK);
  // Missing outputs of the dispatch call: nothing is touched.
  void* out = &out;
  DWORD size = 5;
  EXPECT_EQ(SimConnect_GetNextDispatch(h, nullptr, &size), E_INVALIDARG);
  EXPECT_EQ(SimConnect_GetNextDispatch(h, &out, nullptr), E_INVALIDARG);
  EXPECT_EQ(SimConnect_GetNextDispatch(h, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(out, &out);
  EXPECT_EQ(size, 5u);

  auto m = Messages(c, 1 + sent.size() + 1);
  ASSERT_EQ(m.size(), 1 + sent.size() + 1);
  for (size_t i = 0; i < sent.size(); ++i) {
    const auto& msg = m[1 + i];
    ASSERT_EQ(msg.size(), orv::kAddToDataDefinitionSize);
    EXPECT_EQ(U32At(msg.data(), 12), ids[i]);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(msg.data() + 20)), sent[i].first);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(msg.data() + 276)), sent[i].second);
  }
  EXPECT_EQ(m.back().size(), 36u);
  EXPECT_EQ(U32At(m.back().data(), 28), 3u);
  EXPECT_EQ(U32At(m.back().data(), 12), nextId);
  EXPECT_EQ(SimConnect_Close(h), S_OK);
}

// What the peer sends in place of frames, and how the session must end.
TEST_F(PeerSession, GarbageAndAbsurdLengthsEndTheConnection) {
  test::WarmRegistry();
  test::SeamLeakCounter leaks;
  struct Case {
    std::string what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  for (uint32_t length : {0xFFFFFFFFu, 0xFFFFFFFCu, 0x80000000u, 0x7FFFFFFFu, 41089u, 3u, 0u}) {
    std::vector<uint8_t> b(64, 0xAB);
    reliability::PutU32At(b.data(), length);
    cases.push_back({"length " + std::to_string(length), b});
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 6; ++i) {
    std::vector<uint8_t> b(4096);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    cases.push_back({"random bytes " + std::to_string(i), b});
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    HANDLE h = nullptr;
    int c = -1;
    ASSERT_EQ(Open(&h, "garbage", &c), S_OK);
    ASSERT_TRUE(peer_->Send(c, k.bytes));
    HRESULT failure = WaitForFailure(h);
    // A frame too long or too short: the connection ends with E_ABORT.
    // Random bytes may also hand out whole frames first.
    EXPECT_EQ(failure, E_ABORT);
    EXPECT_EQ(SimConnect_RequestDataOnSimObject(h, 1, 1, 0, 1, 0, 0, 0, 0), E_ABORT);
    EXPECT_EQ(SimConnect_Close(h), S_OK);
  }
  // The largest frame the settings allow still comes through whole.
  HANDLE h = nullptr;
  int c = -1;
  ASSERT_EQ(Open(&h, "largest", &c), S_OK);
  ASSERT_TRUE(peer_->Send(c, test::MakeFrame(41088, 3)));
  void* m = nullptr;
  DWORD size = 0;
  auto deadline = Clock::now() + std::chrono::seconds(3);
  while (SimConnect_GetNextDispatch(h, &m, &size) != S_OK && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(size, 41088u);
  EXPECT_EQ(test::MakeFrame(41088, 3),
            std::vector<uint8_t>(static_cast<uint8_t*>(m), static_cast<uint8_t*>(m) + size));
  EXPECT_EQ(SimConnect_Close(h), S_OK);
  deadline = Clock::now() + std::chrono::seconds(5);
  while (leaks.Outstanding() != 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(leaks.Outstanding(), 0);
}

// Sessions against the in-process stand-in in one of its fault modes.
class StandInFault : public test::ConfigFiles {
 protected:
  HANDLE OpenWith(orvsim::Options options) {
    options.pipe = false;
    options.registry = false;
    server_ = std::make_unique<orvsim::Server>(options, &log_);
    std::string error;
    EXPECT_TRUE(server_->Start(&error)) << error;
    Put(test::Current, "[SimConnect]\nProtocol=IPv4\nAddress=127.0.0.1\nPort=" +
                           std::to_string(server_->ipv4Port()) + "\n");
    HANDLE h = nullptr;
    EXPECT_EQ(SimConnect_Open(&h, "fault", nullptr, 0, nullptr, 0), S_OK);
    return h;
  }
  void TearDown() override {
    if (server_) server_->Stop();
    test::ConfigFiles::TearDown();
  }
  orvsim::Log log_{[](const std::string&) {}};
  std::unique_ptr<orvsim::Server> server_;
};

TEST_F(StandInFault, FramesWrittenOneByteAtATimeArriveWhole) {
  orvsim::Options o;
  o.byteAtATime = true;
  o.rate = 500;
  HANDLE h = OpenWith(o);
  ASSERT_TRUE(h);
  ASSERT_EQ(SimConnect_AddToDataDefinition(h, 1, "A", "feet", 4, 0.0f, 0), S_OK);
  ASSERT_EQ(SimConnect_AddToDataDefinition(h, 1, "B", "feet", 4, 0.0f, 1), S_OK);
  ASSERT_EQ(SimConnect_RequestDataOnSimObject(h, 1, 1, 0, 3, 0, 0, 0, 0), S_OK);
  int replies = 0, data = 0;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (data < 40 && Clock::now() < deadline) {
    void* m = nullptr;
    DWORD size = 0;
    HRESULT hr = SimConnect_GetNextDispatch(h, &m, &size);
    if (hr != S_OK) {
      ASSERT_EQ(hr, E_FAIL);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    ASSERT_EQ(U32At(m, 0), size);
    if (U32At(m, 8) == 2) {
      EXPECT_EQ(size, orv::peer::kOpenReplySize);
      ++replies;
    } else {
      ASSERT_EQ(U32At(m, 8), 8u);
      ASSERT_EQ(size, 56u);
      ++data;
    }
  }
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(data, 40);
  EXPECT_EQ(SimConnect_Close(h), S_OK);
}

TEST_F(StandInFault, CallsReturnAtOnceWhileThePeerReadsNothing) {
  test::WarmRegistry();
  test::SeamLeakCounter leaks;
  orvsim::Options o;
  o.stopReading = true;
  HANDLE h = OpenWith(o);
  ASSERT_TRUE(h);
  std::vector<uint8_t> data(40960, 0x5C);
  // The calls and the close run on a thread of their own: a call that
  // blocked on the peer would wait for ever, so the test waits for them to
  // end with a generous guard and, past it, stops the stand-in to free them.
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  int refused = 0;
  HRESULT badResult = S_OK, closeResult = E_FAIL;
  std::thread caller([&] {
    for (int i = 0; i < 1000 && badResult == S_OK; ++i) {
      // Accepted until the bytes not yet written reach the send bound, then
      // refused with HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA).
      HRESULT hr = SimConnect_SetDataOnSimObject(h, 1, 0, 0, 1, 40960, data.data());
      if (hr == static_cast<HRESULT>(0x80070718u)) {
        ++refused;
      } else if (hr != S_OK) {
        badResult = hr;
      }
    }
    closeResult = SimConnect_Close(h);
    std::lock_guard<std::mutex> hold(lock);
    done = true;
    ended.notify_all();
  });
  {
    std::unique_lock<std::mutex> hold(lock);
    if (!ended.wait_for(hold, std::chrono::seconds(60), [&] { return done; })) {
      ADD_FAILURE() << "a call blocked on a peer that reads nothing";
      hold.unlock();
      server_->Stop();
    }
  }
  caller.join();
  EXPECT_EQ(badResult, S_OK);
  EXPECT_GT(refused, 0) << "40 MB queued for a peer that reads nothing";
  EXPECT_EQ(closeResult, S_OK);
  // The cancelled writes complete on pool threads; a loaded machine under
  // Wine can take seconds to deliver them all.
  auto deadline = Clock::now() + std::chrono::seconds(15);
  while (leaks.Outstanding() != 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(leaks.Outstanding(), 0) << "the queued writes were not all freed";
}

}  // namespace
}  // namespace orv
