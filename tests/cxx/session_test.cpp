// The C++ interface (OrvastrellSimConnect.hpp) over the shipped library
// against the simulator stand-in in this process, over TCP: whole sessions,
// the results of breaks as orv::errc, the difference between nothing
// waiting and a broken connection, moves, waits, and the message lifetime
// check of builds without NDEBUG (this program is always built so).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "OrvastrellSimConnect.hpp"
#include "orvsim/server.h"
#include "support/config_files.h"

#ifndef _WIN32
#include <fcntl.h>
#endif

#ifdef NDEBUG
#error "the lifetime check needs a build without NDEBUG"
#endif

namespace {

using namespace std::chrono_literals;

constexpr DWORD kUser = 0;

struct Position {
  double altitude;
  std::int32_t frame;  // padding follows in the struct, not in the message
  double heading;
};

orv::DataDefinition<Position> PositionDefinition(DWORD id) {
  return orv::DataDefinition<Position>(id)
      .add(&Position::altitude, "PLANE ALTITUDE", "feet")
      .add(&Position::frame, "FRAME", "number")
      .add(&Position::heading, "PLANE HEADING DEGREES TRUE", "degrees");
}

class CxxSession : public orv::test::ConfigFiles {
 protected:
  void Start(orvsim::Options options = {}) {
    options.pipe = false;  // TCP only, at the port the settings give
    options.registry = false;
    server_ = std::make_unique<orvsim::Server>(options, &log_);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    Put(orv::test::Current, "[SimConnect]\nProtocol=IPv4\nAddress=127.0.0.1\nPort=" +
                                std::to_string(server_->ipv4Port()) + "\n");
  }
  void TearDown() override {
    if (server_) server_->Stop();
    orv::test::ConfigFiles::TearDown();
  }

  // Waits for and returns the next message; fails the test after 5 s of
  // silence.
  static orv::OwnedMessage NextWithin5s(orv::Session& s) {
    for (int waits = 0; waits < 1000; ++waits) {
      if (auto m = s.next()) return m->copy();
      if (!s.wait_for(5s)) break;
    }
    ADD_FAILURE() << "no message within 5 s";
    return orv::OwnedMessage(nullptr, 0);
  }

  // Hands out messages until next() reports the break; its error code.
  static std::error_code BreakOf(orv::Session& s) {
    for (int waits = 0; waits < 1000; ++waits) {
      std::error_code ec;
      while (s.next(ec)) {
      }
      if (ec) return ec;
      if (!s.wait_for(5s)) break;
    }
    ADD_FAILURE() << "no break within 5 s of silence";
    return {};
  }

  orvsim::Log log_{[](const std::string&) {}};
  std::unique_ptr<orvsim::Server> server_;
};

TEST_F(CxxSession, OpenDefineRequestDecodeSetClose) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto position = PositionDefinition(7);
  EXPECT_EQ(position.size(), 20u);  // 8 + 4 + 8: no padding on the wire
  orv::Session s = orv::Session::open("cxx session");
  ASSERT_TRUE(s.is_open());

  orv::OwnedMessage reply = NextWithin5s(s);
  const OrvastrellReceivedOpen* open = reply.as<OrvastrellReceivedOpen>();
  ASSERT_NE(open, nullptr);
  EXPECT_STREQ(open->applicationName, "orvsim");
  EXPECT_EQ(reply.as<OrvastrellReceivedData>(), nullptr);  // another id

  position.define(s);
  position.request(s, 11, kUser, ORVASTRELL_STANDIN_PERIOD_SIM_FRAME);
  // Data already on its way when the set is sent carries the old values:
  // read on until the set ones arrive.
  int data = 0;
  bool set = false;
  Position last{};
  while (data < 20 || (last.altitude != 12345.0 && data < 2000)) {
    std::optional<orv::Message> m = s.next();
    if (!m) {
      ASSERT_TRUE(s.wait_for(5s)) << "no data within 5 s";
      continue;
    }
    std::optional<Position> p = position.decode(*m);
    if (!p) continue;
    const OrvastrellReceivedData* d = m->as<OrvastrellReceivedData>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->requestId, 11u);
    EXPECT_EQ(m->size(), ORVASTRELL_RECEIVED_DATA_SIZE + 20u);
    last = *p;
    if (++data == 5 && !set) {
      position.set(s, kUser, Position{12345.0, 777, 90.0});
      set = true;
    }
  }
  // The set values came back, each in its member.
  EXPECT_EQ(last.altitude, 12345.0);
  EXPECT_EQ(last.frame, 777);
  EXPECT_EQ(last.heading, 90.0);
  EXPECT_FALSE(s.close());
  EXPECT_FALSE(s.is_open());

  auto log = server_->SetDataLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].defineId, 7u);
  EXPECT_EQ(log[0].unitSize, 20u);
}

