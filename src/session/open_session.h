// Opening a session: the configuration check, the host detection, the
// settings, then transports tried in a fixed order until one connects.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace orv {

enum OpenResult : uint32_t {
  OpenConnected = 0,
  OpenFailed = 1,         // no attempt connected, Winsock failed, or no session
  OpenNoSection = 3,      // the numbered section is in no configuration file
};

// Sets *handle to null, then to the connected session's handle on success.
OpenResult OpenSession(HANDLE* handle, DWORD configIndex);

}  // namespace orv
