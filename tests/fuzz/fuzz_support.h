// Shared by the fuzzers: a reader that takes a fuzzer's input from the front
// (so hand-made seeds are easy to write), and a check that stops the run with
// a message and a stack when a property does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace orv::fuzz {

// Aborts (libFuzzer then saves the input and prints the stack) when cond is
// false.
#define FUZZ_REQUIRE(cond, ...)                                                       \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "%s:%d: check failed: %s\n  ", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, __VA_ARGS__);                                              \
      std::fprintf(stderr, "\n");                                                     \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

// Integers are little-endian; bytes past the end read as 0.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool Empty() const { return pos_ >= size_; }
  size_t Remaining() const { return size_ - pos_; }

  uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() {
    uint16_t low = U8();
    return static_cast<uint16_t>(low | U8() << 8);
  }
  uint32_t U32() {
    uint32_t low = U16();
    return low | static_cast<uint32_t>(U16()) << 16;
  }

  // Up to n bytes from the current position (fewer at the end); *got is the
  // number taken.
  const uint8_t* Bytes(size_t n, size_t* got) {
    *got = n < Remaining() ? n : Remaining();
    const uint8_t* at = data_ + pos_;
    pos_ += *got;
    return at;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace orv::fuzz
