// Stress: 32 threads open, send, receive and close sessions in a loop for a
// bounded time (ORV_STRESS_SECONDS, default 20, 8 on Windows;
// ORV_STRESS_THREADS, default 32; ORV_STRESS_SEED picks the random plans),
// against loopback peers of their own and the in-process simulator stand-in:
// - peer workers: a peer thread per worker sends numbered frames in bursts
//   while the caller dispatches them and sends numbered messages, and the
//   connection ends cleanly, by the peer closing or resetting it at a random
//   moment, or by the caller closing it with reads and writes in flight;
// - fault workers: stand-ins that close each connection after a few
//   messages, or reset it after the Open reply;
// - host workers: a host thread attaches its hooks to the session and
//   delivers numbered messages while the stand-in sends data.
// Nothing may be lost, duplicated, torn or reordered where the rules say it
// arrives; after the run no seam block is outstanding, the descriptor count
// is the one of the start, and every host buffer went back to the host.
//
// With ORV_SOAK_SAMPLE_SECONDS set, every that many seconds the workers stop
// at the end of their iteration and the memory (RSS), descriptor and seam
// block counts are printed as one row of a table; the test fails when they
// grew beyond a small tolerance (scripts/soak).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "orvsim/server.h"
#include "reliability/stress_peer.h"
#include "reliability/wire_check.h"
#include "session/client_client.h"
#include "session/host.h"
#include "support/config_files.h"
#include "support/seam.h"
#include "support/sessions.h"
#include "wire/simulator_peer.h"
#include "wire/standin_data.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace orv {
namespace {

using Clock = std::chrono::steady_clock;
using reliability::CheckNextFrame;
using reliability::MessageParser;
using reliability::NotifyEvent;
using reliability::NumberedCalls;
using reliability::NumberedFrame;
using reliability::PeerConnection;
using reliability::PeerListener;
using reliability::U32At;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

std::chrono::milliseconds Ms(long ms) { return std::chrono::milliseconds(ms); }

// ------------------------------------------------------------ book-keeping --

struct Totals {
  std::atomic<long> sessions{0};        // opened and closed
  std::atomic<long> opensRefused{0};    // opens that failed where the peer may end at once
  std::atomic<long> frames{0};          // numbered peer frames checked
  std::atomic<long> dataFrames{0};      // stand-in data messages checked
  std::atomic<long> hostFrames{0};      // host deliveries dispatched and checked
  std::atomic<long> messages{0};        // caller messages parsed and checked by peers
  std::atomic<long> hostMessages{0};    // caller messages submitted to a host
  std::atomic<long> breaks{0};          // broken connections reported to the caller
  std::atomic<long> closedInFlight{0};  // sessions closed by the caller mid-stream
};
Totals g_totals;

std::mutex g_violationMutex;
std::vector<std::string> g_violations;
std::atomic<long> g_violationCount{0};

void Violation(const std::string& what) {
  g_violationCount.fetch_add(1);
  std::lock_guard<std::mutex> lock(g_violationMutex);
  if (g_violations.size() < 40) g_violations.push_back(what);
}

// Lets the soak's sampler stop every caller thread between two iterations.
class Gate {
 public:
  explicit Gate(int members) : members_(members) {}
  void Checkpoint() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!pause_) return;
    ++parked_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !pause_; });
    --parked_;
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    --members_;
    changed_.notify_all();
  }
  void PauseAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    pause_ = true;
    changed_.wait(lock, [&] { return parked_ == members_; });
  }
  void Resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    pause_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool pause_ = false;
  int parked_ = 0;
  int members_;
};

// ------------------------------------------------------------ the host ----

// Every buffer a host lent for a delivery, until the library gives it back.
std::mutex g_hostBuffersMutex;
std::unordered_set<void*> g_hostBuffers;

struct HostBook {
  std::mutex mutex;
  uint32_t lastSubmitted = 0;
  int allocations = 0;
};
thread_local HostBook* t_hostBook = nullptr;  // the caller thread's host
thread_local std::minstd_rand t_grant{1};

void* HostAlloc(uint32_t, uint32_t, uint32_t size) {
  // Grants most buffers, refuses some: a refused message is staged as usual.
  if (!t_hostBook || t_grant() % 4 == 0) return nullptr;
  ++t_hostBook->allocations;
  return new uint8_t[size];
}
void HostDiscard(uint32_t, uint32_t, void* message) {
  if (t_hostBook) --t_hostBook->allocations;
  delete[] static_cast<uint8_t*>(message);
}
void HostSubmit(uint32_t, uint32_t, uint32_t size, void* message) {
  auto* m = static_cast<uint8_t*>(message);
  if (t_hostBook) {
    --t_hostBook->allocations;
    uint32_t id = U32At(m, 12);
    if (U32At(m, 0) != size || id <= t_hostBook->lastSubmitted)
      Violation("host submit out of order: id " + std::to_string(id));
    t_hostBook->lastSubmitted = id;
    g_totals.hostMessages.fetch_add(1);
  }
  delete[] m;
}
void HostRelease(uint32_t, uint32_t, void* data) {
  {
    std::lock_guard<std::mutex> lock(g_hostBuffersMutex);
    if (g_hostBuffers.erase(data) != 1) {
      Violation("a host buffer was given back twice, or one never lent");
      return;
    }
  }
  delete[] static_cast<uint8_t*>(data);
}

