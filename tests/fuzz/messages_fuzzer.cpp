// Fuzzes the message builders: arbitrary arguments and strings go into each
// builder, whose message area is allocated with exactly the message's size
// (so a write past it is caught), zeroed as a reservation leaves it, with a
// send id in place. The result is compared byte for byte with the layout
// written out here field by field.
//
// Input: a sequence of operations, each a selector byte (its value modulo 4:
// 0 Open, 1 add to data definition, 2 request data, 3 set data) and then:
//   Open:     sendId, name
//   add:      sendId, defineId, datum name, units name, datumType, epsilon's
//             bits, datumId
//   request:  sendId, eight values
//   set data: sendId, defineId, objectId, flags, a byte choosing the width
//             of the next two (0: one byte, 1: two, else four), array count,
//             unit size, then a byte that the data pattern starts from
// Values are four bytes unless said otherwise. A string is a mode byte
// (modulo 3: 0 null, 1 literal, 2 fill), a two-byte length (modulo 301),
// then for a literal that many bytes (fewer at the end of the input), for a
// fill the one byte repeated.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wire/message_format.h"
#include "fuzz_support.h"

namespace {

using orv::fuzz::FuzzInput;

constexpr size_t kLongestString = 300;
constexpr size_t kTextField = 256;
constexpr uint32_t kLargestBuiltSetData = 1u << 20;  // larger sizes are only computed

// A caller's string: null, or its bytes with a NUL after them, in memory of
// exactly that size. The bytes may hold a NUL of their own.
class CallerString {
 public:
  explicit CallerString(FuzzInput& in) {
    uint8_t mode = in.U8() % 3;
    size_t length = in.U16() % (kLongestString + 1);
    if (mode == 0) return;
    text_ = static_cast<char*>(std::malloc(length + 1));
    FUZZ_REQUIRE(text_ != nullptr, "out of memory");
    if (mode == 1) {
      size_t got;
      const uint8_t* bytes = in.Bytes(length, &got);
      if (got) std::memcpy(text_, bytes, got);
      length = got;
    } else {
      std::memset(text_, in.U8(), length);
    }
    text_[length] = '\0';
    length_ = std::strlen(text_);
  }
  ~CallerString() { std::free(text_); }
  CallerString(const CallerString&) = delete;
  CallerString& operator=(const CallerString&) = delete;

  const char* Get() const { return text_; }
  size_t Length() const { return length_; }  // up to its first NUL
  bool Fits() const { return length_ < kTextField; }

