/*
 * Formats printf-style text into strings and passes finished lines, one at a time, to a sink.
 */
#include "orvsim/log.h"

#include <cstdarg>
#include <cstdio>

namespace orvsim {
namespace {

std::string FormatV(const char* fmt, va_list args) {
  // The first vsnprintf uses up its argument list, and a long text needs a second pass over args.
  va_list copy;
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // Up to 255 characters fit beside the terminating zero; 256 or more are formatted again at their
  // exact size.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), fmt, args);
  text.resize(static_cast<size_t>(n));
  return text;
}

}  // namespace

std::string Format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = FormatV(fmt, args);
  va_end(args);
  return text;
}

Log::Log()
    : sink_([](const std::string& text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
      }) {}

Log::Log(Sink sink) : sink_(std::move(sink)) {}

void Log::Line(const std::string& text) {
  // Keeps lines from different threads from mixing. The sink runs under this lock, so it must not
  // log itself.
  std::lock_guard<std::mutex> lock(mutex_);
  sink_(text);
}

void Log::Linef(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = FormatV(fmt, args);
  va_end(args);
  Line(text);
}

}  // namespace orvsim
