// Fault injection through the platform seam. One scenario (open a session to
// a loopback peer, define and request data, receive numbered frames, set
// data, close) runs first with every row of g_platform counted, then once for
// each chosen (row, n) with the n-th call of that row failing as the system
// call fails: its failure value and last error. Each run must end in an
// error or carry on, never crash, leak nothing, and never report success for
// something that did not happen.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "reliability/wire_check.h"
#include "session/client_client.h"
#include "support/config_files.h"
#include "support/seam.h"
#include "support/sessions.h"
#include "support/test_peer.h"
#include "transport/client.h"

namespace orv {
namespace {

using Clock = std::chrono::steady_clock;
using reliability::CheckNextFrame;
using reliability::MessageParser;
using reliability::NotifyEvent;
using reliability::NumberedCalls;
using reliability::NumberedFrame;
using test::TestPeer;

// ------------------------------------------------------------------ rows --

#define ORV_ROW_ENUM(name, ret, params) Row_##name,
#define ORV_ROW_NAME(name, ret, params) #name,
enum Row : int {
  Row_malloc,
  Row_free,
  Row_operatorNew,
  Row_operatorDelete,
  ORV_PLATFORM_CALLS(ORV_ROW_ENUM) Row_printf,
  kRowCount
};
constexpr const char* kRowNames[kRowCount] = {"malloc", "free", "operatorNew", "operatorDelete",
                                              ORV_PLATFORM_CALLS(ORV_ROW_NAME) "printf"};
#undef ORV_ROW_ENUM
#undef ORV_ROW_NAME

// How a row fails. Never: it cannot fail, or its failure is ignored by
// design and would only be asserted on (counted, not failed). Instead: the
// call is not made. AfterCall: calls that give a resource back are made and
// then report failure, so that the process's descriptors stay countable.
enum How { Never, Instead, AfterCall };
struct FailSpec {
  How how;
  int64_t value;  // the failure value, converted to the row's return type
  DWORD error;    // the last error it leaves
  bool underWine;
};

constexpr FailSpec SpecOf(Row row) {
  switch (row) {
    case Row_malloc:
    case Row_operatorNew: return {Instead, 0, ERROR_NOT_ENOUGH_MEMORY, true};
    case Row_GetModuleHandleA: return {Instead, 0, ERROR_MOD_NOT_FOUND, false};
    case Row_GetModuleHandleExA: return {Instead, FALSE, ERROR_MOD_NOT_FOUND, false};
    case Row_GetProcAddress: return {Instead, 0, ERROR_PROC_NOT_FOUND, false};
    case Row_DisableThreadLibraryCalls: return {Instead, FALSE, ERROR_INVALID_PARAMETER, false};
    case Row_CreateEventA: return {Instead, 0, ERROR_NOT_ENOUGH_MEMORY, false};
    case Row_SetEvent: return {Instead, FALSE, ERROR_INVALID_HANDLE, false};
    case Row_SetEventTimes: return {Instead, FALSE, ERROR_INVALID_HANDLE, false};
    case Row_CloseHandle: return {AfterCall, FALSE, ERROR_INVALID_HANDLE, true};
    case Row_PostMessageA: return {Instead, FALSE, 1400 /* invalid window */, false};
    case Row_WSAStartup: return {Instead, WSASYSNOTREADY, WSASYSNOTREADY, true};
    case Row_getaddrinfo: return {Instead, WSAHOST_NOT_FOUND, WSAHOST_NOT_FOUND, true};
    case Row_socket: return {Instead, -1 /* INVALID_SOCKET */, WSAEMFILE, true};
    case Row_connect: return {Instead, SOCKET_ERROR, WSAECONNREFUSED, true};
    case Row_setsockopt: return {Instead, SOCKET_ERROR, WSAENOBUFS, true};
    case Row_getsockopt: return {Instead, SOCKET_ERROR, WSAENOPROTOOPT, true};
    case Row_ioctlsocket: return {Instead, SOCKET_ERROR, WSAEINVAL, true};
    case Row_select: return {Instead, SOCKET_ERROR, WSAEINVAL, true};
    case Row_shutdown: return {Instead, SOCKET_ERROR, WSAENOTCONN, true};
    case Row_closesocket: return {AfterCall, SOCKET_ERROR, WSAENOTSOCK, true};
    case Row_WSARecv: return {Instead, SOCKET_ERROR, WSAECONNRESET, true};
    case Row_WSASend: return {Instead, SOCKET_ERROR, WSAECONNRESET, true};
    case Row_CreateFileA:
      return {Instead, -1 /* INVALID_HANDLE_VALUE */, ERROR_ACCESS_DENIED, true};
    case Row_WaitNamedPipeA: return {Instead, FALSE, ERROR_SEM_TIMEOUT, true};
    case Row_ReadFile: return {Instead, FALSE, ERROR_BROKEN_PIPE, true};
    case Row_WriteFile: return {Instead, FALSE, ERROR_NO_DATA, true};
    case Row_CancelIoEx: return {Instead, FALSE, ERROR_INVALID_HANDLE, true};
    case Row_BindIoCompletionCallback: return {Instead, FALSE, ERROR_INVALID_PARAMETER, true};
    case Row_RegOpenKeyExA: return {Instead, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, false};
    case Row_RegQueryValueExA: return {Instead, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, false};
    case Row_RegCloseKey: return {AfterCall, ERROR_INVALID_HANDLE, ERROR_INVALID_HANDLE, false};
    case Row_SHGetFolderPathA: return {Instead, E_FAIL, ERROR_PATH_NOT_FOUND, false};
    case Row_PathCombineA: return {Instead, 0, ERROR_INVALID_PARAMETER, false};
    case Row_GetCurrentDirectoryA: return {Instead, 0, ERROR_ACCESS_DENIED, false};
    case Row_GetPrivateProfileStringA: return {Instead, 0, ERROR_FILE_NOT_FOUND, false};
    case Row_GetPrivateProfileSectionA: return {Instead, 0, ERROR_FILE_NOT_FOUND, false};
    // Made only when the Linux engine starts: see EngineStartRows below.
    case Row_CreateThread: return {Instead, 0, ERROR_NOT_ENOUGH_MEMORY, false};
    case Row_GetHandleInformation: return {Instead, FALSE, ERROR_INVALID_HANDLE, true};
    case Row_DuplicateHandle: return {Instead, FALSE, ERROR_TOO_MANY_OPEN_FILES, true};
    default: return {Never, 0, 0, false};
  }
}

// Rows whose failure the library ignores by design: a run that fails one of
// them must end exactly as the run without failures.
bool IgnoredByDesign(Row row) {
  switch (row) {
    case Row_setsockopt:
    case Row_SetEvent:
    case Row_SetEventTimes:
    case Row_PostMessageA:
    case Row_shutdown:
    case Row_CancelIoEx:
    case Row_closesocket:
    case Row_CloseHandle:
    case Row_RegCloseKey: return true;
    default: return false;
  }
}

// ------------------------------------------------------------- injector --

std::atomic<long> g_calls[kRowCount];
std::atomic<int> g_failRow{-1};
std::atomic<long> g_failAt{0};
std::atomic<int> g_failed{0};

bool Tick(Row row) {
  long n = g_calls[row].fetch_add(1, std::memory_order_relaxed) + 1;
  if (g_failRow.load(std::memory_order_relaxed) != row || n != g_failAt.load()) return false;
  g_failed.fetch_add(1);
  return true;
}

template <typename R>
R FailureValue(int64_t v) {
  if constexpr (std::is_pointer_v<R>) {
    return reinterpret_cast<R>(static_cast<uintptr_t>(v));
  } else {
    return static_cast<R>(v);
  }
}

template <Row row, auto member, typename Fn>
struct Wrap;

template <Row row, auto member, typename R, typename... A>
struct Wrap<row, member, R (*)(A...)> {
  using Fn = R (*)(A...);
  // The row as it was when installed: its Default(), or the leak counter's
  // row that chains to it.
  static inline std::atomic<Fn> previous{nullptr};

