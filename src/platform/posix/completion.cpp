// PLACEHOLDER until the completion stand-in lands: every call fails.
#include "platform/posix/standin.h"

namespace orv::posix {

BOOL CancelIo(HANDLE) { SetLastError(ERROR_CALL_NOT_IMPLEMENTED); return 0; }
BOOL BindIoCompletionCallback(HANDLE, LPOVERLAPPED_COMPLETION_ROUTINE, ULONG) { SetLastError(ERROR_CALL_NOT_IMPLEMENTED); return 0; }

}  // namespace orv::posix
