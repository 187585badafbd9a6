// PLACEHOLDER until the pipes stand-in lands: every call fails.
#include "platform/posix/standin.h"

namespace orv::posix {

HANDLE CreateFileA(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) { SetLastError(ERROR_CALL_NOT_IMPLEMENTED); return INVALID_HANDLE_VALUE; }
BOOL WaitNamedPipeA(LPCSTR, DWORD) { SetLastError(ERROR_CALL_NOT_IMPLEMENTED); return 0; }
BOOL ReadFile(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) { SetLastError(ERROR_CALL_NOT_IMPLEMENTED); return 0; }
BOOL WriteFile(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) { SetLastError(ERROR_CALL_NOT_IMPLEMENTED); return 0; }

}  // namespace orv::posix
