/*
 * Each case fills a buffer with 'X', formats into it with a stated size, and checks the result
 * code, the text and that bytes past that size still hold 'X'. The sizes run from 26, with room to
 * spare, down to 1, then 0, then above 0x7FFFFFFF.
 */
#include "platform/format_bounded.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace orv {
namespace {

struct FormatCase {
  size_t size;
  HRESULT result;
  const char* text;
};

// "SimConnect.%u" with 42 is 13 characters.
TEST(FormatBounded, FitsExactOrCut) {
  const FormatCase cases[] = {
      {26, S_OK, "SimConnect.42"},
      {14, S_OK, "SimConnect.42"},                          // exactly n - 1 characters
      {13, STRSAFE_E_INSUFFICIENT_BUFFER, "SimConnect.4"},  // one short
      {2, STRSAFE_E_INSUFFICIENT_BUFFER, "S"},
      {1, STRSAFE_E_INSUFFICIENT_BUFFER, ""},
  };
  for (const FormatCase& c : cases) {
    // 32 bytes exceed the largest size tried, 26, so at least 6 'X' bytes remain behind it to show
    // an overrun.
    char buffer[32];
    std::memset(buffer, 'X', sizeof(buffer));
    EXPECT_EQ(FormatBounded(buffer, c.size, "SimConnect.%u", 42u), c.result) << c.size;
    EXPECT_STREQ(buffer, c.text) << c.size;
    // Nothing written past the n characters.
    EXPECT_EQ(std::string(buffer + c.size, sizeof(buffer) - c.size),
              std::string(sizeof(buffer) - c.size, 'X'))
        << c.size;
  }
}

TEST(FormatBounded, SizeZeroWritesNothing) {
  char buffer[4] = {'X', 'X', 'X', 'X'};
  EXPECT_EQ(FormatBounded(buffer, 0, "%s", "abc"), E_INVALIDARG);
  // Compared by length: with size 0 there is no terminator either, so the buffer is not a C
  // string.
  EXPECT_EQ(std::string(buffer, 4), "XXXX");
}

TEST(FormatBounded, SizeAboveLimitGivesEmptyText) {
  char buffer[8];
  std::memset(buffer, 'X', sizeof(buffer));
  // The size is refused before anything but the first character is touched.
  EXPECT_EQ(FormatBounded(buffer, size_t{0x80000000}, "%s", "abc"), E_INVALIDARG);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(std::string(buffer + 1, 7), "XXXXXXX");
  EXPECT_EQ(FormatBounded(buffer, size_t{0x7FFFFFFF} + 1, "x"), E_INVALIDARG);
}

}  // namespace
}  // namespace orv
