// Opening a connection's endpoint: the openers of the two kinds (a TCP
// connection to the first address of the lookup, within a time bound, or the
// client end of a named pipe, waiting for a busy one), and ConnectEndpoint,
// which binds the endpoint to the thread pool's completions and starts
// reading.
#include <cstring>

#include "platform/format_bounded.h"
#include "platform/lock_rank.h"
#include "transport/client.h"
#include "wire/simulator_peer.h"

namespace orv {

std::atomic<bool> g_winsockStarted{false};

namespace {

// Makes the test-and-set of g_winsockStarted one step, so two sessions
// opened at the same moment start Winsock once and neither goes on before
// it has started.
SRWLOCK g_winsockLock = SRWLOCK_INIT;

// What a connect may take before the attempt fails: about what Windows gives
// a blocking connect by default (three SYNs, 3 + 6 + 12 s). Linux would wait
// about 135 s for a peer whose SYNs are dropped.
constexpr LONG kConnectTimeoutMs = 21000;

// WSATYPE_NOT_FOUND: what the lookup reports for a service it does not know.
constexpr DWORD kServiceNotFound = 10109;

// A TCP service is a decimal port from 1 to 65535, or a service name (which
// starts with a letter) left to the lookup. Anything else fails the attempt
// here, because the lookup of some platforms reads such text leniently and
// wraps a number above 65535 modulo 65536.
bool IsServiceText(const char* service) {
  if (!service) return false;
  char first = service[0];
  if ((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z')) return true;
  if (first == '\0') return false;
  uint32_t port = 0;
  for (const char* c = service; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    port = port * 10 + static_cast<uint32_t>(*c - '0');
    if (port > 65535) return false;
  }
  return port != 0;
}

// Connects s, waiting at most kConnectTimeoutMs. The socket is non-blocking
// for the connect and blocking again afterwards.
bool ConnectBounded(SOCKET s, const SOCKADDR* address, int length) {
  ULONG nonBlocking = 1;
  if (g_platform.ioctlsocket(s, kFionbio, &nonBlocking) == SOCKET_ERROR) return false;
  if (g_platform.connect(s, address, length) == SOCKET_ERROR) {
    if (g_platform.WSAGetLastError() != WSAEWOULDBLOCK) return false;
    // Windows reports a failed connect in the exception set, Linux as
    // writable; either way the socket's pending error tells.
    FD_SET writable;
    writable.fd_count = 1;
    writable.fd_array[0] = s;
    FD_SET failed = writable;
    TIMEVAL limit;
    limit.tv_sec = kConnectTimeoutMs / 1000;
    limit.tv_usec = (kConnectTimeoutMs % 1000) * 1000;
    int ready = g_platform.select(0, nullptr, &writable, &failed, &limit);
    if (ready <= 0) {
      // The thread's error tells why the attempt failed; a timeout sets none.
      if (ready == 0) g_platform.SetLastError(WSAETIMEDOUT);
      return false;
    }
    int error = 0;
    int size = sizeof error;
    if (g_platform.getsockopt(s, kSolSocket, kSoError, reinterpret_cast<char*>(&error), &size) ==
        SOCKET_ERROR) {
      return false;
    }
    if (error != 0) {
      // The connect's own error, left as a blocking connect leaves it.
      g_platform.SetLastError(static_cast<DWORD>(error));
      return false;
    }
  }
  ULONG blocking = 0;
  return g_platform.ioctlsocket(s, kFionbio, &blocking) != SOCKET_ERROR;
}

}  // namespace

bool EnsureWinsock() {
  if (g_winsockStarted.load(std::memory_order_acquire)) return true;
  RankedSrw held(&g_winsockLock, LockRank::Winsock);
  bool started = g_winsockStarted.load(std::memory_order_relaxed);
  if (!started) {
    WSADATA data;
    std::memset(&data, 0, sizeof data);
    if (g_platform.WSAStartup(MAKEWORD(2, 0), &data) == 0) {
      g_winsockStarted.store(true, std::memory_order_release);
      started = true;
    }
  }
  return started;
}

uintptr_t OpenSocketEndpoint(int family, const char* address, const char* service) {
  if (!IsServiceText(service)) {
    g_platform.SetLastError(kServiceNotFound);
    return kNoHandle;
  }
  ADDRINFOA hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = family;
  hints.ai_socktype = kSockStream;
  hints.ai_protocol = kIpprotoTcp;
  PADDRINFOA list = nullptr;
  if (g_platform.getaddrinfo(address, service, &hints, &list) != 0 || !list) return kNoHandle;
  // Only the first entry is tried.
  SOCKET s = g_platform.socket(list->ai_family, list->ai_socktype, list->ai_protocol);
  if (s != INVALID_SOCKET &&
      !ConnectBounded(s, list->ai_addr, static_cast<int>(list->ai_addrlen))) {
    g_platform.closesocket(s);
    s = INVALID_SOCKET;
  }
  g_platform.freeaddrinfo(list);
  return s == INVALID_SOCKET ? kNoHandle : static_cast<uintptr_t>(s);
}

uintptr_t OpenPipeEndpoint(int, const char* address, const char* service) {
  const char* server = (address && address[0] != '\0') ? address : peer::kLocalServer;
  char named[peer::kNamedPipeCapacity];
  char* name = named;
  char* defaultName = nullptr;
  if (!service || service[0] == '\0') {
    // The default name is sized to its text and never cut.
    size_t size = std::strlen(peer::kDefaultPipeFormat) - 2 + std::strlen(server) + 1;
    defaultName = static_cast<char*>(g_platform.operatorNew(size));
    if (!defaultName) return kNoHandle;
    FormatBounded(defaultName, size, peer::kDefaultPipeFormat, server);
    name = defaultName;
  } else {
    // A longer name is cut to 255 characters, and the cut name is opened.
    FormatBounded(named, sizeof named, peer::kNamedPipeFormat, server, service);
  }

  HANDLE pipe;
  for (;;) {
    pipe = g_platform.CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) break;
    if (g_platform.GetLastError() != ERROR_PIPE_BUSY ||
        !g_platform.WaitNamedPipeA(name, peer::kPipeBusyWaitMs)) {
      break;
    }
  }
  g_platform.operatorDelete(defaultName);
  return pipe == INVALID_HANDLE_VALUE ? kNoHandle : reinterpret_cast<uintptr_t>(pipe);
}

bool CClient::ConnectEndpoint(int family, const char* address, const char* service,
                              uint32_t maxReceiveSize, bool nagleOff) {
  uintptr_t endpoint = io->open(family, address, service);
  if (endpoint == kNoHandle) return true;
  if (!g_platform.BindIoCompletionCallback(reinterpret_cast<HANDLE>(endpoint), &OnIoComplete, 0) ||
      !InitConnection(endpoint, maxReceiveSize, nagleOff)) {
    io->close(endpoint);
    return true;
  }
  Reset();
  PostReceive();
  return false;
}

}  // namespace orv
