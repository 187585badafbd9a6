// Opening and closing sessions end to end through the exported functions:
// the order in which transports are tried, against loopback listeners that
// accept or refuse, and what a close gives back.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OrvastrellSimConnect.h"
#include "session/close_session.h"
#include "session/registry.h"
#include "support/caller_event.h"
#include "support/config_files.h"
#include "support/seam.h"
#include "support/sessions.h"
#include "support/test_peer.h"
#include "wire/message_format.h"

#ifdef _WIN32
#include "platform/win32/win32_api.h"
#else
#include <sys/eventfd.h>
#include <unistd.h>
#endif

namespace orv {
namespace {

using test::ScopedSeam;
using test::TestPeer;

// What the attempts touched, observed through the seam.
struct Attempts {
  static inline std::mutex mutex;
  static inline std::vector<std::string> pipes;  // names given to CreateFileA
  static inline int pauses = 0;                  // Sleep(100) of each close
  static inline int startups = 0;

  static void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    pipes.clear();
    pauses = 0;
    startups = 0;
  }
  static HANDLE CreateFile(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                           DWORD disposition, DWORD flags, HANDLE templ) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      pipes.push_back(name);
    }
    return g_platform.CreateFileA.Default()(name, access, share, sa, disposition, flags, templ);
  }
  static void Sleep(DWORD ms) {
    if (ms == kClosePauseMs) {
      std::lock_guard<std::mutex> lock(mutex);
      ++pauses;
    }
    g_platform.Sleep.Default()(ms);
  }
  static int Startup(WORD version, LPWSADATA data) {
    ++startups;
    return g_platform.WSAStartup.Default()(version, data);
  }
};

std::string DefaultPipe() {
  char name[300];
  std::snprintf(name, sizeof name, ORV_DEFAULT_PIPE_FORMAT, ".");
  return name;
}

class OpenClose : public test::ConfigFiles {
 protected:
  void SetUp() override {
    test::ConfigFiles::SetUp();
    if (IsSkipped()) return;
    Attempts::Clear();
  }

  // The [SimConnect] section of the current directory's file.
  void Configure(const std::string& body) { Put(test::Current, "[SimConnect]\n" + body); }

  // Opens with index 0, and on success checks that the peer got exactly one
  // message, the Open message with send id 1; then closes.
  HRESULT OpenAndCheck(TestPeer* expected, DWORD index = 0) {
    HANDLE h = nullptr;
    HRESULT hr = SimConnect_Open(&h, "open test", nullptr, 0, nullptr, index);
    if (hr == S_OK && expected) {
      int client = expected->Accept();
      EXPECT_GE(client, 0);
      EXPECT_TRUE(expected->ReadAtLeast(client, kOpenMessageSize));
      std::vector<uint8_t> got = expected->Received(client);
      EXPECT_EQ(got.size(), kOpenMessageSize);
      if (got.size() >= 16) {
        EXPECT_EQ(GetU32(got.data()), kOpenMessageSize);
        EXPECT_EQ(GetU32(got.data() + 8), kTypeOpen);
        EXPECT_EQ(GetU32(got.data() + 12), 1u);
      }
    }
    if (hr == S_OK) {
      EXPECT_EQ(SimConnect_Close(h), S_OK);
    } else {
      EXPECT_EQ(h, nullptr);
    }
    return hr;
  }

  ScopedSeam<decltype(g_platform.CreateFileA)> createFile_{g_platform.CreateFileA,
                                                           &Attempts::CreateFile};
  ScopedSeam<decltype(g_platform.Sleep)> sleep_{g_platform.Sleep, &Attempts::Sleep};
};

