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
 * ORVASTRELL_VERSION_PATCH (numbers) and ORVASTRELL_VERSION_STRING ("1.2.0"),
 * from the generated header installed beside this one. */
#include "OrvastrellSimConnectVersion.h"

/* A program that already declares DWORD, HRESULT, HANDLE and HWND defines
 * ORVASTRELL_HAVE_WIN32_TYPES before including this header; the header then
 * declares none of them (and on Windows does not include <windows.h>). The
 * program's DWORD must be 32 bits wide and HRESULT a signed 32-bit type; a
 * DWORD of another width fails to compile below. */
#if !defined(ORVASTRELL_HAVE_WIN32_TYPES)
#ifdef _WIN32
#include <windows.h>
#else
#include <stdint.h>
typedef uint32_t DWORD;
typedef int32_t HRESULT;
typedef void *HANDLE;
typedef struct HWND__ *HWND;
#endif
#endif
typedef char OrvastrellDwordIs32Bits[sizeof(DWORD) == 4 ? 1 : -1];
typedef char OrvastrellHresultIs32Bits[sizeof(HRESULT) == 4 ? 1 : -1];

/* Casts written so that C and C++ (also with -Wold-style-cast) accept them. */
#ifdef __cplusplus
#define ORVASTRELL_CAST(type, value) (static_cast<type>(value))
#define ORVASTRELL_POINTER_CAST(type, value) (reinterpret_cast<type>(value))
#else
#define ORVASTRELL_CAST(type, value) ((type)(value))
#define ORVASTRELL_POINTER_CAST(type, value) ((type)(value))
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

/* Results. Every function returns one of these; docs/API.md says which
 * function returns which, and when. ORVASTRELL_SUCCEEDED(hr) is true for
 * ORVASTRELL_S_OK only: no function returns another success code. */
#define ORVASTRELL_SUCCEEDED(hr) ((hr) >= 0)
#define ORVASTRELL_FAILED(hr) ((hr) < 0)

#define ORVASTRELL_S_OK ORVASTRELL_CAST(HRESULT, 0)
/* No session for the handle, nothing to hand out, no transport connected, or
 * a failure with no better code. */
#define ORVASTRELL_E_FAIL ORVASTRELL_CAST(HRESULT, 0x80004005UL)
/* A pointer that must be supplied is null, a numbered configuration section
 * that no file holds, or (Linux) an event that is not an eventfd. */
#define ORVASTRELL_E_INVALIDARG ORVASTRELL_CAST(HRESULT, 0x80070057UL)
/* A text argument of 256 characters or more; nothing was sent. */
#define ORVASTRELL_E_INSUFFICIENT_BUFFER ORVASTRELL_CAST(HRESULT, 0x8007007AUL)
/* Memory ran out for a received message (the connection broke). */
#define ORVASTRELL_E_OUTOFMEMORY ORVASTRELL_CAST(HRESULT, 0x8007000EUL)
/* A data call was refused because the session's unwritten bytes would exceed
 * its send bound: nothing was sent and the session stays usable. */
#define ORVASTRELL_E_SEND_QUEUE_FULL ORVASTRELL_CAST(HRESULT, 0x80070718UL)

/* Results after the connection broke. The session stays open until
 * SimConnect_Close; messages received before the break are handed out
 * first, then every call returns the result recorded at the break. */
