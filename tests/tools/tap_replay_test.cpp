// The tap and the replay, run in-process over TCP: a session through the tap
// is captured and forwarded unchanged, a broken frame on either side ends
// only its connection, and the capture replayed to a client that chose other
// ids gives the same frames with its ids, or reports the client's departure.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "capture/pcapng.h"
#include "orvsim/net.h"
#include "orvsim/replay.h"
#include "orvsim/server.h"
#include "orvtap/tap.h"
#include "orvtap/tap_options.h"
#include "failing_threads.h"
#include "test_client.h"
#include "wire/simulator_peer.h"
#include "wire/standin_data.h"

namespace orvsim_test {
namespace {

namespace fs = std::filesystem;
constexpr int kWaitMs = 5000;
constexpr uint32_t kPeriodOnce = 1;
constexpr uint32_t kFloat64 = 4;

// Lines logged by a program under test, waited for without polling.
class Lines {
 public:
  orvsim::Log::Sink Sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
      changed_.notify_all();
    };
  }
  bool WaitFor(const std::string& text) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
      for (const auto& l : lines_)
        if (l.find(text) != std::string::npos) return true;
      return false;
    });
  }
  // The IPv4 port of the "listening ..." line, once it is out.
  uint16_t Port() {
    if (!WaitFor("listening ")) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    std::smatch m;
    for (const auto& l : lines_)
      if (std::regex_search(l, m, std::regex("ipv4=([0-9]+)")))
        return static_cast<uint16_t>(std::stoi(m[1]));
    return 0;
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

orvsim::Options TcpOnly() {
  orvsim::Options o;
  o.pipe = false;
  o.ipv6 = false;
  o.registry = false;
  o.rate = 1000;
  return o;
}

// A stand-in, and a tap in front of it that captures into `capture`.
class TapFixture : public ::testing::Test {
 protected:
  void StartBoth(orvsim::Options simOptions, bool pipes = false) {
    dir_ = fs::temp_directory_path() / UniqueName("tap");
    fs::create_directories(dir_);
    capture_ = (dir_ / "session.pcapng").string();
    sim_ = std::make_unique<orvsim::Server>(simOptions, &simLog_);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
    orvtap::TapOptions t;
    t.listen = TcpOnly();
    t.toAddress = "127.0.0.1:" + std::to_string(sim_->ipv4Port());
    if (pipes) {
      t.toAddress.clear();
      t.toPipe = simOptions.pipeName;
      t.listen.pipe = true;
      t.listen.pipeName = orvsim::FullPipeName(UniqueName("tap"));
    }
    t.capture = capture_;
    tap_ = std::make_unique<orvtap::Tap>(t, &tapLog_);
    ASSERT_TRUE(tap_->Start(&error)) << error;
    tapLog_.Line(tap_->ListeningLine());
    tapPort_ = tapLines_.Port();
    ASSERT_NE(tapPort_, 0);
  }
  void TearDown() override {
    tap_.reset();
    sim_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::unique_ptr<TestClient> ConnectToTap() {
    auto c = TestClient::Connect(TestClient::kIpv4, tapPort_, "");
    EXPECT_NE(c, nullptr);
    return c;
  }

  // The scripted session: Open and its reply, then one datum and one request
  // for one data message. Returns the frames received, the reply and the data.
  static std::vector<std::vector<uint8_t>> Session(TestClient* c, uint32_t define,
                                                   uint32_t request) {
    std::vector<std::vector<uint8_t>> got(2);
    EXPECT_TRUE(c->Send(OpenMessage(1, "tapped")));
    EXPECT_EQ(c->ReadFrame(&got[0], kWaitMs), ReadStatus::kOk);
    EXPECT_TRUE(c->Send(AddDatumMessage(2, define, "PLANE ALTITUDE", "feet", kFloat64)));
    EXPECT_TRUE(c->Send(RequestMessage(3, request, define, 0, kPeriodOnce)));
    EXPECT_EQ(c->ReadFrame(&got[1], kWaitMs), ReadStatus::kOk);
    return got;
  }

  fs::path dir_;
  std::string capture_;
  Lines simLines_, tapLines_;
  orvsim::Log simLog_{simLines_.Sink()};
  orvsim::Log tapLog_{tapLines_.Sink()};
  std::unique_ptr<orvsim::Server> sim_;
  std::unique_ptr<orvtap::Tap> tap_;
  uint16_t tapPort_ = 0;
};

TEST_F(TapFixture, ForwardsAndCapturesEveryFrameAndReplaysThemWithTheClientsIds) {
  StartBoth(TcpOnly());
  std::vector<std::vector<uint8_t>> recorded;
  {
    auto c = ConnectToTap();
    ASSERT_NE(c, nullptr);
    recorded = Session(c.get(), 1, 3);
  }
  ASSERT_TRUE(tapLines_.WaitFor("[conn 1] closed: the client closed the connection"))
      << tapLines_.All();
  EXPECT_TRUE(tapLines_.WaitFor("[conn 1] client->sim Open size=296 sendId=1 name=\"tapped\""));
  EXPECT_TRUE(tapLines_.WaitFor("[conn 1] sim->client Data size=48 version=6 id=8 request=3"));
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(Get32(recorded[0], 8), orv::peer::kOpenReplyId);

  orvcap::Capture capture;
  std::string error;
  ASSERT_TRUE(orvcap::ReadCaptureFile(capture_, &capture, &error)) << error;
  ASSERT_EQ(capture.packets.size(), 5u);
  const orvcap::Direction expected[] = {
      orvcap::Direction::kToSimulator, orvcap::Direction::kToClient,
      orvcap::Direction::kToSimulator, orvcap::Direction::kToSimulator,
      orvcap::Direction::kToClient};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(capture.packets[i].direction, expected[i]) << i;
  EXPECT_EQ(capture.packets[1].frame, recorded[0]);  // byte for byte
  EXPECT_EQ(capture.packets[4].frame, recorded[1]);
  EXPECT_EQ(capture.packets[0].frame, OpenMessage(1, "tapped"));

  // Replayed to a client that numbers its definition 7 and its request 9.
  for (bool depart : {false, true}) {
    SCOPED_TRACE(depart ? "departing" : "following");
    Lines replayLines;
    orvsim::Log replayLog(replayLines.Sink());
    orvsim::Options o = TcpOnly();
    o.replay = capture_;
    // The recorded timing, scaled (nothing here asserts a time), or none.
    o.replaySpeed = 100;
    o.replayFast = depart;
    auto replay = std::async(std::launch::async, [&] { return orvsim::RunReplay(o, &replayLog); });
    uint16_t port = replayLines.Port();
    ASSERT_NE(port, 0) << replayLines.All();
    auto c = TestClient::Connect(TestClient::kIpv4, port, "");
    ASSERT_NE(c, nullptr);
    if (!depart) {
      std::vector<std::vector<uint8_t>> replayed = Session(c.get(), 7, 9);
      ASSERT_EQ(replayed.size(), 2u);
      EXPECT_EQ(replayed[0], recorded[0]);
      std::vector<uint8_t> mapped = recorded[1];
      Put32(&mapped, orv::standin::kDataRequestIdOffset, 9);
      Put32(&mapped, orv::standin::kDataDefineIdOffset, 7);
      EXPECT_EQ(replayed[1], mapped);
      c.reset();
      EXPECT_EQ(replay.get(), 0) << replayLines.All();
    } else {
      EXPECT_TRUE(c->Send(OpenMessage(1, "tapped")));
      EXPECT_TRUE(c->Send(RequestMessage(2, 9, 7, 0, kPeriodOnce)));
      EXPECT_EQ(c->ReadUntilEnd(kWaitMs), ReadStatus::kClosed);
      c.reset();
      EXPECT_EQ(replay.get(), 3) << replayLines.All();
      EXPECT_TRUE(replayLines.WaitFor(
          "[conn 1] departs from the recording: message 2 is RequestDataOnSimObject (send id 2); "
          "the recording has AddToDataDefinition there"))
          << replayLines.All();
    }
  }
}

TEST_F(TapFixture, ForwardsBetweenPipes) {
  orvsim::Options o = TcpOnly();
  o.pipe = true;
  o.pipeName = orvsim::FullPipeName(UniqueName("sim"));
  StartBoth(o, true);
  auto c = TestClient::Connect(TestClient::kPipe, 0, tap_->pipeEndpoint());
  ASSERT_NE(c, nullptr);
  std::vector<std::vector<uint8_t>> got = Session(c.get(), 1, 1);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Get32(got[1], 8), orv::standin::kDataId);
  EXPECT_TRUE(tapLines_.WaitFor("[conn 1] forwarding to pipe " + o.pipeName)) << tapLines_.All();
}

TEST_F(TapFixture, AnUnreachableSimulatorEndsTheClientsConnectionWithAReason) {
  StartBoth(TcpOnly());
  sim_.reset();  // its port is closed now
  auto c = ConnectToTap();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->ReadUntilEnd(kWaitMs), ReadStatus::kClosed);
  EXPECT_TRUE(
      tapLines_.WaitFor("[conn 1] closed: cannot reach the simulator: cannot connect to "
                        "127.0.0.1:"))
      << tapLines_.All();
}