  static R Call(A... args) {
    if (!Tick(row)) return previous.load(std::memory_order_acquire)(args...);
    return Fail(args...);
  }

  static R Fail(A... args) {
    constexpr FailSpec spec = SpecOf(row);
    if constexpr (spec.how == AfterCall) previous.load(std::memory_order_acquire)(args...);
    [[maybe_unused]] auto arg = std::forward_as_tuple(args...);
    if constexpr (row == Row_getaddrinfo) {
      *std::get<3>(arg) = nullptr;
    } else if constexpr (row == Row_SHGetFolderPathA) {
      if (std::get<4>(arg)) std::get<4>(arg)[0] = '\0';
    } else if constexpr (row == Row_PathCombineA) {
      if (std::get<0>(arg)) std::get<0>(arg)[0] = '\0';
    } else if constexpr (row == Row_GetPrivateProfileSectionA) {
      if (std::get<2>(arg) >= 2) std::get<1>(arg)[0] = std::get<1>(arg)[1] = '\0';
    } else if constexpr (row == Row_GetPrivateProfileStringA) {
      // An unreadable file reads as the default value.
      const char* fallback = std::get<2>(arg) ? std::get<2>(arg) : "";
      char* out = std::get<3>(arg);
      DWORD size = std::get<4>(arg);
      DWORD n = 0;
      if (out && size > 0) {
        while (fallback[n] && n + 1 < size) {
          out[n] = fallback[n];
          ++n;
        }
        out[n] = '\0';
      }
      g_platform.SetLastError.Default()(spec.error);
      return static_cast<R>(n);
    }
    g_platform.SetLastError.Default()(spec.error);
    if constexpr (!std::is_void_v<R>) return FailureValue<R>(spec.value);
  }
};

template <Row row, auto member>
void Install() {
  auto& entry = g_platform.*member;
  using W = Wrap<row, member, decltype(entry.Get())>;
  W::previous.store(entry.Get(), std::memory_order_release);
  entry.Set(&W::Call);
}

template <Row row, auto member>
void Uninstall() {
  auto& entry = g_platform.*member;
  using W = Wrap<row, member, decltype(entry.Get())>;
  entry.Set(W::previous.load());
}

std::atomic<int (*)(const char*, ...)> g_previousPrintf{nullptr};
int CountedPrintf(const char* format, ...) {
  Tick(Row_printf);
  char text[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  return g_previousPrintf.load()("%s", text);
}

// Puts a counting row in front of every row of the table for its lifetime.
class Injector {
 public:
  Injector() {
#define ORV_INSTALL(name, ret, params) Install<Row_##name, &PlatformCalls::name>();
    Install<Row_malloc, &PlatformCalls::malloc>();
    Install<Row_free, &PlatformCalls::free>();
    Install<Row_operatorNew, &PlatformCalls::operatorNew>();
    Install<Row_operatorDelete, &PlatformCalls::operatorDelete>();
    ORV_PLATFORM_CALLS(ORV_INSTALL)
#undef ORV_INSTALL
    g_previousPrintf = g_platform.printf.Get();
    g_platform.printf.Set(&CountedPrintf);
  }
  ~Injector() {
    g_platform.printf.Set(g_previousPrintf.load());
#define ORV_UNINSTALL(name, ret, params) Uninstall<Row_##name, &PlatformCalls::name>();
    ORV_PLATFORM_CALLS(ORV_UNINSTALL)
#undef ORV_UNINSTALL
    Uninstall<Row_operatorDelete, &PlatformCalls::operatorDelete>();
    Uninstall<Row_operatorNew, &PlatformCalls::operatorNew>();
    Uninstall<Row_free, &PlatformCalls::free>();
    Uninstall<Row_malloc, &PlatformCalls::malloc>();
  }
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  // Counts from zero with nothing failing, or failing the n-th call of row.
  static void Arm(int row, long n) {
    g_failRow = -1;
    for (auto& c : g_calls) c = 0;
    g_failed = 0;
    g_failAt = n;
    g_failRow = row;
  }
  static void Disarm() { g_failRow = -1; }
  static long Calls(int row) { return g_calls[row].load(); }
  static bool Reached() { return g_failed.load() > 0; }
};

// ------------------------------------------------------------- scenario --

constexpr int kFrames = 5;
constexpr uint32_t kFrameSizes[kFrames] = {64, 300, 3000, 20, 1500};
constexpr uint32_t kTag = 77;

// The peer: accepts the session, answers the Open message with numbered
// frames, and parses everything the caller sends until it closes.
class PeerSide {
 public:
  explicit PeerSide(TestPeer* peer) : peer_(peer), thread_([this] { Run(); }) {}
  ~PeerSide() { Finish(); }

  // The caller is done: read to the end and stop.
  void Finish() {
    clientDone_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Waits until the peer has parsed at least n messages; false on time-out.
  bool WaitForMessages(size_t n, int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
      if (Parsed().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return Parsed().size() >= n;
  }
  std::vector<uint32_t> Parsed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return parser_.ids();
  }
  std::string Error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return parser_.error();
  }
  bool Accepted() const { return accepted_; }

 private:
  void Feed(int c) {
    std::vector<uint8_t> bytes = peer_->Received(c);
    std::lock_guard<std::mutex> lock(mutex_);
    parser_.Feed(bytes);
  }
  void Run() {
    int c = -1;
    while (c < 0 && !clientDone_) c = peer_->Accept(20);
    // A caller that failed fast may be done before this thread first looked:
    // a connection it made is waiting by now, and belongs to this run, not
    // to the next one.
    if (c < 0) c = peer_->Accept(0);
    if (c < 0) return;
    accepted_ = true;
    bool sent = false;
    while (!clientDone_) {
      size_t have = peer_->Received(c).size();
      if (!peer_->ReadAtLeast(c, have + 1, 10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      Feed(c);
      if (!sent && !Parsed().empty()) {
        std::vector<uint8_t> all;
        for (int i = 0; i < kFrames; ++i) {
          auto f = NumberedFrame(kTag, static_cast<uint32_t>(i + 1), kFrameSizes[i]);
          all.insert(all.end(), f.begin(), f.end());
        }
        peer_->Send(c, all);
        sent = true;
      }
    }
    peer_->ReadUntilClosed(c, 3000);
    Feed(c);
    peer_->Close(c);
  }

  TestPeer* peer_;
  std::atomic<bool> clientDone_{false};
  std::atomic<bool> accepted_{false};
  std::mutex mutex_;
  MessageParser parser_;
  std::thread thread_;
};

struct Outcome {
  HRESULT open = E_FAIL;
  std::vector<uint32_t> okIds;    // send ids of the calls that returned S_OK
  std::vector<uint32_t> arrived;  // send ids the peer parsed, in order
  uint32_t callsMade = 0;         // messages the caller tried to send
  int frames = 0;                 // numbered frames handed out, in order
  bool failureReported = false;   // a call after the open reported a failure
  bool closedOk = false;
  std::vector<std::string> violations;
  bool Complete() const {
    return open == S_OK && frames == kFrames && okIds.size() == arrived.size() && closedOk &&
           !failureReported;
  }
};

// The client's part, on the test's thread.
void RunClient(PeerSide& side, Outcome& out) {
  NotifyEvent event;
  HANDLE h = nullptr;
  out.open = SimConnect_Open(&h, "fault injection", nullptr, 0, event.handle(), 1);
  if (out.open != S_OK) {
    if (h && SimConnect_RequestDataOnSimObject(h, 1, 1, 0, 1, 0, 0, 0, 0) != E_FAIL)
      out.violations.push_back("the handle of a failed open still works");
    return;
  }
  out.okIds.push_back(1);

  NumberedCalls calls;
  auto data = [&](HRESULT hr) {
    uint32_t id = calls.nextId - 1;
    if (hr == S_OK) {
      if (out.failureReported) {
        out.violations.push_back("call " + std::to_string(id) +
                                 " returned S_OK after the connection was reported broken");
      }
      out.okIds.push_back(id);
    } else {
      out.failureReported = true;
    }
  };
  auto dispatch = [&]() -> bool {  // true when something was handed out
    void* m = nullptr;
    DWORD size = 0;
    HRESULT hr = SimConnect_GetNextDispatch(h, &m, &size);
    if (hr == S_OK) {
      std::string why;
      if (!CheckNextFrame(m, size, kTag, &out.frames, &why)) {
        out.violations.push_back("dispatched: " + why);
      }
      return true;
    }
    if (m || size) out.violations.push_back("failed dispatch wrote its outputs");
    if (hr != E_FAIL) out.failureReported = true;
    return false;
  };

  data(calls.AddDatum(h));
  data(calls.Request(h));
  auto deadline = Clock::now() + std::chrono::milliseconds(1500);
  while (out.frames < kFrames && !out.failureReported && Clock::now() < deadline) {
    if (!dispatch()) event.Wait(20);
  }
  data(calls.SetData(h, 8));
  data(calls.SetData(h, 4000));

  // Every message that was accepted arrives, or a later call says why not.
  for (int probe = 0; probe < 2 && !out.failureReported; ++probe) {
    if (side.WaitForMessages(out.okIds.size(), 1000)) break;
    data(calls.Request(h));
  }
  while (dispatch()) {
  }
  out.callsMade = calls.nextId - 1;
  out.closedOk = SimConnect_Close(h) == S_OK;
  if (!out.closedOk) out.violations.push_back("closing an open session failed");
  if (SimConnect_Close(h) != E_FAIL) out.violations.push_back("a second close did not fail");
}

enum class Transport { Tcp, Pipe };

class FaultInjection : public test::ConfigFiles, public ::testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override {
    test::ConfigFiles::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (GetParam() == Transport::Tcp) {
      peer_ = TestPeer::ListenTcp(false);
      ASSERT_TRUE(peer_);
      // The registry's port too, so that a settings read that fails still
      // finds the peer by the fallback.
      SetRegistryPort(false, static_cast<uint16_t>(std::stoi(peer_->Service())));
      Put(test::Current, "[SimConnect.1]\nProtocol=IPv4\nAddress=127.0.0.1\nPort=" +
                             peer_->Service() + "\nDisableNagle=1\n");
    } else {
      peer_ = TestPeer::ListenPipe(TestPeer::UniquePipeName("fault"));
      ASSERT_TRUE(peer_);
      Put(test::Current, "[SimConnect.1]\nProtocol=Pipe\nPort=" + peer_->Service() + "\n");
    }
  }

  Outcome RunOnce() {
    // Winsock is started again in each run, so that every run makes the
    // same calls.
    g_winsockStarted.store(false);
    Outcome out;
    {
      PeerSide side(peer_.get());
      RunClient(side, out);
      side.Finish();
      out.arrived = side.Parsed();
      if (!side.Error().empty()) out.violations.push_back("peer: " + side.Error());
    }
    Check(out);
    return out;
  }

  void Check(Outcome& out) {
    // The peer saw a prefix of the messages, in order and whole (the parser
    // checks that); whatever did not arrive was reported.
    if (out.open != S_OK && !out.arrived.empty())
      out.violations.push_back("SimConnect_Open failed, yet its Open message arrived");
    else if (out.arrived.size() > out.callsMade)
      out.violations.push_back("the peer received messages nobody sent");
    bool missing = !out.okIds.empty() && out.okIds.back() > out.arrived.size();
    if (out.open == S_OK && out.arrived.empty())
      out.violations.push_back("SimConnect_Open returned S_OK but the Open message never arrived");
    else if (missing && !out.failureReported)
      out.violations.push_back("messages were lost while every call returned S_OK");
    if (out.open == S_OK && out.frames < kFrames && !out.failureReported)
      out.violations.push_back("frames were lost without a failure being reported");
  }

  // Waits until the sessions are gone: no seam block outstanding and the
  // descriptors of the start. True when both came back.
  bool Quiesce(const test::SeamLeakCounter& leaks, long handles, std::string* why) {
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
      if (leaks.Outstanding() == 0 && test::OpenHandleCount() == handles) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    *why = std::to_string(leaks.Outstanding()) + " blocks outstanding, " +
           std::to_string(test::OpenHandleCount() - handles) + " more handles";
    return false;
  }

  std::unique_ptr<TestPeer> peer_;
};

bool Failable(Row row) {
#ifdef _WIN32
  return SpecOf(row).how != Never && SpecOf(row).underWine;
#else
  return SpecOf(row).how != Never;
#endif
}

TEST_P(FaultInjection, EveryCallFailingOnceEndsInAnErrorOrCarriesOn) {
  test::WarmRegistry();
  test::SeamLeakCounter leaks;
  std::string why;
  {
    // A first session starts whatever the process keeps (the completion
    // engine's threads and descriptors), before anything is counted.
    Outcome warm = RunOnce();
    ASSERT_TRUE(warm.Complete() && warm.violations.empty());
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (leaks.Outstanding() != 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(leaks.Outstanding(), 0);
  }
  Injector injector;
  // The warm session's descriptors close after their last completions, on
  // pool threads, so the count is taken once it has stopped changing.
  long handles = test::OpenHandleCount();
  for (auto settle = Clock::now() + std::chrono::seconds(5), steady = Clock::now();
       Clock::now() < settle && Clock::now() - steady < std::chrono::milliseconds(250);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    long now = test::OpenHandleCount();
    if (now != handles) {
      handles = now;
      steady = Clock::now();
    }
  }

  Injector::Arm(-1, 0);
  Outcome clean = RunOnce();
  Injector::Disarm();
  for (const auto& v : clean.violations) ADD_FAILURE() << "without failures: " << v;
  ASSERT_TRUE(clean.Complete()) << "open " << std::hex << clean.open << std::dec << ", frames "
                                << clean.frames << ", messages " << clean.arrived.size() << " of "
                                << clean.okIds.size();
  ASSERT_TRUE(Quiesce(leaks, handles, &why)) << "without failures: " << why;
  long counts[kRowCount];
  for (int r = 0; r < kRowCount; ++r) counts[r] = Injector::Calls(r);

  int rowsCalled = 0, rowsFailed = 0, callsFailed = 0, notReached = 0;
  std::string table;
  for (int r = 0; r < kRowCount; ++r) {
    if (counts[r] == 0) continue;
    ++rowsCalled;
    table += std::string(kRowNames[r]) + "=" + std::to_string(counts[r]) + " ";
    if (!Failable(static_cast<Row>(r))) continue;
    ++rowsFailed;
    std::vector<long> targets;
    if (counts[r] <= 3) {
      for (long n = 1; n <= counts[r]; ++n) targets.push_back(n);
    } else {
      targets = {1, 2, counts[r]};
    }
    for (long n : targets) {
      SCOPED_TRACE(std::string(kRowNames[r]) + " call " + std::to_string(n) + " of " +
                   std::to_string(counts[r]));
      Injector::Arm(r, n);
      Outcome out = RunOnce();
      Injector::Disarm();
      bool reached = Injector::Reached();
      reached ? ++callsFailed : ++notReached;
      for (const auto& v : out.violations) ADD_FAILURE() << v;
      if (!reached || IgnoredByDesign(static_cast<Row>(r))) {
        EXPECT_TRUE(out.Complete())
            << (reached ? "an ignored failure changed the outcome"
                        : "nothing failed, yet the run did not complete")
            << ": open " << std::hex << out.open << std::dec << ", frames " << out.frames
            << ", messages " << out.arrived.size() << " of " << out.okIds.size();
      }
      EXPECT_TRUE(Quiesce(leaks, handles, &why)) << why;
    }
  }
  std::printf(
      "[ fault injection ] %s: %d rows called (%s), %d rows failed, %d calls failed, "
      "%d targets not reached\n",
      GetParam() == Transport::Tcp ? "tcp" : "pipe", rowsCalled, table.c_str(), rowsFailed,
      callsFailed, notReached);
  RecordProperty("calls_failed", callsFailed);
  EXPECT_GT(callsFailed, 10);
}

#ifndef _WIN32
// Rows that only the Linux engine's start calls: it starts once per process,
// so the runs above, after the first session, never reach them. Each target
// runs in a process of its own (a death test that re-executes the program),
// where the engine has not started; the scenario and its checks are the
// same. Targets past the last call fail nothing and must complete, which
// shows that the last call was among those failed.
TEST_P(FaultInjection, EngineStartRowsFailingOnceEndInAnErrorOrCarryOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr long kTargets = 3;
  for (Row row : {Row_CreateThread}) {
    long reached = 0;
    for (long n = 1; n <= kTargets; ++n) {
      SCOPED_TRACE(std::string(kRowNames[row]) + " call " + std::to_string(n));
      bool failedIt = false;
      auto passed = [&failedIt](int status) {
        failedIt = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3);
      };
      EXPECT_EXIT(
          {
            test::WarmRegistry();
            test::SeamLeakCounter leaks;
            long handles = test::OpenHandleCount();
            bool ok = true;
            bool hit = false;
            {
              Injector injector;
              Injector::Arm(row, n);
              Outcome out = RunOnce();
              Injector::Disarm();
              hit = Injector::Reached();
              for (const auto& v : out.violations) {
                std::fprintf(stderr, "violation: %s\n", v.c_str());
                ok = false;
              }
              if (!hit && !out.Complete()) {
                std::fprintf(stderr, "nothing failed, yet the run did not complete\n");
                ok = false;
              }
            }
            std::string why;
            // A start that failed leaves nothing behind.
            if (hit && !Quiesce(leaks, handles, &why)) {
              std::fprintf(stderr, "left behind: %s\n", why.c_str());
              ok = false;
            }
            peer_.reset();
            TearDown();
            std::fflush(stderr);
            _exit(!ok ? 1 : hit ? 0 : 3);
          },
          passed, "");
      if (failedIt) reached = n;
    }
    EXPECT_GE(reached, 1) << kRowNames[row] << " was never called at the engine's start";
    EXPECT_LT(reached, kTargets) << kRowNames[row] << " has calls past the targets";
  }
}
#endif

// A pool thread may record a break while SimConnect_Open is still in its
// flush, after the Open message went out: the message was handed over, so the
// open succeeds and the break shows at the next call. The caller's thread is
// held just after the send queue let go of the Open message's write, until
// the peer has taken the message and closed, and the read path has recorded
// the break.
namespace held_flush {
std::atomic<std::thread::id> caller;
std::atomic<HANDLE*> handle{nullptr};
std::atomic<bool> writeIssued{false};
std::atomic<bool> held{false};
std::atomic<bool> sawBreak{false};

void MarkIssued() {
  if (std::this_thread::get_id() == caller.load()) writeIssued = true;
}
int Send(SOCKET s, LPWSABUF b, DWORD n, LPDWORD sent, DWORD flags, LPWSAOVERLAPPED o,
         LPWSAOVERLAPPED_COMPLETION_ROUTINE r) {
  int result = g_platform.WSASend.Default()(s, b, n, sent, flags, o, r);
  MarkIssued();
  return result;
}
BOOL Write(HANDLE h, LPCVOID data, DWORD n, LPDWORD written, LPOVERLAPPED o) {
  BOOL result = g_platform.WriteFile.Default()(h, data, n, written, o);
  MarkIssued();
  return result;
}
// The first lock that the caller's thread leaves after issuing the write is
// the connection's: nothing is held from here on, and the read path can run.
void Leave(LPCRITICAL_SECTION cs) {
  g_platform.LeaveCriticalSection.Default()(cs);
  if (!writeIssued || held || std::this_thread::get_id() != caller.load()) return;
  held = true;
  auto* session = reinterpret_cast<ClientClient*>(*handle.load());
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!session->IsBroken() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  sawBreak = session->IsBroken();
}
}  // namespace held_flush

TEST_P(FaultInjection, ABreakRecordedOnceTheOpenMessageIsOutLeavesTheOpenSucceeded) {
  std::thread peer([this] {
    int c = peer_->Accept(5000);
    if (c < 0) return;
    peer_->ReadAtLeast(c, orv::kOpenMessageSize, 5000);
    peer_->Close(c);
  });
  NotifyEvent event;
  HANDLE h = nullptr;
  held_flush::caller = std::this_thread::get_id();
  held_flush::handle = &h;
  held_flush::writeIssued = held_flush::held = held_flush::sawBreak = false;
  HRESULT open;
  {
    test::ScopedSeam send(g_platform.WSASend, &held_flush::Send);
    test::ScopedSeam write(g_platform.WriteFile, &held_flush::Write);
    test::ScopedSeam leave(g_platform.LeaveCriticalSection, &held_flush::Leave);
    open = SimConnect_Open(&h, "held flush", nullptr, 0, event.handle(), 1);
  }
  peer.join();
  ASSERT_TRUE(held_flush::held) << "the Open message's write was never issued";
  ASSERT_TRUE(held_flush::sawBreak) << "the connection did not break while the open was held";
  MessageParser parser;
  parser.Feed(peer_->Received(0));
  EXPECT_EQ(parser.ids(), std::vector<uint32_t>{1}) << parser.error();
  EXPECT_EQ(open, S_OK) << "the Open message was handed over and arrived";
  EXPECT_NE(SimConnect_RequestDataOnSimObject(h, 1, 1, 0, 1, 0, 0, 0, 0), S_OK)
      << "the break shows at the next call";
  EXPECT_EQ(SimConnect_Close(h), S_OK);
}

INSTANTIATE_TEST_SUITE_P(Transports, FaultInjection,
                         ::testing::Values(Transport::Tcp, Transport::Pipe), [](const auto& info) {
                           return std::string(info.param == Transport::Tcp ? "Tcp" : "Pipe");
                         });

}  // namespace
}  // namespace orv
