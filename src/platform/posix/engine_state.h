// The completion engine's states change only through Transition, which, in
// builds with assertions (the debug and sanitizer builds), checks each change
// against the table of legal ones that the state's type gives with
// IsLegalTransition(from, to), and ends the process at an illegal one.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace orv::posix {

template <typename State>
void Transition(State& current, State next) {
#ifndef NDEBUG
  if (!IsLegalTransition(current, next)) {
    std::fprintf(stderr, "completion engine: illegal state change %d -> %d (%s)\n",
                 static_cast<int>(current), static_cast<int>(next), __PRETTY_FUNCTION__);
    std::abort();
  }
#endif
  current = next;
}

}  // namespace orv::posix
