// Hexadecimal digits: the value of a digit of either case, and the two
// digits of a byte in lower or upper case.
#pragma once

#include <string>

#include "platform/posix/ascii.h"

namespace orv::posix {

// The value of c as a hexadecimal digit, or -1 when it is none.
inline constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = LowerAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

enum class HexCase { Lower, Upper };

// Appends the two digits of byte, the high one first.
inline void AppendHexByte(std::string& out, unsigned char byte, HexCase letters) {
  constexpr char kDigits[] = "0123456789abcdef";
  for (int shift : {4, 0}) {
    char digit = kDigits[(byte >> shift) & 15];
    out.push_back(letters == HexCase::Upper ? UpperAscii(digit) : digit);
  }
}

}  // namespace orv::posix
