// The platform seam: every system call the library makes goes through one
// table, g_platform, with one entry per call named after the call. On Windows
// the entries start at the real functions; on Linux at the stand-in in
// src/platform/posix. A test swaps one entry to fail or watch that call
// (see tests/support/seam.h) and puts it back.
//
// The core includes only this header for platform types and calls.
#pragma once

#ifdef _WIN32
#include "platform/win32/win32_api.h"
#else
#include "platform/posix/win32_types.h"
#endif
#include "platform/socket_constants.h"

#include <atomic>
#include <cstddef>

#ifndef _WIN32
struct epoll_event;
#endif

namespace orv {

// One row of the table, for any function pointer type Fn (printf's variadic
// one included). Calls load the pointer relaxed, which costs nothing on
// x86-64 and lets a test swap a row while pool threads run.
template <typename Fn>
class SeamEntry {
 public:
  constexpr explicit SeamEntry(Fn fn) : current_(fn), default_(fn) {}
  template <typename... Args>
  decltype(auto) operator()(Args&&... args) const {
    return current_.load(std::memory_order_relaxed)(static_cast<Args&&>(args)...);
  }
  Fn Get() const { return current_.load(std::memory_order_relaxed); }
  Fn Default() const { return default_; }
  void Set(Fn fn) { current_.store(fn ? fn : default_, std::memory_order_relaxed); }
  void Restore() { current_.store(default_, std::memory_order_relaxed); }

