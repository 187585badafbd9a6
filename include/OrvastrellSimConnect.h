/*
 * OrvastrellSimConnect: a client library for a flight simulator's SimConnect
 * interface. C and C++ callers include this header on Windows and on Linux.
 *
 * On Windows the Win32 types come from <windows.h>. On Linux this header
 * defines the few Win32 types the interface uses, with the same widths:
 * DWORD and HRESULT are 32 bits, HANDLE and HWND are pointer-sized.
 *
 * Linux notes:
 *  - There are no windows: a notification window passed to SimConnect_Open
 *    receives nothing.
 *  - The notification event is an eventfd descriptor stored in the HANDLE
 *    value, for example (HANDLE)(intptr_t)eventfd(0, EFD_CLOEXEC). The library
 *    adds 1 to it for every queued message and every connection failure, so a
 *    poll or epoll loop wakes when there is something to dispatch. A value
 *    that is not an open eventfd fails SimConnect_Open with E_INVALIDARG.
 *  - After fork(), the child's sessions inherited from the parent are dead
 *    there: every call with them returns E_FAIL, and their connections stay
 *    the parent's. Sessions the child opens itself work as usual.
 */
#ifndef ORVASTRELL_SIMCONNECT_H
#define ORVASTRELL_SIMCONNECT_H

/* The library's version: ORVASTRELL_VERSION_MAJOR, ORVASTRELL_VERSION_MINOR,
 * ORVASTRELL_VERSION_PATCH (numbers) and ORVASTRELL_VERSION_STRING ("1.1.0"),
 * from the generated header installed beside this one. */
#include "OrvastrellSimConnectVersion.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <stdint.h>
typedef uint32_t DWORD;
typedef int32_t HRESULT;
typedef void *HANDLE;
typedef struct HWND__ *HWND;
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(ORVASTRELL_BUILDING) && defined(_WIN32)
#define ORVASTRELL_API
#elif defined(_WIN32)
#define ORVASTRELL_API __declspec(dllimport)
#else
#define ORVASTRELL_API __attribute__((visibility("default")))
#endif

/* Result codes shared by every function. A broken connection may also yield
 * the negative code recorded when it broke (for example 0xC000013E after the
 * simulator closed it, or E_ABORT after a message over the size limit). */
#define ORVASTRELL_S_OK ((HRESULT)0)
#define ORVASTRELL_E_FAIL ((HRESULT)0x80004005L)
#define ORVASTRELL_E_INVALIDARG ((HRESULT)0x80070057L)
#define ORVASTRELL_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007AL)

/* The first 12 bytes of every message handed out by SimConnect_GetNextDispatch:
 * its size in bytes (this field included), the protocol version and the
 * message id. */
typedef struct OrvastrellReceivedHeader {
  DWORD size;
  DWORD version;
  DWORD id;
} OrvastrellReceivedHeader;

/* Opens a session. `handle` receives the session handle; `name` is the
 * application name (at most 255 characters); `window`/`message` and `event`
 * are the notification targets (each may be 0); `configIndex` selects
 * [SimConnect] (0), [SimConnect.N] (N) or no configuration file (0xFFFFFFFF).
 * Returns S_OK, E_FAIL (no transport connected, or the library could not
 * start its threads or get the descriptors it needs; a later open tries
 * again), E_INVALIDARG (no such numbered section, a null handle pointer, or
 * an event that is no event handle: on Linux, no eventfd) or the
 * insufficient-buffer code for a long name. The event must stay open until
 * SimConnect_Close of the session has returned. */
ORVASTRELL_API HRESULT SimConnect_Open(HANDLE *handle, const char *name, HWND window,
                                       DWORD message, HANDLE event, DWORD configIndex);

/* Closes a session: sends what is staged, gives back the message last handed
 * out and ends the connection. Pauses 100 ms. */
ORVASTRELL_API HRESULT SimConnect_Close(HANDLE handle);

/* Adds one datum to a data definition. Names are at most 255 characters; a
 * longer one returns the insufficient-buffer code and sends nothing. A null
 * name is sent as an empty one. */
ORVASTRELL_API HRESULT SimConnect_AddToDataDefinition(HANDLE handle, DWORD defineId,
                                                      const char *datumName,
                                                      const char *unitsName, DWORD datumType,
                                                      float epsilon, DWORD datumId);

/* Asks for the data of a definition on a simulation object. */
ORVASTRELL_API HRESULT SimConnect_RequestDataOnSimObject(HANDLE handle, DWORD requestId,
                                                         DWORD defineId, DWORD objectId,
                                                         DWORD period, DWORD flags, DWORD origin,
                                                         DWORD interval, DWORD limit);

/* Sets data on a simulation object: arrayCount (0 means 1) units of unitSize
 * bytes are sent from `data`, which must not be null when that is not 0
 * (E_INVALIDARG, nothing sent). E_FAIL when the message would exceed 41088
 * bytes. */
ORVASTRELL_API HRESULT SimConnect_SetDataOnSimObject(HANDLE handle, DWORD defineId,
                                                     DWORD objectId, DWORD flags,
                                                     DWORD arrayCount, DWORD unitSize,
                                                     void *data);

/* Hands out the oldest received message. It stays valid until the next call
 * to this function or to SimConnect_Close on the same handle. Returns E_FAIL
 * when nothing is waiting, or the recorded failure once the connection broke
 * and the queue is empty; the outputs are then null and 0. Both outputs must
 * be supplied: a null one returns E_INVALIDARG and nothing is written. */
ORVASTRELL_API HRESULT SimConnect_GetNextDispatch(HANDLE handle, void **data, DWORD *size);

#ifdef __cplusplus
}
#endif

#endif