TEST_F(CxxSession, TypedSetDataTakesItsSizeFromTheType) {
  ASSERT_NO_FATAL_FAILURE(Start());
  orv::Session s = orv::Session::open("typed set");
  s.add_to_data_definition(3, "PLANE ALTITUDE", "feet");
  s.add_to_data_definition(3, "PLANE HEADING DEGREES TRUE", "degrees", 4, 0.0f, 1);
  const double values[2] = {5000.0, 45.0};
  s.set_data_on_sim_object(3, kUser, values);
  s.request_data_on_sim_object(1, 3, kUser, ORVASTRELL_STANDIN_PERIOD_ONCE);
  orv::OwnedMessage m = NextWithin5s(s);
  while (!m.as<OrvastrellReceivedData>() && m.size() != 0) m = NextWithin5s(s);
  ASSERT_EQ(m.values_size(), 16u);
  double got[2];
  std::memcpy(got, m.values(), sizeof got);
  EXPECT_EQ(got[0], 5000.0);
  EXPECT_EQ(got[1], 45.0);
  auto log = server_->SetDataLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].unitSize, sizeof values);
}

#ifdef __cpp_lib_span
// A span of Ts is that many units of sizeof(T); a span of bytes one unit.
TEST_F(CxxSession, SpansOfValuesAndOfBytes) {
  ASSERT_NO_FATAL_FAILURE(Start());
  orv::Session s = orv::Session::open("spans");
  s.add_to_data_definition(3, "PLANE ALTITUDE", "feet");
  const double values[3] = {1.0, 2.0, 3.0};
  s.set_data_on_sim_object(3, kUser, std::span<const double>(values));
  s.set_data_on_sim_object(3, kUser, std::as_bytes(std::span(values)));
  std::error_code ec;
  s.set_data_on_sim_object(3, kUser, std::span<const double>(), ec);
  EXPECT_EQ(ec, orv::errc::invalid_argument);  // nothing sent: the C call reads 0 as 1
  // The stand-in has both once its reply to the next request arrives.
  s.request_data_on_sim_object(1, 3, kUser, ORVASTRELL_STANDIN_PERIOD_ONCE);
  orv::OwnedMessage m = NextWithin5s(s);
  while (!m.as<OrvastrellReceivedData>() && m.size() != 0) m = NextWithin5s(s);
  auto log = server_->SetDataLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].count, 3u);
  EXPECT_EQ(log[0].unitSize, 8u);
  EXPECT_EQ(log[1].count, 1u);
  EXPECT_EQ(log[1].unitSize, sizeof values);
}
#endif

TEST_F(CxxSession, ADefinitionThatDoesNotMatchTheMessageIsAnErrorNotAValue) {
  ASSERT_NO_FATAL_FAILURE(Start());
  orv::Session s = orv::Session::open("mismatch");
  PositionDefinition(5).define(s);
  s.request_data_on_sim_object(1, 5, kUser, ORVASTRELL_STANDIN_PERIOD_ONCE);
  // The same id, one datum fewer than the simulator's definition holds.
  const auto shorter = orv::DataDefinition<Position>(5)
                           .add(&Position::altitude, "PLANE ALTITUDE", "feet")
                           .add(&Position::frame, "FRAME", "number");
  orv::OwnedMessage m = NextWithin5s(s);
  while (!m.as<OrvastrellReceivedData>() && m.size() != 0) m = NextWithin5s(s);
  std::error_code ec;
  EXPECT_FALSE(shorter.decode(m, ec));
  EXPECT_EQ(ec, std::errc::bad_message);
  EXPECT_THROW(shorter.decode(m), orv::Error);
  // A definition with another id is not this message's.
  EXPECT_FALSE(PositionDefinition(6).decode(m, ec));
  EXPECT_FALSE(ec);
  EXPECT_TRUE(PositionDefinition(5).decode(m, ec));
}

