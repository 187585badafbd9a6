// Attachment to a host process: a fake host inside this test program exports
// the two functions the detection looks up, watches the posted announcements
// and plays the host's side of attachment and delivery.
#include "session/host.h"
#include "session/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <string>
#include <vector>

#include "OrvastrellSimConnect.h"
#include "support/fake_connection.h"
#include "support/call_log.h"
#include "support/seam.h"
#include "wire/message_format.h"

#ifdef _WIN32
// The lookup is by name in this program's own module, so both functions have to be exported from
// the test executable as they would be from a real host.
#define FAKE_HOST_EXPORT __declspec(dllexport)
#else
#define FAKE_HOST_EXPORT __attribute__((visibility("default")))
#endif

namespace {
// What the two exported functions answer. The detection test sets both for each case and puts them
// back to null and 0 at its end, so later tests see a host without a window.
HWND g_hostWindow = nullptr;
DWORD g_hostProcessId = 0;
}  // namespace

// C linkage keeps the exported name unmangled; a C++ name would not match the string passed to
// GetProcAddress.
extern "C" FAKE_HOST_EXPORT HWND FlightSimGetMainHwnd() { return g_hostWindow; }
extern "C" FAKE_HOST_EXPORT DWORD FlightSimGetProcessId() { return g_hostProcessId; }

