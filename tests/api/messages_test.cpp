// The bytes of every message on the wire, built by the entry points (and the
// Open message by its builder) in a session's staging area.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "OrvastrellSimConnect.h"
#include "api/build_result.h"
#include "support/fake_connection.h"
#include "session/staging.h"
#include "wire/message_format.h"

namespace orv {
namespace {

using test::Bytes;
using test::ByteWriter;
using test::FakeConnection;
using test::ReadU32;

// The expected header is spelled out in literals, version 6 included, rather than taken from
// message_format.h. A changed constant there therefore makes these comparisons fail instead of
// changing both sides together.
Bytes Header(uint32_t size, uint32_t type, uint32_t sendId) {
  return ByteWriter().U32(size).U32(6).U32(type).U32(sendId).bytes();
}

// Takes the first part by value, so the bytes are appended to a copy and a caller's own vector
// stays as it was.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The sizes add up to the header's 296: 16 for the header, 256 for the name field and six dwords
// of 4. The marker is given as raw bytes with an explicit length because it begins with a NUL;
// they are 0x46535800 in little-endian order.
Bytes ExpectedOpen(const std::string& name, uint32_t sendId) {
  return Concat(Header(296, 0xF0000001, sendId), ByteWriter()
                                                     .Text(name)
                                                     .U32(0)
                                                     .Raw("\x00\x58\x53\x46", 4)
                                                     .U32(12)
                                                     .U32(2)
                                                     .U32(0)
                                                     .U32(0)
                                                     .bytes());
}

// Epsilon is passed as its bit pattern, so the comparison is of exact bits and not of float
// values. The layout adds up to 544: 16 for the header, 4 for the define id, two text fields of
// 256 and three closing dwords.
Bytes ExpectedAddToDataDefinition(uint32_t sendId, uint32_t defineId, const std::string& datum,
                                  const std::string& units, uint32_t type, uint32_t epsilonBits,
                                  uint32_t datumId) {
  return Concat(Header(544, 0xF000000C, sendId), ByteWriter()
                                                     .U32(defineId)
                                                     .Text(datum)
                                                     .Text(units)
                                                     .U32(type)
                                                     .U32(epsilonBits)
                                                     .U32(datumId)
                                                     .bytes());
}

// Reserves, builds and flushes an Open message as the opening does.
HRESULT SendOpen(HANDLE handle, const char* name) {
  uint8_t* message = nullptr;
  // Any result but 0 means that nothing was reserved, so there is nothing to discard on this path.
  if (ReserveMessage(handle, kOpenMessageSize, &message) != 0) return E_FAIL;
  HRESULT hr = BuildResult(BuildOpenMessage(message, name));
  if (hr != S_OK) {
    // A message that could not be built must be given back before returning, or the next flush
    // would send it half filled. The send id it took is not given back.
    DiscardMessage(handle, message, kOpenMessageSize);
    return hr;
  }
  return FlushMessages(handle) == 0 ? S_OK : E_FAIL;
}

// GoogleTest constructs the fixture anew for each test, so every test has its own connection and
// its send ids start at 1. The literal ids expected below depend on that, and on the number of
// calls made before them in the same test.
class MessagesTest : public ::testing::Test {
 protected:
  FakeConnection wire_;
  HANDLE h() const { return wire_.handle(); }
};

TEST_F(MessagesTest, OpenMessageCarriesTheNameAndItsConstants) {
  // 255 characters is the longest name that fits, since the last byte of the 256-byte field is
  // kept for the terminating NUL.
  const std::string longest(255, 'n');
  ASSERT_EQ(SendOpen(h(), "Flight Planner"), S_OK);
  EXPECT_EQ(wire_.TakeSent(), ExpectedOpen("Flight Planner", 1));
  ASSERT_EQ(SendOpen(h(), longest.c_str()), S_OK);
  EXPECT_EQ(wire_.TakeSent(), ExpectedOpen(longest, 2));
  ASSERT_EQ(SendOpen(h(), nullptr), S_OK);
  EXPECT_EQ(wire_.TakeSent(), ExpectedOpen("", 3));
}

TEST_F(MessagesTest, OpenNameOf256CharactersDoesNotFit) {
  const std::string tooLong(256, 'n');
  EXPECT_EQ(SendOpen(h(), tooLong.c_str()), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_TRUE(wire_.TakeWrites().empty());
  // The builder cuts the field to 255 characters before it reports.
  uint8_t message[kOpenMessageSize];
  // The area is filled with 0xFF, not the zeros a reservation supplies, so the 0 found at the
  // field's last byte must have been written by the builder.
  std::memset(message, 0xFF, sizeof message);
  EXPECT_EQ(BuildOpenMessage(message, tooLong.c_str()), TextFit::TooLong);
  // The name field starts at offset 16: index 254 is the last character kept, and index 255 holds
  // the terminator.
  EXPECT_EQ(message[16 + 254], 'n');
  EXPECT_EQ(message[16 + 255], 0);
}

TEST_F(MessagesTest, SendIdsCountUpAndAFailedCallUsesOneUp) {
  const std::string tooLong(256, 'd');
  ASSERT_EQ(SendOpen(h(), "app"), S_OK);
  ASSERT_EQ(SimConnect_RequestDataOnSimObject(h(), 1, 2, 3, 4, 5, 6, 7, 8), S_OK);
  // This name fails only after the message has been reserved, so the call uses up id 3 although
  // nothing is sent. That is the gap between 2 and 4 in the list below.
  ASSERT_EQ(SimConnect_AddToDataDefinition(h(), 1, tooLong.c_str(), "feet", 0, 0, 0),
            STRSAFE_E_INSUFFICIENT_BUFFER);
  ASSERT_EQ(SimConnect_RequestDataOnSimObject(h(), 1, 2, 3, 4, 5, 6, 7, 8), S_OK);
  // Step over 0 when the counter wraps.
  wire_.session()->nextSendId = 0xFFFFFFFE;
  // nextSendId holds the last id given out, so this call gets 0xFFFFFFFF. One more step would give
  // 0, which is skipped, and the call after it gets 1.
  ASSERT_EQ(SimConnect_RequestDataOnSimObject(h(), 1, 2, 3, 4, 5, 6, 7, 8), S_OK);
  ASSERT_EQ(SimConnect_RequestDataOnSimObject(h(), 1, 2, 3, 4, 5, 6, 7, 8), S_OK);

  std::vector<uint32_t> ids;
  for (const Bytes& w : wire_.TakeWrites()) {
    // Guards the read of the send id at bytes 12 to 15. Each write is taken to hold one message,
    // so its first header is the only one looked at.
    ASSERT_GE(w.size(), 16u);
    ids.push_back(ReadU32(&w[12]));
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 4, 0xFFFFFFFF, 1}));
}

TEST_F(MessagesTest, AddToDataDefinitionLayout) {
  const std::string datum255(255, 'd');
  const std::string units255(255, 'u');
  struct Case {
    const char* datum;
    const char* units;
    std::string expectDatum, expectUnits;
    float epsilon;
    uint32_t epsilonBits;
  } cases[] = {
      {"PLANE ALTITUDE", "feet", "PLANE ALTITUDE", "feet", 0.5f, 0x3F000000},
      {nullptr, nullptr, "", "", 0.0f, 0},
      {datum255.c_str(), units255.c_str(), datum255, units255, -2.0f, 0xC0000000},
      {"GEAR", nullptr, "GEAR", "", 1.0f, 0x3F800000},
  };
  uint32_t id = 0;
  // All four cases succeed, so the send id rises by exactly one per round and the local counter
  // keeps step with the session's.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expectDatum.substr(0, 20));
    ASSERT_EQ(SimConnect_AddToDataDefinition(h(), 0x11, c.datum, c.units, 0x22, c.epsilon, 0x33),
              S_OK);
    Bytes sent = wire_.TakeSent();
    EXPECT_EQ(sent, ExpectedAddToDataDefinition(++id, 0x11, c.expectDatum, c.expectUnits, 0x22,
                                                c.epsilonBits, 0x33));
  }
}

