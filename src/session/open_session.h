// Opening a session: the configuration check, the host detection, the
// settings, then transports tried in a fixed order until one connects.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace orv {

enum OpenResult : uint32_t {
  OpenConnected = 0,
  OpenFailed = 1,     // no attempt connected, Winsock failed, or no session
  OpenNoSection = 3,  // the numbered section is in no configuration file
};

// Sets *handle to null, then to the connected session's handle on success.
OpenResult OpenSession(HANDLE* handle, DWORD configIndex);

// What one attempt of an open did, for a tool that shows how opens go
// (orvdoctor). Attempts in the order they are made: the configured one, then
// the fallback chain.
enum OpenAttemptKind : uint32_t {
  OpenAttemptPipe = 0,
  OpenAttemptIPv6 = 1,
  OpenAttemptIPv4 = 2,
  OpenAttemptLastPipe = 3,
};
enum OpenAttemptOutcome : uint32_t {
  OpenAttemptConnected = 0,
  OpenAttemptFailed = 1,     // ConnectEndpoint failed; systemError says why
  OpenAttemptNoPort = 2,     // a TCP attempt with no port: nothing to connect to
  OpenAttemptNoWinsock = 3,  // the socket layer did not start; the open ends
  OpenAttemptNoSession = 4,  // no session object could be made; the open ends
};
struct OpenAttemptReport {
  uint32_t kind;  // OpenAttemptKind
  int family;     // as given to ConnectEndpoint: 0 for a pipe
  const char* address;
  const char* service;  // the port, or the pipe's name (empty: the default pipe)
  uint32_t outcome;     // OpenAttemptOutcome
  DWORD systemError;    // the last error after a failed ConnectEndpoint
};
using OpenObserver = void (*)(void* context, const OpenAttemptReport& report);

// Installs the observer that every open in the process reports its attempts
// to (null: none). Set it while no open runs; it is read without a lock.
void SetOpenObserver(OpenObserver observer, void* context);

}  // namespace orv
