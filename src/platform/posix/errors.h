// The calling thread's last error (GetLastError/SetLastError and
// WSAGetLastError share it, as on Windows), and errno translated to Win32 and
// Winsock codes.
#pragma once

#include "platform/platform.h"

namespace orv::posix {

DWORD Win32ErrorFromErrno(int err);
int WsaErrorFromErrno(int err);
void SetLastErrorFromErrno(int err);
void SetWsaErrorFromErrno(int err);

}  // namespace orv::posix
