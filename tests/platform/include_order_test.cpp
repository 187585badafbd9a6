// The public header, the platform header and the system's socket headers in
// any order: the core's socket constants have names of their own, so the
// system's names keep the system's values, and every file sees the lean
// <windows.h> that leaves <winsock2.h> free to come later.
#include "OrvastrellSimConnect.h"
#include "platform/platform.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

namespace orv::test {
namespace {

TEST(IncludeOrder, TheSystemsSocketNamesAndTheCoresConstantsBothOpenSockets) {
#ifdef _WIN32
  WSADATA data;
  ASSERT_EQ(g_platform.WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET system = ::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(system, INVALID_SOCKET);
  closesocket(system);
#else
  int system = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  ASSERT_GE(system, 0);
  int one = 1;
  EXPECT_EQ(::setsockopt(system, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0);
  ::close(system);
#endif
  SOCKET core = g_platform.socket(kAfInet6, kSockStream, kIpprotoTcp);
  ASSERT_NE(core, INVALID_SOCKET);
  int32_t value = 1;
  EXPECT_EQ(g_platform.setsockopt(core, kIpprotoTcp, kTcpNoDelay,
                                  reinterpret_cast<const char*>(&value), sizeof value),
            0);
  EXPECT_EQ(g_platform.closesocket(core), 0);
}

}  // namespace
}  // namespace orv::test
