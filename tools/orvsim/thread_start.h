// How the stand-in makes its threads: a thread the system cannot make is an
// error that its caller handles (the connection is refused, the server does
// not start), never an end of the process. Tests replace the maker to fail.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace orvsim {

// Starts `body` on *thread. False, with *error saying why, when the system
// cannot make a thread.
bool StartThread(std::function<void()> body, std::thread* thread, std::string* error);

// What StartThread calls; it may throw std::system_error as std::thread does.
using ThreadMaker = std::thread (*)(std::function<void()> body);
// Replaces the maker (null: std::thread's constructor). For tests.
void SetThreadMaker(ThreadMaker maker);

}  // namespace orvsim
