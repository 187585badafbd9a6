// The socket constants the core passes through the seam, under names of
// their own so that no system name is redefined and the system's socket
// headers can be included anywhere. On Windows they are the system's values;
// on Linux they are the Windows values, which the stand-in's calls take and
// translate (AF_INET6 is 10 on Linux, SOL_SOCKET 1).
#pragma once

#ifdef _WIN32
#include "platform/win32/win32_api.h"
#else
#include "platform/posix/win32_types.h"
#endif

namespace orv {

#ifdef _WIN32
inline constexpr int kAfUnspec = AF_UNSPEC;
inline constexpr int kAfInet = AF_INET;
inline constexpr int kAfInet6 = AF_INET6;
inline constexpr int kSockStream = SOCK_STREAM;
inline constexpr int kIpprotoTcp = IPPROTO_TCP;
inline constexpr int kTcpNoDelay = TCP_NODELAY;
inline constexpr int kSolSocket = SOL_SOCKET;
inline constexpr int kSoError = SO_ERROR;
inline constexpr int kSdReceive = SD_RECEIVE;
inline constexpr int kSdSend = SD_SEND;
inline constexpr int kSdBoth = SD_BOTH;
inline constexpr LONG kFionbio = static_cast<LONG>(FIONBIO);
#else
inline constexpr int kAfUnspec = 0;
inline constexpr int kAfInet = 2;
inline constexpr int kAfInet6 = 23;
inline constexpr int kSockStream = 1;
inline constexpr int kIpprotoTcp = 6;
inline constexpr int kTcpNoDelay = 0x0001;
inline constexpr int kSolSocket = 0xFFFF;
inline constexpr int kSoError = 0x1007;
inline constexpr int kSdReceive = 0;
inline constexpr int kSdSend = 1;
inline constexpr int kSdBoth = 2;
inline constexpr LONG kFionbio = static_cast<LONG>(0x8004667EUL);
#endif

}  // namespace orv
