// CreateThread for Linux, on pthread_create. The thread is detached: it ends
// when its routine returns, and the handle returned is a pseudo handle (as
// GetCurrentThread's) that names no descriptor and needs no CloseHandle.
#include <pthread.h>

#include <cerrno>
#include <new>

#include "platform/posix/standin.h"

namespace orv::posix {

namespace {

// What the new thread needs to call the routine; it frees the record.
struct ThreadStart {
  LPTHREAD_START_ROUTINE routine;
  LPVOID parameter;
};

void* RunThread(void* argument) {
  ThreadStart start = *static_cast<ThreadStart*>(argument);
  delete static_cast<ThreadStart*>(argument);
  start.routine(start.parameter);
  return nullptr;
}

// The value Windows gives for the current thread's pseudo handle.
HANDLE const kThreadPseudoHandle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE routine,
                    LPVOID parameter, DWORD flags, LPDWORD threadId) {
  // No suspended start and no thread id: the library needs neither.
  if (!routine || flags != 0 || threadId) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* start = new (std::nothrow) ThreadStart{routine, parameter};
  if (!start) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  pthread_attr_t attributes;
  int err = pthread_attr_init(&attributes);
  if (err == 0) {
    err = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (err == 0 && stackSize != 0) err = pthread_attr_setstacksize(&attributes, stackSize);
    pthread_t thread;
    if (err == 0) err = pthread_create(&thread, &attributes, &RunThread, start);
    pthread_attr_destroy(&attributes);
  }
  if (err != 0) {
    delete start;
    // Out of threads (EAGAIN) is out of resources, as Windows reports it.
    SetLastError(err == EINVAL ? ERROR_INVALID_PARAMETER : ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return kThreadPseudoHandle;
}

}  // namespace orv::posix
