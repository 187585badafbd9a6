// The trace's setting, where its lines go, the names of the traced sessions
// and the writing of one line. Every line is made whole and written with one
// call under one lock for the process, so that the lines of sessions on
// different threads never mix; a file is opened to append, so that each
// write also lands whole beside another process's.
#include "trace/trace_sink.h"

#include <cstring>

#include "platform/lock_rank.h"
#include "trace/trace.h"
#include "wire/message_format.h"

namespace orv {

std::atomic<bool> g_traceOn{false};
std::atomic<bool> g_traceStarted{false};

namespace {

constexpr char kVariable[] = "ORVASTRELL_TRACE";
constexpr DWORD kSettingCapacity = 1024;

// Under g_traceLock: where the lines go (null: nowhere), and whether the
// trace opened it (a file) or not (the standard error stream).
SRWLOCK g_traceLock = SRWLOCK_INIT;
HANDLE g_sink = nullptr;
bool g_sinkOwned = false;

// The application name of each connected session, for its lines.
struct SessionName {
  const void* session;
  SessionName* next;
  uint32_t unnotified;  // received lines not yet followed by their notify line
  char name[kTextFieldSize];
};
SessionName* g_names = nullptr;

// The open under way on this thread: its application name (a copy, cut to
// the Open message's field) and its latest attempt, whose text is valid
// until the open returns.
struct Opening {
  char name[kTextFieldSize];
  int family;
  const char* address;
  const char* service;
};
thread_local Opening t_opening{};

class TraceLock {
 public:
  TraceLock() : held_(&g_traceLock, LockRank::Trace) {}

 private:
  RankedSrw held_;
};

// Keeps the thread's last error across the trace's own calls: the open reads
// it after an attempt has been traced.
class KeptLastError {
 public:
  KeptLastError() : error_(g_platform.GetLastError()) {}
  ~KeptLastError() { g_platform.SetLastError(error_); }
  KeptLastError(const KeptLastError&) = delete;
  KeptLastError& operator=(const KeptLastError&) = delete;

 private:
  DWORD error_;
};

// Copies text into a field of `size` bytes, cut to size - 1, ended by a NUL.
void CopyName(char* field, size_t size, const char* text) {
  size_t length = 0;
  while (text && length + 1 < size && text[length] != '\0') ++length;
  if (length) std::memcpy(field, text, length);
  field[length] = '\0';
}

HANDLE StandardError() {
  HANDLE handle = g_platform.GetStdHandle(STD_ERROR_HANDLE);
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

// The one line that says why there is no trace.
void ReportUnopenable(const char* path, const char* why, DWORD error) {
  HANDLE out = StandardError();
  if (!out) return;
  TraceLine line;
  line.Text("orvastrell: cannot open the trace file ").Quoted(path, kSettingCapacity);
  line.Text(" named by ").Text(kVariable).Text(" (").Text(why);
  if (error != 0) line.Text(", system error ").Dec(error);
  line.Text("); no trace is written");
  line.End();
  g_platform.WriteAllBytes(out, line.Data(), static_cast<DWORD>(line.Size()));
}

// Under the lock.
void OpenSink() {
  char setting[kSettingCapacity];
  DWORD length = g_platform.GetEnvironmentVariableA(kVariable, setting, sizeof setting);
  if (length == 0) return;  // unset or empty: no trace
  if (length >= sizeof setting) {
    setting[0] = '\0';
    ReportUnopenable(setting, "the path is too long", 0);
    return;
  }
  if (std::strcmp(setting, "stderr") == 0) {
    g_sink = StandardError();
    g_sinkOwned = false;
    return;
  }
  HANDLE file = g_platform.CreateAppendFileA(setting);
  if (file == INVALID_HANDLE_VALUE || !file) {
    ReportUnopenable(setting, "not opened", g_platform.GetLastError());
    return;
  }
  g_sink = file;
  g_sinkOwned = true;
}

SessionName* FindName(const void* session) {
  for (SessionName* entry = g_names; entry; entry = entry->next) {
    if (entry->session == session) return entry;
  }
  return nullptr;
}

void ForgetName(const void* session) {
  for (SessionName** link = &g_names; *link; link = &(*link)->next) {
    if ((*link)->session == session) {
      SessionName* gone = *link;
      *link = gone->next;
      g_platform.free(gone);
      return;
    }
  }
}

// Days since 1970-01-01 to year, month and day (proleptic Gregorian).
void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  unsigned shifted = (5 * dayOfYear + 2) / 153;
  *day = dayOfYear - (153 * shifted + 2) / 5 + 1;
  *month = shifted < 10 ? shifted + 3 : shifted - 9;
  *year = static_cast<int64_t>(yearOfEra) + era * 400 + (*month <= 2 ? 1 : 0);
}

void TwoDigits(TraceLine& line, unsigned value) {
  line.Char(static_cast<char>('0' + value / 10 % 10)).Char(static_cast<char>('0' + value % 10));
}

// The time of day in UTC, to the microsecond: 2027-01-01T15:52:45.123456Z.
void Timestamp(TraceLine& line) {
  FILETIME now;
  g_platform.GetSystemTimeAsFileTime(&now);
  uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  constexpr uint64_t kTicksPerSecond = 10000000;
  constexpr int64_t kEpochDifference = 11644473600;  // seconds, 1601 to 1970
  auto seconds = static_cast<int64_t>(ticks / kTicksPerSecond) - kEpochDifference;
  auto micros = static_cast<unsigned>(ticks % kTicksPerSecond / 10);
  int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
  auto inDay = static_cast<unsigned>(seconds - days * 86400);
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, &year, &month, &day);
  line.Dec(static_cast<uint64_t>(year)).Char('-');
  TwoDigits(line, month);
  line.Char('-');
  TwoDigits(line, day);
  line.Char('T');
  TwoDigits(line, inDay / 3600);
  line.Char(':');
  TwoDigits(line, inDay / 60 % 60);
  line.Char(':');
  TwoDigits(line, inDay % 60);
  line.Char('.');
  for (unsigned scale = 100000; scale != 0; scale /= 10) {
    line.Char(static_cast<char>('0' + micros / scale % 10));
  }
  line.Char('Z');
}

// Under the lock: the time, the process and the session, then the event. A
// session has lines from its connection to its close: the lines of an
// attempt's session that did not connect, and those of completions that
// come after the close, are left out.
void WriteLine(const void* session, const TraceLine& event) {
  const SessionName* entry = session ? FindName(session) : nullptr;
  if (session && !entry) return;
  TraceLine line;
  Timestamp(line);
  line.Text(" orvastrell[").Dec(g_platform.GetCurrentProcessId()).Text("] [");
  if (session) {
    line.Hex(reinterpret_cast<uintptr_t>(session));
    line.Char(' ').Quoted(entry->name, sizeof entry->name);
  } else {
    line.Text("opening");
    line.Char(' ').Quoted(t_opening.name, sizeof t_opening.name);
  }
  line.Text("] ");
  for (size_t i = 0; i < event.Size(); ++i) line.Char(event.Data()[i]);
  line.End();
  g_platform.WriteAllBytes(g_sink, line.Data(), static_cast<DWORD>(line.Size()));
}

}  // namespace

