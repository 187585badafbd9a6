// The session trace (ORVASTRELL_TRACE) end to end: a scripted session over a
// pipe and over TCP writes each kind of line once, in order, with the fields
// decoded; two threads' lines stay whole; a path that cannot be opened costs
// one line on stderr and nothing else; a break names its reason.
#include "trace/trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "OrvastrellSimConnect.h"
#include "support/caller_event.h"
#include "support/config_files.h"
#include "support/seam.h"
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

void SetTraceVariable(const char* value) {
#ifdef _WIN32
  SetEnvironmentVariableA("ORVASTRELL_TRACE", value);
#else
  value ? ::setenv("ORVASTRELL_TRACE", value, 1) : ::unsetenv("ORVASTRELL_TRACE");
#endif
  // The variable is read on the next open.
  ResetTrace();
}

using Event = test::CallerEvent;

// A message as the simulator sends one: size, version 6, id, then the
// fields given, then zeros up to size.
std::vector<uint8_t> Record(uint32_t size, uint32_t id, std::vector<uint32_t> fields = {}) {
  std::vector<uint8_t> m(size, 0);
  PutU32(m.data(), size);
  PutU32(m.data() + 4, 6);
  PutU32(m.data() + 8, id);
  for (size_t i = 0; i < fields.size(); ++i) PutU32(m.data() + 12 + 4 * i, fields[i]);
  return m;
}

// Takes messages until one is handed out (true) or a break is reported
// (false, with the break's result in *broken).
bool NextMessage(HANDLE h, HRESULT* broken = nullptr) {
  for (int i = 0; i < 1000; ++i) {
    void* data = nullptr;
    DWORD size = 0;
    HRESULT hr = SimConnect_GetNextDispatch(h, &data, &size);
    if (hr == S_OK) return true;
    if (hr != E_FAIL) {
      if (broken) *broken = hr;
      return false;
    }
    g_platform.Sleep.Default()(5);
  }
  ADD_FAILURE() << "nothing dispatched";
  return false;
}

// One line: "TIME orvastrell[PID] [SESSION] KIND REST".
struct Line {
  std::string session, kind, rest;
};
const std::regex kLinePattern(
    R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z orvastrell\[\d+\] \[([^\]]*)\] (\S+)(.*)$)");

std::string HexOf(uint64_t value, int width = 0) {
  std::ostringstream text;
  text << "0x" << std::uppercase << std::hex << std::setw(width) << std::setfill('0') << value;
  return text.str();
}

// How a session's lines name it: its handle and its application name.
std::string SessionText(HANDLE h, const std::string& name) {
  return HexOf(reinterpret_cast<uintptr_t>(h)) + " \"" + name + "\"";
}

std::string FirstWord(const std::string& rest) { return rest.substr(0, rest.find(' ', 1)); }

class Trace : public test::ConfigFiles {
 protected:
  void SetUp() override {
    test::ConfigFiles::SetUp();
    if (IsSkipped()) return;
    tracePath_ = (base_ / "trace.txt").string();
    SetTraceVariable(tracePath_.c_str());
  }
  void TearDown() override {
    SetTraceVariable(nullptr);
    test::ConfigFiles::TearDown();
  }

  // Every line of the trace file, each of which must have the line's form.
  std::vector<Line> ReadTrace() {
    ResetTrace();  // closed, so that every line is in the file
    std::ifstream in(tracePath_, std::ios::binary);
    std::vector<Line> lines;
    std::string text;
    while (std::getline(in, text)) {
      std::smatch m;
      if (!std::regex_match(text, m, kLinePattern)) {
        ADD_FAILURE() << "not a trace line: " << text;
        continue;
      }
      lines.push_back(Line{m[1], m[2], m[3]});
    }
    return lines;
  }

  std::string tracePath_;
};

std::string DefaultPipeService() {
  std::string name = ORV_DEFAULT_PIPE_FORMAT;
  return name.substr(name.find("\\pipe\\") + 6);
}

