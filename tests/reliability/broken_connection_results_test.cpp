// What a caller is told once a connection has broken: a negative result that
// is never E_FAIL (which also means "nothing waiting"), the same from a data
// call and from the dispatch call on an empty queue, whichever way the
// connection broke, on real loopback connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "OrvastrellSimConnect.h"
#include "reliability/wire_check.h"
#include "session/registry.h"
#include "support/config_files.h"
#include "support/seam.h"
#include "support/test_peer.h"
#include "wire/message_format.h"

namespace orv {
namespace {

using Clock = std::chrono::steady_clock;
using test::ScopedSeam;
using test::TestPeer;

constexpr HRESULT FromWin32(DWORD code) { return static_cast<HRESULT>(0x80070000u | code); }

// Holds the read that a connection issues after its first one completed, so
// that the peer can go away before that read is issued: the read then fails
// as it is issued instead of completing with a status.
class ReadHold {
 public:
  ReadHold() : recv_(g_platform.WSARecv, &HeldRecv), read_(g_platform.ReadFile, &HeldReadFile) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_ = 0;
    entered_ = released_ = false;
  }
  ~ReadHold() { Release(); }

  // Waits until the second read is being issued; false after 5 s.
  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  static void HoldIfSecond() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (++calls_ != 2) return;
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [] { return released_; });
  }
  static int HeldRecv(SOCKET s, LPWSABUF b, DWORD n, LPDWORD count, LPDWORD flags,
                      LPWSAOVERLAPPED o, LPWSAOVERLAPPED_COMPLETION_ROUTINE r) {
    HoldIfSecond();
    return g_platform.WSARecv.Default()(s, b, n, count, flags, o, r);
  }
  static BOOL HeldReadFile(HANDLE h, LPVOID b, DWORD n, LPDWORD count, LPOVERLAPPED o) {
    HoldIfSecond();
    return g_platform.ReadFile.Default()(h, b, n, count, o);
  }

  static inline std::mutex mutex_;
  static inline std::condition_variable changed_;
  static inline int calls_ = 0;
  static inline bool entered_ = false;
  static inline bool released_ = false;
  ScopedSeam<decltype(g_platform.WSARecv)> recv_;
  ScopedSeam<decltype(g_platform.ReadFile)> read_;
};

// Writes that fail as they are issued, with the error a peer that reset the
// connection (TCP) or closed its end (pipe) gives.
int FailingSend(SOCKET, LPWSABUF, DWORD, LPDWORD, DWORD, LPWSAOVERLAPPED,
                LPWSAOVERLAPPED_COMPLETION_ROUTINE) {
  g_platform.SetLastError(WSAECONNRESET);
  return SOCKET_ERROR;
}
BOOL FailingWriteFile(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) {
  g_platform.SetLastError(ERROR_BROKEN_PIPE);
  return FALSE;
}

