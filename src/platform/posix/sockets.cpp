// Winsock on Linux: BSD sockets under the Winsock names, with Windows values
// at the boundary (address families 2 and 23, SD_ and option numbers, WSA
// error codes) and overlapped WSARecv/WSASend through the completion engine.
// Nothing here raises SIGPIPE: every send uses MSG_NOSIGNAL.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/posix/completion_engine.h"
#include "platform/posix/descriptors.h"
#include "platform/posix/errors.h"
#include "platform/posix/standin.h"

namespace orv::posix {

namespace {

constexpr int kWsaVersionNotSupported = 10092;
constexpr int kWsaTypeNotFound = 10109;
constexpr int kWinSoKeepAlive = 0x0008;

// Windows and Linux agree on AI_PASSIVE (1), AI_CANONNAME (2) and
// AI_NUMERICHOST (4); the others have other values.
constexpr int kWinAiNumericServ = 0x0008;
constexpr int kWinAiAll = 0x0100;
constexpr int kWinAiAddrConfig = 0x0400;
constexpr int kWinAiV4Mapped = 0x0800;

int FamilyToLinux(int family) {
  switch (family) {
    case kAfUnspec: return AF_UNSPEC;
    case kAfInet: return AF_INET;
    case kAfInet6: return AF_INET6;
    default: return -1;
  }
}

int FamilyToWindows(int family) {
  switch (family) {
    case AF_INET: return kAfInet;
    case AF_INET6: return kAfInet6;
    default: return -1;
  }
}

int FlagsToLinux(int flags) {
  int out = flags & (AI_PASSIVE | AI_CANONNAME | AI_NUMERICHOST);
  if (flags & kWinAiNumericServ) out |= AI_NUMERICSERV;
  if (flags & kWinAiAll) out |= AI_ALL;
  if (flags & kWinAiAddrConfig) out |= AI_ADDRCONFIG;
  if (flags & kWinAiV4Mapped) out |= AI_V4MAPPED;
  return out;
}

int WsaErrorFromLookup(int code) {
  switch (code) {
    case EAI_NONAME: return WSAHOST_NOT_FOUND;
#ifdef EAI_NODATA
    case EAI_NODATA: return WSANO_DATA;
#endif
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_FAIL: return WSANO_RECOVERY;
    case EAI_FAMILY: return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE: return WSAESOCKTNOSUPPORT;
    case EAI_SERVICE: return kWsaTypeNotFound;
    case EAI_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
    case EAI_SYSTEM: return WsaErrorFromErrno(errno);
    default: return WSANO_RECOVERY;
  }
}

int Fail(int wsaError) {
  SetLastError(static_cast<DWORD>(wsaError));
  return SOCKET_ERROR;
}

// getaddrinfo answers with the code itself and also sets it as last error.
int LookupFail(int wsaError) {
  SetLastError(static_cast<DWORD>(wsaError));
  return wsaError;
}

int FailFromErrno(int err) {
  SetWsaErrorFromErrno(err);
  return SOCKET_ERROR;
}

// One result entry, with its address (Windows layout: the family field holds
// the Windows value) and canonical name in the same block, so that an entry
// can be freed on its own and lists can be joined.
ADDRINFOA* NewEntry(const addrinfo* source) {
  size_t nameLength = source->ai_canonname ? std::strlen(source->ai_canonname) + 1 : 0;
  size_t size = sizeof(ADDRINFOA) + source->ai_addrlen + nameLength;
  auto* block = static_cast<unsigned char*>(std::calloc(1, size));
  if (!block) return nullptr;
  auto* entry = reinterpret_cast<ADDRINFOA*>(block);
  entry->ai_flags = source->ai_flags;
  entry->ai_family = FamilyToWindows(source->ai_family);
  entry->ai_socktype = source->ai_socktype;
  entry->ai_protocol = source->ai_protocol;
  entry->ai_addrlen = source->ai_addrlen;
  unsigned char* address = block + sizeof(ADDRINFOA);
  std::memcpy(address, source->ai_addr, source->ai_addrlen);
  uint16_t family = static_cast<uint16_t>(entry->ai_family);
  std::memcpy(address, &family, sizeof family);
  entry->ai_addr = reinterpret_cast<SOCKADDR*>(address);
  if (nameLength) {
    entry->ai_canonname = reinterpret_cast<char*>(address + source->ai_addrlen);
    std::memcpy(entry->ai_canonname, source->ai_canonname, nameLength);
  }
  return entry;
}

// Waits for a connect that was interrupted to finish; returns 0 or errno.
int FinishInterruptedConnect(int fd) {
  pollfd p{fd, POLLOUT, 0};
  while (poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  int err = 0;
  socklen_t length = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) return errno;
  return err;
}

int Transfer(SOCKET s, Direction direction, LPWSABUF buffers, DWORD count, LPDWORD bytes,
             LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  int fd = SocketToDescriptor(s);
  if (fd < 0) return Fail(WSAENOTSOCK);
  // Only the overlapped form with one buffer and no completion routine:
  // completions arrive through the bound routine.
  if (!buffers || count != 1 || !overlapped) return Fail(WSAEINVAL);
  if (routine) return Fail(WSAEOPNOTSUPP);
  SubmitResult result = SubmitOperation(fd, direction, buffers[0].buf, buffers[0].len, overlapped);
  switch (result.outcome) {
    case SubmitOutcome::Pending: return Fail(WSA_IO_PENDING);
    case SubmitOutcome::Finished:
      if (bytes) *bytes = result.bytes;
      SetLastError(0);
      return 0;
    case SubmitOutcome::Failed: break;
  }
  if (result.err == EBADF) return Fail(WSAENOTSOCK);
  return FailFromErrno(result.err);
}

}  // namespace

int WSAStartup(WORD version, LPWSADATA data) {
  if (!data) return WSAEFAULT;
  if ((version & 0xFF) < 1) return kWsaVersionNotSupported;
  std::memset(data, 0, sizeof *data);
  WORD highest = MAKEWORD(2, 2);
  bool above = (version & 0xFF) > 2 || ((version & 0xFF) == 2 && (version >> 8) > 2);
  data->wVersion = above ? highest : version;
  data->wHighVersion = highest;
  std::strcpy(data->szDescription, "BSD sockets");
  std::strcpy(data->szSystemStatus, "Running");
  return 0;
}

int getaddrinfo(const char* node, const char* service, const ADDRINFOA* hints, PADDRINFOA* result) {
  if (!result) return LookupFail(WSAEINVAL);
  *result = nullptr;
  addrinfo linuxHints{};
  if (hints) {
    linuxHints.ai_family = FamilyToLinux(hints->ai_family);
    if (linuxHints.ai_family < 0) return LookupFail(WSAEAFNOSUPPORT);
    linuxHints.ai_flags = FlagsToLinux(hints->ai_flags);
    linuxHints.ai_socktype = hints->ai_socktype;  // SOCK_STREAM is 1 on both
    linuxHints.ai_protocol = hints->ai_protocol;  // and IPPROTO_TCP 6
  }
  addrinfo* list = nullptr;
  int code = ::getaddrinfo(node, service, hints ? &linuxHints : nullptr, &list);
  if (code != 0) return LookupFail(WsaErrorFromLookup(code));
  ADDRINFOA* head = nullptr;
  ADDRINFOA** link = &head;
  for (const addrinfo* item = list; item; item = item->ai_next) {
    if (FamilyToWindows(item->ai_family) < 0) continue;
    ADDRINFOA* entry = NewEntry(item);
    if (!entry) {
      ::freeaddrinfo(list);
      freeaddrinfo(head);
      return LookupFail(ERROR_NOT_ENOUGH_MEMORY);
    }
    *link = entry;
    link = &entry->ai_next;
  }
  ::freeaddrinfo(list);
  if (!head) return LookupFail(WSANO_DATA);
  *result = head;
  SetLastError(0);
  return 0;
}

void freeaddrinfo(PADDRINFOA list) {
  while (list) {
    ADDRINFOA* next = list->ai_next;
    std::free(list);
    list = next;
  }
}

SOCKET socket(int family, int type, int protocol) {
  int linuxFamily = FamilyToLinux(family);
  if (linuxFamily < 0 || linuxFamily == AF_UNSPEC) {
    SetLastError(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  int fd = ::socket(linuxFamily, type | SOCK_CLOEXEC, protocol);
  if (fd >= 0) fd = KeepAboveStandardDescriptors(fd);
  if (fd < 0) {
    SetWsaErrorFromErrno(errno);
    return INVALID_SOCKET;
  }
  SetLastError(0);
  return static_cast<SOCKET>(fd);
}

int connect(SOCKET s, const SOCKADDR* address, int length) {
  int fd = SocketToDescriptor(s);
  if (fd < 0) return Fail(WSAENOTSOCK);
  sockaddr_storage storage{};
  if (!address || length < static_cast<int>(sizeof(uint16_t)) ||
      length > static_cast<int>(sizeof storage)) {
    return Fail(WSAEFAULT);
  }
  std::memcpy(&storage, address, static_cast<size_t>(length));
  uint16_t windowsFamily;
  std::memcpy(&windowsFamily, &storage, sizeof windowsFamily);
  int family = FamilyToLinux(windowsFamily);
  if (family <= 0) return Fail(WSAEAFNOSUPPORT);
  storage.ss_family = static_cast<sa_family_t>(family);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), static_cast<socklen_t>(length)) == 0) {
    SetLastError(0);
    return 0;
  }
  int err = errno;
  // A non-blocking socket's connect goes on in the background, which Winsock
  // reports as WSAEWOULDBLOCK.
  if (err == EINPROGRESS) return Fail(WSAEWOULDBLOCK);
  if (err == EINTR) err = FinishInterruptedConnect(fd);
  if (err == 0) {
    SetLastError(0);
    return 0;
  }
  return FailFromErrno(err);
}

