// The trace's writing half, for the events' text (trace_events.cpp): where
// each line goes, the session names and the open under way on the thread.
#pragma once

#include "trace/trace_line.h"

namespace orv {

// Writes the event's line, after the time, the process and the session
// (null: the open under way on this thread), when the trace is open. A
// received message whose notification is traced per read counts toward
// TakeUnnotified.
void EmitTraceLine(const void* session, const TraceLine& event, bool awaitsNotify = false);
// The messages traced received on the session since the last call.
uint32_t TakeUnnotified(const void* session);
// The same for the session's last line; then its name is forgotten.
void EmitClosedLine(const void* session, const TraceLine& event);
// Gives the session the application name of the open under way.
void NameSession(const void* session);
// The latest attempt of the open under way on this thread.
void NoteAttempt(int family, const char* address, const char* service);
void LatestAttempt(int* family, const char** address, const char** service);

}  // namespace orv
