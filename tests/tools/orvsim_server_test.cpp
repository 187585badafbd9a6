// The stand-in's server, run in-process and driven by a plain socket or pipe
// client.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvsim/options.h"
#include "orvsim/server.h"
#include "wire/message_format.h"
#include "wire/simulator_peer.h"
#include "wire/standin_data.h"
#include "standin_fixture.h"
#include "test_client.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace orvsim_test {
namespace {

// Runs an orvsim Server in the test process, talks to it over IPv4, IPv6 or a pipe, and checks
// both the bytes it returns and the lines it logs. StandIn owns the server and collects its log,
// while StandInTest adds one client that has finished the Open exchange. A typical test then
// defines datums, sends a request or set-data message, and compares the frames read with
// ExpectDataHeader or ExpectException. Definitions have to be sent before the requests that name
// them. The tests choose the send ids themselves, so an exception can be matched to the message
// that caused it.
constexpr int kWaitMs = 5000;
using orv::peer::kOpenReplyHostIdOffset;
using orv::peer::kOpenReplySize;
using orv::standin::kDataHeaderSize;

void ExpectDataHeader(const std::vector<uint8_t>& m, uint32_t size, uint32_t request,
                      uint32_t object, uint32_t define, uint32_t count) {
  namespace data = orv::standin;
  // A wrong size returns from this helper before the fields are read, but the calling test carries
  // on. The size is checked twice, as bytes received and as the message's own size field.
  ASSERT_EQ(m.size(), size);
  EXPECT_EQ(Get32(m, orv::kSizeOffset), size);
  EXPECT_EQ(Get32(m, orv::kVersionOffset), orv::kProtocolVersion);
  EXPECT_EQ(Get32(m, orv::peer::kMessageIdOffset), data::kDataId);
  EXPECT_EQ(Get32(m, data::kDataRequestIdOffset), request);
  EXPECT_EQ(Get32(m, data::kDataObjectIdOffset), object);
  EXPECT_EQ(Get32(m, data::kDataDefineIdOffset), define);
  EXPECT_EQ(Get32(m, data::kDataFlagsOffset), 0u);
  EXPECT_EQ(Get32(m, data::kDataEntryOffset), 1u);
  EXPECT_EQ(Get32(m, data::kDataOutOfOffset), 1u);
  EXPECT_EQ(Get32(m, data::kDataCountOffset), count);
}

// Exception message fields: 0 size 24, 4 version, 8 id 1, 12 exception,
// 16 send id of the refused message, 20 the argument at fault.
void ExpectException(const std::vector<uint8_t>& m, uint32_t exception, uint32_t sendId,
                     uint32_t argument) {
  // Checked first so that Get32 does not read past the end of a shorter message.
  ASSERT_EQ(m.size(), 24u);
  EXPECT_EQ(Get32(m, 0), 24u);
  EXPECT_EQ(Get32(m, 4), 6u);
  EXPECT_EQ(Get32(m, 8), 1u);
  EXPECT_EQ(Get32(m, 12), exception);
  EXPECT_EQ(Get32(m, 16), sendId);
  EXPECT_EQ(Get32(m, 20), argument);
}

// Sends each message in turn; false at the first that cannot be sent.
bool SendEach(TestClient& c, const std::vector<std::vector<uint8_t>>& messages) {
  for (const auto& m : messages) {
    if (!c.Send(m)) return false;
  }
  return true;
}

// Defines FRAME COUNT (a 32-bit integer) alone as definition 1 and requests
// it on object 0 as request 4: each data message is then 44 bytes.
bool RequestFrameCount(TestClient& c, uint32_t period, uint32_t origin = 0, uint32_t interval = 0,
                       uint32_t limit = 0) {
  // Send ids 2 and 3 follow the Open message's 1. The datum goes first because a request for a
  // definition without datums is refused.
  return SendEach(c, {AddDatumMessage(2, 1, "FRAME COUNT", "number", 1),
                      RequestMessage(3, 4, 1, 0, period, origin, interval, limit)});
}

// How most tests begin: a stand-in started with the given options and one
// client of it past the Open exchange.
class StandInTest : public ::testing::Test {
 protected:
  // A failed ASSERT here only leaves Start, so tests wrap the call in ASSERT_NO_FATAL_FAILURE to
  // stop as well.
  void Start(const orvsim::Options& options = FastOptions()) {
    sim_ = std::make_unique<StandIn>(options);
    ASSERT_TRUE(sim_->started());
    client_ = sim_->Open();
    ASSERT_NE(client_, nullptr);
  }