 private:
  std::atomic<Fn> current_;
  Fn default_;
};

// Calls that only the Linux stand-in makes, under their own names: the
// completion engine's wait for readiness.
#ifdef _WIN32
#define ORV_PLATFORM_POSIX_CALLS(X)
#else
#define ORV_PLATFORM_POSIX_CALLS(X) X(epoll_wait, int, (int, epoll_event*, int, int))
#endif

// The system calls, as X(name, return type, (parameters)), under their Win32
// names, then the Linux stand-in's own.
#define ORV_PLATFORM_CALLS(X)                                                                 \
  /* errors, processes, modules */                                                            \
  X(GetLastError, DWORD, ())                                                                  \
  X(SetLastError, void, (DWORD))                                                              \
  X(GetCurrentProcessId, DWORD, ())                                                           \
  X(GetModuleHandleA, HMODULE, (LPCSTR))                                                      \
  X(GetModuleHandleExA, BOOL, (DWORD, LPCSTR, HMODULE*))                                      \
  X(GetProcAddress, FARPROC, (HMODULE, LPCSTR))                                               \
  X(DisableThreadLibraryCalls, BOOL, (HMODULE))                                               \
  X(Sleep, void, (DWORD))                                                                     \
  /* synchronisation */                                                                       \
  X(InitializeSRWLock, void, (PSRWLOCK))                                                      \
  X(AcquireSRWLockExclusive, void, (PSRWLOCK))                                                \
  X(ReleaseSRWLockExclusive, void, (PSRWLOCK))                                                \
  X(AcquireSRWLockShared, void, (PSRWLOCK))                                                   \
  X(ReleaseSRWLockShared, void, (PSRWLOCK))                                                   \
  X(InitializeCriticalSection, void, (LPCRITICAL_SECTION))                                    \
  X(DeleteCriticalSection, void, (LPCRITICAL_SECTION))                                        \
  X(EnterCriticalSection, void, (LPCRITICAL_SECTION))                                         \
  X(LeaveCriticalSection, void, (LPCRITICAL_SECTION))                                         \
  X(CreateEventA, HANDLE, (LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR))                        \
  X(SetEvent, BOOL, (HANDLE))                                                                 \
  /* SetEvent n times in one step: the library's own row, not a system call */                \
  X(SetEventTimes, BOOL, (HANDLE, DWORD))                                                     \
  X(CloseHandle, BOOL, (HANDLE))                                                              \
  /* window messages */                                                                       \
  X(PostMessageA, BOOL, (HWND, UINT, WPARAM, LPARAM))                                         \
  /* sockets */                                                                               \
  X(WSAStartup, int, (WORD, LPWSADATA))                                                       \
  X(WSAGetLastError, int, ())                                                                 \
  X(getaddrinfo, int, (const char*, const char*, const ADDRINFOA*, PADDRINFOA*))              \
  X(freeaddrinfo, void, (PADDRINFOA))                                                         \
  X(socket, SOCKET, (int, int, int))                                                          \
  X(connect, int, (SOCKET, const SOCKADDR*, int))                                             \
  X(setsockopt, int, (SOCKET, int, int, const char*, int))                                    \
  X(getsockopt, int, (SOCKET, int, int, char*, int*))                                         \
  X(ioctlsocket, int, (SOCKET, LONG, ULONG*))                                                 \
  X(select, int, (int, PFD_SET, PFD_SET, PFD_SET, PTIMEVAL))                                  \
  X(shutdown, int, (SOCKET, int))                                                             \
  X(closesocket, int, (SOCKET))                                                               \
  X(WSARecv, int,                                                                             \
    (SOCKET, LPWSABUF, DWORD, LPDWORD, LPDWORD, LPWSAOVERLAPPED,                              \
     LPWSAOVERLAPPED_COMPLETION_ROUTINE))                                                     \
  X(WSASend, int,                                                                             \
    (SOCKET, LPWSABUF, DWORD, LPDWORD, DWORD, LPWSAOVERLAPPED,                                \
     LPWSAOVERLAPPED_COMPLETION_ROUTINE))                                                     \
  /* pipes and overlapped file I/O */                                                         \
  X(CreateFileA, HANDLE, (LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE)) \
  X(WaitNamedPipeA, BOOL, (LPCSTR, DWORD))                                                    \
  X(ReadFile, BOOL, (HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED))                           \
  X(WriteFile, BOOL, (HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED))                         \
  X(CancelIoEx, BOOL, (HANDLE, LPOVERLAPPED))                                                 \
  /* the thread pool */                                                                       \
  X(BindIoCompletionCallback, BOOL, (HANDLE, LPOVERLAPPED_COMPLETION_ROUTINE, ULONG))         \
  /* registry, folders, profile files */                                                      \
  X(RegOpenKeyExA, LSTATUS, (HKEY, LPCSTR, DWORD, REGSAM, PHKEY))                             \
  X(RegQueryValueExA, LSTATUS, (HKEY, LPCSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD))             \
  X(RegCloseKey, LSTATUS, (HKEY))                                                             \
  X(SHGetFolderPathA, HRESULT, (HWND, int, HANDLE, DWORD, LPSTR))                             \
  X(PathCombineA, LPSTR, (LPSTR, LPCSTR, LPCSTR))                                             \
  X(GetCurrentDirectoryA, DWORD, (DWORD, LPSTR))                                              \
  X(GetPrivateProfileStringA, DWORD, (LPCSTR, LPCSTR, LPCSTR, LPSTR, DWORD, LPCSTR))          \
  X(GetPrivateProfileSectionA, DWORD, (LPCSTR, LPSTR, DWORD, LPCSTR))                         \
  X(lstrcmpiA, int, (LPCSTR, LPCSTR))                                                         \
  /* one reading of the settings, in which each file is read once: the library's own rows */  \
  X(BeginSettingsRead, void, ())                                                              \
  X(EndSettingsRead, void, ())                                                                \
  /* threads (the Linux engine's workers); the check of the caller's event */                 \
  X(CreateThread, HANDLE,                                                                     \
    (LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD))          \
  X(GetHandleInformation, BOOL, (HANDLE, LPDWORD))                                            \
  /* the trace: its setting, its file or stderr, its clock */                                 \
  X(GetEnvironmentVariableA, DWORD, (LPCSTR, LPSTR, DWORD))                                   \
  X(GetStdHandle, HANDLE, (DWORD))                                                            \
  /* opens a file to append to, created private to the user: the library's own row */         \
  X(CreateAppendFileA, HANDLE, (LPCSTR))                                                      \
  /* writes all the bytes at once, without overlapped I/O: the library's own row */           \
  X(WriteAllBytes, BOOL, (HANDLE, LPCVOID, DWORD))                                            \
  X(GetSystemTimeAsFileTime, void, (LPFILETIME))                                              \
  /* the library's own copy of the caller's event */                                          \
  X(DuplicateHandle, BOOL, (HANDLE, HANDLE, HANDLE, LPHANDLE, DWORD, BOOL, DWORD))            \
  ORV_PLATFORM_POSIX_CALLS(X)

#define ORV_SEAM_MEMBER(name, ret, params) SeamEntry<ret(*) params> name;

struct PlatformCalls {
  // Memory: malloc/free for message bytes; operatorNew/operatorDelete for the
  // objects, nodes and buffers that come from the global allocator (null when
  // memory runs out).
  SeamEntry<void* (*)(size_t)> malloc;
  SeamEntry<void (*)(void*)> free;
  SeamEntry<void* (*)(size_t)> operatorNew;
  SeamEntry<void (*)(void*)> operatorDelete;
  ORV_PLATFORM_CALLS(ORV_SEAM_MEMBER)
  // The one diagnostic line goes through here too, so tests can read it.
  SeamEntry<int (*)(const char*, ...)> printf;
};

#undef ORV_SEAM_MEMBER

extern PlatformCalls g_platform;

// The current process's pseudo handle, for DuplicateHandle: the value that
// GetCurrentProcess returns (the Linux stand-in knows no other process).
inline HANDLE CurrentProcessHandle() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

}  // namespace orv