namespace orv {
namespace {

using test::Bytes;
using test::ByteWriter;
using test::CallLog;
using test::FakeConnection;
using test::ReadU32;
using test::Received;
using test::ScopedSeam;

// Decimal text for numbers and pointers alike. Logged calls and expected strings both go through
// it, so they can be compared as plain strings.
std::string Num(uintptr_t v) { return std::to_string(v); }
template <typename T>
std::string Ptr(T* p) {
  return Num(reinterpret_cast<uintptr_t>(p));
}

// Stands in for the real post and reports success without sending anything, which is why invented
// window handles can be used. The casts make each argument one unsigned number in the log.
BOOL LogPost(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  CallLog::Add("post " + Ptr(w) + " " + Num(m) + " " + Num(wp) + " " +
               Num(static_cast<uintptr_t>(lp)));
  return TRUE;
}
FARPROC NoProc(HMODULE, LPCSTR) { return nullptr; }
BOOL NoModule(DWORD, LPCSTR, HMODULE* m) {
  *m = nullptr;
  return FALSE;
}

// An invented handle: it is compared and logged, but with LogPost in place no window has to exist
// behind it.
const HWND kMainWindow = reinterpret_cast<HWND>(uintptr_t{0x1234});

// The log line LogPost writes for an announcement. For kMainWindow it reads "post 4660 273 131114"
// followed by the pointer, which is the module handle on detection and the registration record
// once the host id is known.
std::string Announcement(HWND window, const void* lParam) {
  return "post " + Ptr(window) + " " + Num(WM_COMMAND) + " " + Num(0x2002A) + " " + Ptr(lParam);
}

TEST(HostDetectionTest, AnnouncesItselfOnlyInsideTheSimulatorsProcess) {
  ScopedSeam post(g_platform.PostMessageA, &LogPost);
  // The library is linked into this program, so its module is this program's.
  HMODULE self = nullptr;
  // Its address lies inside this program's image, which is what the from-address lookup needs. The
  // unchanged-refcount flag means the handle owes no FreeLibrary.
  static const char inThisProgram = 0;
  ASSERT_TRUE(g_platform.GetModuleHandleExA(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      &inThisProgram, &self));
  const DWORD me = g_platform.GetCurrentProcessId();
  struct Case {
    const char* what;
    HWND window;
    DWORD processId;
    // The first two flags choose which lookup is made to fail; the third is the expected outcome.
    // Every row but the first spoils one condition, so each is shown to be necessary by itself.
    bool noExports, noModule, announced;
  } cases[] = {
      {"inside", kMainWindow, me, false, false, true},
      {"another process", kMainWindow, me + 1, false, false, false},
      {"no window", nullptr, me, false, false, false},
      {"no exports", kMainWindow, me, true, false, false},
      {"module lookup fails", kMainWindow, me, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_hostWindow = c.window;
    g_hostProcessId = c.processId;
    CallLog::Take();
    HWND found;
    {
      // A scoped seam cannot be built conditionally and still last to the end of the block, so a
      // case that needs no failure reinstalls the function already there. Both seams are undone
      // before the results are checked.
      ScopedSeam proc(g_platform.GetProcAddress,
                      c.noExports ? &NoProc : g_platform.GetProcAddress.Get());
      ScopedSeam module(g_platform.GetModuleHandleExA,
                        c.noModule ? &NoModule : g_platform.GetModuleHandleExA.Get());
      found = DetectHost();
    }
    EXPECT_EQ(found, c.announced ? kMainWindow : nullptr);
    auto log = CallLog::Take();
    if (c.announced) {
      // The whole log is compared, so a second post or one to another window fails as well.
      EXPECT_EQ(log, std::vector<std::string>{Announcement(kMainWindow, self)});
    } else {
      EXPECT_TRUE(log.empty());
    }
  }
  g_hostWindow = nullptr;
  g_hostProcessId = 0;
}

// The simulator's reply to the Open message, with hostId in its field (as
// far as the message reaches).
Bytes OpenReply(uint32_t length, uint32_t id, uint32_t hostId) {
  Bytes b = Received(length, id, 0);
  uint8_t field[4];
  PutU32(field, hostId);
  // The second condition stops the copy at the end of a short message; without it a reply cut off
  // inside the field would be written past its end.
  for (uint32_t i = 0; i < 4 && kOpenReplyHostIdOffset + i < length; ++i)
    b[kOpenReplyHostIdOffset + i] = field[i];
  return b;
}

// What the host's hooks are asked to do.
struct FakeHooks {
  // The one buffer Alloc hands out. It is static so that a test can read what the library wrote
  // there after the submit.
  static inline uint8_t buffer[64];
  static void* Alloc(uint32_t hostId, uint32_t serial, uint32_t size) {
    CallLog::Add("alloc " + Num(hostId) + " " + Num(serial) + " " + Num(size));
    // A request above 64 bytes gets null; the 48-byte message sent below fits.
    return size <= sizeof buffer ? buffer : nullptr;
  }
  static void Discard(uint32_t, uint32_t, void*) { CallLog::Add("discard"); }
  static void Submit(uint32_t hostId, uint32_t serial, uint32_t size, void* m) {
    CallLog::Add("submit " + Num(hostId) + " " + Num(serial) + " " + Num(size) + " " + Ptr(m));
  }
  static void Release(uint32_t hostId, uint32_t serial, void* data) {
    CallLog::Add("release " + Num(hostId) + " " + Num(serial) + " " + Ptr(data));
  }
  // Differs from Release in address and log text, so a test can tell which of two records the
  // session kept.
  static void OtherRelease(uint32_t, uint32_t, void*) { CallLog::Add("other release"); }
};

// A record the session should accept when hostId and serial are its own. Tests spoil one field at
// a time from here. The hooks travel as integers, hence plain static functions and the casts.
HostHooks MakeHooks(uint32_t hostId, uint32_t serial) {
  HostHooks h{};
  h.size = 48;
  h.version = 2;
  h.hostId = hostId;
  h.serial = serial;
  h.alloc = reinterpret_cast<uintptr_t>(&FakeHooks::Alloc);
  h.discard = reinterpret_cast<uintptr_t>(&FakeHooks::Discard);
  h.submit = reinterpret_cast<uintptr_t>(&FakeHooks::Submit);
  h.release = reinterpret_cast<uintptr_t>(&FakeHooks::Release);
  return h;
}

// A session whose open has finished (HostOpened), with its posts logged.
class HostSessionTest : public ::testing::Test {
 protected:
  // Clearing the log last means each test starts from an empty one, whatever the setup logged.
  HostSessionTest() : post_(g_platform.PostMessageA, &LogPost) {
    MarkHostOpened(wire_.session(), kMainWindow);
    CallLog::Take();
  }
  ClientClient* s() const { return wire_.session(); }
  HANDLE h() const { return wire_.handle(); }
  // Read afresh on each call because closing the session changes it; a test that needs the old
  // value must save it before the close.
  uint32_t serial() const { return s()->serial.load(); }
  // Receives a message and hands it out, as the caller's dispatch loop does.
  HRESULT ReceiveAndTake(const Bytes& message) {
    wire_.Receive(message);
    void* data = nullptr;
    DWORD size = 0;
    HRESULT hr = SimConnect_GetNextDispatch(h(), &data, &size);
    // The whole message must reach the caller: the library acts on an open reply but does not
    // swallow it.
    EXPECT_EQ(size, message.size());
    return hr;
  }
  // The host's view after registration: the record posted to it.
  const HostRegistration& Register(uint32_t hostId) {
    // hostId must not be 0, or the reply is ignored and the state check fails. The reference
    // returned is to the record inside the session, so it is good only while the session lives.
    EXPECT_EQ(ReceiveAndTake(OpenReply(kOpenReplySize, kOpenReplyId, hostId)), S_OK);
    EXPECT_EQ(s()->hostState, HostRegistered);
    CallLog::Take();
    return s()->hostRegistration;
  }

  // Declared before the connection, so it is installed first and removed last: posts made while
  // the connection is built or torn down are logged too.
  ScopedSeam<decltype(g_platform.PostMessageA)> post_;
  FakeConnection wire_;
};

TEST_F(HostSessionTest, RegistrationNeedsExactlyTheOpenReplyWithAHostId) {
  struct Case {
    const char* what;
    Bytes message;
  } ignored[] = {
      {"307 bytes", OpenReply(kOpenReplySize - 1, kOpenReplyId, 77)},
      {"309 bytes", OpenReply(kOpenReplySize + 1, kOpenReplyId, 77)},
      {"another id", OpenReply(kOpenReplySize, kOpenReplyId + 1, 77)},
      {"host id 0", OpenReply(kOpenReplySize, kOpenReplyId, 0)},
  };
  for (const Case& c : ignored) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ReceiveAndTake(c.message), S_OK);
    EXPECT_EQ(s()->hostState, HostOpened);
    EXPECT_EQ(s()->hostId, 0u);
    EXPECT_TRUE(CallLog::Take().empty());
  }

