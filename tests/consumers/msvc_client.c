/*
 * A client linked the way an MSVC-style program is: compiled for the
 * MSVC ABI and linked by an MSVC-style linker against OrvastrellSimConnect.lib.
 * It needs no C runtime (kernel32 only), so that no MSVC runtime libraries are
 * needed to link it. Opens a session (the settings come from SimConnect.cfg in
 * the current directory), asks for one datum every simulated frame, waits for
 * N data messages (default 10) and closes.
 *
 *   msvc_client [N]
 */
#include <OrvastrellSimConnect.h>

/* The MSVC ABI's marker that the program uses floating point, which the C
 * runtime would otherwise define. */
int _fltused = 0;

enum { DEFINITION = 1, REQUEST = 1, USER_OBJECT = 0, PERIOD_SIM_FRAME = 3, DATUM_FLOAT64 = 4 };
enum { ID_DATA = 8 };

static void write_text(const char *text) {
  DWORD length = 0, written = 0;
  while (text[length] != '\0') ++length;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, NULL);
}

static void write_number(unsigned long value) {
  char digits[24];
  int at = (int)sizeof digits - 1;
  digits[at] = '\0';
  do {
    digits[--at] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0 && at > 0);
  write_text(digits + at);
}

/* The command line's last argument, when it is a number. */
static unsigned long wanted_messages(void) {
  const char *line = GetCommandLineA();
  const char *last = line;
  for (const char *p = line; *p != '\0'; ++p) {
    if (*p == ' ' && p[1] != ' ' && p[1] != '\0') last = p + 1;
  }
  unsigned long value = 0;
  int digits = 0;
  for (; *last >= '0' && *last <= '9' && digits < 9; ++last, ++digits)
    value = value * 10 + (unsigned long)(*last - '0');
  return digits > 0 && (*last == '\0' || *last == ' ') && value > 0 ? value : 10;
}

void __stdcall client_main(void) {
  unsigned long wanted = wanted_messages(), received = 0;
  UINT status = 0;
  HANDLE event = CreateEventA(NULL, FALSE, FALSE, NULL);
  HANDLE session = NULL;
  HRESULT hr = SimConnect_Open(&session, "msvc_client", NULL, 0, event, 0);
  if (hr != ORVASTRELL_S_OK) {
    write_text("SimConnect_Open failed\n");
    ExitProcess(1);
  }
  write_text("built against OrvastrellSimConnect " ORVASTRELL_VERSION_STRING "\n");
  SimConnect_AddToDataDefinition(session, DEFINITION, "PLANE ALTITUDE", "feet", DATUM_FLOAT64, 0.0f,
                                 0);
  SimConnect_RequestDataOnSimObject(session, REQUEST, DEFINITION, USER_OBJECT, PERIOD_SIM_FRAME, 0,
                                    0, 0, 0);
  while (received < wanted) {
    if (WaitForSingleObject(event, 2000) != WAIT_OBJECT_0) {
      write_text("no message within 2 s\n");
      status = 1;
      break;
    }
    void *data;
    DWORD size;
    while ((hr = SimConnect_GetNextDispatch(session, &data, &size)) == ORVASTRELL_S_OK) {
      if (((const OrvastrellReceivedHeader *)data)->id == ID_DATA) ++received;
    }
    if (hr != ORVASTRELL_E_FAIL) {
      write_text("the connection failed\n");
      status = 1;
      break;
    }
  }
  write_text("received ");
  write_number(received);
  write_text(" data messages\n");
  SimConnect_Close(session);
  CloseHandle(event);
  ExitProcess(status);
}
