// PLACEHOLDER until the sockets stand-in lands: every call fails.
#include "platform/posix/standin.h"

namespace orv::posix {

int WSAStartup(WORD, LPWSADATA) { SetLastError(ERROR_CALL_NOT_IMPLEMENTED); return -1; }
int getaddrinfo(const char*, const char*, const ADDRINFOA*, PADDRINFOA*) { SetLastError(ERROR_CALL_NOT_IMPLEMENTED); return -1; }
void freeaddrinfo(PADDRINFOA) { SetLastError(ERROR_CALL_NOT_IMPLEMENTED); }
SOCKET socket(int, int, int) { SetLastError(ERROR_CALL_NOT_IMPLEMENTED); return INVALID_SOCKET; }
int connect(SOCKET, const SOCKADDR*, int) { SetLastError(ERROR_CALL_NOT_IMPLEMENTED); return -1; }
int setsockopt(SOCKET, int, int, const char*, int) { SetLastError(ERROR_CALL_NOT_IMPLEMENTED); return -1; }
int shutdown(SOCKET, int) { SetLastError(ERROR_CALL_NOT_IMPLEMENTED); return -1; }
int closesocket(SOCKET) { SetLastError(ERROR_CALL_NOT_IMPLEMENTED); return -1; }
int WSARecv(SOCKET, LPWSABUF, DWORD, LPDWORD, LPDWORD, LPWSAOVERLAPPED, LPWSAOVERLAPPED_COMPLETION_ROUTINE) { SetLastError(ERROR_CALL_NOT_IMPLEMENTED); return -1; }
int WSASend(SOCKET, LPWSABUF, DWORD, LPDWORD, DWORD, LPWSAOVERLAPPED, LPWSAOVERLAPPED_COMPLETION_ROUTINE) { SetLastError(ERROR_CALL_NOT_IMPLEMENTED); return -1; }

}  // namespace orv::posix
