// A full session through the exported functions of the shipped library
// against the simulator stand-in: open, define, request, receive at least
// 100 data messages, set data, close; over the default pipe, a named pipe,
// IPv4 and IPv6.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "OrvastrellSimConnect.h"
#include "orvsim/server.h"
#include "support/config_files.h"
#include "wire/simulator_peer.h"
#include "wire/standin_data.h"

namespace {

using orv::peer::kOpenReplyId;
using orv::standin::kDataId;

// Takes a byte offset and knows nothing of the message's size, so check the size before reading a
// field.
uint32_t U32(const void* data, size_t at) {
  return orv::GetU32(static_cast<const uint8_t*>(data) + at);
}

enum class Route { DefaultPipe, NamedPipe, IPv4, IPv6 };

class StandInSession : public orv::test::ConfigFiles, public ::testing::WithParamInterface<Route> {
 protected:
  void SetUp() override {
    orv::test::ConfigFiles::SetUp();
    // A skip in the base SetUp returns only from that function; without this check the server
    // would start anyway.
    if (IsSkipped()) return;
    orvsim::Options options;
    options.rate = 600;  // 100 frames in a sixth of a second
    Route route = GetParam();
    static int counter = 0;
    std::string pipe = "orv-e2e-" + std::to_string(++counter);
    // The IPv4 and IPv6 routes get the numbered pipe as well, so a client that fell back to the
    // default pipe would not reach this server.
    options.pipeName =
        route == Route::DefaultPipe ? orvsim::DefaultPipeName() : orvsim::FullPipeName(pipe);
    server_ = std::make_unique<orvsim::Server>(options, &log_);
    std::string error;
    // Must come before the switch: the ports written to the configuration are read from the
    // started server.
    ASSERT_TRUE(server_->Start(&error)) << error;
    switch (route) {
      case Route::DefaultPipe: break;  // no configuration: the default pipe is tried first
      case Route::NamedPipe:
        Put(orv::test::Current, "[SimConnect]\nProtocol=Pipe\nPort=" + pipe + "\n");
        break;
      case Route::IPv4:
        Put(orv::test::Current, "[SimConnect]\nProtocol=IPv4\nAddress=127.0.0.1\nPort=" +
                                    std::to_string(server_->ipv4Port()) + "\n");
        break;
      case Route::IPv6:
        Put(orv::test::Current, "[SimConnect]\nProtocol=IPv6\nAddress=::1\nPort=" +
                                    std::to_string(server_->ipv6Port()) + "\n");
        break;
    }
  }
  void TearDown() override {
    // Null when SetUp was skipped, as TearDown still runs then.
    if (server_) server_->Stop();
    orv::test::ConfigFiles::TearDown();
  }

  orvsim::Log log_{[](const std::string&) {}};
  std::unique_ptr<orvsim::Server> server_;
};

TEST_P(StandInSession, OpenDefineRequestReceiveSetClose) {
  HANDLE h = nullptr;
  ASSERT_EQ(SimConnect_Open(&h, "end to end", nullptr, 0, nullptr, 0), S_OK);
  // Definition 7 gets two 8-byte floating-point values, altitude first and heading second, which
  // fixes the 16 data bytes checked below and the layout of the values set.
  ASSERT_EQ(SimConnect_AddToDataDefinition(h, 7, "PLANE ALTITUDE", "feet", 4, 0.0f, 0), S_OK);
  ASSERT_EQ(
      SimConnect_AddToDataDefinition(h, 7, "PLANE HEADING DEGREES TRUE", "degrees", 4, 0.0f, 1),
      S_OK);
  ASSERT_EQ(SimConnect_RequestDataOnSimObject(h, 11, 7, 0, 3, 0, 0, 0, 0), S_OK);

  int data = 0, replies = 0;
  double firstAltitude = 0, lastAltitude = 0;
  bool set = false;
  // The limit on spins makes a silent server fail the checks after the loop instead of hanging the
  // test. Empty polls and other messages use up spins too.
  for (int spins = 0; data < 150 && spins < 20000; ++spins) {
    void* message = nullptr;
    DWORD size = 0;
    HRESULT hr = SimConnect_GetNextDispatch(h, &message, &size);
    if (hr != S_OK) {
      // E_FAIL here only means that no message is waiting, so the loop sleeps and polls again; any
      // other failure ends the test.
      ASSERT_EQ(hr, E_FAIL) << "the connection failed";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    ASSERT_GE(size, orv::peer::kMinDispatchedMessage);
    ASSERT_EQ(U32(message, 0), size);
    uint32_t id = U32(message, orv::peer::kMessageIdOffset);
    if (id == kOpenReplyId) ++replies;
    if (id != kDataId) continue;
    ASSERT_EQ(size, orv::standin::kDataHeaderSize + 16u);
    EXPECT_EQ(U32(message, orv::standin::kDataRequestIdOffset), 11u);
    EXPECT_EQ(U32(message, orv::standin::kDataDefineIdOffset), 7u);
    EXPECT_EQ(U32(message, orv::standin::kDataCountOffset), 2u);
    // Copies the first value, the altitude; memcpy avoids assuming that the message is aligned for
    // a double.
    std::memcpy(&lastAltitude, static_cast<uint8_t*>(message) + orv::standin::kDataHeaderSize, 8);
    if (data++ == 0) firstAltitude = lastAltitude;
    // Setting the value after message 100 leaves 50 more in which it can come back. The test looks
    // only at the last one, so frames already queued with the old altitude do no harm.
    if (data == 100 && !set) {
      double values[2] = {12345.0, 90.0};
      ASSERT_EQ(SimConnect_SetDataOnSimObject(h, 7, 0, 0, 0, sizeof values, values), S_OK);
      set = true;
    }
  }
  EXPECT_EQ(replies, 1);
  EXPECT_GE(data, 150);
  EXPECT_NE(firstAltitude, lastAltitude);  // values change over time
  // Exact comparison works because 12345.0 has an exact representation as a double.
  EXPECT_EQ(lastAltitude, 12345.0);        // and the set value came back
  EXPECT_EQ(SimConnect_Close(h), S_OK);
  auto log = server_->SetDataLog();
  // An assertion rather than an expectation, because log[0] is read next and an empty log has no
  // such element.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].defineId, 7u);
  // Two doubles of 8 bytes, sent as a single unit.
  EXPECT_EQ(log[0].unitSize, 16u);
}

INSTANTIATE_TEST_SUITE_P(Routes, StandInSession,
                         ::testing::Values(Route::DefaultPipe, Route::NamedPipe, Route::IPv4,
                                           Route::IPv6),
                         [](const auto& info) {
                           // The default branch names IPv6 and also gives every path a return
                           // value.
                           switch (info.param) {
                             case Route::DefaultPipe: return std::string("DefaultPipe");
                             case Route::NamedPipe: return std::string("NamedPipe");
                             case Route::IPv4: return std::string("IPv4");
                             default: return std::string("IPv6");
                           }
                         });

}  // namespace