int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
  int fd = SocketToDescriptor(s);
  if (fd < 0) return Fail(WSAENOTSOCK);
  if (!value || length < 1) return Fail(WSAEFAULT);
  int linuxLevel, linuxName;
  if (level == kIpprotoTcp && name == kTcpNoDelay) {
    linuxLevel = IPPROTO_TCP;
    linuxName = TCP_NODELAY;
  } else if (level == kSolSocket && name == kWinSoKeepAlive) {
    linuxLevel = SOL_SOCKET;
    linuxName = SO_KEEPALIVE;
  } else {
    return Fail(WSAENOPROTOOPT);
  }
  // Windows takes a BOOL or a single byte; Linux wants an int.
  int flag = 0;
  if (length >= static_cast<int>(sizeof flag)) {
    std::memcpy(&flag, value, sizeof flag);
  } else {
    flag = value[0];
  }
  flag = flag != 0;
  if (::setsockopt(fd, linuxLevel, linuxName, &flag, sizeof flag) != 0) return FailFromErrno(errno);
  return 0;
}

// Only SO_ERROR: the pending error of the socket (cleared by reading it),
// as a Winsock code.
int getsockopt(SOCKET s, int level, int name, char* value, int* length) {
  int fd = SocketToDescriptor(s);
  if (fd < 0) return Fail(WSAENOTSOCK);
  if (!value || !length || *length < static_cast<int>(sizeof(int))) return Fail(WSAEFAULT);
  if (level != kSolSocket || name != kSoError) return Fail(WSAENOPROTOOPT);
  int err = 0;
  socklen_t size = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) return FailFromErrno(errno);
  int wsaError = WsaErrorFromErrno(err);
  std::memcpy(value, &wsaError, sizeof wsaError);
  *length = sizeof wsaError;
  return 0;
}

