// The session registry: the live-session set that turns handles into
// sessions, the session list in order of creation, and reference counting.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "session/client_client.h"

namespace orv {

// A new registered session with three references (list, set, caller), or
// null when memory runs out (everything undone).
ClientClient* CreateSession(TransportKind kind);
// The live session whose address equals the handle's value, with a reference
// for the caller; null otherwise. Nothing is read through the handle.
ClientClient* LookupSession(HANDLE handle);
// LookupSession for a call that can usually do its work without a
// reference: under the registry's shared lock (the live set's own reference
// keeps the session alive while it is held), step does the call's work and
// returns its answer, 0 or more, into *answer; no reference is taken. When
// step returns -1 it has done nothing, and the session comes back with a
// reference, as from LookupSession. Null with *answer -1 when the handle
// names no live session. step must not wait, nor call what may take the
// registry's lock exclusively.
ClientClient* LookupSessionUnlessDone(HANDLE handle,
                                      int (*step)(ClientClient& session, void* context),
                                      void* context, int* answer);
void AddRef(ClientClient* session);
// Drops one reference; true when it was the last and the session is gone.
bool ReleaseSession(ClientClient* session);
// The first listed session with this serial and host id, with a reference.
ClientClient* FindSessionByHostIds(uint32_t serial, uint32_t hostId);
// Takes the session out of the live set and drops the set's reference.
void UnregisterSession(ClientClient* session);
// Takes the session off the list and drops the list's reference.
void UnlinkSession(ClientClient* session);

extern SRWLOCK g_registryLock;
extern ClientClient* g_sessionListHead;
extern ClientClient* g_sessionListTail;

// Number of sessions in the live set (for tests and diagnostics).
size_t LiveSessionCount();

// Holds a looked-up session's reference and drops it on every way out.
class SessionRef {
 public:
  explicit SessionRef(ClientClient* session) : session_(session) {}
  ~SessionRef() {
    if (session_) ReleaseSession(session_);
  }
  SessionRef(const SessionRef&) = delete;
  SessionRef& operator=(const SessionRef&) = delete;
  ClientClient* get() const { return session_; }
  ClientClient* operator->() const { return session_; }
  explicit operator bool() const { return session_ != nullptr; }

 private:
  ClientClient* session_;
};

}  // namespace orv
