// Opening endpoints: pipe names, busy and missing pipes, the first address
// only, starting Winsock once, and failures that leave nothing open.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/full_listener.h"
#include "support/seam.h"
#include "support/test_peer.h"
#include "transport/transport_fixture.h"
#include "wire/simulator_peer.h"

namespace orv::test {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- pipe names, seen through the seam --------------------------------------

std::mutex g_namesMutex;
// Names in the order they were opened. The vector is only cleared by SetUp of PipeNames, so names
// from earlier calls within one test stay in front of the newer ones.
std::vector<std::string> g_openedNames;
// The time-outs asked for, one entry per wait. Tests outside the PipeNames fixture share this
// vector and clear it themselves.
std::vector<DWORD> g_waits;
// How many of the next opens report a busy pipe. Each open subtracts one, even below zero, so a
// test sets it afresh before it counts on it.
std::atomic<int> g_busyOpensLeft{0};

// Stands in for the system's open: it notes the name, checks the other arguments and fails, so no
// real pipe is needed and the attempt cannot succeed.
HANDLE RecordingCreateFile(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                           DWORD disposition, DWORD flags, HANDLE templ) {
  {
    std::lock_guard<std::mutex> guard(g_namesMutex);
    g_openedNames.push_back(name);
  }
  EXPECT_EQ(access, 0xC0000000u);
  EXPECT_EQ(share, 0u);
  EXPECT_EQ(sa, nullptr);
  EXPECT_EQ(disposition, static_cast<DWORD>(OPEN_EXISTING));
  EXPECT_EQ(flags, 0x40000000u);
  EXPECT_EQ(templ, nullptr);
  // fetch_sub yields the value before the subtraction: with 3 set, the opens see 3, 2 and 1 and
  // report busy, and the fourth sees 0 and reports a missing pipe. The error is set last so that
  // nothing in between can overwrite it.
  g_platform.SetLastError(g_busyOpensLeft.fetch_sub(1) > 0 ? ERROR_PIPE_BUSY
                                                           : ERROR_FILE_NOT_FOUND);
  return INVALID_HANDLE_VALUE;
}

// Reports a free instance at once, so a busy pipe is tried again without any real delay.
BOOL RecordingWait(LPCSTR, DWORD ms) {
  std::lock_guard<std::mutex> guard(g_namesMutex);
  g_waits.push_back(ms);
  return TRUE;
}

// A wait that runs out: the error is the one a real time-out gives, but no time passes.
BOOL FailingWait(LPCSTR, DWORD ms) {
  std::lock_guard<std::mutex> guard(g_namesMutex);
  g_waits.push_back(ms);
  g_platform.SetLastError(ERROR_SEM_TIMEOUT);
  return FALSE;
}

// Counts the waits and makes them for real.
BOOL CountingWait(LPCSTR name, DWORD ms) {
  {
    std::lock_guard<std::mutex> guard(g_namesMutex);
    g_waits.push_back(ms);
  }
  // Default() is the real function; going through the seam itself would call this function again.
  // The lock is released first because the real wait can block for the whole time-out.
  return g_platform.WaitNamedPipeA.Default()(name, ms);
}

class PipeNames : public ::testing::Test {
 protected:
  void SetUp() override {
    g_openedNames.clear();
    g_waits.clear();
    g_busyOpensLeft = 0;
  }
  // The name opened for (address, service); the attempt fails.
  std::string Opened(const std::string& address, const std::string& service) {
    // ConnectEndpoint returns true when the attempt failed, here and in the tests below, which is
    // why a failure is checked with EXPECT_TRUE.
    RecordingClient* c = NewClient(TransportPipe);
    ScopedSeam open(g_platform.CreateFileA, &RecordingCreateFile);
    ScopedSeam wait(g_platform.WaitNamedPipeA, &RecordingWait);
    EXPECT_TRUE(c->ConnectEndpoint(0, address.c_str(), service.c_str(), 1024, false));
    EXPECT_EQ(c->handle, kNoHandle);
    c->Release();
    std::lock_guard<std::mutex> guard(g_namesMutex);
    // The last name, because a busy pipe is opened several times and earlier calls leave their
    // names behind. With no open at all the empty string makes the caller's comparison fail.
    return g_openedNames.empty() ? "" : g_openedNames.back();
  }
};

TEST_F(PipeNames, EachAddressAndServiceOpensItsName) {
  const std::string defaultLocal = "\\\\.\\pipe\\Orvastrell Simulator\\SimConnect";
  struct Case {
    const char* address;
    const char* service;
    std::string expected;
  };
  // An empty address and "." both mean this machine, while any other address takes the place of
  // the dot. An empty service selects the default name, on a remote host too.
  const Case cases[] = {
      {"", "", defaultLocal},
      {".", "", defaultLocal},
      {"", "Custom", "\\\\.\\pipe\\Custom"},
      {".", "Custom", "\\\\.\\pipe\\Custom"},
      {"simhost", "Custom", "\\\\simhost\\pipe\\Custom"},
      {"simhost", "", "\\\\simhost\\pipe\\Orvastrell Simulator\\SimConnect"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(Opened(k.address, k.service), k.expected)
        << "address '" << k.address << "' service '" << k.service << "'";
  }
  // SetUp left no busy opens, so all six opens reported a missing pipe, and that error must not
  // lead to a wait.
  EXPECT_TRUE(g_waits.empty()) << "a missing pipe is not waited for";
}

TEST_F(PipeNames, ANamedPipeNameIsCutAt255CharactersButTheDefaultNeverIs) {
  std::string service(300, 'n');
  // The prefix has 9 characters, so the whole name would have 309; the cut at 255 keeps 246 of the
  // 300 letters.
  std::string named = Opened("", service);
  EXPECT_EQ(named.size(), 255u);
  EXPECT_EQ(named, ("\\\\.\\pipe\\" + service).substr(0, 255));

  // The default name on this server has 2 + 400 + 37 = 439 characters, well past 255, and must
  // still arrive whole.
  std::string server(400, 's');
  std::string full = Opened(server, "");
  EXPECT_EQ(full, "\\\\" + server + "\\pipe\\Orvastrell Simulator\\SimConnect");
}

TEST_F(PipeNames, ABusyPipeIsWaitedForFiveSecondsAtATimeForAsLongAsWaitsSucceed) {
  // Three busy opens cause three waits; the fourth open reports a missing pipe, which ends the
  // attempt.
  g_busyOpensLeft = 3;
  EXPECT_EQ(Opened("", "Busy"), "\\\\.\\pipe\\Busy");
  EXPECT_EQ(g_openedNames.size(), 4u);
  EXPECT_EQ(g_waits, (std::vector<DWORD>{5000, 5000, 5000}));

  // Called by hand to empty the recorders, since the first half of the test has filled them.
  SetUp();
  // Far more busy opens than the attempt may use: if it went on after the failed wait, the count
  // of opens would show it.
  g_busyOpensLeft = 100;
  // Opened() is no use here because it installs the wait that succeeds.
  RecordingClient* c = NewClient(TransportPipe);
  {
    ScopedSeam open(g_platform.CreateFileA, &RecordingCreateFile);
    ScopedSeam wait(g_platform.WaitNamedPipeA, &FailingWait);
    EXPECT_TRUE(c->ConnectEndpoint(0, "", "Busy", 1024, false));
  }
  c->Release();
  EXPECT_EQ(g_openedNames.size(), 1u) << "a failed wait ends the attempt";
  EXPECT_EQ(g_waits.size(), 1u);
}

// ---- real pipes ----------------------------------------------------------------

TEST(PipeEndpoint, ABusyPipeIsOpenedOnceAnInstanceIsFree) {
  // With a single instance, one occupant is enough to make the pipe busy for the client.
  auto peer = TestPeer::ListenPipe(TestPeer::UniquePipeName("busy"), /*singleInstance=*/true);
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(peer->Occupy());
  g_waits.clear();
  // Frees the instance only after a delay, so that the first open finds the pipe busy and the
  // client has to wait.
  std::thread freer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    peer->FreeOccupied();
  });
  RecordingClient* c = NewClient(TransportPipe);
  bool failed;
  {
    ScopedSeam wait(g_platform.WaitNamedPipeA, &CountingWait);
    failed = c->ConnectEndpoint(0, ".", peer->Service().c_str(), 1024, false);
  }
  // Joined before the first ASSERT that follows, because an ASSERT returns from the test and
  // destroying a joinable thread ends the process.
  freer.join();
  ASSERT_FALSE(failed);
  // At least one, not exactly one: a wait that succeeds does not reserve the instance, so the next
  // open may find the pipe busy again.
  EXPECT_GE(g_waits.size(), 1u);
  int server = peer->Accept();
  ASSERT_GE(server, 0);
  // A frame sent across shows that the connection works, not merely that the open succeeded.
  ASSERT_TRUE(peer->Send(server, MakeFrame(10, 1)));
  EXPECT_TRUE(c->WaitMessages(1));
  // Successful connections in these tests end in this order: disconnect, wait until the test holds
  // the only reference, reset, release.
  c->Disconnect(ReasonOrderly, S_OK);
  EXPECT_TRUE(WaitForOnlyOurReference(c));
  c->Reset();
  c->Release();
}