  std::unique_ptr<StandIn> sim_;
  std::unique_ptr<TestClient> client_;  // goes before sim_
};

using OrvsimDataRequest = StandInTest;
using OrvsimSetData = StandInTest;
using OrvsimFaultMode = StandInTest;

// The parameter is the kind of endpoint, so the same exchange is run once each over IPv4, IPv6 and
// the pipe.
class OrvsimOpen : public ::testing::TestWithParam<TestClient::Endpoint> {};

TEST_P(OrvsimOpen, AnsweredWithTheReplyOf308Bytes) {
  orvsim::Options o = FastOptions();
  // Written to the wire as 0x1234 and expected in the log in decimal: 0x1234 is 4660.
  o.hostId = 0x1234;
  o.trace = true;
  StandIn sim(o);
  ASSERT_TRUE(sim.started());
  // Connect is used in place of Open because the reply itself is examined here.
  auto c = sim.Connect(GetParam());
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Send(OpenMessage(1, "endpoint test")));
  std::vector<uint8_t> reply;
  ASSERT_EQ(c->ReadFrame(&reply, kWaitMs), ReadStatus::kOk);
  ASSERT_EQ(reply.size(), kOpenReplySize);
  EXPECT_EQ(Get32(reply, 0), kOpenReplySize);
  EXPECT_EQ(Get32(reply, 4), 6u);
  EXPECT_EQ(Get32(reply, 8), 2u);
  EXPECT_EQ(Get32(reply, kOpenReplyHostIdOffset), 0x1234u);
  // The expected text stops at "reserved=", so the test does not depend on what follows it.
  EXPECT_TRUE(sim.WaitForLine("recv Open size=296 sendId=1 name=\"endpoint test\" reserved="))
      << sim.Lines();
  EXPECT_TRUE(sim.WaitForLine("send OpenReply size=308 id=2 hostId=4660")) << sim.Lines();
}

std::string EndpointName(const ::testing::TestParamInfo<TestClient::Endpoint>& info) {
  // GoogleTest appends this text to the test's name, so it has to be unique for each parameter and
  // hold only letters, digits and underscores.
  switch (info.param) {
    case TestClient::kIpv4: return "ipv4";
    case TestClient::kIpv6: return "ipv6";
    case TestClient::kPipe: return "pipe";
  }
  return "unknown";
}

INSTANTIATE_TEST_SUITE_P(Endpoints, OrvsimOpen,
                         ::testing::Values(TestClient::kIpv4, TestClient::kIpv6, TestClient::kPipe),
                         EndpointName);

// One message that the server has to refuse. openFirst tells whether the Open exchange is
// completed before bytes is sent; when false, bytes is the first thing the server sees.
struct BrokenCase {
  const char* label;
  bool openFirst;
  std::vector<uint8_t> bytes;
  const char* reason;  // part of the line the stand-in prints
};

