#include "trace/trace_line.h"

#include <cstring>

#include "platform/format_bounded.h"

namespace orv {

namespace {
constexpr char kDigits[] = "0123456789ABCDEF";
}  // namespace

TraceLine& TraceLine::Char(char c) {
  if (used_ < kRoom) buffer_[used_++] = c;
  return *this;
}

TraceLine& TraceLine::Text(const char* text) {
  while (*text != '\0' && used_ < kRoom) buffer_[used_++] = *text++;
  return *this;
}

TraceLine& TraceLine::Dec(uint64_t value) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = kDigits[value % 10];
    value /= 10;
  } while (value != 0);
  while (n > 0) Char(digits[--n]);
  return *this;
}

TraceLine& TraceLine::Hex(uint64_t value, int minDigits) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0 || n < minDigits);
  Text("0x");
  while (n > 0) Char(digits[--n]);
  return *this;
}

TraceLine& TraceLine::Float(float value) {
  char text[32];
  FormatBounded(text, sizeof text, "%g", static_cast<double>(value));
  return Text(text);
}

TraceLine& TraceLine::Quoted(const char* text, size_t limit) {
  Char('"');
  for (size_t i = 0; i < limit && text[i] != '\0'; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7E || c == '"') {
      Text("\\x").Char(kDigits[c >> 4]).Char(kDigits[c & 0xF]);
    } else {
      Char(static_cast<char>(c));
    }
  }
  return Char('"');
}

TraceLine& TraceLine::Bytes(const uint8_t* bytes, size_t size, size_t limit) {
  size_t shown = size < limit ? size : limit;
  for (size_t i = 0; i < shown; ++i) {
    if (i != 0) Char(' ');
    Char(kDigits[bytes[i] >> 4]).Char(kDigits[bytes[i] & 0xF]);
  }
  if (shown < size) Text(shown ? " ..." : "...");
  return *this;
}

void TraceLine::End() { buffer_[used_++] = '\n'; }

}  // namespace orv