TEST(PipeEndpoint, AMissingPipeFailsAtOnceWithoutAWait) {
  g_waits.clear();
  RecordingClient* c = NewClient(TransportPipe);
  {
    ScopedSeam wait(g_platform.WaitNamedPipeA, &CountingWait);
    EXPECT_TRUE(
        c->ConnectEndpoint(0, "", TestPeer::UniquePipeName("missing").c_str(), 1024, false));
  }
  EXPECT_TRUE(g_waits.empty());
  EXPECT_EQ(c->handle, kNoHandle);
  c->Release();
}

// ---- TCP ---------------------------------------------------------------------

// A port on 127.0.0.1 where nothing listens: one the system handed to a
// listener that is gone again.
std::string RefusingPort() { return TestPeer::ListenTcp(false)->Service(); }

// The lookup below is a plain function pointer and cannot capture, so the test hands it the two
// ports through these globals.
std::string g_refusingPort;
std::string g_answeringPort;

// Takes no notice of the service it is given and builds one list, with the entries for the
// refusing port ahead of those for the answering port.
int TwoEntryLookup(const char* node, const char*, const ADDRINFOA* hints, PADDRINFOA* out) {
  PADDRINFOA first = nullptr;
  PADDRINFOA second = nullptr;
  auto lookup = g_platform.getaddrinfo.Default();
  if (lookup(node, g_refusingPort.c_str(), hints, &first) != 0) return 1;
  if (lookup(node, g_answeringPort.c_str(), hints, &second) != 0) return 1;
  // A lookup may return several entries, so the second list is hung on the last of them; linking
  // it to the head would drop the rest.
  PADDRINFOA tail = first;
  while (tail->ai_next) tail = tail->ai_next;
  tail->ai_next = second;
  *out = first;
  return 0;
}

