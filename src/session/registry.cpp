// The session registry: g_liveSessions (the handles that validate), the
// session list in order of creation, and reference counting.
#include "session/registry.h"

#include <new>
#include <unordered_set>

#include "platform/lock_rank.h"
#include "session/seam_allocator.h"

namespace orv {

namespace {

using LiveSet = std::unordered_set<ClientClient*, std::hash<ClientClient*>,
                                   std::equal_to<ClientClient*>, SeamAllocator<ClientClient*>>;

// Built by static initialisation when the library loads and freed when it
// unloads, without releasing the sessions still in it.
LiveSet g_liveSessions;

}  // namespace

SRWLOCK g_registryLock = SRWLOCK_INIT;
ClientClient* g_sessionListHead = nullptr;
ClientClient* g_sessionListTail = nullptr;

void AddRef(ClientClient* session) { session->AddRef(); }

bool ReleaseSession(ClientClient* session) { return session->Release(); }

ClientClient* CreateSession(TransportKind kind) {
  auto* session = new (std::nothrow) ClientClient(kind);
  if (!session) return nullptr;
  session->processId = g_platform.GetCurrentProcessId();
  if (!session->CreateQueues() || !session->dispatchQueue.Create()) {
    delete session;  // the destructors free whichever lock was made
    return nullptr;
  }

  // The list's reference is taken before the session becomes visible: a host
  // look-up may find it on the list the moment the lock is released.
  AddRef(session);
  {
    RankedSrw held(&g_registryLock, LockRank::Registry);
    if (!g_sessionListHead) {
      g_sessionListHead = session;
    } else {
      g_sessionListTail->nextSession = session;
      session->prevSession = g_sessionListTail;
    }
    g_sessionListTail = session;
  }

  bool inserted = false;
  {
    RankedSrw held(&g_registryLock, LockRank::Registry);
    try {
      if (g_liveSessions.find(session) == g_liveSessions.end()) {
        g_liveSessions.insert(session);
        AddRef(session);  // the set's reference
      }
      inserted = true;
    } catch (const std::bad_alloc&) {
      inserted = false;
    }
  }

  if (!inserted) {
    // Undo the place on the list; dropping the list's reference destroys it.
    UnlinkSession(session);
    return nullptr;
  }
  AddRef(session);  // the caller's reference
  return session;
}

ClientClient* LookupSessionUnlessDone(HANDLE handle,
                                      int (*step)(ClientClient& session, void* context),
                                      void* context, int* answer) {
  // The handle is compared as a number; nothing is read through it until it
  // has been found in the set.
  auto* candidate = reinterpret_cast<ClientClient*>(handle);
  ClientClient* found = nullptr;
  *answer = -1;
  {
    RankedSrw held(&g_registryLock, LockRank::Registry, RankedSrw::Shared);
    if (g_liveSessions.find(candidate) != g_liveSessions.end() &&
        candidate->processId == g_platform.GetCurrentProcessId()) {
      *answer = step(*candidate, context);
      if (*answer < 0) {
        found = candidate;
        AddRef(found);
      }
    }
  }
  return found;
}

ClientClient* LookupSession(HANDLE handle) {
  int answer;
  return LookupSessionUnlessDone(
      handle, [](ClientClient&, void*) { return -1; }, nullptr, &answer);
}

ClientClient* FindSessionByHostIds(uint32_t serial, uint32_t hostId) {
  ClientClient* found = nullptr;
  {
    RankedSrw held(&g_registryLock, LockRank::Registry, RankedSrw::Shared);
    for (ClientClient* s = g_sessionListHead; s; s = s->nextSession) {
      if (s->serial.load(std::memory_order_relaxed) == serial &&
          s->hostId.load(std::memory_order_relaxed) == hostId &&
          s->processId == g_platform.GetCurrentProcessId()) {
        found = s;
        AddRef(found);
        break;
      }
    }
  }
  return found;
}

void UnregisterSession(ClientClient* session) {
  RankedSrw held(&g_registryLock, LockRank::Registry);
  auto it = g_liveSessions.find(session);
  if (it != g_liveSessions.end()) {
    g_liveSessions.erase(it);
    // Never the last reference: the caller holds one of its own.
    ReleaseSession(session);
  }
}

void UnlinkSession(ClientClient* session) {
  {
    RankedSrw held(&g_registryLock, LockRank::Registry);
    if (g_sessionListHead == session) g_sessionListHead = session->nextSession;
    if (g_sessionListTail == session) g_sessionListTail = session->prevSession;
    if (session->prevSession) session->prevSession->nextSession = session->nextSession;
    if (session->nextSession) session->nextSession->prevSession = session->prevSession;
  }
  ReleaseSession(session);  // the list's reference
}

size_t LiveSessionCount() {
  RankedSrw held(&g_registryLock, LockRank::Registry, RankedSrw::Shared);
  return g_liveSessions.size();
}

}  // namespace orv
