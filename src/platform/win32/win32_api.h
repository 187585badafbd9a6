// The Windows SDK headers for the calls in the seam. Only src/platform
// includes system headers.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shlobj.h>
#include <shlwapi.h>
// clang-format on

#ifndef STRSAFE_E_INSUFFICIENT_BUFFER
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007AL)
#endif
#ifndef STATUS_PIPE_BROKEN
#define STATUS_PIPE_BROKEN ((NTSTATUS)0xC000014BL)
#endif
#ifndef STATUS_PIPE_DISCONNECTED
#define STATUS_PIPE_DISCONNECTED ((NTSTATUS)0xC00000B0L)
#endif
#ifndef STATUS_REMOTE_DISCONNECT
#define STATUS_REMOTE_DISCONNECT ((NTSTATUS)0xC000013CL)
#endif
#ifndef STATUS_LINK_FAILED
#define STATUS_LINK_FAILED ((NTSTATUS)0xC000013EL)
#endif
#ifndef STATUS_CONNECTION_RESET
#define STATUS_CONNECTION_RESET ((NTSTATUS)0xC000020DL)
#endif
#ifndef STATUS_CONNECTION_ABORTED
#define STATUS_CONNECTION_ABORTED ((NTSTATUS)0xC0000241L)
#endif
#ifndef STATUS_CANCELLED
#define STATUS_CANCELLED ((NTSTATUS)0xC0000120L)
#endif
#ifndef STATUS_BUFFER_OVERFLOW
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005L)
#endif
#ifndef STATUS_SUCCESS
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#endif

// Signals an event `times` times at once. A Windows event is set or not:
// several signals before its waiter runs are one, so it is set once (no
// call at all for 0 times).
BOOL SetEventTimes(HANDLE event, DWORD times);

// Opens a file to append to, creating it when it does not exist with an
// access list that admits only its owner; every write then goes to the end
// of the file in one step. INVALID_HANDLE_VALUE with the last error on
// failure.
HANDLE CreateAppendFileA(LPCSTR path);

// Writes all `size` bytes to a handle opened without FILE_FLAG_OVERLAPPED,
// in as few calls as it takes (one for a file opened to append).
BOOL WriteAllBytes(HANDLE handle, LPCVOID data, DWORD size);

// One reading of the settings files. The Windows profile calls keep their
// own cache of a file, so there is nothing to do.
void BeginSettingsRead();
void EndSettingsRead();
