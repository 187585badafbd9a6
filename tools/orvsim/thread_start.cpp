#include "orvsim/thread_start.h"

#include <atomic>
#include <system_error>

namespace orvsim {
namespace {

std::atomic<ThreadMaker> maker{nullptr};

}  // namespace

bool StartThread(std::function<void()> body, std::thread* thread, std::string* error) {
  ThreadMaker make = maker.load();
  try {
    *thread = make != nullptr ? make(std::move(body)) : std::thread(std::move(body));
    return true;
  } catch (const std::system_error& e) {
    *error = std::string("cannot start a thread: ") + e.what();
    return false;
  }
}

void SetThreadMaker(ThreadMaker replacement) { maker.store(replacement); }

}  // namespace orvsim