std::vector<BrokenCase> BrokenCases() {
  std::vector<BrokenCase> cases;
  std::vector<uint8_t> shortSize = RequestMessage(2, 1, 1, 0, 1);
  Put32(&shortSize, 0, 8);
  // Cut to the 8 bytes that the size field now claims, so the message is complete by its own
  // account and only the size is wrong.
  shortSize.resize(8);
  cases.push_back({"size below 16", true, shortSize, "size 8 is below the header's 16 bytes"});
  std::vector<uint8_t> huge = RequestMessage(2, 1, 1, 0, 1);
  // The field says 1048577, but only the 48 bytes of an ordinary request are sent. The server has
  // to refuse on the size alone, without waiting for the rest.
  Put32(&huge, 0, (1u << 20) + 1);
  cases.push_back({"size above 1 MiB", true, huge, "size 1048577 is above the limit"});
  std::vector<uint8_t> version = OpenMessage(1, "v");
  Put32(&version, 4, 5);
  cases.push_back({"version 5", false, version, "version 5 (expected 6)"});
  std::vector<uint8_t> unknown = RequestMessage(2, 1, 1, 0, 1);
  Put32(&unknown, 8, 0xF0000002);
  cases.push_back({"unknown type", true, unknown, "unknown message type 0xF0000002"});
  std::vector<uint8_t> longer = RequestMessage(2, 1, 1, 0, 1);
  // The four added bytes and the size field agree, so the length is consistent and only wrong for
  // this type of message.
  longer.resize(52);
  Put32(&longer, 0, 52);
  cases.push_back(
      {"size wrong for the type", true, longer, "RequestDataOnSimObject size 52 (expected 48)"});
  // Count 1 with unit size 8 calls for 36 + 8 = 44 bytes, but four data bytes make the message 36
  // + 4 = 40.
  std::vector<uint8_t> setData = SetDataMessage(2, 1, 0, 1, 8, std::vector<uint8_t>(4, 0));
  cases.push_back({"set data shorter than count x unit", true, setData,
                   "SetDataOnSimObject size 40 does not match count 1 x unit size 8 + 36"});
  std::vector<uint8_t> name = OpenMessage(1, "");
  // Fills the 256-byte name field, which starts at offset 16, leaving no zero byte to end the
  // name.
  std::memset(name.data() + 16, 'a', 256);
  cases.push_back({"unterminated name", false, name, "Open: application name not terminated"});
  cases.push_back({"first message not Open", false, RequestMessage(1, 1, 1, 0, 1),
                   "the first message is RequestDataOnSimObject, not Open"});
  cases.push_back({"second Open", true, OpenMessage(2, "again"), "a second Open"});
  return cases;
}

TEST(OrvsimBrokenMessage, ClosesTheConnectionWithALineSayingWhy) {
  StandIn sim(FastOptions());
  ASSERT_TRUE(sim.started());
  // The cases share one server and its growing log. Their reasons all differ, so a line left by an
  // earlier case cannot satisfy a later one.
  for (const BrokenCase& bc : BrokenCases()) {
    SCOPED_TRACE(bc.label);
    auto c = bc.openFirst ? sim.Open() : sim.Connect();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->Send(bc.bytes));
    // The end of the stream, not a reset: unread bytes are drained first.
    EXPECT_EQ(c->ReadUntilEnd(kWaitMs), ReadStatus::kClosed);
    EXPECT_TRUE(sim.WaitForLine(std::string("closed: bad message: ") + bc.reason)) << sim.Lines();
  }
  // The stand-in itself goes on serving.
  EXPECT_NE(sim.Open(), nullptr);
}

TEST_F(OrvsimDataRequest, EveryFrameSendsChangingValuesInTheDocumentedLayout) {
  ASSERT_NO_FATAL_FAILURE(Start());
  TestClient* c = client_.get();
  const std::vector<std::vector<uint8_t>> setup{
      AddDatumMessage(2, 5, "PLANE ALTITUDE", "feet", 4),
      AddDatumMessage(3, 5, "PLANE HEADING DEGREES TRUE", "degrees", 3),
      AddDatumMessage(4, 5, "FRAME COUNT", "number", 1),
      AddDatumMessage(5, 5, "BIG COUNT", "number", 2),
      RequestMessage(6, 9, 5, 0, 3),
  };
  ASSERT_TRUE(SendEach(*c, setup));
  const uint32_t size = kDataHeaderSize + 8 + 4 + 4 + 8;
  std::vector<std::vector<uint8_t>> frames(6);
  for (auto& f : frames) {
    ASSERT_EQ(c->ReadFrame(&f, kWaitMs), ReadStatus::kOk);
    ExpectDataHeader(f, size, 9, 0, 5, 4);
  }
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_NE(GetDouble(frames[i], kDataHeaderSize), GetDouble(frames[i - 1], kDataHeaderSize))
        << "altitude, message " << i;
    EXPECT_GT(GetFloat(frames[i], 48), GetFloat(frames[i - 1], 48)) << "heading, message " << i;
    EXPECT_GT(static_cast<int32_t>(Get32(frames[i], 52)),
              static_cast<int32_t>(Get32(frames[i - 1], 52)));
    EXPECT_GT(Get64(frames[i], 56), Get64(frames[i - 1], 56));
  }
  double altitude = GetDouble(frames[0], kDataHeaderSize);
  EXPECT_GE(altitude, 1250.0);
  EXPECT_LE(altitude, 1750.0);

  // Period 0 cancels: after what is already in flight, nothing more comes.
  // A request sent after the cancel, from 20 frames on, marks the end: the
  // messages of request 9 before it are all of frames before the cancel.
  ASSERT_TRUE(c->Send(RequestMessage(7, 9, 5, 0, 0)));
  ASSERT_TRUE(c->Send(RequestMessage(8, 10, 5, 0, 3, 20, 0, 1)));
  std::vector<int32_t> late;
  std::vector<uint8_t> f;
  for (;;) {
    ASSERT_EQ(c->ReadFrame(&f, kWaitMs), ReadStatus::kOk);
    uint32_t request = Get32(f, orv::standin::kDataRequestIdOffset);
    ExpectDataHeader(f, size, request, 0, 5, 4);
    if (request == 10) break;
    ASSERT_EQ(request, 9u);
    late.push_back(static_cast<int32_t>(Get32(f, 52)));
  }
  int32_t marker = static_cast<int32_t>(Get32(f, 52));
  for (int32_t frame : late) EXPECT_LE(frame, marker - 20) << "a message after the cancel";
}