HostHooks MakeHooks(uint32_t hostId, uint32_t serial) {
  HostHooks h{};
  h.size = sizeof(HostHooks);
  h.version = 2;
  h.hostId = hostId;
  h.serial = serial;
  h.alloc = reinterpret_cast<uintptr_t>(&HostAlloc);
  h.discard = reinterpret_cast<uintptr_t>(&HostDiscard);
  h.submit = reinterpret_cast<uintptr_t>(&HostSubmit);
  h.release = reinterpret_cast<uintptr_t>(&HostRelease);
  return h;
}

// --------------------------------------------------- the peer workers -----

// What the session recorded when its connection went down (and the result
// of the call that showed it, when there was one).
std::string Why(HANDLE h, HRESULT hr = S_OK) {
  auto* s = reinterpret_cast<ClientClient*>(h);
  char result[32] = "";
  if (hr != S_OK) {
    std::snprintf(result, sizeof result, "result 0x%08X; ", static_cast<unsigned>(hr));
  }
  char text[160];
  std::snprintf(text, sizeof text, " (%sreason %u, recorded 0x%08X, error %u)", result,
                s->failed.load(), static_cast<unsigned>(s->failureResult.load()),
                s->lastError.load());
  return text;
}

#ifdef _WIN32
constexpr bool kWinePipeCloseDrops = true;
#else
constexpr bool kWinePipeCloseDrops = false;
#endif

enum class Ending { Clean, PeerClose, PeerAbort, ClientClose };
const char* Name(Ending e) {
  switch (e) {
    case Ending::Clean: return "clean";
    case Ending::PeerClose: return "peer close";
    case Ending::PeerAbort: return "peer reset";
    default: return "caller close";
  }
}

struct Plan {
  uint32_t tag = 0;
  int frames = 0;    // frames the peer means to send
  int cutAt = 0;     // PeerClose/PeerAbort: frames sent before the end
  int messages = 0;  // data calls the caller makes
  int burstMax = 1;
  Ending ending = Ending::Clean;
  uint32_t seed = 0;
};

struct Report {
  std::string error;
  int framesSent = 0;
  std::vector<uint32_t> ids;  // send ids parsed, in order (checked by the parser)
  bool endedWrites = false;
};

// One caller thread and its peer thread, which serves one session at a time
// as the caller's plan says.
class PeerWorker {
 public:
  PeerWorker(std::unique_ptr<PeerListener> listener, int section, const char* kind)
      : listener_(std::move(listener)),
        section_(section),
        kind_(kind),
        peer_([this] { PeerLoop(); }) {}
  ~PeerWorker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    peer_.join();
  }
  std::string Service() const { return listener_->Service(); }

  // One session, on the caller's thread.
  void Iterate(std::mt19937& rng, NotifyEvent& event, uint32_t tag);

 private:
  void PeerLoop();
  void Serve(const Plan& plan);
  void Post(Report r) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      report_ = std::move(r);
    }
    changed_.notify_all();
  }
  bool ReportReady() {
    std::lock_guard<std::mutex> lock(mutex_);
    return report_.has_value();
  }
  bool PeerEndedWrites(uint32_t tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    return endedWrites_ == tag;
  }

  std::unique_ptr<PeerListener> listener_;
  const int section_;
  const char* const kind_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Plan> plan_;
  std::optional<Report> report_;
  uint32_t endedWrites_ = 0;  // the tag of the session whose writes the peer ended
  bool quit_ = false;
  std::thread peer_;
};

void PeerWorker::PeerLoop() {
  for (;;) {
    Plan plan;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return quit_ || plan_.has_value(); });
      if (quit_) return;
      plan = *plan_;
      plan_.reset();
    }
    Serve(plan);
  }
}

