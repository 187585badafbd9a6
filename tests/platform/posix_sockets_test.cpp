// Winsock names on Linux sockets: Windows values at the boundary.
#ifndef _WIN32
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/platform.h"

namespace orv {
namespace {

// Drives the socket calls of g_platform with Windows constants and expects Windows constants and
// Winsock error codes back, although Linux sockets do the work. Address lists from getaddrinfo go
// straight into socket and connect, so the values must survive the trip in both directions. Native
// calls play the other end and confirm what reached the kernel. FamilyField copies the family out
// of the raw address, since an entry states it both there and in ai_family.
uint16_t FamilyField(const ADDRINFOA* entry) {
  uint16_t family;
  std::memcpy(&family, entry->ai_addr, sizeof family);
  return family;
}

TEST(PosixSockets, LookupsSpeakWindowsFamiliesBothWays) {
  struct Case {
    const char* host;
    int family;  // asked for
    int expected;
    size_t length;
  };
  // IPv6 is family 23 on Windows but 10 on Linux; IPv4 is 2 on both. The lengths are those of
  // sockaddr_in6 and sockaddr_in. With no family asked for, the address text decides.
  for (Case k : {Case{"::1", kAfInet6, 23, 28}, Case{"127.0.0.1", kAfInet, 2, 16},
                 Case{"::1", kAfUnspec, 23, 28}}) {
    ADDRINFOA hints{};
    hints.ai_family = k.family;
    hints.ai_socktype = kSockStream;
    hints.ai_protocol = kIpprotoTcp;
    PADDRINFOA list = nullptr;
    ASSERT_EQ(g_platform.getaddrinfo(k.host, "4242", &hints, &list), 0) << k.host;
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->ai_family, k.expected);
    EXPECT_EQ(FamilyField(list), k.expected);
    EXPECT_EQ(list->ai_addrlen, k.length);
    EXPECT_EQ(list->ai_socktype, 1);
    EXPECT_EQ(list->ai_protocol, 6);
    // The port sits at offset 2 in both address types, in network byte order.
    uint16_t port;
    std::memcpy(&port, reinterpret_cast<const char*>(list->ai_addr) + 2, 2);
    EXPECT_EQ(ntohs(port), 4242);
    g_platform.freeaddrinfo(list);
  }
}

TEST(PosixSockets, LookupFailuresGiveWinsockCodes) {
  ADDRINFOA hints{};
  PADDRINFOA list = nullptr;
  hints.ai_family = 99;
  // The code is both returned and left for WSAGetLastError.
  EXPECT_EQ(g_platform.getaddrinfo("127.0.0.1", "1", &hints, &list), WSAEAFNOSUPPORT);
  EXPECT_EQ(g_platform.WSAGetLastError(), WSAEAFNOSUPPORT);
  hints.ai_family = kAfInet;
  hints.ai_flags = 4;  // AI_NUMERICHOST: no name service involved
  EXPECT_EQ(g_platform.getaddrinfo("not-an-address", "1", &hints, &list), WSAHOST_NOT_FOUND);
  EXPECT_EQ(list, nullptr);
}

TEST(PosixSockets, ConnectAndOptionsUseWindowsValues) {
  int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  socklen_t length = sizeof address;
  // Port 0 lets the kernel pick a free port, which getsockname then reports. The socket is bound
  // but not yet listening, so the port is reserved while connections to it are still refused.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::string port = std::to_string(ntohs(address.sin6_port));

  ADDRINFOA hints{};
  hints.ai_family = kAfInet6;
  hints.ai_socktype = kSockStream;
  PADDRINFOA list = nullptr;
  ASSERT_EQ(g_platform.getaddrinfo("::1", port.c_str(), &hints, &list), 0);
  SOCKET s = g_platform.socket(list->ai_family, list->ai_socktype, list->ai_protocol);
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_GT(static_cast<int>(s), 2) << "never a standard descriptor";
  // Nobody listens yet: refused, as a Winsock code.
  EXPECT_EQ(g_platform.connect(s, list->ai_addr, static_cast<int>(list->ai_addrlen)), SOCKET_ERROR);
  EXPECT_EQ(g_platform.WSAGetLastError(), WSAECONNREFUSED);
  g_platform.closesocket(s);

  ASSERT_EQ(::listen(listener, 1), 0);
  // A new socket is used because one whose connect failed cannot be relied on for another try. The
  // address list is reused.
  s = g_platform.socket(list->ai_family, list->ai_socktype, list->ai_protocol);
  // The kernel completes the connection from the listen queue, so this returns before accept is
  // called and one thread is enough.
  ASSERT_EQ(g_platform.connect(s, list->ai_addr, static_cast<int>(list->ai_addrlen)), 0);
  int32_t one = 1;
  EXPECT_EQ(
      g_platform.setsockopt(s, kIpprotoTcp, kTcpNoDelay, reinterpret_cast<const char*>(&one), 4),
      0);
  int value = 0;
  socklen_t size = sizeof value;
  // Reading the option natively from the same descriptor proves that it was really set, not just
  // reported as success.
  ASSERT_EQ(getsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &value, &size), 0);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(g_platform.setsockopt(s, 0xFFFF, 0x1234, reinterpret_cast<const char*>(&one), 4),
            SOCKET_ERROR);
  EXPECT_EQ(g_platform.WSAGetLastError(), WSAENOPROTOOPT);

  // SD_SEND: the other end reads end of stream.
  int server = ::accept(listener, nullptr, nullptr);
  EXPECT_EQ(g_platform.shutdown(s, kSdSend), 0);
  char c;
  // A result of 0 means end of stream. It has to come from the shutdown, as s is still open here.
  EXPECT_EQ(::recv(server, &c, 1, 0), 0);
  g_platform.closesocket(s);
  g_platform.freeaddrinfo(list);
  ::close(server);
  ::close(listener);
}

TEST(PosixSockets, StartupReportsTheVersionAsked) {
  WSADATA data;
  EXPECT_EQ(g_platform.WSAStartup(MAKEWORD(2, 0), &data), 0);
  // The version asked for comes back in wVersion, while wHighVersion stays at 2.2 whatever was
  // asked. Version 0 is refused.
  EXPECT_EQ(data.wVersion, MAKEWORD(2, 0));
  EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));
  EXPECT_NE(g_platform.WSAStartup(0, &data), 0);
}

}  // namespace
}  // namespace orv
#endif