struct PeriodCase {
  const char* label;
  uint32_t period, origin, interval, limit;
  int expected;          // messages of the request before the end marker
  int32_t minFrameGap;   // least distance in frames between two messages
  uint32_t quietFrames;  // frames after the last expected one that must stay quiet
};

// Counted in frames, not milliseconds: a request "once" sent just before the
// one under test stamps the frame it began in, and a second one with an origin
// marks the end of the frames in which nothing more may come. The stand-in
// serves a connection's requests frame by frame, so a message of the request
// due before the marker's frame arrives before the marker.
TEST_F(OrvsimDataRequest, PeriodsOriginIntervalAndLimit) {
  const PeriodCase cases[] = {
      {"never", 0, 0, 0, 0, 0, 0, 20},
      {"once", 1, 0, 0, 0, 1, 0, 20},
      {"every frame, limit 3", 3, 0, 0, 3, 3, 1, 20},
      {"visual frame, interval 9, limit 2", 2, 0, 9, 2, 2, 10, 40},
      {"every second, limit 2", 4, 0, 0, 2, 2, 200, 250},
      {"every frame from origin 60, limit 1", 3, 60, 0, 1, 1, 0, 20},
  };
  StandIn sim(FastOptions());
  ASSERT_TRUE(sim.started());
  constexpr uint32_t kStamp = 5, kMarker = 6;
  auto counterOf = [](const std::vector<uint8_t>& f) {
    return static_cast<int32_t>(Get32(f, kDataHeaderSize));
  };
  for (const PeriodCase& pc : cases) {
    SCOPED_TRACE(pc.label);
    auto c = sim.Open();
    ASSERT_NE(c, nullptr);
    // The stamp goes first, so its frame is no later than the request's.
    ASSERT_TRUE(SendEach(
        *c, {AddDatumMessage(2, 1, "FRAME COUNT", "number", 1), RequestMessage(3, kStamp, 1, 0, 1),
             RequestMessage(4, 4, 1, 0, pc.period, pc.origin, pc.interval, pc.limit)}));
    std::vector<int32_t> counters;
    int32_t stamp = -1;
    bool markerSent = false;
    std::vector<uint8_t> f;
    for (;;) {
      if (!markerSent && stamp >= 0 && static_cast<int>(counters.size()) >= pc.expected) {
        ASSERT_TRUE(c->Send(RequestMessage(5, kMarker, 1, 0, 3, pc.quietFrames, 0, 1)));
        markerSent = true;
      }
      // The wait is a guard against a stand-in that never answers.
      ASSERT_EQ(c->ReadFrame(&f, kWaitMs), ReadStatus::kOk) << counters.size() << " so far";
      uint32_t request = Get32(f, orv::standin::kDataRequestIdOffset);
      ExpectDataHeader(f, 44, request, 0, 1, 1);
      if (request == kMarker) break;
      if (request == kStamp) {
        stamp = counterOf(f);
        continue;
      }
      ASSERT_EQ(request, 4u);
      counters.push_back(counterOf(f));
    }
    EXPECT_EQ(static_cast<int>(counters.size()), pc.expected);
    for (size_t i = 1; i < counters.size(); ++i)
      EXPECT_GE(counters[i] - counters[i - 1], pc.minFrameGap);
    if (pc.origin > 0 && !counters.empty()) {
      EXPECT_GE(counters[0] - stamp, static_cast<int32_t>(pc.origin))
          << "first " << counters[0] << ", request began at " << stamp;
    }
  }
}