/* The simulator sent a message over the size limit or a length below 4. */
#define ORVASTRELL_E_ABORT ORVASTRELL_CAST(HRESULT, 0x80004004UL)
/* The simulator closed the connection (either transport). */
#define ORVASTRELL_E_PEER_CLOSED ORVASTRELL_CAST(HRESULT, 0xC000013EUL)
/* Pipe: the simulator's end of the pipe closed while a read was waiting. */
#define ORVASTRELL_E_PIPE_BROKEN ORVASTRELL_CAST(HRESULT, 0xC000014BUL)
/* Pipe: the pipe is no longer connected. */
#define ORVASTRELL_E_PIPE_DISCONNECTED ORVASTRELL_CAST(HRESULT, 0xC00000B0UL)
/* TCP: the remote side ended the connection. */
#define ORVASTRELL_E_REMOTE_DISCONNECT ORVASTRELL_CAST(HRESULT, 0xC000013CUL)
/* TCP: the simulator reset the connection. */
#define ORVASTRELL_E_CONNECTION_RESET ORVASTRELL_CAST(HRESULT, 0xC000020DUL)
/* TCP: the connection was aborted on this machine. */
#define ORVASTRELL_E_CONNECTION_ABORTED ORVASTRELL_CAST(HRESULT, 0xC0000241UL)
/* A read was cancelled under the library (the handle was closed). */
#define ORVASTRELL_E_CANCELLED ORVASTRELL_CAST(HRESULT, 0xC0000120UL)
/* Linux: the connection timed out (keep-alive or retransmission). */
#define ORVASTRELL_E_IO_TIMEOUT ORVASTRELL_CAST(HRESULT, 0xC00000B5UL)
/* Linux: any other socket error reported by the system. */
#define ORVASTRELL_E_NETWORK_ERROR ORVASTRELL_CAST(HRESULT, 0xC00000C4UL)
/* Linux: any other pipe error reported by the system. */
#define ORVASTRELL_E_IO_ERROR ORVASTRELL_CAST(HRESULT, 0xC00000E9UL)
/* A read or write could not be issued: the system error code `code` in
 * HRESULT form, 0x80070000 | code. ORVASTRELL_SYSTEM_ERROR_CODE gives the
 * code back from such a result. */
#define ORVASTRELL_E_SYSTEM_ERROR(code) \
  ORVASTRELL_CAST(HRESULT, 0x80070000UL | (ORVASTRELL_CAST(DWORD, code) & 0xFFFFUL))
#define ORVASTRELL_IS_SYSTEM_ERROR(hr) ((ORVASTRELL_CAST(DWORD, hr) & 0xFFFF0000UL) == 0x80070000UL)
#define ORVASTRELL_SYSTEM_ERROR_CODE(hr) (ORVASTRELL_CAST(DWORD, hr) & 0xFFFFUL)
/* The two that come most often: TCP reset (10054) and broken pipe (109). */
#define ORVASTRELL_E_SYSTEM_CONNECTION_RESET ORVASTRELL_CAST(HRESULT, 0x80072746UL)
#define ORVASTRELL_E_SYSTEM_BROKEN_PIPE ORVASTRELL_CAST(HRESULT, 0x8007006DUL)
/* A failure that came with no code of its own. */
#define ORVASTRELL_E_UNEXPECTED ORVASTRELL_CAST(HRESULT, 0x8000FFFFUL)
/* Any other negative result after a break is the system's status for the
 * read or write that failed. A break never records ORVASTRELL_E_FAIL, so a
 * broken session cannot be taken for one with nothing waiting. */

/* Arguments of SimConnect_Open. */
#define ORVASTRELL_CONFIG_INDEX_NONE 0xFFFFFFFFUL /* read no SimConnect.cfg */
#define ORVASTRELL_MAX_TEXT_LENGTH 255            /* longest name or units text */

/* Received messages. Every message handed out by SimConnect_GetNextDispatch
 * starts with OrvastrellReceivedHeader; its id tells which record below the
 * whole message is. The records have no padding (every field is 4 bytes,
 * little-endian) and the handed-out bytes are aligned for them, so a caller
 * reads a message through a pointer to its record:
 *
 *   const OrvastrellReceivedHeader *h =
 *       ORVASTRELL_POINTER_CAST(const OrvastrellReceivedHeader *, data);
 *   if (h->id == ORVASTRELL_RECV_ID_SIMOBJECT_DATA && size >= sizeof(OrvastrellReceivedData))
 *     ...
 *
 * Check `size` against the record's size before reading fields beyond the
 * header. */
#pragma pack(push, 4)

/* The first 12 bytes of every message: its size in bytes (this field
 * included), the protocol version and the message id. */
typedef struct OrvastrellReceivedHeader {
  DWORD size;
  DWORD version;
  DWORD id;
} OrvastrellReceivedHeader;

