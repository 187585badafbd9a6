// The result code of an entry point whose message did not build.
#pragma once

#include "platform/platform.h"
#include "wire/message_format.h"

namespace orv {

// A text that does not fit its field is the caller's error of a string too
// long for its buffer.
inline HRESULT BuildResult(TextFit fit) {
  return fit == TextFit::Fits ? S_OK : STRSAFE_E_INSUFFICIENT_BUFFER;
}

}  // namespace orv