// A period without a limit goes on: two messages a period apart.
TEST_F(OrvsimDataRequest, APeriodWithoutALimitRepeats) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(RequestFrameCount(*client_, 4, 0, 0, 0));
  std::vector<uint8_t> a, b;
  ASSERT_EQ(client_->ReadFrame(&a, kWaitMs), ReadStatus::kOk);
  ASSERT_EQ(client_->ReadFrame(&b, kWaitMs), ReadStatus::kOk);
  ExpectDataHeader(a, 44, 4, 0, 1, 1);
  ExpectDataHeader(b, 44, 4, 0, 1, 1);
  EXPECT_GE(static_cast<int32_t>(Get32(b, kDataHeaderSize) - Get32(a, kDataHeaderSize)), 200);
}

TEST_F(OrvsimDataRequest, RefusedRequestsAreAnsweredAndTheConnectionCarriesOn) {
  struct Refused {
    const char* label;
    std::vector<uint8_t> message;  // send id 3
    uint32_t exception;
    uint32_t argument;
    const char* trace;
  };
  const Refused cases[] = {
      {"unknown definition", RequestMessage(3, 5, 99, 0, 3), 1, 2,
       "request 5 names definition 99, which has no datums: refused"},
      {"unknown period", RequestMessage(3, 5, 1, 0, 9), 2, 4,
       "request 5 has unknown period 9: refused"},
      {"set data for an unknown definition", SetDataMessage(3, 99, 0, 1, 4, {1, 2, 3, 4}), 1, 1,
       "set data for unknown definition 99"},
  };
  for (const Refused& r : cases) {
    SCOPED_TRACE(r.label);
    orvsim::Options o = FastOptions();
    o.trace = true;
    ASSERT_NO_FATAL_FAILURE(Start(o));
    ASSERT_TRUE(client_->Send(AddDatumMessage(2, 1, "FRAME COUNT", "number", 1)));
    ASSERT_TRUE(client_->Send(r.message));
    std::vector<uint8_t> f;
    ASSERT_EQ(client_->ReadFrame(&f, kWaitMs), ReadStatus::kOk);
    // Send id 3 is that of the refused message, which shows that the exception points at it and
    // not at the datum sent before it as 2.
    ExpectException(f, r.exception, 3, r.argument);
    EXPECT_TRUE(sim_->WaitForLine(r.trace)) << sim_->Lines();
    EXPECT_TRUE(
        sim_->WaitForLine("send Exception size=24 id=1 exception=" + std::to_string(r.exception)))
        << sim_->Lines();
    // The connection still serves a good request, and the trace names each value.
    ASSERT_TRUE(client_->Send(RequestMessage(4, 6, 1, 0, 1)));
    ASSERT_EQ(client_->ReadFrame(&f, kWaitMs), ReadStatus::kOk);
    // Request id 6 is checked here, so data sent for the refused request 5 would fail the test.
    ExpectDataHeader(f, 44, 6, 0, 1, 1);
    EXPECT_TRUE(sim_->WaitForLine("defineCount=1 frame=")) << sim_->Lines();
    EXPECT_TRUE(sim_->WaitForLine("values=[\"FRAME COUNT\"=")) << sim_->Lines();
    // The client goes before its server. Start replaces sim_ first, so without these resets the
    // old server would be destroyed with its client still connected.
    client_.reset();
    sim_.reset();
  }
}