#define ORVASTRELL_RECV_ID_EXCEPTION 1
#define ORVASTRELL_RECV_ID_OPEN 2
#define ORVASTRELL_RECV_ID_SIMOBJECT_DATA 8

/* The simulator's reply to the Open message, 308 bytes, id 2. The library
 * itself reads only the size, the id and hostId; the rest is what the
 * simulator (and the stand-in) fills in. */
typedef struct OrvastrellReceivedOpen {
  OrvastrellReceivedHeader header;
  char applicationName[256];
  DWORD applicationVersionMajor;
  DWORD applicationVersionMinor;
  DWORD applicationBuildMajor;
  DWORD applicationBuildMinor;
  DWORD interfaceVersionMajor;
  DWORD interfaceVersionMinor;
  DWORD interfaceBuildMajor;
  DWORD interfaceBuildMinor;
  DWORD hostId; /* offset 300; 0 when the simulator gives none */
  DWORD reserved;
} OrvastrellReceivedOpen;
#define ORVASTRELL_RECEIVED_OPEN_SIZE 308

/* Data for a request, id 8: 40 bytes followed by the values of the
 * definition's datums in definition order, back to back, each as wide as its
 * datum type (ORVASTRELL_STANDIN_DATUM_*). */
typedef struct OrvastrellReceivedData {
  OrvastrellReceivedHeader header;
  DWORD requestId;
  DWORD objectId;
  DWORD defineId;
  DWORD flags;       /* 0: values untagged, in definition order */
  DWORD entryNumber; /* 1-based; the stand-in always sends 1 of 1 */
  DWORD outOf;
  DWORD defineCount; /* number of datums whose values follow */
} OrvastrellReceivedData;
#define ORVASTRELL_RECEIVED_DATA_SIZE 40
/* The first value byte of a data message. */
#define ORVASTRELL_DATA_VALUES(message) \
  (ORVASTRELL_POINTER_CAST(const unsigned char *, message) + ORVASTRELL_RECEIVED_DATA_SIZE)

/* A request the simulator refused, id 1, 24 bytes. `sendId` is the send id of
 * the refused message (the n-th message the session sent, counting from 1,
 * the Open message included); `argument` is the position of the argument at
 * fault in the refused call, counting from 1 after the handle (for
 * SimConnect_RequestDataOnSimObject: 2 the definition id, 4 the period). */
typedef struct OrvastrellReceivedException {
  OrvastrellReceivedHeader header;
  DWORD exception; /* ORVASTRELL_STANDIN_EXCEPTION_* */
  DWORD sendId;
  DWORD argument;
} OrvastrellReceivedException;
#define ORVASTRELL_RECEIVED_EXCEPTION_SIZE 24

#pragma pack(pop)

/* What the simulator stand-in (orvsim) understands. A real simulator may
 * understand more; these are the values the stand-in serves and documents
 * in `orvsim --help`. */
/* Datum types of SimConnect_AddToDataDefinition, with the width of the value
 * in a data message. Any other type is sent as a 64-bit float. */
#define ORVASTRELL_STANDIN_DATUM_INT32 1   /* 4 bytes, signed */
#define ORVASTRELL_STANDIN_DATUM_INT64 2   /* 8 bytes, signed */
#define ORVASTRELL_STANDIN_DATUM_FLOAT32 3 /* 4 bytes */
#define ORVASTRELL_STANDIN_DATUM_FLOAT64 4 /* 8 bytes */
/* Periods of SimConnect_RequestDataOnSimObject. */
#define ORVASTRELL_STANDIN_PERIOD_NEVER 0        /* cancels the request id */
#define ORVASTRELL_STANDIN_PERIOD_ONCE 1         /* one message */
#define ORVASTRELL_STANDIN_PERIOD_VISUAL_FRAME 2 /* every simulated frame */
#define ORVASTRELL_STANDIN_PERIOD_SIM_FRAME 3    /* every simulated frame */
#define ORVASTRELL_STANDIN_PERIOD_SECOND 4       /* once a simulated second */
/* Flags of SimConnect_RequestDataOnSimObject and SimConnect_SetDataOnSimObject:
 * the stand-in knows only the default, and ignores other bits. */
