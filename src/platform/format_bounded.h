// Formats text into a buffer of n characters. The result is always
// NUL-terminated; output that does not fit is cut to n - 1 characters and
// reported as STRSAFE_E_INSUFFICIENT_BUFFER. A size of 0, or one above
// 0x7FFFFFFF, gives E_INVALIDARG (with an empty text when the size is not 0).
#pragma once

#include <cstddef>

#include "platform/platform.h"

namespace orv {

HRESULT FormatBounded(char* buffer, size_t n, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace orv