TEST_F(OrvsimSetData, RecordedAndHeldUntilSetAgain) {
  ASSERT_NO_FATAL_FAILURE(Start());
  StandIn& sim = *sim_;
  TestClient* c = client_.get();
  ASSERT_TRUE(SendEach(*c, {AddDatumMessage(2, 1, "PLANE ALTITUDE", "feet", 4),
                            AddDatumMessage(3, 1, "FRAME COUNT", "number", 1),
                            AddDatumMessage(4, 1, "OTHER COUNT", "number", 1)}));
  // Two of the three datums: the third keeps moving.
  std::vector<uint8_t> data;
  double altitude = 4242.5;
  int32_t counter = -7;
  // The values are packed without padding: 8 bytes of altitude and 4 of counter give the unit size
  // of 12 used below.
  AppendBytes(&data, &altitude, 8);
  AppendBytes(&data, &counter, 4);
  std::vector<uint8_t> set = SetDataMessage(5, 1, 0, 1, 12, data);
  ASSERT_TRUE(c->Send(set));
  ASSERT_TRUE(
      c->Send(SetDataMessage(6, 77, 0, 1, 4, std::vector<uint8_t>(4, 1))));  // unknown definition
  // Sent after the faulty message 6, so the exception is read first and the four data messages
  // follow it.
  ASSERT_TRUE(c->Send(RequestMessage(7, 1, 1, 0, 3, 0, 0, 4)));
  std::vector<uint8_t> f;
  ASSERT_EQ(c->ReadFrame(&f, kWaitMs), ReadStatus::kOk);
  ExpectException(f, 1, 6, 1);  // the set data for definition 77
  // The lowest possible value, so the first message passes the comparison and later ones have to
  // rise.
  int32_t lastOther = INT32_MIN;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(c->ReadFrame(&f, kWaitMs), ReadStatus::kOk);
    ExpectDataHeader(f, 56, 1, 0, 1, 3);
    // Exact comparison works because 4242.5 has an exact binary form.
    EXPECT_EQ(GetDouble(f, kDataHeaderSize), 4242.5);
    EXPECT_EQ(static_cast<int32_t>(Get32(f, 48)), -7);
    EXPECT_GT(static_cast<int32_t>(Get32(f, 52)), lastOther);
    lastOther = static_cast<int32_t>(Get32(f, 52));
  }

  std::vector<orvsim::SetDataRecord> log = sim.server().SetDataLog();
  // The set data for unknown definition 77 is recorded too, although it was answered with an
  // exception.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].defineId, 1u);
  EXPECT_EQ(log[0].objectId, 0u);
  EXPECT_EQ(log[0].count, 1u);
  EXPECT_EQ(log[0].unitSize, 12u);
  EXPECT_EQ(log[0].data, data);
  EXPECT_EQ(log[1].defineId, 77u);

  // Another client, another definition with the name in other case and as a
  // 64-bit integer, sees the same value; setting it again changes it for both.
  auto other = sim.Open();
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(other->Send(AddDatumMessage(2, 3, "plane altitude", "feet", 2)));
  ASSERT_TRUE(other->Send(RequestMessage(3, 2, 3, 0, 1)));
  ASSERT_EQ(other->ReadFrame(&f, kWaitMs), ReadStatus::kOk);
  ExpectDataHeader(f, 48, 2, 0, 3, 1);
  // The held 4242.5 is read as an integer and comes back as 4243: rounded, not cut off to 4242.
  EXPECT_EQ(Get64(f, kDataHeaderSize), 4243);
  int64_t exact = (int64_t{1} << 53) + 1;  // not representable as a double
  std::vector<uint8_t> exactData;
  AppendBytes(&exactData, &exact, 8);
  ASSERT_TRUE(other->Send(SetDataMessage(4, 3, 0, 1, 8, exactData)));
  ASSERT_TRUE(other->Send(RequestMessage(5, 2, 3, 0, 1)));
  ASSERT_EQ(other->ReadFrame(&f, kWaitMs), ReadStatus::kOk);
  // 2^53 + 1 is 9007199254740993. It returns unchanged only if the server keeps the integer
  // itself; passing through a double would give 9007199254740992.
  EXPECT_EQ(Get64(f, kDataHeaderSize), exact);
  ASSERT_TRUE(c->Send(RequestMessage(8, 1, 1, 0, 1)));
  ASSERT_EQ(c->ReadFrame(&f, kWaitMs), ReadStatus::kOk);
  // The first client defined the altitude as a double, so it gets the nearest one,
  // 9007199254740992.
  EXPECT_EQ(GetDouble(f, kDataHeaderSize), static_cast<double>(exact));
}

