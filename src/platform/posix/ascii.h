// ASCII case folding for the names the stand-in matches without regard to
// case (pipe servers, registry keys and values, profile sections and keys):
// only A-Z and a-z fold; every other byte stands for itself, whatever the
// locale.
#pragma once

#include <string_view>

namespace orv::posix {

inline constexpr char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline constexpr char UpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace orv::posix
