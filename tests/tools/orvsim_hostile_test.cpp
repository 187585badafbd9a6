// The stand-in against local clients that take more than their share: many
// connections, threads the system cannot make, a client that reads nothing,
// a set-data log fed without end, and request intervals at the top of their
// range.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "orvsim/options.h"
#include "orvsim/server.h"
#include "orvsim/world.h"
#include "failing_threads.h"
#include "standin_fixture.h"
#include "test_client.h"

namespace orvsim_test {
namespace {

constexpr int kWaitMs = kStandInWaitMs;

// The end of a connection that the stand-in closes, whether the client sees
// it as a clean end or a reset.
bool ClosedByTheStandIn(TestClient& c) { return c.ReadUntilEnd(kWaitMs) != ReadStatus::kTimeout; }

TEST(OrvsimHostile, ConnectionsBeyondTheCapAreRefusedWithALine) {
  orvsim::Options o = FastOptions();
  o.maxConnections = 2;
  StandIn sim(o);
  ASSERT_TRUE(sim.started());
  auto first = sim.Open();
  auto second = sim.Open();
  ASSERT_TRUE(first && second);
  auto third = sim.Connect();
  ASSERT_NE(third, nullptr);
  EXPECT_TRUE(ClosedByTheStandIn(*third));
  EXPECT_TRUE(sim.WaitForLine("refused tcp")) << sim.Lines();
  EXPECT_TRUE(sim.WaitForLine("2 connections are open (--max-connections 2)")) << sim.Lines();
  // The cap counts open connections: one that ends makes room.
  first.reset();
  ASSERT_TRUE(sim.WaitForLine("[conn 1] closed:")) << sim.Lines();
  EXPECT_NE(sim.Open(), nullptr);
  EXPECT_TRUE(second->Send(RequestMessage(2, 1, 99, 0, 1)));  // still served: refused, answered
  std::vector<uint8_t> f;
  EXPECT_EQ(second->ReadFrame(&f, kWaitMs), ReadStatus::kOk);
}

TEST(OrvsimHostile, AnAcceptThreadThatCannotBeMadeFailsTheStartCleanly) {
  orvsim::Options o = FastOptions();
  o.pipe = false;
  o.ipv6 = false;
  o.registry = false;
  std::vector<std::string> lines;
  orvsim::Log log([&lines](const std::string& line) { lines.push_back(line); });
  orvsim::Server server(o, &log);
  {
    FailingThreads failing(1);
    std::string error;
    EXPECT_FALSE(server.Start(&error));
    EXPECT_NE(error.find("cannot start a thread"), std::string::npos) << error;
    EXPECT_EQ(server.ipv4Port(), 0);  // the listener was closed again
  }
  std::string error;
  EXPECT_TRUE(server.Start(&error)) << error;
  server.Stop();
}

// The first thread of a connection is its reader, the second its sender.
class OrvsimThreadFailure : public ::testing::TestWithParam<int> {};

TEST_P(OrvsimThreadFailure, RefusesThatConnectionAndServesTheNext) {
  StandIn sim(FastOptions());
  ASSERT_TRUE(sim.started());
  {
    FailingThreads failing(GetParam());
    auto refused = sim.Connect();
    ASSERT_NE(refused, nullptr);
    EXPECT_TRUE(ClosedByTheStandIn(*refused));
    EXPECT_TRUE(sim.WaitForLine("[conn 1] closed: cannot start a thread")) << sim.Lines();
    EXPECT_NE(sim.Open(), nullptr);  // the maker's later calls succeed
  }
}

INSTANTIATE_TEST_SUITE_P(ReaderOrSender, OrvsimThreadFailure, ::testing::Values(1, 2));

TEST(OrvsimHostile, AClientThatReadsNothingIsDisconnectedPastTheBound) {
  orvsim::Options o = FastOptions();
  o.outboxBytes = 4096;
  StandIn sim(o);
  ASSERT_TRUE(sim.started());
  auto c = sim.Open(TestClient::kPipe);
  ASSERT_NE(c, nullptr);
  // Requests for a definition that has no datums: each is answered with a
  // refusal that this client never reads. Over the pipe the buffers take a
  // few hundred of them (TCP's take megabytes, slow under Wine); the loop
  // ends when the stand-in drops the client.
  const std::string dropped = "closed: the client reads nothing: ";
  std::vector<uint8_t> batch;
  for (uint32_t i = 0; i < 512; ++i) {
    std::vector<uint8_t> m = RequestMessage(2 + i, 1, 99, 0, 1);
    batch.insert(batch.end(), m.begin(), m.end());
  }
  int sent = 0;
  while (sent < 2000 && !sim.HasLine(dropped) && c->Send(batch)) ++sent;
  EXPECT_LT(sent, 2000) << "the client was never disconnected";
  EXPECT_TRUE(sim.WaitForLine(dropped)) << sim.Lines();
  EXPECT_TRUE(sim.WaitForLine("(bound 4096)")) << sim.Lines();
}

TEST(OrvsimHostile, TheSetDataLogKeepsItsNewestRecordsWithinItsBytes) {
  constexpr size_t kBound = 64 * 1024;
  constexpr uint32_t kUnit = 16 * 1024;
  constexpr uint32_t kMessages = 12;
  orvsim::Options o = FastOptions();
  o.setLogBytes = kBound;
  StandIn sim(o);
  ASSERT_TRUE(sim.started());
  auto c = sim.Open();
  ASSERT_NE(c, nullptr);
  for (uint32_t i = 0; i < kMessages; ++i) {
    std::vector<uint8_t> data(kUnit, static_cast<uint8_t>(i));
    ASSERT_TRUE(c->Send(SetDataMessage(2 + i, 50 + i, 0, 1, kUnit, data)));
  }
  // Each names an unknown definition, so each is answered: the last answer
  // says the last message is recorded.
  for (uint32_t i = 0; i < kMessages; ++i) {
    std::vector<uint8_t> f;
    ASSERT_EQ(c->ReadFrame(&f, kWaitMs), ReadStatus::kOk);
  }
  std::vector<orvsim::SetDataRecord> log = sim.server().SetDataLog();
  size_t bytes = 0;
  for (const auto& r : log) bytes += r.data.size();
  EXPECT_LE(bytes, kBound);
  ASSERT_FALSE(log.empty());
  // The newest, in order.
  for (size_t k = 0; k < log.size(); ++k) {
    uint32_t i = kMessages - static_cast<uint32_t>(log.size() - k);
    EXPECT_EQ(log[k].defineId, 50 + i);
    EXPECT_EQ(log[k].data.front(), static_cast<uint8_t>(i));
  }
}

// A request due once every `interval + 1` seconds at the highest rate: the
// next one is far away, and the moment to wake for it is far away too, not
// one that wrapped into the past (which made the sender spin).
TEST(OrvsimHostile, FarIntervalsWakeFarAway) {
  struct Case {
    uint32_t origin, interval;
  };
  for (Case k : {Case{0, 1844674407u}, Case{0, UINT32_MAX}, Case{UINT32_MAX, 0}}) {
    SCOPED_TRACE(testing::Message() << "origin " << k.origin << " interval " << k.interval);
    orvsim::World world(10000);
    orvsim::ClientState client;
    orvsim::wire::AddDatum datum;
    datum.defineId = 1;
    datum.name = "A";
    datum.type = orvsim::kDatumFloat64;
    client.AddDatum(datum);
    orvsim::wire::RequestData request;
    request.requestId = 1;
    request.defineId = 1;
    request.period = orvsim::wire::kPeriodSecond;
    request.origin = k.origin;
    request.interval = k.interval;
    orvsim::wire::Refusal refusal;
    client.Request(request, world.FrameNow(), world.rate(), &refusal);
    ASSERT_EQ(refusal.exception, orvsim::wire::kExceptionNone);
    std::vector<orvsim::OutFrame> out;
    world.CollectDue(&client, world.FrameNow(), &out);
    EXPECT_EQ(out.size(), k.origin == 0 ? 1u : 0u);
    uint64_t next = 0;
    ASSERT_TRUE(world.NextDue(client, &next));
    auto now = std::chrono::steady_clock::now();
    EXPECT_GT(world.FrameTime(next), now + std::chrono::hours(24 * 365));
    EXPECT_GE(world.FrameTime(UINT64_MAX), world.FrameTime(next));
  }
}

}  // namespace
}  // namespace orvsim_test