#define ORVASTRELL_STANDIN_FLAG_DEFAULT 0
/* Exceptions the stand-in sends (OrvastrellReceivedException.exception). */
#define ORVASTRELL_STANDIN_EXCEPTION_UNKNOWN_DEFINITION 1 /* no datum added to it */
#define ORVASTRELL_STANDIN_EXCEPTION_UNKNOWN_PERIOD 2

/* Opens a session. `handle` receives the session handle; `name` is the
 * application name (at most 255 characters); `window`/`message` and `event`
 * are the notification targets (each may be 0); `configIndex` selects
 * [SimConnect] (0), [SimConnect.N] (N) or no configuration file (0xFFFFFFFF).
 * Returns ORVASTRELL_S_OK; ORVASTRELL_E_FAIL when no transport connected
 * (run orvdoctor to see why) or the library could not start its threads or
 * get the descriptors it needs (a later open tries again);
 * ORVASTRELL_E_INVALIDARG for a numbered section that no file holds, a null
 * handle pointer or an event that is no event handle (on Linux, no eventfd);
 * ORVASTRELL_E_INSUFFICIENT_BUFFER for a long name. On failure *handle is
 * null or names no live session. The event must stay open until
 * SimConnect_Close of the session has returned. */
ORVASTRELL_API HRESULT SimConnect_Open(HANDLE *handle, const char *name, HWND window, DWORD message,
                                       HANDLE event, DWORD configIndex);

/* Closes a session: sends what is staged, gives back the message last handed
 * out and ends the connection. Pauses 100 ms. */
ORVASTRELL_API HRESULT SimConnect_Close(HANDLE handle);

/* Adds one datum to a data definition. Names are at most 255 characters; a
 * longer one returns ORVASTRELL_E_INSUFFICIENT_BUFFER and sends nothing. A
 * null name is sent as an empty one. The data calls return ORVASTRELL_S_OK
 * when the message was handed to the connection, ORVASTRELL_E_FAIL for a
 * handle that names no live session, ORVASTRELL_E_SEND_QUEUE_FULL when the
 * simulator is not reading fast enough, or the result of a break. */
ORVASTRELL_API HRESULT SimConnect_AddToDataDefinition(HANDLE handle, DWORD defineId,
                                                      const char *datumName, const char *unitsName,
                                                      DWORD datumType, float epsilon,
                                                      DWORD datumId);

/* Asks for the data of a definition on a simulation object. */
ORVASTRELL_API HRESULT SimConnect_RequestDataOnSimObject(HANDLE handle, DWORD requestId,
                                                         DWORD defineId, DWORD objectId,
                                                         DWORD period, DWORD flags, DWORD origin,
                                                         DWORD interval, DWORD limit);

/* Sets data on a simulation object: arrayCount (0 means 1) units of unitSize
 * bytes are sent from `data`, which must not be null when that is not 0
 * (ORVASTRELL_E_INVALIDARG, nothing sent). ORVASTRELL_E_FAIL when the
 * message would exceed 41088 bytes. */
ORVASTRELL_API HRESULT SimConnect_SetDataOnSimObject(HANDLE handle, DWORD defineId, DWORD objectId,
                                                     DWORD flags, DWORD arrayCount, DWORD unitSize,
                                                     void *data);

/* Hands out the oldest received message. It stays valid until the next call
 * to this function or to SimConnect_Close on the same handle. Returns
 * ORVASTRELL_E_FAIL when nothing is waiting, or the result of the break once
 * the connection broke and the queue is empty; the outputs are then null and
 * 0. Both outputs must be supplied: a null one returns
 * ORVASTRELL_E_INVALIDARG and nothing is written. */
ORVASTRELL_API HRESULT SimConnect_GetNextDispatch(HANDLE handle, void **data, DWORD *size);

#ifdef __cplusplus
}
#endif

#endif