TEST(OrvsimClients, ManyAtOnceEachGetTheirOwnData) {
  StandIn sim(FastOptions());
  ASSERT_TRUE(sim.started());
  constexpr int kClients = 8;
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto c = sim.Open(i % 2 ? TestClient::kIpv6 : TestClient::kIpv4);
    ASSERT_NE(c, nullptr);
    // Definition and request ids are built from the client's index, so data delivered to the wrong
    // client shows up in the header check.
    ASSERT_TRUE(c->Send(AddDatumMessage(2, 100 + i, "FRAME COUNT", "number", 1)));
    ASSERT_TRUE(c->Send(RequestMessage(3, 200 + i, 100 + i, 0, 3, 0, 0, 3)));
    clients.push_back(std::move(c));
  }
  // Reading starts only after the last client has made its request, so the eight requests are
  // served side by side.
  for (int i = 0; i < kClients; ++i) {
    for (int n = 0; n < 3; ++n) {
      std::vector<uint8_t> f;
      ASSERT_EQ(clients[i]->ReadFrame(&f, kWaitMs), ReadStatus::kOk) << "client " << i;
      ExpectDataHeader(f, 44, 200 + i, 0, 100 + i, 1);
    }
  }
}

TEST_F(OrvsimFaultMode, CloseAfterEndsEachConnectionAfterNMessages) {
  orvsim::Options o = FastOptions();
  // The Open message counts as the first and the datum as the second, so the connection ends
  // without a request being made.
  o.closeAfter = 2;
  StandIn sim(o);
  ASSERT_TRUE(sim.started());
  // The second round shows that messages are counted for each connection, not for the server as a
  // whole.
  for (int round = 0; round < 2; ++round) {
    auto c = sim.Open();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->Send(AddDatumMessage(2, 1, "FRAME COUNT", "number", 1)));
    EXPECT_EQ(c->ReadUntilEnd(kWaitMs), ReadStatus::kClosed);
  }
  EXPECT_TRUE(sim.WaitForLine("closed: closing after 2 messages (--close-after)")) << sim.Lines();
  // One message is not enough.
  auto c = sim.Open();
  ASSERT_NE(c, nullptr);
  std::vector<uint8_t> f;
  // A time-out, unlike kClosed, means that the connection is still open after the Open message
  // alone.
  EXPECT_EQ(c->ReadFrame(&f, 300), ReadStatus::kTimeout);
}

TEST_F(OrvsimFaultMode, BadLengthAndOversizeFollowTheOpenReply) {
  struct Case {
    const char* label;
    bool badLength;
    uint32_t oversize;
    uint32_t expectedLength;
  } cases[] = {{"bad length", true, 0, 2}, {"oversize", false, 70000, 70000}};
  for (const Case& fc : cases) {
    SCOPED_TRACE(fc.label);
    orvsim::Options o = FastOptions();
    o.badLength = fc.badLength;
    o.oversize = fc.oversize;
    StandIn sim(o);
    ASSERT_TRUE(sim.started());
    auto c = sim.Open();
    ASSERT_NE(c, nullptr);
    std::vector<uint8_t> bytes;
    // Read as raw bytes, because a frame reader would rely on the very length field that is under
    // test.
    ASSERT_EQ(c->ReadExactly(4, &bytes, kWaitMs), ReadStatus::kOk);
    EXPECT_EQ(Get32(bytes, 0), fc.expectedLength);
    if (fc.oversize != 0) {
      // The length includes its own 4 bytes, so 69996 remain. The buffer now starts at offset 4 of
      // the message, where the version 6 is.
      ASSERT_EQ(c->ReadExactly(fc.oversize - 4, &bytes, kWaitMs), ReadStatus::kOk);
      EXPECT_EQ(Get32(bytes, 0), 6u);
    }
    // Nothing follows the faulty message, and the connection is left open.
    EXPECT_EQ(c->ReadExactly(1, &bytes, 200), ReadStatus::kTimeout);
  }
}