TEST_F(TapFixture, ABrokenClientFrameEndsOnlyItsConnection) {
  StartBoth(TcpOnly());
  auto bad = ConnectToTap();
  ASSERT_NE(bad, nullptr);
  EXPECT_TRUE(bad->Send({3, 0, 0, 0}));
  EXPECT_EQ(bad->ReadUntilEnd(kWaitMs), ReadStatus::kClosed);
  EXPECT_TRUE(tapLines_.WaitFor(
      "[conn 1] closed: bad frame from the client, not forwarded: size 3 is below"))
      << tapLines_.All();
  auto good = ConnectToTap();
  ASSERT_NE(good, nullptr);
  EXPECT_EQ(Session(good.get(), 1, 1).size(), 2u);
}

TEST_F(TapFixture, ABrokenSimulatorFrameEndsTheConnectionWithAReason) {
  orvsim::Options o = TcpOnly();
  o.badLength = true;  // a frame whose length field is 2 after the Open reply
  StartBoth(o);
  auto c = ConnectToTap();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->Send(OpenMessage(1, "tapped")));
  std::vector<uint8_t> reply;
  EXPECT_EQ(c->ReadFrame(&reply, kWaitMs), ReadStatus::kOk);
  EXPECT_EQ(c->ReadUntilEnd(kWaitMs), ReadStatus::kClosed);
  EXPECT_TRUE(tapLines_.WaitFor(
      "closed: bad frame from the simulator, not forwarded: length 2 is below the 4 bytes"))
      << tapLines_.All();
}