// The session of each case: how it is reached, and the attempts' lines.
struct Route {
  const char* name;
  bool overPipe;
  std::vector<std::string> attempts;  // what each open-attempt line holds
};

class ScriptedSession : public Trace, public ::testing::WithParamInterface<Route> {};

TEST_P(ScriptedSession, WritesEveryKindOfLineOnceInOrder) {
  const Route& route = GetParam();
  std::unique_ptr<TestPeer> peer;
  if (route.overPipe) {
    // IPv4 at a port nobody serves, then the default pipe.
    auto closed = TestPeer::ListenTcp(false);
    ASSERT_TRUE(closed);
    std::string port = closed->Service();
    closed.reset();
    peer = TestPeer::ListenPipe(DefaultPipeService());
    Put(test::Current, "[SimConnect]\nProtocol=IPv4\nAddress=127.0.0.1\nPort=" + port + "\n");
  } else {
    // A pipe nobody serves, IPv6 without a port, then IPv4 at the port the
    // registry gives.
    peer = TestPeer::ListenTcp(false);
    ASSERT_TRUE(peer);
    Put(test::Current,
        "[SimConnect]\nProtocol=Pipe\nPort=" + TestPeer::UniquePipeName("unserved") + "\n");
    SetRegistryPort(false, static_cast<uint16_t>(std::stoi(peer->Service())));
  }
  ASSERT_TRUE(peer);

  Event event;
  HANDLE h = nullptr;
  ASSERT_EQ(SimConnect_Open(&h, "trace test", nullptr, 0, event.handle, 0), S_OK);
  int c = peer->Accept();
  ASSERT_GE(c, 0);
  ASSERT_EQ(SimConnect_AddToDataDefinition(h, 3, "PLANE ALTITUDE", "feet", 4, 0.5f, 7), S_OK);
  ASSERT_EQ(SimConnect_RequestDataOnSimObject(h, 11, 3, 0, 1, 0, 0, 0, 0), S_OK);
  double altitude = 1.0;
  ASSERT_EQ(SimConnect_SetDataOnSimObject(h, 3, 0, 0, 1, 8, &altitude), S_OK);
  ASSERT_TRUE(peer->ReadAtLeast(c, 296 + 544 + 48 + 44));

  // One record at a time, each taken before the next is sent, so that each
  // one's notification comes before the next is received.
  std::vector<uint8_t> open = Record(308, 2);
  std::memcpy(open.data() + 12, "trace peer", 10);
  PutU32(open.data() + 300, 0);
  const std::vector<std::vector<uint8_t>> records = {
      open, Record(24, 1, {1, 4, 2}), Record(48, 8, {11, 0, 3, 0, 1, 1, 1, 0xDDCCBBAA}),
      Record(20, 99, {0x04030201})};
  for (const auto& record : records) {
    ASSERT_TRUE(peer->Send(c, record));
    ASSERT_TRUE(NextMessage(h));
  }
  peer->Close(c);
  HRESULT broken = S_OK;
  EXPECT_FALSE(NextMessage(h, &broken));
  EXPECT_EQ(SimConnect_Close(h), S_OK);

  std::vector<Line> lines = ReadTrace();
#ifndef _WIN32
  EXPECT_EQ(test::fs::status(tracePath_).permissions(),
            test::fs::perms::owner_read | test::fs::perms::owner_write);
#endif
  std::vector<std::string> kinds;
  for (const Line& line : lines) kinds.push_back(line.kind);
  std::vector<std::string> expected(route.attempts.size(), "open-attempt");
  for (const char* kind :
       {"connected", "sent", "sent", "sent", "sent", "received", "notify", "received", "notify",
        "received", "notify", "received", "notify", "break", "notify", "close"}) {
    expected.push_back(kind);
  }
  ASSERT_EQ(kinds, expected);

  size_t n = route.attempts.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].session, i < n ? "opening \"trace test\"" : SessionText(h, "trace test"));
  }
  for (size_t i = 0; i < n; ++i) {
    EXPECT_TRUE(std::regex_match(lines[i].rest, std::regex(route.attempts[i]))) << lines[i].rest;
  }
  auto rest = [&](size_t i) { return lines[n + i].rest; };
  EXPECT_EQ(rest(0), route.overPipe ? R"( pipe "\\.\pipe\)" + DefaultPipeService() + "\""
                                    : " IPv4 127.0.0.1 port " + peer->Service());
  EXPECT_EQ(rest(1), R"( Open size 296 send-id 1: name "trace test" version 12.2)");
  EXPECT_EQ(rest(2), R"( AddToDataDefinition size 544 send-id 2: define 3 datum "PLANE ALTITUDE")"
                     R"( units "feet" type 4 epsilon 0.5 datum-id 7)");
  EXPECT_EQ(rest(3),
            " RequestDataOnSimObject size 48 send-id 3: request 11 define 3 object 0 period 1"
            " flags 0 origin 0 interval 0 limit 0");
  EXPECT_EQ(rest(4),
            " SetDataOnSimObject size 44 send-id 4: define 3 object 0 flags 0 count 1"
            " unit-size 8 data 00 00 00 00 00 00 F0 3F");
  EXPECT_EQ(rest(5), R"( Open size 308 version 6: application "trace peer" version 0.0.0.0)"
                     " interface 0.0.0.0 host-id 0");
  EXPECT_TRUE(std::regex_match(rest(6), std::regex(R"( event 0x[0-9A-F]+ signalled 1 time)")))
      << rest(6);
  EXPECT_EQ(rest(7), " Exception size 24 version 6: exception 1 send-id 4 argument 2");
  EXPECT_EQ(rest(9),
            " SimObjectData size 48 version 6: request 11 object 0 define 3 flags 0 entry 1"
            " of 1 datums 1 values AA BB CC DD 00 00 00 00");
  EXPECT_EQ(rest(11), " id 99 size 20 version 6: 01 02 03 04 00 00 00 00");
  // The simulator's end closed: a read of nothing, or a broken pipe.
  EXPECT_TRUE(std::regex_match(
      rest(13), std::regex(R"( reason (4 \(the simulator closed the connection\)|)"
                           R"(5 \(the simulator's end is gone\)): result )" +
                           HexOf(static_cast<uint32_t>(broken), 8) + R"(, system error \d+)")))
      << rest(13);
  EXPECT_EQ(rest(15), "");
}