void PeerWorker::Serve(const Plan& plan) {
  Report r;
  std::unique_ptr<PeerConnection> conn = listener_->Accept(10000);
  if (!conn) {
    r.error = "no client came";
    Post(std::move(r));
    return;
  }
  std::mt19937 rng(plan.seed);
  MessageParser parser;
  std::vector<uint8_t> buffer(65536);
  const int target = plan.ending == Ending::PeerClose || plan.ending == Ending::PeerAbort
                         ? plan.cutAt
                         : plan.frames;
  bool ended = false;  // the caller closed its end
  bool posted = false;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  auto finish = [&](bool endWrites) {
    r.endedWrites = endWrites;
    r.ids = parser.ids();
    Post(r);
    posted = true;
  };
  while (!posted) {
    long n = conn->Receive(buffer.data(), buffer.size(), r.framesSent < target ? 0 : 5);
    if (n > 0 && !parser.Append(buffer.data(), static_cast<size_t>(n))) {
      r.error = "peer: " + parser.error();
      conn->Abort();
      finish(false);
      break;
    }
    if (n < 0) ended = true;
    if (!ended && r.framesSent < target) {
      int burst = std::min<int>(1 + static_cast<int>(rng() % plan.burstMax), target - r.framesSent);
      std::vector<uint8_t> bytes;
      for (int i = 0; i < burst; ++i) {
        uint32_t size = rng() % 8 == 0 ? 2000 + rng() % 6000 : 20 + rng() % 400;
        auto f = NumberedFrame(plan.tag, static_cast<uint32_t>(r.framesSent + i + 1), size);
        bytes.insert(bytes.end(), f.begin(), f.end());
      }
      if (!conn->SendAll(bytes.data(), bytes.size())) {
        ended = true;
      } else {
        r.framesSent += burst;
      }
      if (rng() % 4 == 0) std::this_thread::sleep_for(Ms(rng() % 3));
    }
    switch (plan.ending) {
      case Ending::Clean:
        if (r.framesSent == target &&
            parser.ids().size() >= static_cast<size_t>(plan.messages) + 1) {
          conn->EndWrites();
          {
            std::lock_guard<std::mutex> lock(mutex_);
            endedWrites_ = plan.tag;
          }
          finish(true);
        }
        break;
      case Ending::PeerClose:
        if (r.framesSent == target) {
          conn->EndWrites();
          finish(true);
        }
        break;
      case Ending::PeerAbort:
        if (r.framesSent == target) {
          conn->Abort();
          finish(true);
        }
        break;
      case Ending::ClientClose:
        if (ended) finish(false);
        break;
    }
    if (!posted && (ended && plan.ending != Ending::ClientClose)) {
      r.error = std::string("peer: the caller went away in a ") + Name(plan.ending) +
                " session (frames sent " + std::to_string(r.framesSent) + ", messages " +
                std::to_string(parser.ids().size()) + ")";
      finish(false);
    }
    if (!posted && Clock::now() > deadline) {
      r.error = std::string("peer: stalled in a ") + Name(plan.ending) + " session (frames sent " +
                std::to_string(r.framesSent) + " of " + std::to_string(target) + ", messages " +
                std::to_string(parser.ids().size()) + " of " + std::to_string(plan.messages + 1) +
                ")";
      finish(false);
    }
  }
  // Reads on until the caller closes, so that an orderly end is not turned
  // into a reset by unread bytes.
  auto drainUntil = Clock::now() + std::chrono::seconds(10);
  while (!ended && Clock::now() < drainUntil) {
    if (conn->Receive(buffer.data(), buffer.size(), 20) < 0) ended = true;
  }
}