struct BreakCase {
  const char* name;
  void (*fault)(orvsim::Options&);
  orv::errc expected;
};

void PrintTo(const BreakCase& c, std::ostream* out) { *out << c.name; }

class CxxBreak : public CxxSession, public ::testing::WithParamInterface<BreakCase> {};

TEST_P(CxxBreak, TheBreakIsItsNamedResult) {
  orvsim::Options options;
  GetParam().fault(options);
  ASSERT_NO_FATAL_FAILURE(Start(options));
  orv::Session s = orv::Session::open("break");
  std::error_code ec = BreakOf(s);
  EXPECT_EQ(ec, GetParam().expected) << ec.message();
  EXPECT_EQ(&ec.category(), &orv::simconnect_category());
  // Every later call reports it too; the throwing forms throw it.
  try {
    s.next();
    ADD_FAILURE() << "next() did not throw";
  } catch (const orv::Error& e) {
    EXPECT_EQ(e.code(), GetParam().expected);
    EXPECT_EQ(e.result(), static_cast<HRESULT>(GetParam().expected));
  }
  s.request_data_on_sim_object(1, 1, kUser, ORVASTRELL_STANDIN_PERIOD_ONCE, 0, 0, 0, 0, ec);
  EXPECT_EQ(ec, GetParam().expected);
  EXPECT_FALSE(s.close());  // the session was still open
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CxxBreak,
    ::testing::Values(BreakCase{"PeerClosed", [](orvsim::Options& o) { o.closeAfter = 1; },
                                orv::errc::peer_closed},
                      BreakCase{"Reset", [](orvsim::Options& o) { o.reset = true; },
                                orv::errc::connection_reset},
                      BreakCase{"OversizedFrame", [](orvsim::Options& o) { o.oversize = 50000; },
                                orv::errc::abort}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CxxSession, NothingWaitingIsAnEmptyOptionalAndABreakNeverIs) {
  ASSERT_NO_FATAL_FAILURE(Start());
  orv::Session s = orv::Session::open("quiet");
  NextWithin5s(s);  // the Open reply
  std::error_code ec = orv::errc::fail;
  EXPECT_FALSE(s.next(ec));
  EXPECT_FALSE(ec) << ec.message();  // nothing waiting: no error
  EXPECT_FALSE(s.next());            // and no throw
  server_->Stop();
  ec = BreakOf(s);
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, orv::errc::fail);
  EXPECT_THROW(s.next(), orv::Error);
}

TEST_F(CxxSession, AMovedFromSessionClosesNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  orv::Session b;
  {
    orv::Session a = orv::Session::open("moved");
    const HANDLE handle = a.native_handle();
    const orv::native_event_type event = a.native_event();
    b = std::move(a);
    EXPECT_FALSE(a.is_open());
    EXPECT_EQ(b.native_handle(), handle);
    EXPECT_EQ(b.native_event(), event);
    EXPECT_FALSE(a.close());  // nothing to close
    std::error_code ec;
    EXPECT_FALSE(a.next(ec));
    EXPECT_EQ(ec, orv::errc::fail);
    a.add_to_data_definition(1, "PLANE ALTITUDE", "feet", 4, 0.0f, 0, ec);
    EXPECT_EQ(ec, orv::errc::fail);
    EXPECT_THROW(a.wait_for(1ms), orv::Error);
  }  // a's destructor: b's session and event stay open
  EXPECT_NE(NextWithin5s(b).as<OrvastrellReceivedOpen>(), nullptr);
  b.request_data_on_sim_object(1, 1, kUser, ORVASTRELL_STANDIN_PERIOD_ONCE);
  // Assigning over an open session closes it first.
  b = orv::Session::open("second");
  EXPECT_NE(NextWithin5s(b).as<OrvastrellReceivedOpen>(), nullptr);
}

TEST_F(CxxSession, ASessionOutlivingTheSimulatorClosesCleanly) {
  ASSERT_NO_FATAL_FAILURE(Start());
  {
    orv::Session s = orv::Session::open("outlives");
    PositionDefinition(1).define(s);
    server_->Stop();
    server_.reset();
  }  // destroyed while the simulator is gone
  std::error_code ec;
  orv::Session later = orv::Session::open("nobody", ec);
  EXPECT_EQ(ec, orv::errc::fail);  // no transport connected
  EXPECT_FALSE(later.is_open());
  EXPECT_THROW(orv::Session::open("nobody"), orv::Error);
}