  EXPECT_EQ(ReceiveAndTake(OpenReply(kOpenReplySize, kOpenReplyId, 77)), S_OK);
  EXPECT_EQ(s()->hostState, HostRegistered);
  EXPECT_EQ(s()->hostId, 77u);
  EXPECT_EQ(CallLog::Take(),
            std::vector<std::string>{Announcement(kMainWindow, &s()->hostRegistration)});
  uint64_t attach = reinterpret_cast<uintptr_t>(&OnHostAttach);
  uint64_t deliver = reinterpret_cast<uintptr_t>(&OnHostDeliver);
  // Four 32-bit fields and two 8-byte addresses: 16 + 16 = 32, the value in the first field.
  // Comparing raw bytes pins the order and width of the fields, which the host relies on when it
  // reads the record through the posted pointer.
  Bytes expected =
      ByteWriter().U32(32).U32(1).U32(77).U32(serial()).Raw(&attach, 8).Raw(&deliver, 8).bytes();
  Bytes record(32);
  std::memcpy(record.data(), &s()->hostRegistration, 32);
  EXPECT_EQ(record, expected);

  // A second reply changes nothing.
  EXPECT_EQ(ReceiveAndTake(OpenReply(kOpenReplySize, kOpenReplyId, 88)), S_OK);
  EXPECT_EQ(s()->hostId, 77u);
  EXPECT_TRUE(CallLog::Take().empty());
  std::memcpy(record.data(), &s()->hostRegistration, 32);
  EXPECT_EQ(record, expected);
}

TEST(HostRegistrationTest, NeedsAFinishedOpenAndPostsOnlyToAHostWindow) {
  ScopedSeam post(g_platform.PostMessageA, &LogPost);
  {
    FakeConnection wire;  // never marked opened
    wire.Receive(OpenReply(kOpenReplySize, kOpenReplyId, 5));
    void* data;
    DWORD size;
    EXPECT_EQ(SimConnect_GetNextDispatch(wire.handle(), &data, &size), S_OK);
    EXPECT_EQ(wire.session()->hostState, HostNone);
    EXPECT_EQ(wire.session()->hostId, 0u);
  }
  {
    FakeConnection wire;  // opened outside the simulator's process
    MarkHostOpened(wire.session(), nullptr);
    wire.Receive(OpenReply(kOpenReplySize, kOpenReplyId, 5));
    void* data;
    DWORD size;
    EXPECT_EQ(SimConnect_GetNextDispatch(wire.handle(), &data, &size), S_OK);
    // Registration goes ahead without a window; only the post is left out. The empty log at the
    // end covers both sessions.
    EXPECT_EQ(wire.session()->hostState, HostRegistered);
    EXPECT_EQ(wire.session()->hostId, 5u);
  }
  EXPECT_TRUE(CallLog::Take().empty());
}

TEST_F(HostSessionTest, AttachmentIsAcceptedOnceForAMatchingRecord) {
  const HostRegistration& record = Register(41);
  // Called through the address in the record, as a host would, which also checks that the integer
  // converts back to a working function.
  auto attach = reinterpret_cast<HostAttachFn>(static_cast<uintptr_t>(record.attach));

  HostHooks shortRecord = MakeHooks(41, serial());
  shortRecord.size = 32;
  HostHooks oldVersion = MakeHooks(41, serial());
  oldVersion.version = 1;
  HostHooks otherHost = MakeHooks(42, serial());
  HostHooks otherSerial = MakeHooks(41, serial() + 1);
  const HostHooks* refused[] = {nullptr, &shortRecord, &oldVersion, &otherHost, &otherSerial};
  for (const HostHooks* hooks : refused) {
    EXPECT_EQ(attach(hooks), 0);
    EXPECT_FALSE(s()->hooksAttached);
  }

  HostHooks good = MakeHooks(41, serial());
  EXPECT_EQ(attach(&good), 1);
  EXPECT_TRUE(s()->hooksAttached);
  HostHooks second = MakeHooks(41, serial());
  // With a different release here, the pointer the session holds shows that the refused record
  // overwrote nothing.
  second.release = reinterpret_cast<uintptr_t>(&FakeHooks::OtherRelease);
  EXPECT_EQ(attach(&second), 0);
  EXPECT_EQ(s()->hostRelease.load(), &FakeHooks::Release);

  // Outgoing messages now go to the host's buffers, not the connection.
  ASSERT_EQ(SimConnect_RequestDataOnSimObject(h(), 1, 2, 3, 4, 5, 6, 7, 8), S_OK);
  EXPECT_EQ(CallLog::Take(), (std::vector<std::string>{
                                 "alloc 41 " + Num(serial()) + " 48",
                                 "submit 41 " + Num(serial()) + " 48 " + Ptr(FakeHooks::buffer)}));
  EXPECT_EQ(ReadU32(FakeHooks::buffer), 48u);
  EXPECT_EQ(ReadU32(FakeHooks::buffer + 8), kTypeRequestDataOnSimObject);
  // The eight arguments follow a 16-byte header, 4 bytes each: 16 + 8 * 4 = 48 bytes, with the
  // last argument at 16 + 7 * 4 = 44.
  EXPECT_EQ(ReadU32(FakeHooks::buffer + 44), 8u);
  EXPECT_TRUE(wire_.TakeWrites().empty());
}

TEST_F(HostSessionTest, TwoHostThreadsAttachingAtOnceAreAcceptedOnce) {
  Register(41);
  HostHooks hooks = MakeHooks(41, serial());
  std::atomic<int> accepted{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The threads spin until all may go, so that their calls overlap. Each adds its 0 or 1, and a
    // sum above 1 would mean two callers both found the session unattached. They share locals by
    // reference and must be joined before the test returns.
    threads.emplace_back([&] {
      while (!go) {
      }
      accepted += OnHostAttach(&hooks);
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(accepted, 1);
  EXPECT_TRUE(s()->hooksAttached);
}

void* g_hostBuffer = nullptr;
int g_hostBufferFreed = 0;
// Counts an attempt to free the host's buffer and does not carry it out, since that memory belongs
// to a vector. The null test keeps free(nullptr) from matching while no buffer is being watched.
void WatchingFree(void* p) {
  if (p && p == g_hostBuffer) {
    ++g_hostBufferFreed;
    return;
  }
  g_platform.free.Default()(p);
}

TEST_F(HostSessionTest, DeliveredMessagesAreLentOutAndGivenBackToTheHost) {
  const HostRegistration& record = Register(41);
  auto attach = reinterpret_cast<HostAttachFn>(static_cast<uintptr_t>(record.attach));
  auto deliver = reinterpret_cast<HostDeliverFn>(static_cast<uintptr_t>(record.deliver));
  HostHooks hooks = MakeHooks(41, serial());
  ASSERT_EQ(attach(&hooks), 1);

  // Static because the session holds a bare pointer into it, and the fixture's session outlives
  // the test body's locals.
  static Bytes hostMessage = Received(24, 9);
  g_hostBuffer = hostMessage.data();
  g_hostBufferFreed = 0;
  ScopedSeam free(g_platform.free, &WatchingFree);

  deliver(41, serial() + 1, 24, hostMessage.data());  // names no session
  // Right serial, wrong host id. Had this call or the one before it queued anything, the second
  // GetNextDispatch below would return S_OK instead of E_FAIL.
  deliver(42, serial(), 24, hostMessage.data());
  deliver(41, serial(), 24, hostMessage.data());
  void* data = nullptr;
  DWORD size = 0;
  ASSERT_EQ(SimConnect_GetNextDispatch(h(), &data, &size), S_OK);
  // The same pointer, so the message is lent and not copied. The host must leave it alone until
  // its release is called, which has not happened yet.
  EXPECT_EQ(data, hostMessage.data());
  EXPECT_EQ(size, 24u);
  EXPECT_TRUE(CallLog::Take().empty());
  EXPECT_EQ(SimConnect_GetNextDispatch(h(), &data, &size), E_FAIL);
  EXPECT_EQ(CallLog::Take(), std::vector<std::string>{"release 41 " + Num(serial()) + " " +
                                                      Ptr(hostMessage.data())});
  EXPECT_EQ(g_hostBufferFreed, 0);

  // Handed out when the session is closed: back to the host all the same.
  deliver(41, serial(), 24, hostMessage.data());
  ASSERT_EQ(SimConnect_GetNextDispatch(h(), &data, &size), S_OK);
  // Saved first: the release must name the serial the host knows, while the close gives the object
  // another.
  uint32_t serialAtClose = serial();
  CallLog::Take();
  wire_.Close();
  EXPECT_EQ(CallLog::Take(), std::vector<std::string>{"release 41 " + Num(serialAtClose) + " " +
                                                      Ptr(hostMessage.data())});
  EXPECT_EQ(g_hostBufferFreed, 0);
  g_hostBuffer = nullptr;
}

// The host's release may call back into the library, and a call there can
// take the registry's lock exclusively: the release runs with no lock of the
// registry held, or such a call would never return.
struct ReleaseThatNeedsTheRegistry {
  static inline std::thread taker;
  static inline std::atomic<bool> taken{false};
  static inline bool takenInRelease = false;
  static void Release(uint32_t, uint32_t, void*) {
    // The lock is taken on a second thread because an SRW lock is not recursive: on this thread a
    // held lock would hang the test. The thread is not joined here, as it could not finish before
    // a caller holding the lock returned.
    taker = std::thread([] {
      g_platform.AcquireSRWLockExclusive(&g_registryLock);
      taken = true;
      g_platform.ReleaseSRWLockExclusive(&g_registryLock);
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!taken && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    // Recorded before returning, because the thread gets the lock sooner or later in any case;
    // only success within the five seconds shows that it was free during the release.
    takenInRelease = taken;
  }
};

TEST_F(HostSessionTest, TheHostsReleaseRunsWithTheRegistryUnlocked) {
  const HostRegistration& record = Register(43);
  auto attach = reinterpret_cast<HostAttachFn>(static_cast<uintptr_t>(record.attach));
  auto deliver = reinterpret_cast<HostDeliverFn>(static_cast<uintptr_t>(record.deliver));
  HostHooks hooks = MakeHooks(43, serial());
  hooks.release = reinterpret_cast<uintptr_t>(&ReleaseThatNeedsTheRegistry::Release);
  ASSERT_EQ(attach(&hooks), 1);

  static Bytes hostMessage = Received(24, 9);
  deliver(43, serial(), 24, hostMessage.data());
  void* data = nullptr;
  DWORD size = 0;
  ASSERT_EQ(SimConnect_GetNextDispatch(h(), &data, &size), S_OK);
  ReleaseThatNeedsTheRegistry::taken = false;
  ReleaseThatNeedsTheRegistry::takenInRelease = false;
  EXPECT_EQ(SimConnect_GetNextDispatch(h(), &data, &size), E_FAIL);  // releases it
  // A joinable thread proves the release ran at all. It must be joined before the static thread
  // object is assigned again or destroyed, either of which would terminate the program.
  ASSERT_TRUE(ReleaseThatNeedsTheRegistry::taker.joinable());
  ReleaseThatNeedsTheRegistry::taker.join();
  EXPECT_TRUE(ReleaseThatNeedsTheRegistry::takenInRelease)
      << "the registry was locked in the release";
}

TEST_F(HostSessionTest, AClosedSessionIsNotFoundByTheHost) {
  Register(41);
  const uint32_t oldSerial = serial();
  ClientClient* held = s();
  AddRef(held);  // the object outlives the close, as with a read in flight
  wire_.Close();
  HostHooks hooks = MakeHooks(41, oldSerial);
  EXPECT_EQ(OnHostAttach(&hooks), 0);
  static uint8_t buffer[16];
  OnHostDeliver(41, oldSerial, sizeof buffer, buffer);
  // Trying the new serial as well shows that the refusal does not rest on the old number being
  // stale.
  hooks.serial = held->serial;  // the serial the close's reset gave
  EXPECT_EQ(OnHostAttach(&hooks), 0);
  EXPECT_FALSE(held->hooksAttached);
  // The delivery was dropped: a queued one would have left a pointer to the host's buffer in a
  // closed session.
  EXPECT_EQ(held->dispatchQueue.Count(), 0u);
  ReleaseSession(held);
}

}  // namespace
}  // namespace orv