TEST(TcpEndpoint, OnlyTheFirstAddressIsTriedEvenWhenALaterOneWouldAnswer) {
  StartSockets();
  auto peer = TestPeer::ListenTcp(false);
  ASSERT_NE(peer, nullptr);
  g_refusingPort = RefusingPort();
  g_answeringPort = peer->Service();
  RecordingClient* c = NewClient(TransportSocket);
  {
    ScopedSeam lookup(g_platform.getaddrinfo, &TwoEntryLookup);
    EXPECT_TRUE(c->ConnectEndpoint(kAfInet, "127.0.0.1", "ignored", 1024, false));
  }
  EXPECT_EQ(peer->Accept(200), -1) << "the second address was never tried";
  EXPECT_EQ(c->handle, kNoHandle);
  c->Release();

  // The same lookup in the other order connects.
  std::swap(g_refusingPort, g_answeringPort);
  // This half guards the one above: it shows that the joined list is usable, so the earlier
  // failure came from the order of its entries.
  c = NewClient(TransportSocket);
  {
    ScopedSeam lookup(g_platform.getaddrinfo, &TwoEntryLookup);
    EXPECT_FALSE(c->ConnectEndpoint(kAfInet, "127.0.0.1", "ignored", 1024, false));
  }
  EXPECT_GE(peer->Accept(), 0);
  c->Disconnect(ReasonOrderly, S_OK);
  EXPECT_TRUE(WaitForOnlyOurReference(c));
  c->Reset();
  c->Release();
}