void PeerWorker::Iterate(std::mt19937& rng, NotifyEvent& event, uint32_t tag) {
  Plan plan;
  plan.tag = tag;
  plan.frames = static_cast<int>(rng() % 60);
  plan.messages = static_cast<int>(rng() % 40);
  plan.burstMax = 1 + static_cast<int>(rng() % 12);
  plan.ending = static_cast<Ending>(rng() % 4);
  plan.cutAt = plan.frames ? static_cast<int>(rng() % (plan.frames + 1)) : 0;
  plan.seed = static_cast<uint32_t>(rng());
  const bool peerEnds = plan.ending == Ending::PeerClose || plan.ending == Ending::PeerAbort;
  // Under Wine, the end of a pipe's server can drop bytes the client has not
  // read yet, and the client's next write then fails: the break can come
  // before the last frames (see the checks at the end).
  const bool pipeDrops = kWinePipeCloseDrops && std::strcmp(kind_, "pipe") == 0;
  // ClientClose: the moment of the close.
  const int closeAtCalls = plan.messages ? static_cast<int>(rng() % (plan.messages + 1)) : 0;
  const int closeAtFrames = plan.frames ? static_cast<int>(rng() % (plan.frames + 1)) : 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    report_.reset();
    plan_ = plan;
  }
  changed_.notify_all();
  std::string what = std::string(Name(plan.ending)) + " " + kind_ + " session " +
                     std::to_string(tag >> 20) + "/" + std::to_string(tag & 0xFFFFF);

  HANDLE h = nullptr;
  HRESULT open =
      SimConnect_Open(&h, "stress", nullptr, 0, event.handle(), static_cast<DWORD>(section_));
  std::vector<uint32_t> okIds;
  std::string endNote;  // how the session's connection ended, taken before the close
  int made = 0, frames = 0;
  bool broken = false;
  NumberedCalls calls;
  if (open == S_OK) {
    okIds.push_back(1);
    auto start = Clock::now();
    auto deadline = start + std::chrono::seconds(20);
    auto lastProbe = start;
    for (;;) {
      bool busy = false;
      // A few calls at a time, as long as the plan has calls left.
      int batch = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < batch && made < plan.messages; ++i, ++made) {
        uint32_t id = calls.nextId;
        HRESULT hr;
        switch (rng() % 3) {
          case 0: hr = calls.AddDatum(h); break;
          case 1: hr = calls.Request(h); break;
          default: hr = calls.SetData(h, 4 + rng() % 3000); break;
        }
        busy = true;
        if (hr == S_OK) {
          if (broken) Violation(what + ": a call returned S_OK after the break was reported");
          okIds.push_back(id);
        } else {
          if (!peerEnds) Violation(what + ": a call failed on a healthy connection" + Why(h, hr));
          broken = true;
        }
      }
      // Everything that has arrived.
      for (int i = 0; i < 64; ++i) {
        void* m = nullptr;
        DWORD size = 0;
        HRESULT hr = SimConnect_GetNextDispatch(h, &m, &size);
        if (hr == E_FAIL) break;
        busy = true;
        if (hr != S_OK) {
          if (!broken) g_totals.breaks.fetch_add(1);
          broken = true;
          if (plan.ending == Ending::ClientClose ||
              (plan.ending == Ending::Clean && frames < plan.frames && !pipeDrops)) {
            Violation(what + ": the connection broke early" + Why(h, hr));
          }
          break;
        }
        std::string why;
        if (!CheckNextFrame(m, size, tag, &frames, &why)) Violation(what + ": " + why);
      }
      bool callsDone = made >= plan.messages;
      if (plan.ending == Ending::ClientClose) {
        if (made >= closeAtCalls && frames >= closeAtFrames) break;
      } else if (broken && (callsDone || peerEnds)) {
        break;
      } else if (callsDone && Clock::now() - lastProbe > Ms(50) &&
                 (plan.ending == Ending::Clean ? PeerEndedWrites(tag) : ReportReady())) {
        // The peer has ended: a data call reports the break as well, and
        // none returns S_OK after it.
        lastProbe = Clock::now();
        if (calls.Request(h) == S_OK) {
          if (broken) Violation(what + ": a probe returned S_OK after the break");
        } else {
          if (!broken) g_totals.breaks.fetch_add(1);
          broken = true;
        }
      }
      if (Clock::now() > deadline) {
        Violation(what + ": stalled (frames " + std::to_string(frames) + " of " +
                  std::to_string(plan.frames) + ", calls " + std::to_string(made) + ")");
        break;
      }
      if (!busy) event.Wait(5);
    }
    endNote = Why(h);
    if (SimConnect_Close(h) != S_OK) Violation(what + ": closing failed");
    g_totals.sessions.fetch_add(1);
    if (plan.ending == Ending::ClientClose) g_totals.closedInFlight.fetch_add(1);
  } else if (peerEnds || (plan.ending == Ending::Clean && plan.messages == 0)) {
    // The peer may end the connection as soon as the Open message is in;
    // an open that sees the connection go down reports it.
    g_totals.opensRefused.fetch_add(1);
  } else {
    Violation(what + ": open failed with " + std::to_string(open));
  }

  Report r;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return report_.has_value(); })) {
      Violation(what + ": the peer never reported");
      return;
    }
    r = *report_;
  }
  if (!r.error.empty()) Violation(what + ": " + r.error);
  g_totals.messages.fetch_add(static_cast<long>(r.ids.size()));
  g_totals.frames.fetch_add(frames);
  if (open != S_OK) return;
  size_t arrived = r.ids.size();
  switch (plan.ending) {
    case Ending::Clean: {
      // Every message sent arrived, once, in order; every frame was handed out.
      std::string counts = std::to_string(arrived) + " of " + std::to_string(okIds.size()) +
                           " messages, " + std::to_string(frames) + " of " +
                           std::to_string(plan.frames) + " frames (" +
                           std::to_string(r.framesSent) + " sent)";
      if (arrived < okIds.size() || frames > plan.frames || (frames < plan.frames && !pipeDrops)) {
        Violation(what + ": " + counts + endNote);
      }
      break;
    }
    case Ending::PeerClose:
      // Everything sent before an orderly close is handed out. (Under Wine
      // closing a pipe's server end can drop bytes the client has not read
      // yet, so there a pipe's close counts as an abort.)
      if (frames > r.framesSent) {
        Violation(what + ": more frames handed out than sent");
      } else if (frames < r.framesSent && !pipeDrops) {
        Violation(what + ": " + std::to_string(frames) + " frames handed out, " +
                  std::to_string(r.framesSent) + " sent before the close" + endNote);
      }
      break;
    case Ending::PeerAbort:
    case Ending::ClientClose:
      if (frames > r.framesSent) Violation(what + ": more frames handed out than sent");
      break;
  }
  if (arrived > static_cast<size_t>(calls.nextId - 1))
    Violation(what + ": the peer parsed messages nobody sent");
}

// ------------------------------------------------- stand-in workers -------

struct StandIns {
  orvsim::Log log{[](const std::string&) {}};
  std::unique_ptr<orvsim::Server> healthy, closing, resetting;
  uint32_t hostId = 4242;

