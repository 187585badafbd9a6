// The send bound: a peer that stops reading makes the data calls fail with
// the send-queue-full code once the bytes not yet written would pass the
// bound; a refused call sends nothing and uses no send id, and once the peer
// reads again later calls succeed and every accepted message arrives once,
// in order.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "reliability/wire_check.h"
#include "support/config_files.h"
#include "support/sessions.h"
#include "support/test_peer.h"
#include "wire/message_format.h"

namespace orv {
namespace {

using Clock = std::chrono::steady_clock;
using reliability::U32At;
using test::TestPeer;

// HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA).
constexpr HRESULT kQueueFull = static_cast<HRESULT>(0x80070718u);
constexpr DWORD kUnit = 40960;
constexpr uint32_t kMessageSize = kSetDataFixedSize + kUnit;

enum PeerKind { Tcp, Pipe };

class SendBound : public test::ConfigFiles, public ::testing::WithParamInterface<PeerKind> {
 protected:
  void SetUp() override {
    test::ConfigFiles::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    test::WarmRegistry();
    if (GetParam() == Tcp) {
      peer_ = TestPeer::ListenTcp(false);
      ASSERT_TRUE(peer_);
      Put(test::Current,
          "[SimConnect]\nProtocol=IPv4\nAddress=127.0.0.1\nPort=" + peer_->Service() + "\n");
    } else {
      peer_ = TestPeer::ListenPipe(TestPeer::UniquePipeName("sendbound"));
      ASSERT_TRUE(peer_);
      Put(test::Current, "[SimConnect]\nProtocol=Pipe\nAddress=.\nPort=" + peer_->Service() + "\n");
    }
  }
  void TearDown() override {
    if (handle_) SimConnect_Close(handle_);
    peer_.reset();
    test::ConfigFiles::TearDown();
  }

  // One set-data call of 40 KB filled with `fill`.
  HRESULT SetData(uint8_t fill) {
    std::vector<uint8_t> data(kUnit, fill);
    return SimConnect_SetDataOnSimObject(handle_, 1, 0, 0, 1, kUnit, data.data());
  }

  std::unique_ptr<TestPeer> peer_;
  HANDLE handle_ = nullptr;
};

TEST_P(SendBound, APeerThatStopsReadingGetsNothingMoreUntilItReadsAgain) {
  ASSERT_EQ(SimConnect_Open(&handle_, "bound", nullptr, 0, nullptr, 0), S_OK);
  int c = peer_->Accept();
  ASSERT_GE(c, 0);

  // The peer reads nothing: calls succeed until the unwritten bytes reach
  // the bound, then fail at once with the code.
  std::vector<uint8_t> accepted;  // the fill of each accepted call, in order
  int refused = 0;
  for (int i = 0; i < 3000 && refused < 5; ++i) {
    auto fill = static_cast<uint8_t>(i);
    HRESULT hr = SetData(fill);
    if (hr == S_OK && refused == 0) {
      accepted.push_back(fill);
      continue;
    }
    ASSERT_EQ(hr, kQueueFull) << "call " << i;
    ++refused;
  }
  ASSERT_EQ(refused, 5) << "3000 calls of 40 KB were all accepted";
  size_t before = accepted.size();
  std::printf("[ send bound ] %zu calls of 40 KB accepted before the first refusal\n", before);
  // The session stays usable: the next call is refused for the same reason,
  // not as broken.
  EXPECT_EQ(SetData(0xEE), kQueueFull);

  // The peer reads again: what was accepted arrives; later calls succeed.
  auto wireSize = [](size_t messages) { return messages * kMessageSize; };
  ASSERT_TRUE(peer_->ReadAtLeast(c, 16, 5000));
  uint32_t openSize = U32At(peer_->Received(c).data(), 0);
  ASSERT_TRUE(peer_->ReadAtLeast(c, openSize + wireSize(before), 30000));
  for (int i = 0; i < 20; ++i) {
    auto fill = static_cast<uint8_t>(0xA0 + i);
    ASSERT_EQ(SetData(fill), S_OK) << "call " << i << " after the peer read again";
    accepted.push_back(fill);
  }
  ASSERT_TRUE(peer_->ReadAtLeast(c, openSize + wireSize(accepted.size()), 30000));
  EXPECT_EQ(SimConnect_Close(handle_), S_OK);
  handle_ = nullptr;
  ASSERT_TRUE(peer_->ReadUntilClosed(c));

  // Every accepted message once, in order, with consecutive send ids after
  // the Open message's: a refused call used none and sent nothing.
  std::vector<uint8_t> got = peer_->Received(c);
  ASSERT_EQ(got.size(), openSize + wireSize(accepted.size()));
  size_t at = openSize;
  for (size_t n = 0; n < accepted.size(); ++n) {
    SCOPED_TRACE(n);
    const uint8_t* m = got.data() + at;
    ASSERT_EQ(U32At(m, 0), kMessageSize);
    ASSERT_EQ(U32At(m, 8), kTypeSetDataOnSimObject);
    ASSERT_EQ(U32At(m, kSendIdOffset), n + 2);
    for (uint32_t b = kSetDataFixedSize; b < kMessageSize; b += 4096) ASSERT_EQ(m[b], accepted[n]);
    ASSERT_EQ(m[kMessageSize - 1], accepted[n]);
    at += kMessageSize;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SendBound, ::testing::Values(Tcp, Pipe),
                         [](const ::testing::TestParamInfo<PeerKind>& info) {
                           return std::string(info.param == Tcp ? "Tcp" : "Pipe");
                         });

}  // namespace
}  // namespace orv