// A lookup that reports success but gives an empty list, so the result code alone does not show
// that there is an address to use.
int EmptyLookup(const char*, const char*, const ADDRINFOA*, PADDRINFOA* out) {
  *out = nullptr;
  return 0;
}

TEST(TcpEndpoint, ALookupThatFailsOrFindsNothingFailsTheAttempt) {
  StartSockets();
  RecordingClient* c = NewClient(TransportSocket);
  EXPECT_TRUE(c->ConnectEndpoint(kAfInet6, "127.0.0.1", "1", 1024, false))
      << "an IPv4 literal has no IPv6 address";
  EXPECT_TRUE(c->ConnectEndpoint(kAfInet, "127.0.0.1", "not a port", 1024, false));
  {
    ScopedSeam lookup(g_platform.getaddrinfo, &EmptyLookup);
    EXPECT_TRUE(c->ConnectEndpoint(kAfInet, "127.0.0.1", "1", 1024, false));
  }
  EXPECT_EQ(c->handle, kNoHandle);
  c->Release();
}

TEST(TcpEndpoint, APortIsADecimalNumberFrom1To65535) {
  StartSockets();
  auto peer = TestPeer::ListenTcp(false);
  ASSERT_NE(peer, nullptr);
  // For port 50000 the wrapped texts below are "115536", "6603600" and "-15536", each equal to
  // 50000 modulo 65536.
  const unsigned port = static_cast<unsigned>(std::stoul(peer->Service()));
  // Texts that a lenient lookup reads as the peer's port (wrapped modulo
  // 65536, or with a sign or white space in front), and ports no socket has.
  const std::string refused[] = {std::to_string(port + 65536),
                                 std::to_string(port + 65536u * 100),
                                 "-" + std::to_string(65536 - port),
                                 "+" + std::to_string(port),
                                 " " + std::to_string(port),
                                 "0",
                                 "65536",
                                 ""};
  RecordingClient* c = NewClient(TransportSocket);
  for (const std::string& text : refused) {
    EXPECT_TRUE(c->ConnectEndpoint(kAfInet, "127.0.0.1", text.c_str(), 1024, false))
        << "'" << text << "'";
    EXPECT_EQ(c->handle, kNoHandle);
  }
  // One check after the loop covers all the texts, since a connection made by any of them would
  // still be waiting to be accepted.
  EXPECT_EQ(peer->Accept(200), -1) << "no text reached the peer's port";
  c->Release();

  // Leading zeros leave the number decimal and in range, so they are accepted. Each text gets its
  // own client because each attempt connects.
  for (const std::string& text : {std::to_string(port), "000" + std::to_string(port)}) {
    c = NewClient(TransportSocket);
    EXPECT_FALSE(c->ConnectEndpoint(kAfInet, "127.0.0.1", text.c_str(), 1024, false))
        << "'" << text << "'";
    EXPECT_GE(peer->Accept(), 0);
    c->Disconnect(ReasonOrderly, S_OK);
    EXPECT_TRUE(WaitForOnlyOurReference(c));
    c->Reset();
    c->Release();
  }
}

std::atomic<int> g_timedOutWaits{0};
int RecordingSelect(int n, PFD_SET readable, PFD_SET writable, PFD_SET failed, PTIMEVAL limit) {
  int result = g_platform.select.Default()(n, readable, writable, failed, limit);
  // select returns 0 only when its limit passed with nothing ready, so refusals and errors are not
  // counted.
  if (result == 0) ++g_timedOutWaits;
  return result;
}

