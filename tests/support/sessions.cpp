/*
 * Runs a session through creation, unlinking, unregistering and release, in that order.
 */
#include "support/sessions.h"

#include "session/registry.h"

namespace orv::test {

void WarmRegistry() {
  ClientClient* s = CreateSession(TransportSocket);
  if (!s) return;
  UnlinkSession(s);
  UnregisterSession(s);
  ReleaseSession(s);
}

}  // namespace orv::test
