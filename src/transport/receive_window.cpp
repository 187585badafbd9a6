// Cutting length-prefixed frames out of the receive window into the frame
// buffer, and making room in the window for the next read: compacting it
// when it is full, growing it when it holds nothing but one frame's start.
#include <cstring>

#include "transport/client.h"
#include "wire/simulator_peer.h"

namespace orv {

static_assert(kReceiveCeiling == peer::kLargestReceivableFrame);

namespace {

uint32_t WaitingBytes(const CClient& c) { return static_cast<uint32_t>(c.recvEnd - c.recvStart); }

// What the length at the window's start allows: FrameReady when a frame of
// a valid length begins there. A frame longer than the buffer can ever hold
// is refused like one longer than the maximum, before anything is allocated
// for it.
FrameResult CheckLength(const CClient& c) {
  FrameResult verdict = FrameIncomplete;
  if (WaitingBytes(c) >= peer::kFrameLengthSize) {
    uint32_t length = peer::ReadFrameLength(c.recvStart);
    uint32_t limit = c.maxMessageSize < kReceiveCeiling ? c.maxMessageSize : kReceiveCeiling;
    verdict = length > limit                   ? FrameTooLong
              : length < peer::kMinFrameLength ? FrameBadLength
                                               : FrameReady;
  }
  return verdict;
}

// Memory for a frame of length in the frame buffer, reused when it is large
// enough; false when it cannot be had.
bool TakeFrameMemory(FrameBuffer& frame, uint32_t length) {
  if (frame.capacity < length) {
    g_platform.free(frame.data);
    frame.data = static_cast<uint8_t*>(g_platform.malloc(length));
    frame.capacity = frame.data ? length : 0;
  }
  frame.length = length;
  return frame.data != nullptr;
}

// Moves the frame at the window's start into the frame buffer. When nothing
// is left waiting, the window returns to the buffer's start.
void CopyFrame(CClient& c, uint32_t length) {
  std::memcpy(c.frameBuffer->data, c.recvStart, length);
  c.recvStart += length;
  if (c.recvStart == c.recvEnd) c.recvStart = c.recvEnd = c.recvBuffer;
}

// One frame of a valid length from the window's start, once it is whole.
FrameResult CutFrame(CClient& c) {
  uint32_t length = peer::ReadFrameLength(c.recvStart);
  FrameResult result = FrameNoMemory;
  if (TakeFrameMemory(*c.frameBuffer, length)) {
    result = WaitingBytes(c) < length ? FrameIncomplete : FrameReady;
  }
  if (result == FrameReady) CopyFrame(c, length);
  return result;
}

// The next frame is already whole in the window.
bool NextFrameWhole(const CClient& c) {
  uint32_t waiting = WaitingBytes(c);
  return waiting >= peer::kFrameLengthSize && peer::ReadFrameLength(c.recvStart) <= waiting;
}

// Moves the waiting bytes to the buffer's start (the regions may overlap).
void CompactWindow(CClient& c) {
  uint32_t waiting = WaitingBytes(c);
  std::memmove(c.recvBuffer, c.recvStart, waiting);
  c.recvStart = c.recvBuffer;
  c.recvEnd = c.recvBuffer + waiting;
}

// A buffer one growth step larger holding the same bytes; false when it
// cannot be had (the old buffer is then kept).
bool GrowBuffer(CClient& c) {
  auto* grown = static_cast<uint8_t*>(g_platform.operatorNew(c.recvCapacity + kReceiveGrowth));
  if (grown) {
    std::memcpy(grown, c.recvBuffer, c.recvCapacity);
    g_platform.operatorDelete(c.recvBuffer);
    c.recvBuffer = c.recvStart = grown;
    c.recvEnd = grown + c.recvCapacity;
    c.recvCapacity += kReceiveGrowth;
    c.recvFloor = c.recvCapacity;
  }
  return grown != nullptr;
}

// The window holds nothing but one frame's start and fills the buffer. At
// the ceiling that cannot happen for a frame within the limit of
// CheckLength; a read is never left with no room behind.
FrameResult GrowWindow(CClient& c, FrameResult result) {
  FrameResult grown = result;
  if (c.recvCapacity >= kReceiveCeiling) {
    grown = result == FrameIncomplete ? FrameTooLong : result;
  } else if (!GrowBuffer(c)) {
    grown = FrameNoMemory;
  }
  return grown;
}

// Leaves the next read at least one free byte.
FrameResult MakeRoom(CClient& c, FrameResult result) {
  bool full = static_cast<uint32_t>(c.recvEnd - c.recvBuffer) >= c.recvCapacity;
  FrameResult made = result;
  if (full && c.recvStart > c.recvBuffer) {
    CompactWindow(c);
  } else if (full) {
    made = GrowWindow(c, result);
  }
  return made;
}

}  // namespace

FrameResult CClient::ExtractFrame() {
  FrameResult result = CheckLength(*this);
  if (result == FrameReady) result = CutFrame(*this);
  // A frame too long is refused at once, and when the next frame is already
  // whole the room can wait for a later call.
  bool roomNeeded = result != FrameTooLong && !(result == FrameReady && NextFrameWhole(*this));
  return roomNeeded ? MakeRoom(*this, result) : result;
}

void CClient::FitReceiveWindow(bool filled, uint32_t largestFrame) {
  uint32_t waiting = WaitingBytes(*this);
  uint32_t target = recvCapacity;
  if (filled && largestFrame != 0) {
    // Whole frames filled the window, and more are likely waiting: a larger
    // read takes more of them in one completion, with one notification. It
    // doubles only while the larger window holds two of the largest: with
    // one frame a read, a larger window only moves more bytes of the next.
    // Beyond 64 KiB it doubles only for frames large enough that a read of
    // them stays a few dozen: large frames are where fewer reads and
    // notifications a frame pay, and the frames one read queues at once
    // stay as many as a 64 KiB window of small ones.
    uint32_t doubled = recvCapacity < kReceiveWindowCap / 2 ? 2 * recvCapacity : kReceiveWindowCap;
    bool fewEnough =
        doubled <= kReceiveWindowAnyFrames || doubled / largestFrame <= kReceiveWindowMostFrames;
    if (doubled > recvCapacity && doubled / 2 >= largestFrame && fewEnough) target = doubled;
  } else if (!filled && waiting == 0 && recvCapacity > 2 * recvFloor) {
    // The input was drained: the read that now waits may wait for long, and
    // an idle session keeps only the window that one frame has needed. Up
    // to twice that stays, or replies of exactly that size, each filling
    // the window, would grow and shrink it on every exchange.
    target = recvFloor;
  }
  if (target == recvCapacity) return;
  // Without memory for it the window stays as it is; its size is only a
  // matter of speed and memory.
  auto* window = static_cast<uint8_t*>(g_platform.operatorNew(target));
  if (!window) return;
  if (waiting != 0) std::memcpy(window, recvStart, waiting);
  g_platform.operatorDelete(recvBuffer);
  recvBuffer = recvStart = window;
  recvEnd = window + waiting;
  recvCapacity = target;
}

}  // namespace orv