// A peer whose SYNs are dropped: the attempt gives up after the connect
// bound (about 21 s) instead of the system's own time-out (over two
// minutes on Linux), and leaves nothing open.
TEST(TcpEndpoint, AConnectThatIsNeverAnsweredFailsWithinTheBound) {
  StartSockets();
  // Taken before the listener exists, so the listener must be closed again before the counts are
  // compared.
  long handlesBefore = OpenHandleCount();
  FullListener listener;
  ASSERT_TRUE(listener.Start()) << "no listener that drops connections could be made";
  g_timedOutWaits = 0;
  RecordingClient* c = NewClient(TransportSocket);
  std::string service = listener.Service();
  std::atomic<bool> done{false};
  bool failed = false;
  // The attempt runs on its own thread so that the test can stop waiting for it. "failed" needs no
  // atomic: it is read only after the join.
  std::thread attempt([&] {
    ScopedSeam wait(g_platform.select, &RecordingSelect);
    failed = c->ConnectEndpoint(kAfInet, "127.0.0.1", service.c_str(), 1024, false);
    done = true;
  });
  // 600 steps of 100 ms give 60 s, far above the expected bound, so a slow machine does not fail
  // the test.
  for (int i = 0; i < 600 && !done; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Read before the listener is closed, because closing can itself end the attempt and set "done".
  bool withinBound = done;
  listener.Close();  // a connect still waiting is refused now
  attempt.join();
  EXPECT_TRUE(withinBound) << "the connect was still waiting after 60 s";
  EXPECT_TRUE(failed);
  // Exactly one wait ran to its limit. Zero would mean that the attempt failed for another reason,
  // such as a refusal.
  EXPECT_EQ(g_timedOutWaits.load(), 1) << "the attempt ended at the bound";
  EXPECT_EQ(c->handle, kNoHandle);
  EXPECT_EQ(OpenHandleCount(), handlesBefore);
  c->Release();
}

// ---- Winsock start-up --------------------------------------------------------

std::atomic<int> g_startups{0};
// Counts down like the busy opens above: set to 1, the first start fails and the second reaches
// the real function.
std::atomic<int> g_startupFailures{0};
int CountingStartup(WORD version, LPWSADATA data) {
  ++g_startups;
  // The low byte is the major version and the high byte the minor one, so this asks for Winsock
  // 2.0.
  EXPECT_EQ(version, 0x0002);
  if (g_startupFailures.fetch_sub(1) > 0) return WSASYSNOTREADY;
  return g_platform.WSAStartup.Default()(version, data);
}

class WinsockStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes EnsureWinsock start again even if an earlier test has already started it; WSAStartup
    // may be called repeatedly in one process.
    g_winsockStarted = false;
    g_startups = 0;
    g_startupFailures = 0;
  }
  // The seam is local to the test body and gone by now, so this is a real start, which leaves
  // Winsock ready for later tests.
  void TearDown() override { EXPECT_TRUE(EnsureWinsock()); }
};

TEST_F(WinsockStart, StartsOnceAndStaysStarted) {
  ScopedSeam startup(g_platform.WSAStartup, &CountingStartup);
  EXPECT_TRUE(EnsureWinsock());
  EXPECT_TRUE(EnsureWinsock());
  EXPECT_EQ(g_startups.load(), 1);
  EXPECT_TRUE(g_winsockStarted.load());
}

TEST_F(WinsockStart, AFailedStartLeavesTheFlagClearAndIsTriedAgain) {
  ScopedSeam startup(g_platform.WSAStartup, &CountingStartup);
  g_startupFailures = 1;
  EXPECT_FALSE(EnsureWinsock());
  EXPECT_FALSE(g_winsockStarted.load());
  EXPECT_TRUE(EnsureWinsock());
  // The failed start counts too: one call that failed and one that succeeded.
  EXPECT_EQ(g_startups.load(), 2);
}