TEST_F(OpenClose, NothingListeningTriesPipeIPv6IPv4AndPipeAgain) {
  // Ports that nobody serves: the two TCP attempts connect and are refused.
  auto closed6 = TestPeer::ListenTcp(true);
  auto closed4 = TestPeer::ListenTcp(false);
  ASSERT_TRUE(closed6 && closed4);
  SetRegistryPort("SimConnect_Port_IPv6", closed6->Service().c_str());
  SetRegistryPort("SimConnect_Port_IPv4", closed4->Service().c_str());
  closed6->StopListening();
  closed4->StopListening();
  size_t liveBefore = LiveSessionCount();

  EXPECT_EQ(OpenAndCheck(nullptr), E_FAIL);
  EXPECT_EQ(Attempts::pipes, (std::vector<std::string>{DefaultPipe(), DefaultPipe()}));
  EXPECT_EQ(Attempts::pauses, 4);  // one close per attempt
  EXPECT_EQ(LiveSessionCount(), liveBefore);
}

// Each row: the settings, which listeners exist, and which one is reached.
struct Route {
  const char* name;
  const char* config;  // may name {pipe}, {port4}, {port6}
  bool pipeListens, ipv6Listens, ipv4Listens;
  char reached;  // 'p', '6', '4', or 0 for a failed open
  int pauses;    // failed attempts, each closed with its pause
};

void PrintTo(const Route& r, std::ostream* os) { *os << r.name; }

class OpenRoutes : public OpenClose, public ::testing::WithParamInterface<Route> {};

std::string Fill(std::string text, const std::string& pipe, const std::string& port4,
                 const std::string& port6) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"{pipe}", pipe},
                            {"{port4}", port4},
                            {"{port6}", port6}}) {
    for (size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, key.size(), value);
  }
  return text;
}