INSTANTIATE_TEST_SUITE_P(
    Routes, ScriptedSession,
    ::testing::Values(
        Route{"Pipe",
              true,
              {R"( IPv4 127\.0\.0\.1 port \d+: failed, system error \d+)",
               R"( pipe "\\\\\.\\pipe\\.*": connected)"}},
        Route{"Tcp",
              false,
              {R"( pipe "\\\\\.\\pipe\\orv-test-.*-unserved": failed, system error 2)",
               R"( IPv6 ::1: not made, no port)", R"( IPv4 127\.0\.0\.1 port \d+: connected)"}}),
    [](const ::testing::TestParamInfo<Route>& info) { return std::string(info.param.name); });

class TcpTrace : public Trace {
 protected:
  void SetUp() override {
    Trace::SetUp();
    if (IsSkipped()) return;
    peer_ = TestPeer::ListenTcp(false);
    ASSERT_TRUE(peer_);
    Put(test::Current,
        "[SimConnect]\nProtocol=IPv4\nAddress=127.0.0.1\nPort=" + peer_->Service() + "\n");
  }
  std::unique_ptr<TestPeer> peer_;
};

TEST_F(TcpTrace, ANotificationWithoutTargetsIsSkipped) {
  HANDLE h = nullptr;
  ASSERT_EQ(SimConnect_Open(&h, "polling", nullptr, 0, nullptr, 0), S_OK);
  int c = peer_->Accept();
  ASSERT_GE(c, 0);
  ASSERT_TRUE(peer_->Send(c, Record(308, 2)));
  ASSERT_TRUE(NextMessage(h));
  EXPECT_EQ(SimConnect_Close(h), S_OK);

  std::vector<std::string> kinds;
  for (const Line& line : ReadTrace()) kinds.push_back(line.kind + FirstWord(line.rest));
  EXPECT_EQ(kinds, (std::vector<std::string>{"open-attempt IPv4", "connected IPv4", "sent Open",
                                             "received Open", "notify skipped:", "close"}));
}

