// An event as a caller passes one to SimConnect_Open and the test can read:
// a non-blocking eventfd on Linux, an auto-reset Win32 event on Windows.
#pragma once

#include <cstdint>

#ifdef _WIN32
#include "platform/win32/win32_api.h"
#else
#include <sys/eventfd.h>
#include <unistd.h>

#include "OrvastrellSimConnect.h"
#endif

namespace orv::test {

struct CallerEvent {
  CallerEvent() {
#ifdef _WIN32
    handle = CreateEventA(nullptr, FALSE, FALSE, nullptr);
#else
    handle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(eventfd(0, EFD_NONBLOCK)));
#endif
  }
  ~CallerEvent() {
#ifdef _WIN32
    CloseHandle(handle);
#else
    close(static_cast<int>(reinterpret_cast<intptr_t>(handle)));
#endif
  }
  CallerEvent(const CallerEvent&) = delete;
  CallerEvent& operator=(const CallerEvent&) = delete;

  // Whether it was signalled since the last look (and takes the signal).
  bool Signalled() {
#ifdef _WIN32
    return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
#else
    uint64_t count = 0;
    return read(static_cast<int>(reinterpret_cast<intptr_t>(handle)), &count, 8) == 8;
#endif
  }

  HANDLE handle;
};

}  // namespace orv::test
