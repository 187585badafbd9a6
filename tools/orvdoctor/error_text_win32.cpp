/*
 * Asks Windows for a code's message and trims its ending.
 */
#include <windows.h>

#include "orvdoctor/error_text.h"

namespace orvdoctor {

std::string DescribeSystemError(uint32_t code) {
  char text[512] = "";
  // No arguments are passed, so inserts such as %1 must stay unexpanded.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, text, sizeof text, nullptr);
  // On failure n is 0, which leads to the fallback text below.
  std::string s(text, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.' || s.back() == ' '))
    s.pop_back();
  if (s.empty()) s = "no text for this code";
  return "error " + std::to_string(code) + ": " + s;
}

}  // namespace orvdoctor