TEST_F(TcpTrace, ABadFrameBreakNamesItsReason) {
  Event event;
  HANDLE h = nullptr;
  ASSERT_EQ(SimConnect_Open(&h, "bad frame", nullptr, 0, event.handle, 0), S_OK);
  int c = peer_->Accept();
  ASSERT_GE(c, 0);
  std::vector<uint8_t> tooLong = Record(12, 2);
  PutU32(tooLong.data(), 0x7FFFFFF0);
  ASSERT_TRUE(peer_->Send(c, tooLong));
  HRESULT broken = S_OK;
  EXPECT_FALSE(NextMessage(h, &broken));
  EXPECT_EQ(broken, E_ABORT);
  EXPECT_EQ(SimConnect_Close(h), S_OK);

  std::vector<Line> lines = ReadTrace();
  auto isBreak = [](const Line& line) { return line.kind == "break"; };
  ASSERT_EQ(std::count_if(lines.begin(), lines.end(), isBreak), 1);
  // The system error is whatever the thread had: a bad frame sets none.
  std::string rest = std::find_if(lines.begin(), lines.end(), isBreak)->rest;
  EXPECT_TRUE(std::regex_match(rest, std::regex(R"( reason 1 \(a frame longer than the maximum)"
                                                R"( message size\): result 0x80004004, system)"
                                                R"( error \d+)")))
      << rest;
}

// The lines' times, from the system's clock through its row: UTC, to the
// microsecond, across a leap day and the turn of a century.
struct Clock {
  static inline std::atomic<int> next{0};
  static inline const uint64_t kUnixSeconds[] = {1709251199, 951782400, 946684799};
  static void Now(LPFILETIME time) {
    int i = std::min(next.fetch_add(1), 2);
    uint64_t ticks = (kUnixSeconds[i] + 11644473600u) * 10000000u + (i == 0 ? 9999990u : 10u);
    time->dwLowDateTime = static_cast<DWORD>(ticks);
    time->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  }
};

TEST_F(TcpTrace, LinesCarryTheTimeInUtc) {
  Clock::next = 0;
  {
    ScopedSeam clock(g_platform.GetSystemTimeAsFileTime, &Clock::Now);
    HANDLE h = nullptr;
    ASSERT_EQ(SimConnect_Open(&h, "clock", nullptr, 0, nullptr, 0), S_OK);
    EXPECT_EQ(SimConnect_Close(h), S_OK);
  }
  ResetTrace();
  std::ifstream in(tracePath_, std::ios::binary);
  std::vector<std::string> times;
  for (std::string text; std::getline(in, text);) times.push_back(text.substr(0, 27));
  ASSERT_GE(times.size(), 3u);
  EXPECT_EQ(times[0], "2024-02-29T23:59:59.999999Z");
  EXPECT_EQ(times[1], "2000-02-29T00:00:00.000001Z");
  EXPECT_EQ(times[2], "1999-12-31T23:59:59.000001Z");
}