TEST_F(MessagesTest, EpsilonOneHalfIsSentAsItsBits) {
  ASSERT_EQ(SimConnect_AddToDataDefinition(h(), 1, "A", "B", 4, 0.5f, 7), S_OK);
  Bytes sent = wire_.TakeSent();
  ASSERT_EQ(sent.size(), 544u);
  // 0.5f has the bits 0x3F000000, so in little-endian order the 0x3F comes last, at offset 539.
  EXPECT_EQ(Bytes(sent.begin() + 536, sent.begin() + 540), (Bytes{0x00, 0x00, 0x00, 0x3F}));
}

TEST_F(MessagesTest, NamesThatDoNotFitSendNothing) {
  const std::string tooLong(256, 'x');
  // A units name that is never read when the datum name already fails.
  const char* unreadable = reinterpret_cast<const char*>(uintptr_t{1});
  EXPECT_EQ(SimConnect_AddToDataDefinition(h(), 1, tooLong.c_str(), unreadable, 0, 0, 0),
            STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(SimConnect_AddToDataDefinition(h(), 1, "ok", tooLong.c_str(), 0, 0, 0),
            STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_TRUE(wire_.TakeWrites().empty());
  // Both refused messages were given back in full, so the write position is at the start of the
  // area again.
  EXPECT_EQ(wire_.session()->stagingWrite, wire_.session()->stagingBase);
  // The discarded messages left zeros: the next one, built at the same
  // address, has clean text tails.
  ASSERT_EQ(SimConnect_AddToDataDefinition(h(), 1, "a", "b", 0, 0, 0), S_OK);
  // The id is 3 because the two refused calls above used up 1 and 2.
  EXPECT_EQ(wire_.TakeSent(), ExpectedAddToDataDefinition(3, 1, "a", "b", 0, 0, 0));
}

TEST_F(MessagesTest, TextTailsAndConstantsAreZeroInReusedStagingSpace) {
  // Fill the area with non-zero bytes through a large set-data message, then
  // build short messages over the same space.
  Bytes junk(2000, 0xEE);
  // With its 36 fixed bytes this message takes 2036 bytes, more than the 296 of the Open message
  // or the 1088 of the two definitions that follow.
  ASSERT_EQ(SimConnect_SetDataOnSimObject(h(), 1, 2, 3, 1, 2000, junk.data()), S_OK);
  // Drains the large message, so that the next TakeSent returns the Open message alone. It had id
  // 1, hence the 2 expected there.
  wire_.TakeWrites();
  ASSERT_EQ(SendOpen(h(), "x"), S_OK);
  EXPECT_EQ(wire_.TakeSent(), ExpectedOpen("x", 2));
  const std::string long1(200, 'L');
  ASSERT_EQ(SimConnect_AddToDataDefinition(h(), 9, long1.c_str(), long1.c_str(), 1, 0, 2), S_OK);
  ASSERT_EQ(SimConnect_AddToDataDefinition(h(), 9, "s", "t", 1, 0, 2), S_OK);
  EXPECT_EQ(wire_.TakeSent(), Concat(ExpectedAddToDataDefinition(3, 9, long1, long1, 1, 0, 2),
                                     ExpectedAddToDataDefinition(4, 9, "s", "t", 1, 0, 2)));
}

// The eight arguments all differ, so two fields that were swapped would show. The last one has
// every bit set, which would reveal a value narrowed on its way.
TEST_F(MessagesTest, RequestDataLayout) {
  ASSERT_EQ(
      SimConnect_RequestDataOnSimObject(h(), 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xFFFFFFFF),
      S_OK);
  EXPECT_EQ(wire_.TakeSent(), Concat(Header(48, 0xF000000E, 1), ByteWriter()
                                                                    .U32(0xA1)
                                                                    .U32(0xA2)
                                                                    .U32(0xA3)
                                                                    .U32(0xA4)
                                                                    .U32(0xA5)
                                                                    .U32(0xA6)
                                                                    .U32(0xA7)
                                                                    .U32(0xFFFFFFFF)
                                                                    .bytes()));
}

TEST_F(MessagesTest, SetDataSizesAndCounts) {
  const uint8_t data[24] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                            13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  struct Case {
    DWORD count, unitSize;
    uint32_t size, countSent, dataBytes;
  } cases[] = {
      {0, 8, 44, 1, 8},  // count 0 is sent as 1
      {0, 0, 36, 1, 0},  // no data
      {5, 0, 36, 5, 0},  // no data, the count unchanged
      {3, 8, 60, 3, 24},
  };
  uint32_t id = 0;
  // The size sent is 36 + count * unitSize with a count of 0 taken as 1: 0 x 8 gives 44 and 3 x 8
  // gives 60.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " x " << c.unitSize);
    ASSERT_EQ(SimConnect_SetDataOnSimObject(h(), 0x51, 0x52, 0x53, c.count, c.unitSize,
                                            const_cast<uint8_t*>(data)),
              S_OK);
    EXPECT_EQ(wire_.TakeSent(), Concat(Header(c.size, 0xF0000010, ++id), ByteWriter()
                                                                             .U32(0x51)
                                                                             .U32(0x52)
                                                                             .U32(0x53)
                                                                             .U32(c.countSent)
                                                                             .U32(c.unitSize)
                                                                             .Raw(data, c.dataBytes)
                                                                             .bytes()));
  }
  // No data is needed when there is none to send.
  EXPECT_EQ(SimConnect_SetDataOnSimObject(h(), 1, 2, 3, 7, 0, nullptr), S_OK);
  // 7 x 0 leaves only the fixed part, so a null pointer is accepted here.
  EXPECT_EQ(wire_.TakeSent().size(), 36u);
}

TEST_F(MessagesTest, SetDataFillsTheEmptyStagingAreaExactly) {
  const uint32_t most = kStagingCapacity - 36;
  // One byte more than fits, so the second call below also has real data behind its whole length.
  Bytes data(most + 1, 0xC3);
  ASSERT_EQ(SimConnect_SetDataOnSimObject(h(), 1, 2, 3, 1, most, data.data()), S_OK);
  std::vector<Bytes> writes = wire_.TakeWrites();
  ASSERT_EQ(writes.size(), 1u);
  ASSERT_EQ(writes[0].size(), kStagingCapacity);
  EXPECT_EQ(ReadU32(&writes[0][0]), kStagingCapacity);
  EXPECT_EQ(Bytes(writes[0].begin() + 36, writes[0].end()), Bytes(most, 0xC3));

  // The message would be kStagingCapacity + 1 bytes. Unlike a name that is too long, which fails
  // after the reservation, this fails in it.
  EXPECT_EQ(SimConnect_SetDataOnSimObject(h(), 1, 2, 3, 1, most + 1, data.data()), E_FAIL);
  EXPECT_TRUE(wire_.TakeWrites().empty());
  EXPECT_EQ(wire_.session()->nextSendId, 1u);  // refused by the reservation: no id used
}

TEST_F(MessagesTest, SetDataSizesBeyond32BitsFailBeforeAnythingIsReserved) {
  static uint8_t data[1];
  struct Case {
    // Each size would wrap in 32-bit arithmetic to a small one: 0x10000 x 0x10000 becomes 0, for a
    // message of 36 bytes, and 0xFFFFFFE0 + 36 becomes 4. The last case exceeds the range by just
    // one, and only because a count of 0 is taken as 1.
    DWORD count, unitSize;
  } cases[] = {{0x10000, 0x10000}, {0xFFFFFFFF, 0xFFFFFFFF}, {1, 0xFFFFFFE0}, {0, 0xFFFFFFDC}};
  for (const Case& c : cases) {
    EXPECT_EQ(SimConnect_SetDataOnSimObject(h(), 1, 2, 3, c.count, c.unitSize, data), E_FAIL);
  }
  EXPECT_EQ(wire_.session()->nextSendId, 0u);
  EXPECT_TRUE(wire_.TakeWrites().empty());
  // The largest size that fits 32 bits gets past the size check, then finds
  // no room.
  uint32_t size = 0, count = 0;
  EXPECT_TRUE(SetDataMessageSize(1, 0xFFFFFFFF - 36, &size, &count));
  EXPECT_EQ(size, 0xFFFFFFFFu);
  // One byte more than the case above: 0xFFFFFFDC + 36 is exactly 2^32, which no longer fits.
  EXPECT_FALSE(SetDataMessageSize(1, 0xFFFFFFFF - 35, &size, &count));
}

TEST_F(MessagesTest, SetDataWithoutItsDataIsRefusedAtOnce) {
  // A count of 0 still stands for one unit, so 4 bytes are needed and null is refused.
  EXPECT_EQ(SimConnect_SetDataOnSimObject(h(), 1, 2, 3, 0, 4, nullptr), E_INVALIDARG);
  EXPECT_EQ(SimConnect_SetDataOnSimObject(h(), 1, 2, 3, 2, 1, nullptr), E_INVALIDARG);
  // The refusal comes before any reservation: no id is used and the write position has not moved.
  EXPECT_EQ(wire_.session()->nextSendId, 0u);
  EXPECT_EQ(wire_.session()->stagingWrite, wire_.session()->stagingBase);
  EXPECT_TRUE(wire_.TakeWrites().empty());
}

}  // namespace
}  // namespace orv
