// PLACEHOLDER until the registry stand-in lands: every call fails.
#include "platform/posix/standin.h"

namespace orv::posix {

LSTATUS RegOpenKeyExA(HKEY, LPCSTR, DWORD, REGSAM, PHKEY) { return ERROR_CALL_NOT_IMPLEMENTED; }
LSTATUS RegQueryValueExA(HKEY, LPCSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD) { return ERROR_CALL_NOT_IMPLEMENTED; }
LSTATUS RegCloseKey(HKEY) { return ERROR_CALL_NOT_IMPLEMENTED; }

}  // namespace orv::posix
