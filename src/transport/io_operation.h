// The record of one direction of overlapped I/O. The completion routine gets
// the address of `overlapped`, the first member, and finds the rest from it.
#pragma once

#include <cstddef>

#include "platform/platform.h"

namespace orv {

class CClient;

struct IoOperation {
  OVERLAPPED overlapped;
  CClient* owner;
  bool isWrite;
};
static_assert(offsetof(IoOperation, overlapped) == 0);

inline IoOperation* IoOperationFromOverlapped(OVERLAPPED* overlapped) {
  return reinterpret_cast<IoOperation*>(overlapped);
}

}  // namespace orv