// The first thread of a tapped connection forwards the client's frames, the
// second the simulator's. The simulator here is a listener nobody accepts
// on, so that the tap's threads are the only ones made while the maker fails.
class TapThreadFailure : public TapFixture, public ::testing::WithParamInterface<int> {};

TEST_P(TapThreadFailure, EndsOnlyThatConnectionWithALine) {
  std::string error;
  uint16_t simPort = 0;
  ASSERT_TRUE(orvsim::StartSockets());
  auto sim = orvsim::ListenTcp(false, 0, &simPort, &error);
  ASSERT_NE(sim, nullptr) << error;
  orvtap::TapOptions t;
  t.listen = TcpOnly();
  t.toAddress = "127.0.0.1:" + std::to_string(simPort);
  orvtap::Tap tap(t, &tapLog_);
  ASSERT_TRUE(tap.Start(&error)) << error;
  tapLog_.Line(tap.ListeningLine());
  tapPort_ = tapLines_.Port();
  ASSERT_NE(tapPort_, 0);
  FailingThreads failing(GetParam());
  auto refused = ConnectToTap();
  ASSERT_NE(refused, nullptr);
  EXPECT_NE(refused->ReadUntilEnd(kWaitMs), ReadStatus::kTimeout);
  EXPECT_TRUE(tapLines_.WaitFor("[conn 1] closed: cannot start a thread")) << tapLines_.All();
  // The tap goes on: the next client is forwarded.
  auto next = ConnectToTap();
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(tapLines_.WaitFor("[conn 2] forwarding to 127.0.0.1:")) << tapLines_.All();
}

INSTANTIATE_TEST_SUITE_P(ClientOrSimulatorSide, TapThreadFailure, ::testing::Values(1, 2));

TEST_F(TapFixture, AnAcceptThreadThatCannotBeMadeFailsTheStartCleanly) {
  orvtap::TapOptions t;
  t.listen = TcpOnly();
  t.toAddress = "127.0.0.1:1";
  orvtap::Tap tap(t, &tapLog_);
  {
    FailingThreads failing(1);
    std::string error;
    EXPECT_FALSE(tap.Start(&error));
    EXPECT_NE(error.find("cannot start a thread"), std::string::npos) << error;
  }
  std::string error;
  EXPECT_TRUE(tap.Start(&error)) << error;
}

TEST(TapOptions, BadArgumentsAreRefused) {
  const std::vector<std::vector<const char*>> bad = {
      {},                                   // nowhere to forward
      {"--to", "nowhere"},                  // no port
      {"--to", "host:99999"},               // port out of range
      {"--to", "h:1", "--to-pipe", "x"},    // both
      {"--to-pipe", "x", "--pipe", "x"},    // its own pipe
      {"--to", "h:1", "--link-type", "1"},  // not a user link type
      {"--to", "h:1", "--rate", "5"},       // a stand-in option that does not apply
      {"--to", "h:1", "--port4", "70000"},  // checked by the stand-in's parser
  };
  for (const auto& args : bad) {
    std::vector<const char*> argv = args;
    argv.insert(argv.begin(), "orvtap");
    orvtap::TapOptions o;
    std::string error;
    EXPECT_EQ(orvtap::ParseTapOptions(static_cast<int>(argv.size()), argv.data(), &o, &error),
              orvsim::ParseStatus::kError)
        << (args.size() > 1 ? args[1] : "(none)");
    EXPECT_FALSE(error.empty());
  }
  const char* good[] = {"orvtap",    "--to",      "[::1]:500", "--no-pipe",
                        "--port4=0", "--capture", "c.pcapng"};
  orvtap::TapOptions o;
  std::string error;
  ASSERT_EQ(orvtap::ParseTapOptions(7, good, &o, &error), orvsim::ParseStatus::kRun) << error;
  EXPECT_EQ(o.toAddress, "[::1]:500");
  EXPECT_FALSE(o.listen.pipe);
  EXPECT_EQ(o.capture, "c.pcapng");
}

}  // namespace
}  // namespace orvsim_test
