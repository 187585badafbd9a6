/*
 * A small client: opens a session with a notification event, defines three
 * data items, asks for them every simulated frame, prints every message it
 * receives, sets one value, and closes after N data messages or on Ctrl-C.
 *
 *   basic_client [messages [configIndex]]
 *
 * Messages are decoded with the header's records: OrvastrellReceivedData is
 * a data message's first 40 bytes, and its values follow back to back.
 * examples/event_client.c shows the same with an event loop and reopening.
 */
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <OrvastrellSimConnect.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

/* One loop in main drives the client: it sleeps on the notification event, then drains the
   session's queue through print_message until nothing is waiting. Events are made, waited on and
   closed in three helpers that hide the eventfd and Win32 differences, so main has no platform
   branches. Definitions must precede the request that names them, and the session must close
   before its event. */
enum { DEFINITION = 1, REQUEST = 1, USER_OBJECT = 0 };

/* The handler only sets this flag, which main tests between drains, so a stop request takes effect
   once the queue is empty. */
static volatile sig_atomic_t stopping = 0;
static void on_signal(int sig) {
  (void)sig;
  stopping = 1;
}

/* Waits up to `ms` for the event; returns whether it was signalled. */
static int wait_event(HANDLE event, int ms) {
#ifdef _WIN32
  return WaitForSingleObject(event, (DWORD)ms) == WAIT_OBJECT_0;
#else
  struct pollfd p = {(int)(intptr_t)event, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return 0;
  uint64_t count;
  /* An eventfd read takes 8 bytes and resets the counter to zero, so several notifications
     collapse into one wake-up. */
  if (read(p.fd, &count, sizeof count) < 0) return 0;
  return 1;
#endif
}

static HANDLE make_event(void) {
#ifdef _WIN32
  /* Auto-reset and initially unsignalled: a successful wait clears it, as the read does on Linux. */
  return CreateEventA(NULL, FALSE, FALSE, NULL);
#else
  int fd = eventfd(0, EFD_CLOEXEC);
  return fd < 0 ? NULL : (HANDLE)(intptr_t)fd;
#endif
}

static void close_event(HANDLE event) {
#ifdef _WIN32
  CloseHandle(event);
#else
  close((int)(intptr_t)event);
#endif
}

static void print_message(const void* data, DWORD size) {
  const OrvastrellReceivedHeader* header = (const OrvastrellReceivedHeader*)data;
  if (header->id == ORVASTRELL_RECV_ID_OPEN && size >= sizeof(OrvastrellReceivedOpen)) {
    const OrvastrellReceivedOpen* open = (const OrvastrellReceivedOpen*)data;
    /* The precision caps the name at its 256-byte field, even if no terminator is present. */
    printf("open reply: %u bytes, version %u, simulator \"%.*s\"\n", (unsigned)header->size,
           (unsigned)header->version, (int)sizeof open->applicationName, open->applicationName);
  } else if (header->id == ORVASTRELL_RECV_ID_SIMOBJECT_DATA &&
             size >= sizeof(OrvastrellReceivedData)) {
    const OrvastrellReceivedData* d = (const OrvastrellReceivedData*)data;
    const unsigned char* values = ORVASTRELL_DATA_VALUES(d);
    DWORD i;
    printf("data: request %u object %u definition %u entry %u/%u:", (unsigned)d->requestId,
           (unsigned)d->objectId, (unsigned)d->defineId, (unsigned)d->entryNumber,
           (unsigned)d->outOf);
    /* Every datum of this definition is a 64-bit float. */
    for (i = 0; i < d->defineCount && ORVASTRELL_RECEIVED_DATA_SIZE + 8 * (i + 1) <= size; ++i) {
      double value;
      memcpy(&value, values + 8 * i, sizeof value);
      printf(" %.3f", value);
    }
    printf("\n");
  } else {
    printf("message id %u, %u bytes\n", (unsigned)header->id, (unsigned)size);
  }
}

int main(int argc, char** argv) {
  int wanted = argc > 1 ? atoi(argv[1]) : 10;
  /* Base 0 also accepts hexadecimal, so 0xFFFFFFFF can be given to open without a configuration
     file. */
  DWORD configIndex = argc > 2 ? (DWORD)strtoul(argv[2], NULL, 0) : 0;
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);

  printf("built against OrvastrellSimConnect %s\n", ORVASTRELL_VERSION_STRING);
  HANDLE event = make_event();
  HANDLE session = NULL;
  HRESULT hr = SimConnect_Open(&session, "basic_client", NULL, 0, event, configIndex);
  if (hr != ORVASTRELL_S_OK) {
    fprintf(stderr, "SimConnect_Open failed: 0x%08X\n", (unsigned)hr);
    close_event(event);
    return 1;
  }
  printf("connected\n");

  /* The order of these calls fixes the value offsets: altitude 0, heading 8, airspeed 16. A datum
     of another width would break the 8-byte stride in print_message. */
  SimConnect_AddToDataDefinition(session, DEFINITION, "PLANE ALTITUDE", "feet",
                                 ORVASTRELL_STANDIN_DATUM_FLOAT64, 0.0f, 0);
  SimConnect_AddToDataDefinition(session, DEFINITION, "PLANE HEADING DEGREES TRUE", "degrees",
                                 ORVASTRELL_STANDIN_DATUM_FLOAT64, 0.0f, 1);
  SimConnect_AddToDataDefinition(session, DEFINITION, "AIRSPEED INDICATED", "knots",
                                 ORVASTRELL_STANDIN_DATUM_FLOAT64, 0.0f, 2);
  SimConnect_RequestDataOnSimObject(session, REQUEST, DEFINITION, USER_OBJECT,
                                    ORVASTRELL_STANDIN_PERIOD_SIM_FRAME,
                                    ORVASTRELL_STANDIN_FLAG_DEFAULT, 0, 0, 0);

  int received = 0, set = 0, status = 0;
  while (!stopping && received < wanted) {
    if (!wait_event(event, 2000)) {
      fprintf(stderr, "no message within 2 s\n");
      status = 1;
      break;
    }
    void* data;
    DWORD size;
    /* Drain fully, because the wait has already cleared the event and messages left queued would
       not signal again. Each call invalidates the previous data pointer. */
    while ((hr = SimConnect_GetNextDispatch(session, &data, &size)) == ORVASTRELL_S_OK) {
      print_message(data, size);
      if (((const OrvastrellReceivedHeader*)data)->id == ORVASTRELL_RECV_ID_SIMOBJECT_DATA)
        ++received;
      /* With the default of 10, this fires after the fifth data message; the flag keeps it to one
         send. */
      if (received == wanted / 2 && !set) {
        double values[3] = {5000.0, 90.0, 120.0};
        /* An array count of 0 means one unit, here all 24 bytes, laid out in definition order. */
        SimConnect_SetDataOnSimObject(session, DEFINITION, USER_OBJECT, 0, 0, sizeof values,
                                      values);
        printf("set altitude 5000, heading 90, airspeed 120\n");
        set = 1;
      }
    }
    /* E_FAIL here means an empty queue; a broken connection reports a different code, after its
       remaining messages were handed out. */
    if (hr != ORVASTRELL_E_FAIL) {
      fprintf(stderr, "the connection failed: 0x%08X\n", (unsigned)hr);
      status = 1;
      break;
    }
  }
  printf("received %d data messages\n", received);
  /* The library may use the event until this returns, so the event is closed afterwards. */
  SimConnect_Close(session);
  close_event(event);
  return status;
}
