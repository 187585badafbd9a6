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
// LookupSession for a caller that may not need the session at all: under
// the registry's shared lock, peek tells from a few words of the session
// whether the call has its answer already. If peek returns 0 or more, that
// is *answer and no reference is taken (the live set's own reference keeps
// the session alive while the lock is held); otherwise the session comes
// back with a reference, as from LookupSession. Null with *answer -1 when
// the handle names no live session.
ClientClient* LookupSessionUnlessAnswered(HANDLE handle, int (*peek)(const ClientClient& session),
                                          int* answer);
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
