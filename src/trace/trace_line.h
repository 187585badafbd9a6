// One line of the trace, built in a fixed buffer: words, numbers, quoted
// text and bytes in hex. What does not fit is cut; the line always has room
// left for its newline.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orv {

inline constexpr size_t kTraceLineCapacity = 2048;

class TraceLine {
 public:
  TraceLine& Text(const char* text);
  TraceLine& Char(char c);
  TraceLine& Dec(uint64_t value);
  TraceLine& Hex(uint64_t value, int minDigits = 1);  // 0x and upper-case digits
  TraceLine& Float(float value);
  // Text of at most `limit` bytes (stopping at a NUL), in double quotes, with
  // quotes, control bytes and bytes above 0x7E written as \xNN.
  TraceLine& Quoted(const char* text, size_t limit);
  // Up to `limit` bytes as two hex digits each, separated by spaces, and
  // "..." when there were more.
  TraceLine& Bytes(const uint8_t* bytes, size_t size, size_t limit);

  const char* Data() const { return buffer_; }
  size_t Size() const { return used_; }
  // Ends the line with its newline.
  void End();

 private:
  static constexpr size_t kRoom = kTraceLineCapacity - 1;  // the newline's place
  char buffer_[kTraceLineCapacity];
  size_t used_ = 0;
};

}  // namespace orv
