/*
 * An event-driven client: it sleeps until the library signals its event (an
 * epoll loop on the eventfd on Linux, WaitForSingleObject on Windows),
 * defines data, asks for it every simulated frame, sets a value, and when the
 * connection breaks it closes the session and opens a new one after a pause.
 * Every message is decoded with the header's records.
 *
 *   event_client [messages [configIndex]]
 *
 * It ends with status 0 once `messages` data messages (default 30) have
 * arrived, over as many sessions as it took; with 1 when no simulator
 * answers for a while or the data stops.
 */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <OrvastrellSimConnect.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>
#endif

enum {
  POSITION = 1, /* definition: altitude, heading, frame counter */
  ALTITUDE = 2, /* definition: altitude alone, for setting it */
  POSITION_REQUEST = 1,
  USER_OBJECT = 0,
  SET_AFTER = 5,   /* data messages in a session before the value is set */
  OPEN_TRIES = 40, /* opens tried, PAUSE_MS apart, before giving up */
  PAUSE_MS = 250,
  QUIET_MS = 3000 /* no message for this long ends the run */
};

/* ---- the notification event, one per process, reused across sessions ---- */

typedef struct Notifier {
  HANDLE event; /* given to SimConnect_Open */
#ifndef _WIN32
  int epoll;
#endif
} Notifier;

static int notifier_open(Notifier *n) {
#ifdef _WIN32
  n->event = CreateEventA(NULL, FALSE, FALSE, NULL);
  return n->event != NULL;
#else
  struct epoll_event watch;
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  n->epoll = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0 || n->epoll < 0) return 0;
  memset(&watch, 0, sizeof watch);
  watch.events = EPOLLIN;
  watch.data.fd = fd;
  if (epoll_ctl(n->epoll, EPOLL_CTL_ADD, fd, &watch) != 0) return 0;
  n->event = (HANDLE)(intptr_t)fd;
  return 1;
#endif
}

/* Sleeps until the library signals, or `ms` pass; returns whether it
 * signalled. Several messages may stand behind one wake-up. */
static int notifier_wait(Notifier *n, int ms) {
#ifdef _WIN32
  return WaitForSingleObject(n->event, (DWORD)ms) == WAIT_OBJECT_0;
#else
  struct epoll_event ready;
  uint64_t count;
  int fd = (int)(intptr_t)n->event;
  if (epoll_wait(n->epoll, &ready, 1, ms) != 1) return 0;
  /* Reset the counter; the library adds 1 per notification. */
  return read(fd, &count, sizeof count) == (ssize_t)sizeof count;
#endif
}

static void notifier_close(Notifier *n) {
#ifdef _WIN32
  CloseHandle(n->event);
#else
  close((int)(intptr_t)n->event);
  close(n->epoll);
#endif
}

static void pause_ms(int ms) {
#ifdef _WIN32
  Sleep((DWORD)ms);
#else
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = (long)(ms % 1000) * 1000000L;
  nanosleep(&t, NULL);
#endif
}

/* ---- results and messages ---- */

static const char *describe(HRESULT hr) {
  if (hr == ORVASTRELL_E_PEER_CLOSED) return "the simulator closed the connection";
  if (hr == ORVASTRELL_E_PIPE_BROKEN) return "the simulator's pipe broke";
  if (hr == ORVASTRELL_E_CONNECTION_RESET) return "the simulator reset the connection";
  if (hr == ORVASTRELL_E_ABORT) return "the simulator sent a message over the size limit";
  if (hr == ORVASTRELL_E_SEND_QUEUE_FULL) return "the simulator is not reading";
  if (ORVASTRELL_IS_SYSTEM_ERROR(hr)) return "a read or write could not be issued";
  if (hr == ORVASTRELL_E_FAIL) return "no simulator answered";
  return "see docs/API.md";
}

/* The values of the POSITION definition, in the order they were added. */
static void print_position(const OrvastrellReceivedData *d, DWORD size) {
  const unsigned char *values = ORVASTRELL_DATA_VALUES(d);
  double altitude, heading;
  int frame; /* ORVASTRELL_STANDIN_DATUM_INT32: 4 bytes */
  if (d->defineCount != 3 || size < ORVASTRELL_RECEIVED_DATA_SIZE + 8 + 8 + 4) {
    printf("data: definition %lu with %lu values\n", (unsigned long)d->defineId,
           (unsigned long)d->defineCount);
    return;
  }
  memcpy(&altitude, values, 8);
  memcpy(&heading, values + 8, 8);
  memcpy(&frame, values + 16, 4);
  printf("data: request %lu object %lu PLANE ALTITUDE=%.1f HEADING=%.2f FRAME=%d\n",
         (unsigned long)d->requestId, (unsigned long)d->objectId, altitude, heading, frame);
}