 private:
  char* text_ = nullptr;
  size_t length_ = 0;
};

// The expected bytes of a message.
class Layout {
 public:
  explicit Layout(size_t size) : bytes_(size, 0) {}
  void U32(size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  void Header(uint32_t size, uint32_t type, uint32_t sendId) {
    U32(0, size);
    U32(4, 6);
    U32(8, type);
    U32(12, sendId);
  }
  void Text(size_t offset, const CallerString& s) {
    if (s.Get()) std::memcpy(&bytes_[offset], s.Get(), s.Length());
  }
  void Bytes(size_t offset, const uint8_t* data, size_t n) {
    if (n) std::memcpy(&bytes_[offset], data, n);
  }
  const std::vector<uint8_t>& Get() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// A message area as staging reserves it: exactly size bytes, all zero but the
// send id.
class Area {
 public:
  Area(size_t size, uint32_t sendId)
      : size_(size), data_(static_cast<uint8_t*>(std::malloc(size))) {
    FUZZ_REQUIRE(data_ != nullptr, "out of memory for %zu bytes", size);
    std::memset(data_, 0, size);
    for (int i = 0; i < 4; ++i) data_[12 + i] = static_cast<uint8_t>(sendId >> (8 * i));
  }
  ~Area() { std::free(data_); }
  Area(const Area&) = delete;
  Area& operator=(const Area&) = delete;
  uint8_t* Get() { return data_; }

  void Expect(const Layout& layout, const char* what) const {
    FUZZ_REQUIRE(layout.Get().size() == size_, "%s: layout of %zu bytes for an area of %zu", what,
                 layout.Get().size(), size_);
    for (size_t i = 0; i < size_; ++i) {
      FUZZ_REQUIRE(data_[i] == layout.Get()[i], "%s: byte %zu is %#x, expected %#x", what, i,
                   data_[i], layout.Get()[i]);
    }
  }

  // A text field that did not fit: the first 255 characters and a NUL.
  void ExpectCutText(size_t offset, const CallerString& s, const char* what) const {
    FUZZ_REQUIRE(std::memcmp(data_ + offset, s.Get(), kTextField - 1) == 0 &&
                     data_[offset + kTextField - 1] == 0,
                 "%s: a string of %zu characters was not cut to 255", what, s.Length());
  }
  bool AllZero(size_t offset, size_t n) const {
    for (size_t i = 0; i < n; ++i) {
      if (data_[offset + i] != 0) return false;
    }
    return true;
  }

 private:
  size_t size_;
  uint8_t* data_;
};

void FuzzOpen(FuzzInput& in) {
  uint32_t sendId = in.U32();
  CallerString name(in);
  Area area(296, sendId);
  orv::TextFit fit = orv::BuildOpenMessage(area.Get(), name.Get());
  if (!name.Fits()) {
    FUZZ_REQUIRE(fit == orv::TextFit::TooLong, "Open: name of %zu characters gave %d",
                 name.Length(), static_cast<int>(fit));
    area.ExpectCutText(16, name, "Open");
    return;
  }
  FUZZ_REQUIRE(fit == orv::TextFit::Fits, "Open: name of %zu characters gave %d", name.Length(),
               static_cast<int>(fit));
  Layout expected(296);
  expected.Header(296, 0xF0000001, sendId);
  expected.Text(16, name);
  const uint8_t magic[4] = {0x00, 0x58, 0x53, 0x46};
  expected.Bytes(276, magic, 4);
  expected.U32(280, 12);
  expected.U32(284, 2);
  area.Expect(expected, "Open");
}

void FuzzAddToDataDefinition(FuzzInput& in) {
  uint32_t sendId = in.U32();
  uint32_t defineId = in.U32();
  CallerString datum(in);
  CallerString units(in);
  uint32_t datumType = in.U32();
  uint32_t epsilonBits = in.U32();
  uint32_t datumId = in.U32();
  float epsilon;
  std::memcpy(&epsilon, &epsilonBits, sizeof epsilon);

  // When the datum name does not fit, the units name must not be read at
  // all: it is then handed over as memory already freed.
  const char* unitsArgument = units.Get();
  char* freed = nullptr;
  if (!datum.Fits()) {
    freed = static_cast<char*>(std::malloc(8));
    std::memcpy(freed, "units", 6);
    std::free(freed);
    unitsArgument = freed;
  }
  Area area(544, sendId);
  orv::TextFit fit = orv::BuildAddToDataDefinition(area.Get(), defineId, datum.Get(), unitsArgument,
                                                   datumType, epsilon, datumId);
  if (!datum.Fits()) {
    FUZZ_REQUIRE(fit == orv::TextFit::TooLong, "Add: datum name of %zu characters gave %d",
                 datum.Length(), static_cast<int>(fit));
    area.ExpectCutText(20, datum, "Add datum");
    FUZZ_REQUIRE(area.AllZero(276, kTextField), "Add: units field written after a failed datum");
    return;
  }
  if (!units.Fits()) {
    FUZZ_REQUIRE(fit == orv::TextFit::TooLong, "Add: units name of %zu characters gave %d",
                 units.Length(), static_cast<int>(fit));
    area.ExpectCutText(276, units, "Add units");
    return;
  }
  FUZZ_REQUIRE(fit == orv::TextFit::Fits, "Add: names of %zu and %zu characters gave %d",
               datum.Length(), units.Length(), static_cast<int>(fit));
  Layout expected(544);
  expected.Header(544, 0xF000000C, sendId);
  expected.U32(16, defineId);
  expected.Text(20, datum);
  expected.Text(276, units);
  expected.U32(532, datumType);
  expected.U32(536, epsilonBits);
  expected.U32(540, datumId);
  area.Expect(expected, "Add");
}

void FuzzRequestData(FuzzInput& in) {
  uint32_t sendId = in.U32();
  uint32_t v[8];
  for (uint32_t& x : v) x = in.U32();
  Area area(48, sendId);
  orv::BuildRequestData(area.Get(),
                        orv::RequestDataArgs{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]});
  Layout expected(48);
  expected.Header(48, 0xF000000E, sendId);
  for (int i = 0; i < 8; ++i) expected.U32(16 + 4 * i, v[i]);
  area.Expect(expected, "Request");
}

uint32_t Value(FuzzInput& in, uint8_t width) {
  switch (width) {
    case 0: return in.U8();
    case 1: return in.U16();
    default: return in.U32();
  }
}

void FuzzSetData(FuzzInput& in) {
  uint32_t sendId = in.U32();
  uint32_t defineId = in.U32();
  uint32_t objectId = in.U32();
  uint32_t flags = in.U32();
  uint8_t width = in.U8();
  uint32_t arrayCount = Value(in, width);
  uint32_t unitSize = Value(in, width);
  uint8_t pattern = in.U8();

  uint64_t count = arrayCount ? arrayCount : 1;
  uint64_t total = 36 + count * unitSize;  // at most about 2^64 - 2^33: no wrap
  uint32_t size = 0xDEADBEEF;
  uint32_t writtenCount = 0xDEADBEEF;
  bool fits = orv::SetDataMessageSize(arrayCount, unitSize, &size, &writtenCount);
  FUZZ_REQUIRE(fits == (total <= 0xFFFFFFFFu), "SetData: count %u x unit %u: fits %d", arrayCount,
               unitSize, fits);
  if (!fits) return;
  FUZZ_REQUIRE(size == total && writtenCount == count,
               "SetData: count %u x unit %u gave size %u count %u", arrayCount, unitSize, size,
               writtenCount);
  if (size > kLargestBuiltSetData) return;

  uint32_t n = size - 36;
  uint8_t* data = nullptr;  // null is allowed when there is no data
  if (n) {
    data = static_cast<uint8_t*>(std::malloc(n));
    FUZZ_REQUIRE(data != nullptr, "out of memory");
    for (uint32_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(pattern + i * 7);
  }
  Area area(size, sendId);
  orv::BuildSetData(area.Get(), size, defineId, objectId, flags, writtenCount, unitSize, data);
  Layout expected(size);
  expected.Header(size, 0xF0000010, sendId);
  expected.U32(16, defineId);
  expected.U32(20, objectId);
  expected.U32(24, flags);
  expected.U32(28, static_cast<uint32_t>(count));
  expected.U32(32, unitSize);
  expected.Bytes(36, data, n);
  area.Expect(expected, "SetData");
  std::free(data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  while (!in.Empty()) {
    switch (in.U8() % 4) {
      case 0: FuzzOpen(in); break;
      case 1: FuzzAddToDataDefinition(in); break;
      case 2: FuzzRequestData(in); break;
      default: FuzzSetData(in); break;
    }
  }
  return 0;
}