  static orvsim::Options Base() {
    orvsim::Options o;
    o.pipe = false;
    o.registry = false;
    o.rate = 250;
    return o;
  }
  bool Start(std::string* error) {
    orvsim::Options h = Base();
    h.hostId = hostId;
    orvsim::Options c = Base();
    c.closeAfter = 6;
    orvsim::Options r = Base();
    r.reset = true;
    healthy = std::make_unique<orvsim::Server>(h, &log);
    closing = std::make_unique<orvsim::Server>(c, &log);
    resetting = std::make_unique<orvsim::Server>(r, &log);
    return healthy->Start(error) && closing->Start(error) && resetting->Start(error);
  }
  void Stop() {
    for (auto* s : {healthy.get(), closing.get(), resetting.get()})
      if (s) s->Stop();
  }
};

// Sections of the settings file for the stand-ins.
constexpr int kHealthySection = 1001, kClosingSection = 1002, kResettingSection = 1003;

// The stand-in sessions define and request one counter; their set-data calls
// go to another definition, so that nobody overwrites the counter.
constexpr DWORD kCounterDefinition = 7, kCounterRequest = 7;
HRESULT DefineAndRequestCounter(HANDLE h, HRESULT* request) {
  HRESULT hr =
      SimConnect_AddToDataDefinition(h, kCounterDefinition, "STRESS COUNTER", "number", 4, 0.0f, 0);
  *request =
      SimConnect_RequestDataOnSimObject(h, kCounterRequest, kCounterDefinition, 0, 3, 0, 0, 0, 0);
  return hr;
}

// A stand-in data message of that request: its one 64-bit value is the
// simulated frame number, so it rises from message to message.
bool CheckData(const void* m, DWORD size, double* value, std::string* why) {
  namespace data = orv::standin;
  constexpr uint32_t kSize = data::kDataHeaderSize + 8;
  if (size != kSize || U32At(m, 0) != kSize ||
      U32At(m, data::kDataRequestIdOffset) != kCounterRequest ||
      U32At(m, data::kDataDefineIdOffset) != kCounterDefinition ||
      U32At(m, data::kDataCountOffset) != 1) {
    *why = "a data message of " + std::to_string(size) + " bytes does not match its request";
    return false;
  }
  std::memcpy(value, static_cast<const uint8_t*>(m) + data::kDataHeaderSize, 8);
  return true;
}

// Any other message the stand-in sends in these sessions: a data message
// whose value rises above *last, or its answer to a request for a
// definition these sessions never define.
void CheckNextData(const void* m, DWORD size, uint32_t id, double* last, const std::string& what) {
  if (id == ORVASTRELL_RECV_ID_EXCEPTION) {
    if (size != ORVASTRELL_RECEIVED_EXCEPTION_SIZE ||
        U32At(m, 12) != ORVASTRELL_STANDIN_EXCEPTION_UNKNOWN_DEFINITION)
      Violation(what + ": an exception that no call asked for");
    return;
  }
  double value = 0;
  std::string why;
  if (id != 8 || !CheckData(m, size, &value, &why)) {
    Violation(what + ": " + (why.empty() ? "unexpected message " + std::to_string(id) : why));
    return;
  }
  if (value <= *last) Violation(what + ": data out of order");
  *last = value;
  g_totals.dataFrames.fetch_add(1);
}

// Fault stand-ins: the connection ends by the stand-in's doing.
void FaultIteration(std::mt19937& rng, NotifyEvent& event, int iteration) {
  bool reset = rng() % 2 == 0;
  std::string what =
      std::string(reset ? "reset" : "closing") + " stand-in session " + std::to_string(iteration);
  HANDLE h = nullptr;
  HRESULT open = SimConnect_Open(&h, "stress fault", nullptr, 0, event.handle(),
                                 reset ? kResettingSection : kClosingSection);
  if (open != S_OK) {
    g_totals.opensRefused.fetch_add(1);
    return;
  }
  bool broken = false;
  auto check = [&](HRESULT hr) {
    if (hr == S_OK && broken) Violation(what + ": S_OK after the break was reported");
    if (hr != S_OK) broken = true;
  };
  HRESULT request = S_OK;
  check(DefineAndRequestCounter(h, &request));
  check(request);
  double last = -1;
  int replies = 0;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  int sets = 0;
  while (Clock::now() < deadline) {
    void* m = nullptr;
    DWORD size = 0;
    HRESULT hr = SimConnect_GetNextDispatch(h, &m, &size);
    if (hr == S_OK) {
      uint32_t id = U32At(m, 8);
      if (id == 2) {
        if (size != orv::peer::kOpenReplySize || ++replies > 1)
          Violation(what + ": a bad Open reply");
      } else {
        CheckNextData(m, size, id, &last, what);
      }
      continue;
    }
    if (hr != E_FAIL) {
      if (!broken) g_totals.breaks.fetch_add(1);
      broken = true;
      if (rng() % 2) break;
    }
    if (sets < 8) {
      double v[1] = {static_cast<double>(sets)};
      check(SimConnect_SetDataOnSimObject(h, 1, 0, 0, 1, 8, v));
      ++sets;
    } else if (broken) {
      break;
    } else {
      // Writes go on, so that a fault that shows first on a write (one
      // that fails as it is issued) is met as well as one on a read.
      check(SimConnect_RequestDataOnSimObject(h, 2, 2, 0, 1, 0, 0, 0, 0));
    }
    event.Wait(3);
  }
  if (!broken) {
    Violation(what + ": the stand-in's fault never showed (Open replies " +
              std::to_string(replies) + ", data " + std::to_string(last) + ")");
  }
  if (SimConnect_Close(h) != S_OK) Violation(what + ": closing failed");
  g_totals.sessions.fetch_add(1);
}