/* Handles one message; returns 1 for a data message. */
static int handle_message(const void *message, DWORD size) {
  const OrvastrellReceivedHeader *h = (const OrvastrellReceivedHeader *)message;
  if (h->id == ORVASTRELL_RECV_ID_OPEN && size >= sizeof(OrvastrellReceivedOpen)) {
    const OrvastrellReceivedOpen *o = (const OrvastrellReceivedOpen *)message;
    printf("opened: simulator \"%.*s\" version %lu.%lu\n", (int)sizeof o->applicationName,
           o->applicationName, (unsigned long)o->applicationVersionMajor,
           (unsigned long)o->applicationVersionMinor);
  } else if (h->id == ORVASTRELL_RECV_ID_SIMOBJECT_DATA && size >= sizeof(OrvastrellReceivedData)) {
    print_position((const OrvastrellReceivedData *)message, size);
    return 1;
  } else if (h->id == ORVASTRELL_RECV_ID_EXCEPTION && size >= sizeof(OrvastrellReceivedException)) {
    const OrvastrellReceivedException *e = (const OrvastrellReceivedException *)message;
    printf("refused: message %lu, exception %lu at argument %lu\n", (unsigned long)e->sendId,
           (unsigned long)e->exception, (unsigned long)e->argument);
  } else {
    printf("message id %lu, %lu bytes\n", (unsigned long)h->id, (unsigned long)size);
  }
  return 0;
}

/* ---- sessions ---- */

static HANDLE open_session(Notifier *n, DWORD configIndex) {
  HANDLE session = NULL;
  HRESULT hr = ORVASTRELL_E_FAIL;
  int i;
  for (i = 0; i < OPEN_TRIES; ++i) {
    hr = SimConnect_Open(&session, "event_client", NULL, 0, n->event, configIndex);
    if (hr == ORVASTRELL_S_OK) break;
    if (hr == ORVASTRELL_E_INVALIDARG) break; /* no such section: retrying cannot help */
    pause_ms(PAUSE_MS);
  }
  if (hr != ORVASTRELL_S_OK) {
    fprintf(stderr, "SimConnect_Open: 0x%08lX, %s (orvdoctor shows why)\n",
            (unsigned long)(DWORD)hr, describe(hr));
    return NULL;
  }
  /* A definition is kept per connection: define it on every session. */
  SimConnect_AddToDataDefinition(session, POSITION, "PLANE ALTITUDE", "feet",
                                 ORVASTRELL_STANDIN_DATUM_FLOAT64, 0.0f, 0);
  SimConnect_AddToDataDefinition(session, POSITION, "PLANE HEADING DEGREES TRUE", "degrees",
                                 ORVASTRELL_STANDIN_DATUM_FLOAT64, 0.0f, 1);
  SimConnect_AddToDataDefinition(session, POSITION, "FRAME", "number",
                                 ORVASTRELL_STANDIN_DATUM_INT32, 0.0f, 2);
  SimConnect_AddToDataDefinition(session, ALTITUDE, "PLANE ALTITUDE", "feet",
                                 ORVASTRELL_STANDIN_DATUM_FLOAT64, 0.0f, 0);
  hr = SimConnect_RequestDataOnSimObject(session, POSITION_REQUEST, POSITION, USER_OBJECT,
                                         ORVASTRELL_STANDIN_PERIOD_SIM_FRAME,
                                         ORVASTRELL_STANDIN_FLAG_DEFAULT, 0, 0, 0);
  if (hr != ORVASTRELL_S_OK) {
    fprintf(stderr, "request: 0x%08lX, %s\n", (unsigned long)(DWORD)hr, describe(hr));
  }
  return session;
}

int main(int argc, char **argv) {
  int wanted = argc > 1 ? atoi(argv[1]) : 30;
  DWORD configIndex = argc > 2 ? (DWORD)strtoul(argv[2], NULL, 0) : 0;
  int received = 0, inSession = 0, sessions = 1, status = 0;
  Notifier n;
  HANDLE session;

  if (!notifier_open(&n)) {
    fprintf(stderr, "cannot make the notification event\n");
    return 1;
  }
  session = open_session(&n, configIndex);
  if (session == NULL) {
    notifier_close(&n);
    return 1;
  }
  printf("session %d\n", sessions);
  while (received < wanted) {
    void *data;
    DWORD size;
    HRESULT hr;
    if (!notifier_wait(&n, QUIET_MS)) {
      fprintf(stderr, "no message within %d ms\n", QUIET_MS);
      status = 1;
      break;
    }
    /* Hand out everything that is queued. */
    while ((hr = SimConnect_GetNextDispatch(session, &data, &size)) == ORVASTRELL_S_OK) {
      if (!handle_message(data, size)) continue;
      ++received;
      if (++inSession == SET_AFTER) {
        double altitude = 5000.0;
        SimConnect_SetDataOnSimObject(session, ALTITUDE, USER_OBJECT,
                                      ORVASTRELL_STANDIN_FLAG_DEFAULT, 1, sizeof altitude,
                                      &altitude);
        printf("set PLANE ALTITUDE to 5000\n");
      }
    }
    if (hr == ORVASTRELL_E_FAIL) continue; /* nothing more for now */
    /* The connection broke: what arrived before was handed out above. */
    printf("break: 0x%08lX, %s; reopening in %d ms\n", (unsigned long)(DWORD)hr, describe(hr),
           PAUSE_MS);
    SimConnect_Close(session);
    pause_ms(PAUSE_MS);
    session = open_session(&n, configIndex);
    if (session == NULL) {
      status = 1;
      break;
    }
    inSession = 0;
    printf("session %d\n", ++sessions);
  }
  if (session != NULL) SimConnect_Close(session);
  notifier_close(&n);
  printf("received %d data messages in %d sessions\n", received, sessions);
  return status;
}