// Waits until every byte handed to the connection has been written and its
// write's completion handled, so that the next data call issues its own
// write; false after 5 s.
bool WaitUntilWritten(HANDLE h) {
  SessionRef session(LookupSession(h));
  if (!session) return false;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (session->unwrittenBytes.load() != 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return session->unwrittenBytes.load() == 0;
}

enum class Break { PeerClose, ResetAfterBurst, GoneBeforeNextRead, WriteFailsAtOnce, Oversize };

struct Case {
  const char* what;
  bool pipe;
  Break how;
  std::set<HRESULT> expected;  // what the calls may report
};

class BrokenConnectionResults : public test::ConfigFiles {
 protected:
  // Opens a session to a peer of the case's kind; the peer's client index
  // in *client.
  HANDLE Open(const Case& k, int* client) {
    peer_ = k.pipe ? TestPeer::ListenPipe(TestPeer::UniquePipeName("broken"))
                   : TestPeer::ListenTcp(false);
    EXPECT_TRUE(peer_);
    if (!peer_) return nullptr;
    Put(test::Current,
        k.pipe ? "[SimConnect]\nProtocol=Pipe\nAddress=.\nPort=" + peer_->Service() + "\n"
               : "[SimConnect]\nProtocol=IPv4\nAddress=127.0.0.1\nPort=" + peer_->Service() + "\n");
    HANDLE h = nullptr;
    EXPECT_EQ(SimConnect_Open(&h, "broken", nullptr, 0, nullptr, 0), S_OK);
    *client = h ? peer_->Accept() : -1;
    EXPECT_GE(*client, 0);
    // Read, so that closing the peer's end is a clean close and not a reset
    // for unread bytes.
    if (*client >= 0) {
      EXPECT_TRUE(peer_->ReadAtLeast(*client, kOpenMessageSize));
    }
    return h;
  }

  // Takes every message handed out until the dispatch call answers anything
  // other than S_OK or E_FAIL; E_FAIL when that does not happen in 5 s.
  static HRESULT DrainUntilFailure(HANDLE h) {
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
      void* m = nullptr;
      DWORD size = 0;
      HRESULT hr = SimConnect_GetNextDispatch(h, &m, &size);
      if (hr == S_OK) continue;
      if (hr != E_FAIL) return hr;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return E_FAIL;
  }

  std::unique_ptr<TestPeer> peer_;
};

TEST_F(BrokenConnectionResults, EveryBreakReportsANegativeResultThatIsNotEFail) {
  // A reset read as it comes, or by a read issued after it. Under Wine the
  // peer's reset can also reach the library as an end of stream.
  const std::set<HRESULT> reset = {STATUS_CONNECTION_RESET, FromWin32(WSAECONNRESET),
                                   STATUS_LINK_FAILED};
  const Case cases[] = {
      {"TCP peer closes", false, Break::PeerClose, {STATUS_LINK_FAILED}},
      {"pipe server closes",
       true,
       Break::PeerClose,
       {STATUS_PIPE_BROKEN, FromWin32(ERROR_BROKEN_PIPE)}},
      {"TCP peer resets after a burst", false, Break::ResetAfterBurst, reset},
      {"TCP peer resets before the next read", false, Break::GoneBeforeNextRead, reset},
      {"pipe server gone before the next read",
       true,
       Break::GoneBeforeNextRead,
       {FromWin32(ERROR_BROKEN_PIPE)}},
      {"TCP write fails at once", false, Break::WriteFailsAtOnce, {FromWin32(WSAECONNRESET)}},
      {"pipe write fails at once", true, Break::WriteFailsAtOnce, {FromWin32(ERROR_BROKEN_PIPE)}},
      {"frame over the size limit", false, Break::Oversize, {E_ABORT}},
  };
  for (const Case& k : cases) {
    // The reset races the read that follows the burst; several rounds give
    // both outcomes their turn.
    int rounds = k.how == Break::ResetAfterBurst ? 10 : 1;
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(std::string(k.what) + ", round " + std::to_string(round));
      std::unique_ptr<ReadHold> hold;
      std::optional<ScopedSeam<decltype(g_platform.WSASend)>> failingSend;
      std::optional<ScopedSeam<decltype(g_platform.WriteFile)>> failingWrite;
      if (k.how == Break::GoneBeforeNextRead) hold = std::make_unique<ReadHold>();
      int c = -1;
      std::optional<HRESULT> own;  // the call whose own write failed, if any
      HANDLE h = Open(k, &c);
      ASSERT_TRUE(h);
      ASSERT_GE(c, 0);
      switch (k.how) {
        case Break::PeerClose:
          ASSERT_TRUE(peer_->Send(c, test::MakeFrame(16, 1)));
          peer_->Close(c);
          break;
        case Break::ResetAfterBurst: {
          std::vector<std::vector<uint8_t>> burst;
          for (int i = 0; i < 50; ++i)
            burst.push_back(test::MakeFrame(64, static_cast<uint8_t>(i)));
          ASSERT_TRUE(peer_->Send(c, test::Concat(burst)));
          peer_->Abort(c);
          break;
        }
        case Break::GoneBeforeNextRead:
          ASSERT_TRUE(peer_->Send(c, test::MakeFrame(16, 1)));
          ASSERT_TRUE(hold->WaitUntilHeld());
          peer_->Abort(c);  // a reset on TCP, a close on a pipe
          // The reset reaches the loopback socket at once; a little time
          // for it, so that the held read meets it as it is issued.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          hold->Release();
          break;
        case Break::WriteFailsAtOnce:
          // Until the end of the round: the write may be started by the
          // completion of the one before it, on a pool thread.
          // The Open message's write is done, so the call issues its own.
          ASSERT_TRUE(WaitUntilWritten(h));
          failingSend.emplace(g_platform.WSASend, &FailingSend);
          failingWrite.emplace(g_platform.WriteFile, &FailingWriteFile);
          // The call whose write fails did not hand its message over: it is
          // told of the break itself.
          own = SimConnect_RequestDataOnSimObject(h, 1, 1, 0, 1, 0, 0, 0, 0);
          break;
        case Break::Oversize: {
          std::vector<uint8_t> frame = test::MakeFrame(64, 1);
          reliability::PutU32At(frame.data(), 0x100000);
          ASSERT_TRUE(peer_->Send(c, frame));
          break;
        }
      }
      HRESULT dispatch = DrainUntilFailure(h);
      HRESULT data = SimConnect_RequestDataOnSimObject(h, 1, 1, 0, 1, 0, 0, 0, 0);
      void* m = &m;
      DWORD size = 5;
      HRESULT again = SimConnect_GetNextDispatch(h, &m, &size);
      EXPECT_LT(dispatch, 0);
      EXPECT_NE(dispatch, E_FAIL);
      EXPECT_TRUE(k.expected.count(dispatch))
          << std::hex << "0x" << static_cast<uint32_t>(dispatch);
      if (own) {
        EXPECT_EQ(*own, dispatch) << "the call whose write failed reports the break";
      }
      EXPECT_EQ(data, dispatch) << "a data call reports what the dispatch call does";
      EXPECT_EQ(again, dispatch) << "and keeps reporting it";
      EXPECT_EQ(m, nullptr);
      EXPECT_EQ(size, 0u);
      EXPECT_EQ(SimConnect_Close(h), S_OK);
      peer_.reset();
    }
  }
}

