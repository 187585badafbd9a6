// PLACEHOLDER until the profile stand-in lands: every call fails.
#include "platform/posix/standin.h"

namespace orv::posix {

DWORD GetPrivateProfileStringA(LPCSTR, LPCSTR, LPCSTR, LPSTR, DWORD, LPCSTR) { SetLastError(ERROR_CALL_NOT_IMPLEMENTED); return 0; }
DWORD GetPrivateProfileSectionA(LPCSTR, LPSTR, DWORD, LPCSTR) { SetLastError(ERROR_CALL_NOT_IMPLEMENTED); return 0; }
int lstrcmpiA(LPCSTR, LPCSTR) { SetLastError(ERROR_CALL_NOT_IMPLEMENTED); return -1; }

}  // namespace orv::posix