TEST_F(CxxSession, WaitForTimesOutThenWakesForAMessage) {
  ASSERT_NO_FATAL_FAILURE(Start());
  orv::Session s = orv::Session::open("waits");
  NextWithin5s(s);
  PositionDefinition(2).define(s);
  EXPECT_FALSE(s.next());
  EXPECT_FALSE(s.wait_for(20ms));  // nothing was asked for
  EXPECT_FALSE(s.wait_for(0s));
  s.request_data_on_sim_object(4, 2, kUser, ORVASTRELL_STANDIN_PERIOD_ONCE);
  ASSERT_TRUE(s.wait_for(10s));
  std::optional<orv::Message> m = s.next();
  ASSERT_TRUE(m);
  EXPECT_TRUE(PositionDefinition(2).decode(*m));
}

TEST_F(CxxSession, ACallersEventIsUsedAndLeftOpen) {
  ASSERT_NO_FATAL_FAILURE(Start());
#ifdef _WIN32
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const orv::native_event_type native = event;
#else
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  HANDLE event = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd));
  const orv::native_event_type native = fd;
#endif
  orv::OpenOptions options;
  options.event = event;
  {
    orv::Session s = orv::Session::open("own event", options);
    EXPECT_EQ(s.native_event(), native);
    EXPECT_NE(NextWithin5s(s).as<OrvastrellReceivedOpen>(), nullptr);
  }
#ifdef _WIN32
  EXPECT_NE(WaitForSingleObject(event, 0), WAIT_FAILED);  // still open
  CloseHandle(event);
#else
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);  // still open
  ::close(fd);
#endif
}

TEST_F(CxxSession, AConfigurationIndexThatNoFileHoldsIsInvalidArgument) {
  ASSERT_NO_FATAL_FAILURE(Start());
  orv::OpenOptions options;
  options.config_index = 9;
  std::error_code ec;
  orv::Session s = orv::Session::open("index", options, ec);
  EXPECT_EQ(ec, orv::errc::invalid_argument);
  EXPECT_FALSE(s.is_open());
}

using CxxSessionDeathTest = CxxSession;

TEST_F(CxxSessionDeathTest, AMessageUsedAfterTheNextCallIsCaught) {
#ifdef ORV_NO_DEATH_TESTS
  GTEST_SKIP() << "a death test cannot start this program again here";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_NO_FATAL_FAILURE(Start());
  orv::Session s = orv::Session::open("lifetime");
  NextWithin5s(s);
  s.request_data_on_sim_object(1, 1, kUser, ORVASTRELL_STANDIN_PERIOD_SIM_FRAME);
  PositionDefinition(1).define(s);
  std::optional<orv::Message> m;
  for (int waits = 0; !m && waits < 100; ++waits) {
    m = s.next();
    if (!m) {
      ASSERT_TRUE(s.wait_for(5s));
    }
  }
  ASSERT_TRUE(m);
  const DWORD size = m->size();  // valid until the next call
  EXPECT_GT(size, 0u);
  EXPECT_DEATH(
      {
        s.next();
        (void)m->size();
      },
      "used after the session's next");
  EXPECT_DEATH(
      {
        s.close();
        (void)m->id();
      },
      "used after the session's next");
  // A copy lives on.
  orv::OwnedMessage kept = m->copy();
  s.next();
  EXPECT_EQ(kept.size(), size);
}

// ---- messages ----