// Two threads, each with a session sending many messages at once: every
// line of the file is whole, and each session has all of its own.
TEST_F(TcpTrace, TwoThreadsLinesNeverInterleave) {
  constexpr int kMessages = 1000;
  HANDLE handles[2] = {nullptr, nullptr};
  std::atomic<int> ready{0};
  auto run = [&](int i) {
    HANDLE h = nullptr;
    ASSERT_EQ(SimConnect_Open(&h, i == 0 ? "first" : "second", nullptr, 0, nullptr, 0), S_OK);
    handles[i] = h;
    // Both send at the same time.
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    for (int m = 0; m < kMessages; ++m) {
      ASSERT_EQ(SimConnect_RequestDataOnSimObject(h, m, 1, 0, 1, 0, 0, 0, 0), S_OK);
    }
  };
  std::thread first(run, 0);
  std::thread second(run, 1);
  first.join();
  second.join();
  for (HANDLE h : handles) {
    if (h) {
      EXPECT_EQ(SimConnect_Close(h), S_OK);
    }
  }

  std::map<std::string, int> perSession;
  for (const Line& line : ReadTrace()) ++perSession[line.session + " " + line.kind];
  EXPECT_EQ(perSession["opening \"first\" open-attempt"], 1);
  EXPECT_EQ(perSession["opening \"second\" open-attempt"], 1);
  for (int i = 0; i < 2; ++i) {
    std::string session = SessionText(handles[i], i == 0 ? "first" : "second");
    EXPECT_EQ(perSession[session + " connected"], 1) << session;
    EXPECT_EQ(perSession[session + " sent"], kMessages + 1) << session;
    EXPECT_EQ(perSession[session + " close"], 1) << session;
  }
  EXPECT_EQ(perSession.size(), 8u);
}

// What the trace writes, through its row: the handle and the text.
struct Written {
  static inline std::mutex mutex;
  static inline std::vector<std::pair<HANDLE, std::string>> writes;
  static BOOL Write(HANDLE handle, LPCVOID data, DWORD size) {
    std::lock_guard<std::mutex> lock(mutex);
    writes.emplace_back(handle, std::string(static_cast<const char*>(data), size));
    return TRUE;
  }
};

TEST_F(TcpTrace, TheSettingDecidesWhereLinesGoAndAnUnopenablePathCostsOneLine) {
  HANDLE standardError = g_platform.GetStdHandle(STD_ERROR_HANDLE);
  std::string missing = (base_ / "no such folder" / "trace.txt").string();
  struct Case {
    const char* setting;  // null: unset
    bool lines;           // session lines, else at most the one complaint
  };
  for (const Case& one :
       {Case{nullptr, false}, Case{"stderr", true}, Case{missing.c_str(), false}}) {
    SCOPED_TRACE(one.setting ? one.setting : "unset");
    SetTraceVariable(one.setting);
    Written::writes.clear();
    ScopedSeam write(g_platform.WriteAllBytes, &Written::Write);
    HANDLE h = nullptr;
    ASSERT_EQ(SimConnect_Open(&h, "where", nullptr, 0, nullptr, 0), S_OK);
    int c = peer_->Accept();
    ASSERT_GE(c, 0);
    EXPECT_EQ(SimConnect_RequestDataOnSimObject(h, 1, 1, 0, 1, 0, 0, 0, 0), S_OK);
    EXPECT_TRUE(peer_->ReadAtLeast(c, kOpenMessageSize + kRequestDataSize));
    EXPECT_EQ(SimConnect_Close(h), S_OK);
    ResetTrace();

    for (const auto& [handle, text] : Written::writes) EXPECT_EQ(handle, standardError) << text;
    if (one.lines) {
      ASSERT_EQ(Written::writes.size(), 5u);  // attempt, connected, two sent, close
      EXPECT_NE(Written::writes[3].second.find("] sent RequestDataOnSimObject size 48"),
                std::string::npos);
    } else if (one.setting) {
      ASSERT_EQ(Written::writes.size(), 1u);
      EXPECT_EQ(Written::writes[0].second.rfind("orvastrell: cannot open the trace file \"" +
                                                    missing + "\" named by ORVASTRELL_TRACE",
                                                0),
                0u)
          << Written::writes[0].second;
      EXPECT_FALSE(test::fs::exists(missing));
    } else {
      EXPECT_TRUE(Written::writes.empty());
    }
  }
}

}  // namespace
}  // namespace orv
