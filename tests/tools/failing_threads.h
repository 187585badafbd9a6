// A thread maker for the tools' thread start that fails one chosen call, so a
// test can see what a thread the system cannot make does to a program.
#pragma once

#include <atomic>
#include <cerrno>
#include <functional>
#include <system_error>
#include <thread>

#include "orvsim/thread_start.h"

namespace orvsim_test {

inline std::atomic<int> makerCalls{0};
inline std::atomic<int> makerFailAt{0};

inline std::thread FailingMaker(std::function<void()> body) {
  if (++makerCalls == makerFailAt.load()) {
    throw std::system_error(EAGAIN, std::generic_category(), "the test's maker fails");
  }
  return std::thread(std::move(body));
}

// While it lives, the `failAt`th thread made from its start fails.
class FailingThreads {
 public:
  explicit FailingThreads(int failAt) {
    makerCalls = 0;
    makerFailAt = failAt;
    orvsim::SetThreadMaker(FailingMaker);
  }
  ~FailingThreads() { orvsim::SetThreadMaker(nullptr); }
  FailingThreads(const FailingThreads&) = delete;
  FailingThreads& operator=(const FailingThreads&) = delete;
};

}  // namespace orvsim_test
