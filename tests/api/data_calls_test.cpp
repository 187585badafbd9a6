// The exported calls' results: handles that name no session, a broken
// connection, and outputs the caller failed to supply.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "OrvastrellSimConnect.h"
#include "support/fake_connection.h"
#include "session/registry.h"

namespace orv {
namespace {

using test::Bytes;
using test::FakeConnection;
using test::Received;

// Runs every entry point that takes a handle, with good arguments otherwise.
struct Results {
  HRESULT add, request, set, dispatch;
  void* data;
  DWORD size;
};
Results CallAll(HANDLE handle) {
  static uint8_t bytes[16];
  Results r{};
  r.add = SimConnect_AddToDataDefinition(handle, 1, "PLANE ALTITUDE", "feet", 4, 0.5f, 2);
  r.request = SimConnect_RequestDataOnSimObject(handle, 1, 2, 3, 4, 5, 6, 7, 8);
  r.set = SimConnect_SetDataOnSimObject(handle, 1, 2, 3, 2, 8, bytes);
  r.data = bytes;
  r.size = 77;
  r.dispatch = SimConnect_GetNextDispatch(handle, &r.data, &r.size);
  return r;
}

TEST(DataCallsTest, HandlesThatNameNoSessionFailEverywhere) {
  FakeConnection live;  // a live session, so the set is not empty
  void* block = std::malloc(64);
  const auto freed = reinterpret_cast<uintptr_t>(block);
  std::free(block);
  const uintptr_t handles[] = {
      0,
      1,
      0xFFFFFFFF,
      ~uintptr_t{0},
      0xDEADBEEFDEADBEEFull,
      0x00007FFFFFFFE000ull,  // near the top of user space, unmapped
      0x0000100000000000ull,
      freed,
      reinterpret_cast<uintptr_t>(live.session()) + 8,  // inside a live session
  };
  for (uintptr_t value : handles) {
    SCOPED_TRACE(testing::Message() << std::hex << value);
    Results r = CallAll(reinterpret_cast<HANDLE>(value));
    EXPECT_EQ(r.add, E_FAIL);
    EXPECT_EQ(r.request, E_FAIL);
    EXPECT_EQ(r.set, E_FAIL);
    EXPECT_EQ(r.dispatch, E_FAIL);
    EXPECT_EQ(r.data, nullptr);
    EXPECT_EQ(r.size, 0u);
  }
  EXPECT_TRUE(live.TakeWrites().empty());
  EXPECT_EQ(live.session()->nextSendId, 0u);
}

TEST(DataCallsTest, AClosedSessionsHandleFails) {
  FakeConnection wire;
  HANDLE handle = wire.handle();
  // Keep the object alive past the close, as an outstanding read would.
  ClientClient* held = wire.session();
  AddRef(held);
  wire.Close();
  Results r = CallAll(handle);
  EXPECT_EQ(r.add, E_FAIL);
  EXPECT_EQ(r.request, E_FAIL);
  EXPECT_EQ(r.set, E_FAIL);
  EXPECT_EQ(r.dispatch, E_FAIL);
  EXPECT_EQ(held->nextSendId, 0u);
  ReleaseSession(held);
}

TEST(DataCallsTest, AnOversizeFrameBreaksTheConnectionWithEAbort) {
  FakeConnection wire(0x5151, 1024);
  ASSERT_EQ(SimConnect_RequestDataOnSimObject(wire.handle(), 1, 2, 3, 4, 5, 6, 7, 8), S_OK);
  EXPECT_EQ(wire.TakeWrites().size(), 1u);
  wire.Receive(Received(1025, 9));  // its length field alone breaks the connection
  EXPECT_FALSE(wire.ReadOutstanding());
  Results r = CallAll(wire.handle());
  EXPECT_EQ(r.add, E_ABORT);
  EXPECT_EQ(r.request, E_ABORT);
  EXPECT_EQ(r.set, E_ABORT);
  EXPECT_EQ(r.dispatch, E_ABORT);
  EXPECT_EQ(r.data, nullptr);
  EXPECT_EQ(r.size, 0u);
  EXPECT_TRUE(wire.TakeWrites().empty());
  EXPECT_EQ(wire.session()->nextSendId, 1u);  // nothing reserved
}

TEST(DataCallsTest, AReadThatCouldNotBeIssuedGivesTheHresultOfItsError) {
  FakeConnection wire;
  // A pipe read that could not be issued: its system error code, as an
  // HRESULT, and never E_FAIL, which also means "nothing waiting".
  wire.session()->Disconnect(ReasonIoNotIssued, ERROR_BROKEN_PIPE);
  const auto expected = static_cast<HRESULT>(0x8007006D);
  ASSERT_EQ(wire.session()->failureResult, expected);
  EXPECT_EQ(wire.session()->lastError, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  Results r = CallAll(wire.handle());
  EXPECT_EQ(r.add, expected);
  EXPECT_EQ(r.request, expected);
  EXPECT_EQ(r.set, expected);
  EXPECT_EQ(r.dispatch, expected);
  EXPECT_TRUE(wire.TakeWrites().empty());
  EXPECT_EQ(wire.session()->nextSendId, 0u);
}

TEST(DataCallsTest, GetNextDispatchWithoutItsOutputsTouchesNothing) {
  FakeConnection wire;
  wire.Receive(Received(16, 7));
  void* data = reinterpret_cast<void*>(uintptr_t{0x1234});
  DWORD size = 99;
  EXPECT_EQ(SimConnect_GetNextDispatch(wire.handle(), nullptr, &size), E_INVALIDARG);
  EXPECT_EQ(SimConnect_GetNextDispatch(wire.handle(), &data, nullptr), E_INVALIDARG);
  EXPECT_EQ(SimConnect_GetNextDispatch(nullptr, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(size, 99u);
  EXPECT_EQ(data, reinterpret_cast<void*>(uintptr_t{0x1234}));
  // The message is still there for a call that supplies both.
  ASSERT_EQ(SimConnect_GetNextDispatch(wire.handle(), &data, &size), S_OK);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(test::ReadU32(static_cast<uint8_t*>(data) + 8), 7u);
}

}  // namespace
}  // namespace orv