// The host side of one session: attaches, then delivers numbered messages.
class HostThread {
 public:
  HostThread(uint32_t hostId, uint32_t serial, uint32_t tag, int count, uint32_t seed)
      : thread_([=, this] { Run(hostId, serial, tag, count, seed); }) {}
  ~HostThread() { thread_.join(); }
  bool Done() const { return done_.load(); }
  bool Attached() const { return attached_.load(); }

 private:
  void Run(uint32_t hostId, uint32_t serial, uint32_t tag, int count, uint32_t seed) {
    std::mt19937 rng(seed);
    HostHooks wrong = MakeHooks(hostId + 1, serial);
    HostHooks hooks = MakeHooks(hostId, serial);
    if (OnHostAttach(&wrong) != 0) Violation("a host attached to ids that name no session");
    if (OnHostAttach(&hooks) != 1) Violation("the host could not attach");
    if (OnHostAttach(&hooks) != 0) Violation("the host attached twice");
    attached_ = true;
    for (int i = 1; i <= count; ++i) {
      uint32_t size = 12 + rng() % 500;
      if (size < reliability::kFrameHeader) size = reliability::kFrameHeader;
      auto frame = NumberedFrame(tag, static_cast<uint32_t>(i), size);
      auto* buffer = new uint8_t[frame.size()];
      std::memcpy(buffer, frame.data(), frame.size());
      {
        std::lock_guard<std::mutex> lock(g_hostBuffersMutex);
        g_hostBuffers.insert(buffer);
      }
      OnHostDeliver(hostId, serial, static_cast<uint32_t>(frame.size()), buffer);
      if (rng() % 3 == 0) std::this_thread::yield();
    }
    done_ = true;
  }
  std::atomic<bool> done_{false};
  std::atomic<bool> attached_{false};
  std::thread thread_;
};

void HostIteration(std::mt19937& rng, NotifyEvent& event, uint32_t hostId, uint32_t tag) {
  std::string what = "host session " + std::to_string(tag);
  HostBook book;
  t_hostBook = &book;
  t_grant.seed(rng());
  HANDLE h = nullptr;
  HRESULT open = SimConnect_Open(&h, "stress host", nullptr, 0, event.handle(), kHealthySection);
  if (open != S_OK) {
    Violation(what + ": open failed with " + std::to_string(open));
    t_hostBook = nullptr;
    return;
  }
  NumberedCalls calls;
  auto ok = [&](HRESULT hr) {
    if (hr != S_OK) Violation(what + ": a call failed on a healthy connection");
  };
  HRESULT request = S_OK;
  ok(DefineAndRequestCounter(h, &request));
  ok(request);
  const int deliveries = 5 + static_cast<int>(rng() % 40);
  const bool closeEarly = rng() % 3 == 0;  // close with deliveries still queued
  std::unique_ptr<HostThread> host;
  int hostFrames = 0, replies = 0;
  double last = -1;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    void* m = nullptr;
    DWORD size = 0;
    HRESULT hr = SimConnect_GetNextDispatch(h, &m, &size);
    if (hr == S_OK) {
      uint32_t id = U32At(m, 8);
      std::string why;
      if (id == 2) {
        if (size != orv::peer::kOpenReplySize || ++replies > 1)
          Violation(what + ": a bad Open reply");
        // Handing out the reply registered the session with the host.
        uint32_t serial = reinterpret_cast<ClientClient*>(h)->serial.load();
        host = std::make_unique<HostThread>(hostId, serial, tag, deliveries, rng());
      } else if (id == reliability::kFrameId) {
        if (!CheckNextFrame(m, size, tag, &hostFrames, &why, "host message")) {
          Violation(what + ": " + why);
        } else {
          g_totals.hostFrames.fetch_add(1);
        }
      } else {
        CheckNextData(m, size, id, &last, what);
      }
    } else if (hr != E_FAIL) {
      Violation(what + ": the healthy stand-in's connection broke, result " + std::to_string(hr));
      break;
    } else {
      event.Wait(2);
    }
    // Calls race the host's attachment; some go to its buffers.
    if (rng() % 4 == 0) {
      if (rng() % 2) {
        ok(calls.SetData(h, 4 + rng() % 200));
      } else {
        ok(calls.Request(h));
      }
    }
    if (host && host->Done() && (closeEarly || hostFrames == deliveries)) break;
    if (Clock::now() > deadline) {
      Violation(what + ": stalled (host messages " + std::to_string(hostFrames) + " of " +
                std::to_string(deliveries) + ")");
      break;
    }
  }
  host.reset();  // joins: no delivery races the close
  if (SimConnect_Close(h) != S_OK) Violation(what + ": closing failed");
  if (book.allocations != 0) Violation(what + ": a granted host buffer was never submitted");
  t_hostBook = nullptr;
  g_totals.sessions.fetch_add(1);
  if (closeEarly) g_totals.closedInFlight.fetch_add(1);
}

