/*
 * Opens a session by trying transports in turn until one connects. Once the configuration section
 * is found and the settings are read, the configured transport goes first, and a failure moves
 * along a chain of local fallbacks that rewrites address and port in the same settings object.
 * Each attempt reports its outcome to the trace and to the observer, if one is set. A session made
 * for an attempt either stays registered, with its handle given to the caller, or is closed before
 * the next attempt.
 */
#include "session/open_session.h"

#include <atomic>
#include <cstring>

#include "config/settings.h"
#include "session/close_session.h"
#include "session/host.h"
#include "session/registry.h"
#include "trace/trace.h"
#include "wire/simulator_peer.h"

namespace orv {

namespace {

// AttemptLastPipe is kept apart from AttemptPipe so that the chain ends: a second AttemptPipe with
// the address "." would start it again.
enum Attempt { AttemptPipe, AttemptIPv6, AttemptIPv4, AttemptLastPipe, AttemptNone };
// Report casts an Attempt straight to the public kind, so the numbers must agree.
static_assert(AttemptPipe == static_cast<int>(OpenAttemptPipe) &&
              AttemptLastPipe == static_cast<int>(OpenAttemptLastPipe));
static_assert(OpenAttemptNoSession == static_cast<uint32_t>(TraceAttemptNoSession));

OpenObserver g_openObserver = nullptr;
void* g_openObserverContext = nullptr;

bool IsTcp(Attempt a) { return a == AttemptIPv6 || a == AttemptIPv4; }

int FamilyOf(Attempt a) {
  switch (a) {
    case AttemptIPv6: return kAfInet6;
    case AttemptIPv4: return kAfInet;
    default: return 0;
  }
}

Attempt FirstAttempt(int32_t protocol) {
  switch (protocol) {
    case ProtocolIPv6: return AttemptIPv6;
    case ProtocolIPv4: return AttemptIPv4;
    default: return AttemptPipe;
  }
}

// The fallback chain on the local machine; the address tests compare the
// whole text, byte for byte. Rewrites the settings for the next attempt.
Attempt NextAttempt(Attempt failed, ConnectionSettings& settings) {
  // Points into settings.address, so each case must compare before it copies the next address over
  // it. A failed pipe to "." goes to IPv6 loopback, IPv4 loopback and the last pipe; a configured
  // IPv6 loopback joins midway, and any other host gets one attempt.
  const char* address = settings.address;
  switch (failed) {
    case AttemptPipe:
      if (address[0] != '\0' && std::strcmp(address, ".") != 0) return AttemptNone;
      std::strcpy(settings.address, peer::kLoopbackIPv6);
      ReadPortFromRegistry(true, settings.port);
      return AttemptIPv6;
    case AttemptIPv6:
      if (std::strcmp(address, peer::kLoopbackIPv6) != 0) return AttemptNone;
      std::strcpy(settings.address, peer::kLoopbackIPv4);
      ReadPortFromRegistry(false, settings.port);
      return AttemptIPv4;
    case AttemptIPv4:
      if (std::strcmp(address, peer::kLoopbackIPv4) != 0) return AttemptNone;
      std::strcpy(settings.address, ".");
      settings.port[0] = '\0';
      return AttemptLastPipe;
    default: return AttemptNone;
  }
}

void Report(Attempt attempt, const ConnectionSettings& settings, OpenAttemptOutcome outcome) {
  TraceOpenAttempt(FamilyOf(attempt), settings.address, settings.port, outcome);
  if (!g_openObserver) return;
  DWORD error = outcome == OpenAttemptConnected ? 0 : g_platform.GetLastError();
  // The strings belong to the settings, which the next attempt rewrites; an observer that keeps
  // them must copy them.
  OpenAttemptReport report{static_cast<uint32_t>(attempt),
                           FamilyOf(attempt),
                           settings.address,
                           settings.port,
                           outcome,
                           error};
  g_openObserver(g_openObserverContext, report);
}

// AttemptFailed lets the chain go on; AttemptAbort ends the open with no further fallback.
enum AttemptOutcome { AttemptConnected, AttemptFailed, AttemptAbort };

std::atomic<bool> g_modulePinned{false};

// Keeps the library loaded for the rest of the process once a connection has
// had I/O issued: a completion (a cancelled read after close, say) may still
// run on a pool thread after the caller has freed the library, and must find
// its code there.
void PinModule() {
  if (g_modulePinned.load(std::memory_order_acquire)) return;
  HMODULE self = nullptr;
  if (g_platform.GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
          reinterpret_cast<LPCSTR>(&g_modulePinned), &self)) {
    // Set only on success, so after a failed pin the next connection tries again. Two threads
    // pinning at once do no harm.
    g_modulePinned.store(true, std::memory_order_release);
  }
}

AttemptOutcome TryAttempt(Attempt attempt, const ConnectionSettings& settings, HANDLE* handle) {
  if (IsTcp(attempt) && !EnsureWinsock()) {
    Report(attempt, settings, OpenAttemptNoWinsock);
    return AttemptAbort;
  }
  ClientClient* session = CreateSession(IsTcp(attempt) ? TransportSocket : TransportPipe);
  if (!session) {
    Report(attempt, settings, OpenAttemptNoSession);
    return AttemptAbort;
  }
  // Stays true when there is no port, so that attempt is closed like a failed one.
  bool failed = true;
  // A TCP attempt with no port is made without connecting.
  bool connect = !IsTcp(attempt) || settings.port[0] != '\0';
  if (connect) {
    failed = session->ConnectEndpoint(FamilyOf(attempt), settings.address, settings.port,
                                      settings.maxReceiveSize, settings.disableNagle);
  }
  Report(attempt, settings,
         !failed   ? OpenAttemptConnected
         : connect ? OpenAttemptFailed
                   : OpenAttemptNoPort);
  if (!failed) {
    PinModule();
    *handle = session->Handle();
    // The references of the list and of the live set keep the session until CloseSession.
    ReleaseSession(session);
    return AttemptConnected;
  }
  // Closing includes the 100 ms pause, so four failed attempts spend about 400 ms in pauses alone.
  CloseSession(session->Handle());
  ReleaseSession(session);
  return AttemptFailed;
}

}  // namespace

void SetOpenObserver(OpenObserver observer, void* context) {
  g_openObserver = observer;
  g_openObserverContext = context;
}

OpenResult OpenSession(HANDLE* handle, DWORD configIndex) {
  *handle = nullptr;
  HWND simulatorWindow = nullptr;
  ConnectionSettings settings;
  {
    // Each settings file is read once for this open, and afresh for the next.
    SettingsRead reading;
    DWORD section = FindConfigSection(configIndex);
    if (section == kConfigSectionMissing) return OpenNoSection;
    if (section != kConfigSectionFound) return OpenFailed;

    // Comes after the section check, so a missing section announces nothing to the host.
    simulatorWindow = DetectHost();

    ReadConfig(configIndex, settings);
  }

  for (Attempt attempt = FirstAttempt(settings.protocol); attempt != AttemptNone;
       attempt = NextAttempt(attempt, settings)) {
    AttemptOutcome outcome = TryAttempt(attempt, settings, handle);
    if (outcome == AttemptAbort) return OpenFailed;
    if (outcome == AttemptConnected) {
      TraceConnected(*handle);
      // TryAttempt has given up its reference; this one holds the session while its host state is
      // set.
      SessionRef session(LookupSession(*handle));
      if (session) MarkHostOpened(session.get(), simulatorWindow);
      return OpenConnected;
    }
  }
  return OpenFailed;
}

}  // namespace orv