void StartTrace() {
  KeptLastError kept;
  TraceLock lock;
  if (g_traceStarted.load(std::memory_order_relaxed)) return;
  OpenSink();
  g_traceOn.store(g_sink != nullptr, std::memory_order_relaxed);
  g_traceStarted.store(true, std::memory_order_release);
}

void ResetTrace() {
  TraceLock lock;
  while (g_names) ForgetName(g_names->session);
  if (g_sink && g_sinkOwned) g_platform.CloseHandle(g_sink);
  g_sink = nullptr;
  g_sinkOwned = false;
  g_traceOn.store(false, std::memory_order_relaxed);
  g_traceStarted.store(false, std::memory_order_release);
}

void NoteOpening(const char* name) {
  CopyName(t_opening.name, sizeof t_opening.name, name);
  t_opening.family = 0;
  t_opening.address = nullptr;
  t_opening.service = nullptr;
}

void NoteAttempt(int family, const char* address, const char* service) {
  t_opening.family = family;
  t_opening.address = address;
  t_opening.service = service;
}

void LatestAttempt(int* family, const char** address, const char** service) {
  *family = t_opening.family;
  *address = t_opening.address;
  *service = t_opening.service;
}

void EmitTraceLine(const void* session, const TraceLine& event, bool awaitsNotify) {
  KeptLastError kept;
  TraceLock lock;
  if (g_sink) WriteLine(session, event);
  if (awaitsNotify) {
    if (SessionName* entry = FindName(session)) ++entry->unnotified;
  }
}

uint32_t TakeUnnotified(const void* session) {
  TraceLock lock;
  SessionName* entry = FindName(session);
  if (!entry) return 0;
  uint32_t count = entry->unnotified;
  entry->unnotified = 0;
  return count;
}

void NameSession(const void* session) {
  auto* entry = static_cast<SessionName*>(g_platform.malloc(sizeof(SessionName)));
  if (entry) {
    entry->session = session;
    entry->unnotified = 0;
    CopyName(entry->name, sizeof entry->name, t_opening.name);
  }
  TraceLock lock;
  ForgetName(session);  // a session that was never closed, at the same address
  if (entry) {
    entry->next = g_names;
    g_names = entry;
  }
}

void EmitClosedLine(const void* session, const TraceLine& event) {
  KeptLastError kept;
  TraceLock lock;
  if (g_sink) WriteLine(session, event);
  ForgetName(session);
}

}  // namespace orv
