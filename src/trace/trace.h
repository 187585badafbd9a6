// The session trace: with ORVASTRELL_TRACE set (to "stderr" or a file path)
// the library writes one line for each thing that happens on its sessions:
// each open attempt, the connection, every message sent and received, every
// notification made or skipped, a break and the close. The variable is read
// once per process, on the first open.
//
// Each hook below is one inline check of g_traceOn, a relaxed load, so that
// a process without the variable pays one load per operation; the line is
// made out of line. Sessions are named by their address (the handle the
// caller holds): a CClient is the first and only base of its session, so its
// address is the session's too.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace orv {

extern std::atomic<bool> g_traceOn;
extern std::atomic<bool> g_traceStarted;

// Expected off: the hooks' calls are then laid out away from the paths they
// sit in, which keep their registers and their straight line.
inline bool TraceOn() { return __builtin_expect(g_traceOn.load(std::memory_order_relaxed), 0); }

// The out-of-line halves (trace_sink.cpp, trace_events.cpp), cold for the
// same reason.
#define ORV_TRACE_WRITER __attribute__((cold, noinline))
ORV_TRACE_WRITER void StartTrace();
ORV_TRACE_WRITER void NoteOpening(const char* name);
ORV_TRACE_WRITER void WriteOpenAttempt(int family, const char* address, const char* service,
                                       uint32_t outcome, DWORD error);
ORV_TRACE_WRITER void WriteConnected(const void* session);
ORV_TRACE_WRITER void WriteSent(const void* session, const uint8_t* bytes, size_t size,
                                bool toHost);
ORV_TRACE_WRITER void WriteReceived(const void* session, const uint8_t* message, uint32_t size,
                                    bool fromHost);
ORV_TRACE_WRITER void WriteWindowPosted(const void* session, HWND window, uint32_t message);
ORV_TRACE_WRITER void WriteEventSignalled(const void* session, HANDLE event, uint32_t times);
ORV_TRACE_WRITER void WriteNotifySkipped(const void* session);
ORV_TRACE_WRITER void WriteReadNotified(const void* session, bool notifying, HWND window,
                                        uint32_t message, HANDLE event, uint32_t signals);
ORV_TRACE_WRITER void WriteBreak(const void* session, uint32_t reason, DWORD systemError,
                                 HRESULT result);
ORV_TRACE_WRITER void WriteClosed(const void* session);

// What an open attempt came to; the values of OpenAttemptOutcome
// (session/open_session.h).
enum TraceAttemptOutcome : uint32_t {
  TraceAttemptConnected = 0,
  TraceAttemptFailed = 1,
  TraceAttemptNoPort = 2,
  TraceAttemptNoWinsock = 3,
  TraceAttemptNoSession = 4,
};

// The start of an open: reads the variable on the first, and gives the
// application name to the lines of the attempts that follow on this thread.
inline void TraceOpening(const char* name) {
  if (!g_traceStarted.load(std::memory_order_acquire)) StartTrace();
  if (TraceOn()) NoteOpening(name);
}

// One attempt of the open on this thread: family 0 for a pipe (service is
// then its name, empty for the default), else the TCP family and its port.
// The thread's last error is read for a failure, and left as it was.
inline void TraceOpenAttempt(int family, const char* address, const char* service,
                             uint32_t outcome) {
  if (TraceOn())
    WriteOpenAttempt(family, address, service, outcome,
                     outcome == TraceAttemptConnected ? 0 : g_platform.GetLastError());
}

// The open's attempt connected this session; the later lines carry its name.
inline void TraceConnected(const void* session) {
  if (TraceOn()) WriteConnected(session);
}

// Messages handed to the connection (or to the host), back to back.
inline void TraceSent(const void* session, const uint8_t* bytes, size_t size, bool toHost = false) {
  if (TraceOn()) WriteSent(session, bytes, size, toHost);
}

// One whole message from the simulator, before the session queues it (or
// one from the host).
inline void TraceReceived(const void* session, const uint8_t* message, uint32_t size,
                          bool fromHost = false) {
  if (TraceOn()) WriteReceived(session, message, size, fromHost);
}

// A window message posted; nothing when there was no window or no message.
inline void TraceWindowPosted(const void* session, HWND window, uint32_t message) {
  if (TraceOn() && window && message) WriteWindowPosted(session, window, message);
}

// An event signalled `times` times at once; nothing for no event or 0 times.
inline void TraceEventSignalled(const void* session, HANDLE event, uint32_t times) {
  if (TraceOn() && event && times != 0) WriteEventSignalled(session, event, times);
}

// The notification of one read's messages (those traced received since the
// last), once the read has been handed on and before the event is
// signalled: skipped when it did not start (no targets), else the window
// message posted for each and the event's signals, once for all of them.
// Traced per read, so the path of each message stays as it is.
inline void TraceReadNotified(const void* session, bool notifying, HWND window, uint32_t message,
                              HANDLE event, uint32_t signals) {
  if (TraceOn()) WriteReadNotified(session, notifying, window, message, event, signals);
}

// A notification found neither a window nor an event to notify.
inline void TraceNotifySkipped(const void* session) {
  if (TraceOn()) WriteNotifySkipped(session);
}

// The connection broke: the reason (DisconnectReason, transport/client.h),
// the system's error and the result that the session's calls now report.
inline void TraceBreak(const void* session, uint32_t reason, DWORD systemError, HRESULT result) {
  if (TraceOn()) WriteBreak(session, reason, systemError, result);
}

// The session is closed; its name is forgotten.
inline void TraceClosed(const void* session) {
  if (TraceOn()) WriteClosed(session);
}

// Ends the trace and forgets the setting, so that the next open reads the
// variable again. For tests, while no session is open.
void ResetTrace();

}  // namespace orv