// Only FIONBIO. Binding a descriptor to the completion engine makes it
// non-blocking underneath whatever was set here, as its overlapped
// operations need; the mode set here is for the plain calls made before.
int ioctlsocket(SOCKET s, LONG command, ULONG* argument) {
  int fd = SocketToDescriptor(s);
  if (fd < 0) return Fail(WSAENOTSOCK);
  if (command != kFionbio) return Fail(WSAEINVAL);
  if (!argument) return Fail(WSAEFAULT);
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return FailFromErrno(errno);
  flags = *argument != 0 ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  if (fcntl(fd, F_SETFL, flags) != 0) return FailFromErrno(errno);
  return 0;
}

// select() with Windows sets, on poll(). A socket whose connect failed, or
// that holds an error, is reported in the exception set (when asked for)
// and not as writable, as Winsock reports a failed connect.
int select(int, PFD_SET readable, PFD_SET writable, PFD_SET failed, PTIMEVAL timeout) {
  PFD_SET sets[3] = {readable, writable, failed};
  constexpr UINT kMax = 3 * kWinFdSetSize;
  pollfd polls[kMax];
  size_t setOf[kMax];
  UINT count = 0;
  for (size_t which = 0; which < 3; ++which) {
    if (!sets[which]) continue;
    if (sets[which]->fd_count > kWinFdSetSize) return Fail(WSAEINVAL);
    for (UINT i = 0; i < sets[which]->fd_count; ++i) {
      int fd = SocketToDescriptor(sets[which]->fd_array[i]);
      if (fd < 0) return Fail(WSAENOTSOCK);
      short events = which == 0 ? POLLIN : which == 1 ? POLLOUT : POLLPRI;
      polls[count] = pollfd{fd, events, 0};
      setOf[count++] = which;
    }
  }
  if (count == 0) return Fail(WSAEINVAL);
  if (timeout && (timeout->tv_sec < 0 || timeout->tv_usec < 0)) return Fail(WSAEINVAL);

  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now();
  if (timeout) {
    deadline += std::chrono::seconds(timeout->tv_sec) + std::chrono::microseconds(timeout->tv_usec);
  }
  for (;;) {
    int waitMs = -1;
    if (timeout) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      waitMs = left < 0 ? 0 : left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
    }
    if (::poll(polls, count, waitMs) >= 0) break;
    if (errno != EINTR) return FailFromErrno(errno);
  }

  for (PFD_SET set : sets) {
    if (set) set->fd_count = 0;
  }
  int total = 0;
  for (UINT i = 0; i < count; ++i) {
    short got = polls[i].revents;
    if (got & POLLNVAL) return Fail(WSAENOTSOCK);
    bool error = (got & POLLERR) != 0;
    bool hit;
    switch (setOf[i]) {
      case 0: hit = (got & (POLLIN | POLLHUP)) != 0 || error; break;
      case 1: hit = (got & POLLOUT) != 0 && !error; break;
      default: hit = (got & POLLPRI) != 0 || error; break;
    }
    if (!hit) continue;
    PFD_SET set = sets[setOf[i]];
    set->fd_array[set->fd_count++] = static_cast<SOCKET>(polls[i].fd);
    ++total;
  }
  SetLastError(0);
  return total;
}

int shutdown(SOCKET s, int how) {
  int fd = SocketToDescriptor(s);
  if (fd < 0) return Fail(WSAENOTSOCK);
  int linuxHow;
  switch (how) {
    case kSdReceive: linuxHow = SHUT_RD; break;
    case kSdSend: linuxHow = SHUT_WR; break;
    case kSdBoth: linuxHow = SHUT_RDWR; break;
    default: return Fail(WSAEINVAL);
  }
  int err = ShutdownDescriptor(fd, linuxHow);
  return err == 0 ? 0 : FailFromErrno(err);
}

int closesocket(SOCKET s) {
  int fd = SocketToDescriptor(s);
  if (fd < 0) return Fail(WSAENOTSOCK);
  int err = CloseDescriptor(fd);
  if (err == EBADF) return Fail(WSAENOTSOCK);
  return err == 0 ? 0 : FailFromErrno(err);
}

int WSARecv(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD received, LPDWORD flags,
            LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  if (flags) *flags = 0;
  return Transfer(s, Direction::Read, buffers, count, received, overlapped, routine);
}

int WSASend(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD sent, DWORD,
            LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  return Transfer(s, Direction::Write, buffers, count, sent, overlapped, routine);
}

}  // namespace orv::posix
