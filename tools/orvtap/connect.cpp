#include "orvtap/connect.h"

#ifndef _WIN32
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "orvsim/publish.h"
#endif

#include "orvsim/log.h"

namespace orvtap {

using orvsim::Format;

bool SplitHostPort(const std::string& text, std::string* host, std::string* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return false;
  *host = text.substr(0, colon);
  *port = text.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']')
    *host = host->substr(1, host->size() - 2);
  for (char c : *port)
    if (c < '0' || c > '9') return false;
  return !host->empty() && port->size() <= 5 && std::stoul(*port) <= 65535;
}

std::unique_ptr<orvsim::Stream> ConnectTcp(const std::string& hostPort, std::string* error) {
  std::string host, port;
  if (!SplitHostPort(hostPort, &host, &port)) {
    *error = "not an address:port: " + hostPort;
    return nullptr;
  }
  if (!orvsim::StartSockets()) {
    *error = "cannot start the socket layer";
    return nullptr;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  int r = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (r != 0 || !found) {
    *error = Format("cannot resolve %s: error %d", host.c_str(), r);
    return nullptr;
  }
  std::string last = "no address";
  for (addrinfo* a = found; a; a = a->ai_next) {
    orvsim::NativeSocket s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == orvsim::kNoSocket) {
      last = orvsim::SocketErrorText(orvsim::LastSocketError());
      continue;
    }
    if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) {
      freeaddrinfo(found);
      return orvsim::MakeSocketStream(s, true);
    }
    last = orvsim::SocketErrorText(orvsim::LastSocketError());
    orvsim::CloseNativeSocket(s);
  }
  freeaddrinfo(found);
  *error = "cannot connect to " + hostPort + ": " + last;
  return nullptr;
}

#ifdef _WIN32
std::unique_ptr<orvsim::Stream> ConnectPipe(const std::string& pipeName, std::string* error) {
  for (int attempt = 0;; ++attempt) {
    HANDLE h = CreateFileA(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h != INVALID_HANDLE_VALUE) return orvsim::MakePipeStream(h);
    DWORD e = GetLastError();
    // Every instance busy: wait for one, as the library does, once.
    if (e == ERROR_PIPE_BUSY && attempt == 0 && WaitNamedPipeA(pipeName.c_str(), 5000)) continue;
    *error = "cannot open pipe " + pipeName + ": " + orvsim::Win32ErrorText(e);
    return nullptr;
  }
}
#else
std::unique_ptr<orvsim::Stream> ConnectPipe(const std::string& pipeName, std::string* error) {
  std::string path;
  if (!orvsim::PipeSocketFile(pipeName, &path, error)) return nullptr;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    *error = "socket path too long: " + path;
    return nullptr;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *error = Format("cannot connect to pipe %s (%s): %s", pipeName.c_str(), path.c_str(),
                    orvsim::SocketErrorText(errno).c_str());
    if (s >= 0) close(s);
    return nullptr;
  }
  return orvsim::MakeSocketStream(s, false);
}
#endif

}  // namespace orvtap