#ifndef _WIN32
// Whether the write that the test's thread issued last failed as it was
// issued (the block then never left the library).
namespace own_write {
std::atomic<std::thread::id> caller;
std::atomic<bool> failed{false};
int Send(SOCKET s, LPWSABUF b, DWORD n, LPDWORD sent, DWORD flags, LPWSAOVERLAPPED o,
         LPWSAOVERLAPPED_COMPLETION_ROUTINE r) {
  int result = g_platform.WSASend.Default()(s, b, n, sent, flags, o, r);
  if (std::this_thread::get_id() == caller.load()) {
    int error = result == SOCKET_ERROR ? g_platform.WSAGetLastError() : 0;
    failed = error != 0 && error != WSA_IO_PENDING;
    g_platform.SetLastError(static_cast<DWORD>(error));
  }
  return result;
}
}  // namespace own_write

// While reads are paused by the receive bound no read is outstanding, so a
// peer that resets or closes is first met by a write. The data call whose
// own block could not be written is told of the break, as every call after
// it is; no call reports S_OK for a message that never left. Linux only:
// under Wine a write issued on a socket that the peer has reset is accepted
// as pending and has not completed 5 s later, so no call's own write fails
// as it is issued there (the seam's failing writes above cover the DLL).
TEST_F(BrokenConnectionResults, TheCallWhoseWriteMeetsTheBreakReportsIt) {
  struct End {
    const char* what;
    bool reset;
  };
  for (const End& end : {End{"reset", true}, End{"plain close", false}}) {
    SCOPED_TRACE(end.what);
    int c = -1;
    HANDLE h = Open(Case{"flood", false, Break::PeerClose, {}}, &c);
    ASSERT_TRUE(h);
    ASSERT_GE(c, 0);
    // Just past the bound: the library pauses with the last few frames
    // still in the system's buffers, so the peer's send completes.
    std::vector<std::vector<uint8_t>> flood;
    for (int i = 0; i < 2010; ++i) flood.push_back(test::MakeFrame(4096, static_cast<uint8_t>(i)));
    ASSERT_TRUE(peer_->Send(c, test::Concat(flood)));
    {
      SessionRef session(LookupSession(h));
      ASSERT_TRUE(session);
      auto deadline = Clock::now() + std::chrono::seconds(30);
      while (!session->ReceivePaused() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ASSERT_TRUE(session->ReceivePaused());
    }
    end.reset ? peer_->Abort(c) : peer_->Close(c);

    own_write::caller = std::this_thread::get_id();
    ScopedSeam<decltype(g_platform.WSASend)> send(g_platform.WSASend, &own_write::Send);
    std::optional<HRESULT> refused;  // the result of the call whose write failed
    HRESULT last = S_OK;
    for (int call = 0; call < 50 && last == S_OK; ++call) {
      // Each call issues its own write: the one before it has completed.
      ASSERT_TRUE(WaitUntilWritten(h));
      own_write::failed = false;
      last = SimConnect_RequestDataOnSimObject(h, 1, 1, 0, 1, 0, 0, 0, 0);
      if (own_write::failed) refused = last;
    }
    HRESULT after = SimConnect_RequestDataOnSimObject(h, 1, 1, 0, 1, 0, 0, 0, 0);
    ASSERT_TRUE(refused) << "no call's own write met the break";
    EXPECT_LT(after, 0);
    EXPECT_NE(after, E_FAIL);
    EXPECT_EQ(*refused, after) << std::hex << "0x" << static_cast<uint32_t>(*refused)
                               << ": the call whose block was not written";
    EXPECT_EQ(last, after);
    EXPECT_EQ(SimConnect_Close(h), S_OK);
    peer_.reset();
  }
}

#endif

}  // namespace
}  // namespace orv
