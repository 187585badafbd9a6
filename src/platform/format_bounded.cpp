#include "platform/format_bounded.h"

#include <cstdarg>
#include <cstdio>

namespace orv {

HRESULT FormatBounded(char* buffer, size_t n, const char* format, ...) {
  if (n == 0) return E_INVALIDARG;
  if (n > 0x7FFFFFFF) {
    buffer[0] = '\0';
    return E_INVALIDARG;
  }
  va_list args;
  va_start(args, format);
  int written = std::vsnprintf(buffer, n, format, args);
  va_end(args);
  if (written < 0) {
    buffer[0] = '\0';
    return E_INVALIDARG;
  }
  // vsnprintf already cut the text to n - 1 characters and ended it.
  return static_cast<size_t>(written) >= n ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}

}  // namespace orv