TEST_F(OrvsimFaultMode, ByteAtATimeStillDeliversWholeFrames) {
  orvsim::Options o = FastOptions();
  o.byteAtATime = true;
  ASSERT_NO_FATAL_FAILURE(Start(o));  // checks the 308-byte reply
  // Period 1 asks for a single data message, so exactly one frame has to be put together from
  // single bytes.
  ASSERT_TRUE(RequestFrameCount(*client_, 1));
  std::vector<uint8_t> f;
  ASSERT_EQ(client_->ReadFrame(&f, kWaitMs), ReadStatus::kOk);
  ExpectDataHeader(f, 44, 4, 0, 1, 1);
}

TEST_F(OrvsimFaultMode, StopReadingIgnoresEverythingAfterTheOpen) {
  orvsim::Options o = FastOptions();
  o.stopReading = true;
  ASSERT_NO_FATAL_FAILURE(Start(o));
  // A reading stand-in would close on this message at once.
  std::vector<uint8_t> broken(8, 0);
  Put32(&broken, 0, 8);
  ASSERT_TRUE(client_->Send(broken));
  // A time-out means that the connection stayed open and silent; the same size of 8 closes it in
  // the broken-message test.
  EXPECT_EQ(client_->ReadUntilEnd(500), ReadStatus::kTimeout);
  EXPECT_TRUE(sim_->WaitForLine("reading stopped after the Open message")) << sim_->Lines();
}

TEST_F(OrvsimFaultMode, ResetAbortsTheConnectionAfterTheOpenReply) {
  orvsim::Options o = FastOptions();
  o.reset = true;
  ASSERT_NO_FATAL_FAILURE(Start(o));
  ReadStatus end = client_->ReadUntilEnd(kWaitMs);
  // Under Wine a reset can read as the end of the stream; a write then tells
  // the two apart, as it fails only on a connection that was reset.
  EXPECT_TRUE(end == ReadStatus::kFailed ||
              (end == ReadStatus::kClosed && !client_->Send(OpenMessage(2, "x"))))
      << StatusName(end);
  EXPECT_TRUE(sim_->WaitForLine("closed: reset after the Open reply")) << sim_->Lines();
}

TEST(OrvsimServer, StopClosesClientsAndListeners) {
  auto sim = std::make_unique<StandIn>(FastOptions());
  ASSERT_TRUE(sim->started());
  auto c = sim->Open();
  ASSERT_NE(c, nullptr);
  // The port and the pipe's endpoint are copied before Stop, because they are needed afterwards to
  // try to connect again.
  uint16_t port = sim->server().ipv4Port();
  std::string pipe = sim->server().pipeEndpoint();
  sim->server().Stop();
  EXPECT_EQ(c->ReadUntilEnd(kWaitMs), ReadStatus::kClosed);
  EXPECT_EQ(TestClient::Connect(TestClient::kIpv4, port, ""), nullptr);
  EXPECT_EQ(TestClient::Connect(TestClient::kPipe, 0, pipe), nullptr);
#ifndef _WIN32
  // On Linux the pipe is a socket file, which would stay on disk after the listener closes unless
  // Stop removes it.
  EXPECT_NE(access(pipe.c_str(), F_OK), 0) << "socket file left behind: " << pipe;
#endif
}

TEST(OrvsimServer, SecondServerOnTheSamePipeFailsToStart) {
  orvsim::Options o = FastOptions();
  o.pipeName = orvsim::FullPipeName(UniqueName("server"));
  o.registry = false;
  // With both TCP listeners off, the shared pipe name is the only thing the two servers can clash
  // over.
  o.ipv4 = o.ipv6 = false;
  orvsim::Log quiet([](const std::string&) {});
  orvsim::Server first(o, &quiet);
  std::string error;
  ASSERT_TRUE(first.Start(&error)) << error;
  orvsim::Server second(o, &quiet);
  EXPECT_FALSE(second.Start(&error));
  EXPECT_FALSE(error.empty());
  // The failed start must not take the first server's pipe away.
  auto c = TestClient::Connect(TestClient::kPipe, 0, first.pipeEndpoint());
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Send(OpenMessage(1, "x")));
  std::vector<uint8_t> reply;
  // A full Open exchange shows that the first server still answers, which a successful connection
  // alone would not prove.
  EXPECT_EQ(c->ReadFrame(&reply, kWaitMs), ReadStatus::kOk);
}

}  // namespace
}  // namespace orvsim_test
