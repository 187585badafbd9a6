// Where the stand-in's lines go: standard output, flushed after every line so
// that scripts reading it see each line at once, or a callback (tests).
#pragma once

#include <functional>
#include <mutex>
#include <string>

#if defined(__MINGW32__)
#define ORVSIM_PRINTF(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define ORVSIM_PRINTF(f, a) __attribute__((format(printf, f, a)))
#endif

namespace orvsim {

// printf into a std::string.
std::string Format(const char* fmt, ...) ORVSIM_PRINTF(1, 2);

class Log {
 public:
  using Sink = std::function<void(const std::string&)>;

  Log();  // standard output
  explicit Log(Sink sink);

  // One line; the newline is added. Safe to call from any thread.
  void Line(const std::string& text);
  void Linef(const char* fmt, ...) ORVSIM_PRINTF(2, 3);

 private:
  std::mutex mutex_;
  Sink sink_;
};

}  // namespace orvsim
