// PLACEHOLDER until the folders stand-in lands: every call fails.
#include "platform/posix/standin.h"

namespace orv::posix {

HRESULT SHGetFolderPathA(HWND, int, HANDLE, DWORD, LPSTR) { return E_FAIL; }
LPSTR PathCombineA(LPSTR, LPCSTR, LPCSTR) { return nullptr; }
DWORD GetCurrentDirectoryA(DWORD, LPSTR) { SetLastError(ERROR_CALL_NOT_IMPLEMENTED); return 0; }

}  // namespace orv::posix