TEST_P(OpenRoutes, ReachesTheExpectedEndpoint) {
  const Route& r = GetParam();
  std::string pipe = TestPeer::UniquePipeName("route");
  auto pipePeer = TestPeer::ListenPipe(pipe);
  auto peer6 = TestPeer::ListenTcp(true);
  auto peer4 = TestPeer::ListenTcp(false);
  ASSERT_TRUE(pipePeer && peer6 && peer4);
  // The registry publishes both listeners; a configured port names them too.
  SetRegistryPort("SimConnect_Port_IPv6", peer6->Service().c_str());
  SetRegistryPort("SimConnect_Port_IPv4", peer4->Service().c_str());
  if (!r.pipeListens) pipePeer->StopListening();
  if (!r.ipv6Listens) peer6->StopListening();
  if (!r.ipv4Listens) peer4->StopListening();
  Configure(Fill(r.config, pipe, peer4->Service(), peer6->Service()));

  TestPeer* expected = r.reached == 'p'   ? pipePeer.get()
                       : r.reached == '6' ? peer6.get()
                       : r.reached == '4' ? peer4.get()
                                          : nullptr;
  EXPECT_EQ(OpenAndCheck(expected), r.reached ? S_OK : E_FAIL);
  // Closing the session that connected pays the pause too.
  EXPECT_EQ(Attempts::pauses, r.pauses + (r.reached ? 1 : 0));
  for (TestPeer* other : {pipePeer.get(), peer6.get(), peer4.get()}) {
    if (other != expected) {
      EXPECT_LT(other->Accept(50), 0) << "reached another endpoint";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, OpenRoutes,
    ::testing::Values(
        Route{"NoConfigurationFallsBackToIPv4", "", false, false, true, '4', 2},
        Route{"NamedPipeOnThisMachine", "Protocol=Pipe\nAddress=.\nPort={pipe}\n", true, true, true,
              'p', 0},
        Route{"NamedPipeMissingFallsBackToIPv6", "Protocol=Pipe\nAddress=.\nPort={pipe}\n", false,
              true, true, '6', 1},
        Route{"PipeOnAnotherMachineOnly", "Protocol=Pipe\nAddress=elsewhere\nPort={pipe}\n", true,
              true, true, 0, 1},
        Route{"IPv6AtTheConfiguredPort", "Protocol=IPv6\nAddress=::1\nPort={port6}\n", false, true,
              true, '6', 0},
        // The IPv4 fallback takes the registry's IPv4 port, not the
        // configured one (which is the IPv6 listener's, and closed).
        Route{"IPv6FailingFallsBackToRegistryIPv4", "Protocol=IPv6\nAddress=::1\nPort={port6}\n",
              false, false, true, '4', 1},
        // What an empty host name resolves to differs between systems; with
        // nothing at that port the attempt fails either way, and no fallback
        // follows.
        Route{"IPv6WithAnEmptyAddressOnly", "Protocol=IPv6\nPort={port6}\n", true, false, true, 0,
              1},
        Route{"IPv4AtTheConfiguredPort", "Protocol=IPv4\nAddress=127.0.0.1\nPort={port4}\n", false,
              false, true, '4', 0},
        Route{"IPv4FailingFallsBackToTheDefaultPipe",
              "Protocol=IPv4\nAddress=127.0.0.1\nPort={port4}\n", true, true, false, 0, 2},
        Route{"IPv4ElsewhereOnly", "Protocol=IPv4\nAddress=localhost\nPort={port4}\n", true, true,
              false, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenClose, AMissingNumberedSectionOpensNothing) {
  ScopedSeam post(
      g_platform.PostMessageA, +[](HWND, UINT, WPARAM, LPARAM) -> BOOL {
        ADD_FAILURE() << "posted";
        return FALSE;
      });
  size_t liveBefore = LiveSessionCount();
  HANDLE h = reinterpret_cast<HANDLE>(0x1234);
  EXPECT_EQ(SimConnect_Open(&h, "x", nullptr, 0, nullptr, 7), E_INVALIDARG);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(LiveSessionCount(), liveBefore);
  EXPECT_EQ(Attempts::pauses, 0);
  EXPECT_TRUE(Attempts::pipes.empty());
  EXPECT_EQ(SimConnect_Open(nullptr, "x", nullptr, 0, nullptr, 0), E_INVALIDARG);
  EXPECT_TRUE(Attempts::pipes.empty());
}

TEST_F(OpenClose, WinsockFailingOnTheWayToIPv6EndsTheOpen) {
  bool wasStarted = g_winsockStarted.exchange(false);
  {
    ScopedSeam startup(
        g_platform.WSAStartup, +[](WORD, LPWSADATA) -> int { return WSASYSNOTREADY; });
    EXPECT_EQ(OpenAndCheck(nullptr), E_FAIL);
  }
  EXPECT_EQ(Attempts::pipes, (std::vector<std::string>{DefaultPipe()}));
  EXPECT_EQ(Attempts::pauses, 1);  // the pipe attempt's close only
  g_winsockStarted = wasStarted;
}

TEST_F(OpenClose, WinsockStaysStartedAfterTheLastClose) {
  auto peer = TestPeer::ListenTcp(false);
  ASSERT_TRUE(peer);
  Configure("Protocol=IPv4\nAddress=127.0.0.1\nPort=" + peer->Service() + "\n");
  ScopedSeam startup(g_platform.WSAStartup, &Attempts::Startup);
  EXPECT_EQ(OpenAndCheck(peer.get()), S_OK);
  EXPECT_TRUE(g_winsockStarted);
  int startups = Attempts::startups;
  EXPECT_LE(startups, 1);
  EXPECT_EQ(OpenAndCheck(peer.get()), S_OK);
  EXPECT_EQ(Attempts::startups, startups);
}

using Event = test::CallerEvent;

class Connected : public OpenClose {
 protected:
  void SetUp() override {
    OpenClose::SetUp();
    if (IsSkipped()) return;
    peer_ = TestPeer::ListenTcp(false);
    ASSERT_TRUE(peer_);
    Configure("Protocol=IPv4\nAddress=127.0.0.1\nPort=" + peer_->Service() + "\n");
  }
  HANDLE Open(HANDLE event = nullptr) {
    HANDLE h = nullptr;
    EXPECT_EQ(SimConnect_Open(&h, "connected", nullptr, 0, event, 0), S_OK);
    client_ = peer_->Accept();
    EXPECT_GE(client_, 0);
    EXPECT_TRUE(peer_->ReadAtLeast(client_, kOpenMessageSize));
    return h;
  }
  // A message of `size` bytes with id `id`, as the simulator sends one.
  static std::vector<uint8_t> Message(uint32_t size, uint32_t id) {
    std::vector<uint8_t> m(size, 0);
    PutU32(m.data(), size);
    PutU32(m.data() + 4, 6);
    PutU32(m.data() + 8, id);
    return m;
  }
  static void WaitForDispatch(HANDLE h, void** data, DWORD* size) {
    for (int i = 0; i < 500; ++i) {
      if (SimConnect_GetNextDispatch(h, data, size) == S_OK) return;
      g_platform.Sleep.Default()(5);
    }
    ADD_FAILURE() << "nothing dispatched";
  }
  std::unique_ptr<TestPeer> peer_;
  int client_ = -1;
};

TEST_F(Connected, TheTargetsAreInPlaceBeforeTheOpenMessageIsSent) {
  static std::atomic<HANDLE> s_eventWhenSent{nullptr};
  static std::atomic<HANDLE> s_ownedWhenSent{nullptr};
  s_eventWhenSent = s_ownedWhenSent = nullptr;
  // The Open message is the first write of the session that connected.
  ScopedSeam send(
      g_platform.WSASend, +[](SOCKET s, LPWSABUF b, DWORD n, LPDWORD c, DWORD f, LPWSAOVERLAPPED o,
                              LPWSAOVERLAPPED_COMPLETION_ROUTINE r) {
        for (ClientClient* p = g_sessionListHead; p; p = p->nextSession) {
          if (p->Socket() == s) {
            s_eventWhenSent = p->notifyEvent.load();
            s_ownedWhenSent = p->ownedEvent;
          }
        }
        return g_platform.WSASend.Default()(s, b, n, c, f, o, r);
      });
  Event event;
  HANDLE h = Open(event.handle);
  // The session signals its own duplicate of the caller's event.
  EXPECT_NE(s_eventWhenSent.load(), nullptr);
  EXPECT_NE(s_eventWhenSent.load(), event.handle);
  EXPECT_EQ(s_eventWhenSent.load(), s_ownedWhenSent.load());
  EXPECT_EQ(SimConnect_Close(h), S_OK);
}

TEST_F(Connected, CloseTwiceGivesOkThenFail) {
  HANDLE h = Open();
  EXPECT_EQ(SimConnect_Close(h), S_OK);
  EXPECT_EQ(SimConnect_Close(h), E_FAIL);
  EXPECT_EQ(SimConnect_Close(nullptr), E_FAIL);
  int pauses = Attempts::pauses;
  EXPECT_EQ(CloseSession(h), 1u);  // no pause for a handle that names nothing
  EXPECT_EQ(Attempts::pauses, pauses);
}

TEST_F(Connected, ALongNameGivesAHandleThatEveryCallRejects) {
  std::string name(256, 'n');
  HANDLE h = nullptr;
  EXPECT_EQ(SimConnect_Open(&h, name.c_str(), nullptr, 0, nullptr, 0),
            STRSAFE_E_INSUFFICIENT_BUFFER);
  ASSERT_NE(h, nullptr);
  void* data = nullptr;
  DWORD size = 0;
  EXPECT_EQ(SimConnect_RequestDataOnSimObject(h, 1, 1, 0, 1, 0, 0, 0, 0), E_FAIL);
  EXPECT_EQ(SimConnect_GetNextDispatch(h, &data, &size), E_FAIL);
  EXPECT_EQ(SimConnect_Close(h), E_FAIL);
  // Nothing reached the peer: the session was closed before its first write.
  int client = peer_->Accept();
  ASSERT_GE(client, 0);
  EXPECT_TRUE(peer_->ReadUntilClosed(client));
  EXPECT_TRUE(peer_->Received(client).empty());
}

TEST_F(Connected, CloseFreesTheMessageHandedOutAndTheQueuedOnes) {
  test::WarmRegistry();
  test::SeamLeakCounter leaks;
  HANDLE h = Open();
  ASSERT_TRUE(peer_->Send(client_, test::Concat({Message(20, 8), Message(24, 8), Message(28, 8)})));
  void* data = nullptr;
  DWORD size = 0;
  WaitForDispatch(h, &data, &size);
  EXPECT_EQ(size, 20u);
  // Let the other two arrive; they stay queued.
  for (int i = 0; i < 200; ++i) {
    SessionRef s(LookupSession(h));
    if (s && s->dispatchQueue.Count() == 2) break;
    g_platform.Sleep.Default()(5);
  }
  // Our reference stands for a completion that still holds the object.
  ClientClient* session = LookupSession(h);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(SimConnect_Close(h), S_OK);
  EXPECT_EQ(session->currentEntry, nullptr);
  EXPECT_EQ(LookupSession(h), nullptr);  // invalid while the object lives
  EXPECT_EQ(SimConnect_GetNextDispatch(h, &data, &size), E_FAIL);
  EXPECT_EQ(data, nullptr);
  // Wait for the cancelled read to drop its reference; then ours is the last.
  for (int i = 0; i < 400 && session->refCount.load() > 1; ++i) g_platform.Sleep.Default()(5);
  EXPECT_EQ(session->refCount.load(), 1);
  EXPECT_TRUE(ReleaseSession(session));
  EXPECT_EQ(leaks.Outstanding(), 0);
}

// A dispatch call that overlaps the close (which callers must not let
// happen) can hand a message out after the close gave back the last one;
// the object's destruction frees it. The dispatch is made from within the
// close's shutdown of the socket, after its release of the message handed
// out and before the handle stops validating, as the racing call would.
namespace racing_dispatch {
std::atomic<HANDLE> handle{nullptr};
std::atomic<void*> handedOut{nullptr};
int Shutdown(SOCKET s, int how) {
  if (HANDLE h = handle.exchange(nullptr)) {
    void* data = nullptr;
    DWORD size = 0;
    if (SimConnect_GetNextDispatch(h, &data, &size) == S_OK) handedOut = data;
  }
  return g_platform.shutdown.Default()(s, how);
}
}  // namespace racing_dispatch

TEST_F(Connected, AMessageHandedOutDuringTheCloseIsFreedWithTheSession) {
  test::WarmRegistry();
  test::SeamLeakCounter leaks;
  HANDLE h = Open();
  ASSERT_TRUE(peer_->Send(client_, test::Concat({Message(20, 8), Message(24, 8)})));
  void* data = nullptr;
  DWORD size = 0;
  WaitForDispatch(h, &data, &size);
  for (int i = 0; i < 200; ++i) {
    SessionRef s(LookupSession(h));
    if (s && s->dispatchQueue.Count() == 1) break;
    g_platform.Sleep.Default()(5);
  }
  ClientClient* session = LookupSession(h);
  ASSERT_NE(session, nullptr);
  racing_dispatch::handedOut = nullptr;
  racing_dispatch::handle = h;
  {
    ScopedSeam<decltype(g_platform.shutdown)> shutdown(g_platform.shutdown,
                                                       &racing_dispatch::Shutdown);
    EXPECT_EQ(SimConnect_Close(h), S_OK);
  }
  ASSERT_NE(racing_dispatch::handedOut.load(), nullptr) << "the racing dispatch took nothing";
  EXPECT_EQ(session->currentEntry->data, racing_dispatch::handedOut.load());
  for (int i = 0; i < 400 && session->refCount.load() > 1; ++i) g_platform.Sleep.Default()(5);
  EXPECT_EQ(session->refCount.load(), 1);
  EXPECT_TRUE(ReleaseSession(session));
  EXPECT_EQ(leaks.Outstanding(), 0) << "the message handed out during the close";
}

TEST_F(Connected, AReadCompletingAfterTheCloseNotifiesNobody) {
  Event event;
  HANDLE h = Open(event.handle);
  while (event.Signalled()) {
  }
  ClientClient* session = LookupSession(h);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(SimConnect_Close(h), S_OK);
  // The read that was in flight completes (cancelled) and disconnects again;
  // whether that failure outlives the close's own orderly disconnect depends
  // on which finishes last, but nobody is told either way.
  for (int i = 0; i < 400 && session->refCount.load() > 1; ++i) g_platform.Sleep.Default()(5);
  EXPECT_EQ(session->refCount.load(), 1);
  EXPECT_FALSE(event.Signalled());
  ReleaseSession(session);
}

}  // namespace
}  // namespace orv