TEST(CxxMessages, RecordsNeedTheirIdAndTheirWholeSize) {
  OrvastrellReceivedData data{};
  data.header = {ORVASTRELL_RECEIVED_DATA_SIZE + 8, 6, ORVASTRELL_RECV_ID_SIMOBJECT_DATA};
  unsigned char bytes[ORVASTRELL_RECEIVED_DATA_SIZE + 8] = {};
  std::memcpy(bytes, &data, sizeof data);
  struct Case {
    DWORD size;
    bool isData;
  };
  for (Case c : {Case{sizeof bytes, true}, Case{ORVASTRELL_RECEIVED_DATA_SIZE, true},
                 Case{ORVASTRELL_RECEIVED_DATA_SIZE - 1, false}, Case{12, false}, Case{0, false}}) {
    orv::OwnedMessage m(bytes, c.size);
    EXPECT_EQ(m.as<OrvastrellReceivedData>() != nullptr, c.isData) << c.size;
    EXPECT_EQ(m.values() != nullptr, c.isData) << c.size;
    EXPECT_EQ(m.values_size(), c.isData ? c.size - ORVASTRELL_RECEIVED_DATA_SIZE : 0) << c.size;
    EXPECT_EQ(m.as<OrvastrellReceivedOpen>(), nullptr) << c.size;       // another id
    EXPECT_EQ(m.as<OrvastrellReceivedException>(), nullptr) << c.size;  // another id
    EXPECT_EQ(m.id(), c.size >= 12 ? DWORD{ORVASTRELL_RECV_ID_SIMOBJECT_DATA} : 0u);
  }
  // A copy owns its bytes.
  orv::OwnedMessage m(bytes, sizeof bytes);
  bytes[8] = 0;
  EXPECT_EQ(m.id(), DWORD{ORVASTRELL_RECV_ID_SIMOBJECT_DATA});
}

// ---- the category ----

TEST(CxxResults, ErrcComparesWithCodesOfTheCategory) {
  std::error_code ec(ORVASTRELL_E_PEER_CLOSED, orv::simconnect_category());
  EXPECT_EQ(ec, orv::errc::peer_closed);
  EXPECT_NE(ec, orv::errc::connection_reset);
  EXPECT_EQ(orv::to_error_code(ORVASTRELL_E_SEND_QUEUE_FULL), orv::errc::send_queue_full);
  EXPECT_FALSE(orv::to_error_code(ORVASTRELL_S_OK));
  // The same value in another category is another error.
  EXPECT_NE(std::error_code(ORVASTRELL_E_PEER_CLOSED, std::generic_category()),
            orv::errc::peer_closed);
  orv::Error e(orv::errc::abort, "SimConnect_GetNextDispatch");
  EXPECT_EQ(e.result(), ORVASTRELL_E_ABORT);
  EXPECT_NE(std::string(e.what()).find("SimConnect_GetNextDispatch"), std::string::npos);
  EXPECT_NE(std::string(e.what()).find("ORVASTRELL_E_ABORT"), std::string::npos);
}

TEST(CxxResults, ResultsWithoutANameSayWhatTheyAre) {
  const std::error_category& c = orv::simconnect_category();
  EXPECT_EQ(c.message(ORVASTRELL_E_SYSTEM_ERROR(2)),
            "ORVASTRELL_E_SYSTEM_ERROR(2) (0x80070002): a read or write could not be issued");
  EXPECT_EQ(c.message(static_cast<int>(0x80000005UL)),
            "0x80000005: the status with which a read or write completed");
  EXPECT_EQ(c.message(7), "0x00000007: not a result of this library");
}

// Each result's message is its name, its value and the words of
// docs/API.md's tables of results, so that the two cannot drift apart.
TEST(CxxResults, MessagesUseTheWordsOfTheApiReference) {
#ifdef _WIN32
  const std::string path = std::string("Z:") + ORV_API_DOC;  // Wine's drive for /
#else
  const std::string path = ORV_API_DOC;
#endif
  std::ifstream doc(path);
  ASSERT_TRUE(doc) << path;
  const std::regex row(R"(^\| (`(ORVASTRELL_[A-Z_]+)`)? *\| (0x[0-9A-F]+|0)? *\|[^|]*\| (.*) \|$)");
  std::string line, name;
  HRESULT value = 0;
  int checked = 0;
  while (std::getline(doc, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    if (m[2].matched) {
      if (!m[3].matched) continue;  // a form with an argument
      name = m[2];
      value = static_cast<HRESULT>(std::stoul(m[3], nullptr, 0));
    } else if (name.empty()) {
      continue;
    }
    std::string when = std::regex_replace(m[4].str(), std::regex("`"), "");
    std::string message = orv::simconnect_category().message(value);
    EXPECT_EQ(message.rfind(name + " (0x", 0), 0u) << message;
    EXPECT_NE(message.find(when), std::string::npos)
        << name << ": \"" << message << "\" lacks \"" << when << "\"";
    ++checked;
  }
  EXPECT_GE(checked, 19);  // the rows of both tables were read
}

}  // namespace