TEST_F(WinsockStart, ThreadsStartingAtOnceStartWinsockOnce) {
  ScopedSeam startup(g_platform.WSAStartup, &CountingStartup);
  std::atomic<bool> go{false};
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The threads spin until all have been created, so that their calls overlap as far as
    // possible.
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      if (EnsureWinsock()) ++started;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  // Threads that did not perform the start themselves must also be told that it succeeded.
  EXPECT_EQ(started.load(), 8);
  EXPECT_EQ(g_startups.load(), 1);
}

// ---- failures leave nothing open ---------------------------------------------

BOOL FailingBind(HANDLE, LPOVERLAPPED_COMPLETION_ROUTINE, ULONG) {
  g_platform.SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

TEST(EndpointFailures, ThousandsOfFailedAttemptsLeaveNoHandleBehind) {
  StartSockets();
  auto tcp = TestPeer::ListenTcp(false);
  auto pipe = TestPeer::ListenPipe(TestPeer::UniquePipeName("fail"));
  ASSERT_NE(tcp, nullptr);
  ASSERT_NE(pipe, nullptr);
  std::string refusing = RefusingPort();
  std::string missingPipe = TestPeer::UniquePipeName("nobody");

  // One successful connection first, so that anything opened once per
  // process (the completion machinery) is already there.
  {
    RecordingClient* c = NewClient(TransportSocket);
    ASSERT_FALSE(c->ConnectEndpoint(kAfInet, "127.0.0.1", tcp->Service().c_str(), 1024, false));
    ASSERT_GE(tcp->Accept(), 0);
    c->Disconnect(ReasonOrderly, S_OK);
    ASSERT_TRUE(WaitForOnlyOurReference(c));
    c->Reset();
    c->Release();
  }
  // The warm-up's descriptor is closed just after its last completion.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Made after the warm-up, like the handle count below, so that both measure only the failing
  // attempts.
  SeamLeakCounter leaks;
  long before = OpenHandleCount();
  // Two failures a round, one refused connect and one missing pipe, make 1000 attempts, so even a
  // rare leak has many chances to show.
  for (int i = 0; i < 500; ++i) {
    RecordingClient* c = NewClient(TransportSocket);
    ASSERT_TRUE(c->ConnectEndpoint(kAfInet, "127.0.0.1", refusing.c_str(), 1024, false));
    c->Release();
    c = NewClient(TransportPipe);
    ASSERT_TRUE(c->ConnectEndpoint(0, "", missingPipe.c_str(), 1024, false));
    c->Release();
  }
  // Opens that succeed and then fail to bind, or to initialise the
  // connection, close what they opened.
  for (int attempt = 0; attempt < 2; ++attempt) {
    for (TestPeer* peer : {tcp.get(), pipe.get()}) {
      // Created before the failures are armed, so that the client's own memory is not the
      // allocation that fails.
      RecordingClient* c = NewClient(peer->IsPipe() ? TransportPipe : TransportSocket);
      if (attempt == 0) {
        ScopedSeam bind(g_platform.BindIoCompletionCallback, &FailingBind);
        EXPECT_TRUE(c->ConnectEndpoint(peer->Family(), peer->Address(), peer->Service().c_str(),
                                       1024, false));
      } else {
        AllocationFailer noMemory(1);
        EXPECT_TRUE(c->ConnectEndpoint(peer->Family(), peer->Address(), peer->Service().c_str(),
                                       1024, false));
      }
      EXPECT_EQ(c->handle, kNoHandle);
      EXPECT_EQ(c->recvBuffer, nullptr);
      c->Release();
      // The open itself succeeded, so the peer has a connection to accept. Reading it to its end
      // shows that the client closed its side.
      int server = peer->Accept();
      ASSERT_GE(server, 0);
      EXPECT_TRUE(peer->ReadUntilClosed(server)) << "the client end was closed";
      // The server's end is an open handle as well and would upset the final count.
      peer->Close(server);
    }
  }
  // Closing may finish a little after the calls return, so the count gets up to 200 times 10 ms,
  // about 2 s, to settle.
  for (int i = 0; i < 200 && OpenHandleCount() != before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(OpenHandleCount(), before);
  EXPECT_EQ(leaks.Outstanding(), 0);
}

}  // namespace
}  // namespace orv::test