// ------------------------------------------------------------- samples ----

long ResidentKb() {
#ifdef _WIN32
  return 0;
#else
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
#endif
}

class Stress : public test::ConfigFiles {};

TEST_F(Stress, ManyThreadsOpenSendReceiveAndCloseSessions) {
#ifdef _WIN32
  const int defaultSeconds = 8;
#else
  const int defaultSeconds = 20;
#endif
  const int seconds = EnvInt("ORV_STRESS_SECONDS", defaultSeconds);
  const int threads = EnvInt("ORV_STRESS_THREADS", 32);
  const int sampleSeconds = EnvInt("ORV_SOAK_SAMPLE_SECONDS", 0);
  const uint32_t seed =
      static_cast<uint32_t>(EnvInt("ORV_STRESS_SEED", static_cast<int>(std::random_device{}())));
  std::printf("[ stress ] %d s, %d threads, seed %u (ORV_STRESS_SEED)\n", seconds, threads, seed);

  StandIns standIns;
  std::string error;
  ASSERT_TRUE(standIns.Start(&error)) << error;

  // Worker w: kinds in a fixed rotation; peer workers get a listener and a
  // settings section of their own.
  enum Kind { Tcp4Peer, Tcp6Peer, PipePeer, Fault, Host };
  const Kind rotation[8] = {Tcp4Peer, Tcp4Peer, Tcp6Peer, PipePeer,
                            PipePeer, Tcp4Peer, Fault,    Host};
  std::vector<Kind> kinds;
  std::vector<std::unique_ptr<PeerWorker>> peers(static_cast<size_t>(threads));
  std::string cfg;
  for (int w = 0; w < threads; ++w) {
    Kind k = rotation[w % 8];
    kinds.push_back(k);
    if (k == Fault || k == Host) continue;
    std::unique_ptr<PeerListener> l;
    int section = w + 1;
    if (k == PipePeer) {
      l = PeerListener::Open(PeerListener::Pipe,
                             "orv-stress-" + std::to_string(w) + "-" + std::to_string(seed));
      cfg += "[SimConnect." + std::to_string(section) +
             "]\nProtocol=Pipe\nPort=" + (l ? l->Service() : std::string()) + "\n";
    } else {
      bool v6 = k == Tcp6Peer;
      l = PeerListener::Open(v6 ? PeerListener::Tcp6 : PeerListener::Tcp4, "");
      cfg += "[SimConnect." + std::to_string(section) + "]\nProtocol=" + (v6 ? "IPv6" : "IPv4") +
             "\nAddress=" + (v6 ? "::1" : "127.0.0.1") +
             "\nPort=" + (l ? l->Service() : std::string()) + "\n";
    }
    ASSERT_TRUE(l) << "listener for worker " << w;
    peers[static_cast<size_t>(w)] = std::make_unique<PeerWorker>(std::move(l), section,
                                                                 k == PipePeer   ? "pipe"
                                                                 : k == Tcp6Peer ? "tcp6"
                                                                                 : "tcp4");
  }
  auto standInSection = [&](int section, uint16_t port) {
    cfg += "[SimConnect." + std::to_string(section) +
           "]\nProtocol=IPv4\nAddress=127.0.0.1\nPort=" + std::to_string(port) + "\n";
  };
  standInSection(kHealthySection, standIns.healthy->ipv4Port());
  standInSection(kClosingSection, standIns.closing->ipv4Port());
  standInSection(kResettingSection, standIns.resetting->ipv4Port());
  Put(test::Current, cfg);

  std::vector<std::unique_ptr<NotifyEvent>> events;
  for (int w = 0; w < threads; ++w) events.push_back(std::make_unique<NotifyEvent>());

  // Start what the process keeps, then take the counts of the start.
  test::WarmRegistry();
  test::SeamLeakCounter leaks;
  {
    std::mt19937 rng(seed);
    HostIteration(rng, *events[0], standIns.hostId, 0xFFFF);
  }
  auto quiesce = [&](long handles, int ms) {
    auto until = Clock::now() + Ms(ms);
    while (Clock::now() < until) {
      if (leaks.Outstanding() == 0 && (handles < 0 || test::OpenHandleCount() == handles)) return;
      std::this_thread::sleep_for(Ms(10));
    }
  };
  quiesce(-1, 10000);
  ASSERT_EQ(leaks.Outstanding(), 0);
  std::this_thread::sleep_for(Ms(200));  // the stand-in's connection threads end
  const long handles = test::OpenHandleCount();
  const long rss = ResidentKb();

  Gate gate(threads);
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < threads; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937 rng(seed + static_cast<uint32_t>(w) * 7919u);
      NotifyEvent& event = *events[static_cast<size_t>(w)];
      for (uint32_t i = 1; !stop.load(); ++i) {
        uint32_t tag = static_cast<uint32_t>(w) << 20 | (i & 0xFFFFF);
        switch (kinds[static_cast<size_t>(w)]) {
          case Fault: FaultIteration(rng, event, static_cast<int>(i)); break;
          case Host: HostIteration(rng, event, standIns.hostId, tag); break;
          default: peers[static_cast<size_t>(w)]->Iterate(rng, event, tag); break;
        }
        gate.Checkpoint();
      }
      gate.Leave();
    });
  }

  struct Sample {
    int minute;
    long rssKb, handles, blocks, sessions;
  };
  std::vector<Sample> samples;
  auto end = Clock::now() + std::chrono::seconds(seconds);
  if (sampleSeconds > 0) {
    std::printf("[ soak ] %8s %10s %8s %8s %10s\n", "elapsed", "rss KiB", "handles", "blocks",
                "sessions");
    samples.push_back({0, rss, handles, 0, 0});
    std::printf("[ soak ] %7ds %10ld %8ld %8ld %10ld\n", 0, rss, handles, 0L, 0L);
    std::fflush(stdout);
    auto next = Clock::now() + std::chrono::seconds(sampleSeconds);
    int elapsed = 0;
    while (next <= end) {
      std::this_thread::sleep_until(next);
      elapsed += sampleSeconds;
      gate.PauseAll();
      quiesce(handles, 10000);
      Sample s{elapsed, ResidentKb(), test::OpenHandleCount(), leaks.Outstanding(),
               g_totals.sessions.load()};
      samples.push_back(s);
      std::printf("[ soak ] %7ds %10ld %8ld %8ld %10ld\n", s.minute, s.rssKb, s.handles, s.blocks,
                  s.sessions);
      std::fflush(stdout);
      gate.Resume();
      next += std::chrono::seconds(sampleSeconds);
    }
  }
  std::this_thread::sleep_until(end);
  stop = true;
  for (auto& t : workers) t.join();

  quiesce(handles, 10000);
  if (sampleSeconds > 0) {
    Sample s{seconds, ResidentKb(), test::OpenHandleCount(), leaks.Outstanding(),
             g_totals.sessions.load()};
    samples.push_back(s);
    std::printf("[ soak ] %7ds %10ld %8ld %8ld %10ld\n", s.minute, s.rssKb, s.handles, s.blocks,
                s.sessions);
  }
  EXPECT_EQ(leaks.Outstanding(), 0) << "seam blocks still held after every session closed";
  EXPECT_EQ(test::OpenHandleCount(), handles) << "descriptors or handles of the start";
  peers.clear();
  standIns.Stop();
  {
    std::lock_guard<std::mutex> lock(g_hostBuffersMutex);
    EXPECT_TRUE(g_hostBuffers.empty()) << g_hostBuffers.size() << " host buffers never given back";
  }
  std::printf(
      "[ stress ] sessions %ld (closed mid-stream %ld, opens refused by a failing peer %ld),"
      " breaks reported %ld, frames checked %ld, stand-in data %ld, host deliveries %ld,"
      " messages checked %ld, host submits %ld, violations %ld\n",
      g_totals.sessions.load(), g_totals.closedInFlight.load(), g_totals.opensRefused.load(),
      g_totals.breaks.load(), g_totals.frames.load(), g_totals.dataFrames.load(),
      g_totals.hostFrames.load(), g_totals.messages.load(), g_totals.hostMessages.load(),
      g_violationCount.load());
  for (const auto& v : g_violations) ADD_FAILURE() << v << " (seed " << seed << ")";
  EXPECT_GT(g_totals.sessions.load(), threads);
  EXPECT_GT(g_totals.frames.load(), 0);
  if (threads >= 8) {
    EXPECT_GT(g_totals.hostFrames.load(), 0);
  }

  if (samples.size() >= 2) {
    // Flat: descriptors and seam blocks as at the start, memory within 16 MiB
    // or a tenth of the first sample, whichever is more.
    const Sample& first = samples.front();
    for (const Sample& s : samples) {
      EXPECT_EQ(s.handles, first.handles) << "descriptors at " << s.minute << " s";
      EXPECT_EQ(s.blocks, 0) << "seam blocks at " << s.minute << " s";
    }
    long tolerance = std::max(16L * 1024, first.rssKb / 10);
    EXPECT_LE(samples.back().rssKb - samples[1].rssKb, tolerance)
        << "memory grew from " << samples[1].rssKb << " KiB to " << samples.back().rssKb << " KiB";
  }
}

}  // namespace
}  // namespace orv
