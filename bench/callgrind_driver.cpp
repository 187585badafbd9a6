// A small driver for instruction counts (valgrind --tool=callgrind): receives
// a number of frames, or makes a number of data calls, through the library
// or through a raw socket loop, with the peer in a child program that runs
// outside valgrind (exec'd, and valgrind does not follow it). scripts/bench
// runs each case with two counts and divides the difference in instructions
// by the difference in frames or calls, which cancels start-up and set-up.
//
//   orv_callgrind_driver recv-lib|recv-raw FRAMES SIZE
//   orv_callgrind_driver send-lib|send-raw CALLS
//
// The library's caller waits on the session's eventfd and drains the queue
// each time it fires (spinning on an empty queue would count the spins).
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "raw_frames.h"
#include "wire/message_format.h"

namespace {

using orv::kOpenMessageSize;
// The peer is this program again, by its absolute path: the set-up changes
// the working folder, and argv[0] may be relative.
std::string g_self;
using orv::kRequestDataSize;

// The child's side: accept one connection on the inherited listener, then
// send frames, or read bytes, and exit.
int Serve(const char* mode, int listenFd, long count, uint32_t size) {
  int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return 1;
  bench::SetNoDelay(fd);
  if (std::strcmp(mode, "serve-send") == 0) {
    std::vector<uint8_t> frames = bench::MakeFrames(size, static_cast<int>(count));
    if (!bench::SendAll(fd, frames.data(), frames.size())) return 1;
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }  // until the driver closes
  } else {
    std::vector<uint8_t> buffer(1 << 16);
    uint64_t left = static_cast<uint64_t>(count);
    while (left > 0) {
      ssize_t n = ::recv(fd, buffer.data(), std::min<uint64_t>(left, buffer.size()), 0);
      if (n <= 0) return 1;
      left -= static_cast<uint64_t>(n);
    }
  }
  ::close(fd);
  return 0;
}

pid_t StartPeer(const char* self, const char* mode, int listenFd, long count, uint32_t size) {
  pid_t child = ::fork();
  if (child == 0) {
    std::string fd = std::to_string(listenFd), n = std::to_string(count), s = std::to_string(size);
    ::execl(self, self, mode, fd.c_str(), n.c_str(), s.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  return child;
}

bool WaitPeer(pid_t child) {
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int Fail(const char* what) {
  std::fprintf(stderr, "orv_callgrind_driver: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strncmp(argv[1], "serve-", 6) == 0) {
    return Serve(argv[1], std::atoi(argv[2]), std::atol(argv[3]),
                 static_cast<uint32_t>(std::atol(argv[4])));
  }
  if (argc < 3) return Fail("usage: recv-lib|recv-raw FRAMES SIZE, send-lib|send-raw CALLS");
  const std::string mode = argv[1];
  const long count = std::atol(argv[2]);
  const uint32_t size = argc > 3 ? static_cast<uint32_t>(std::atol(argv[3])) : 64;

  char* self = ::realpath(argv[0], nullptr);
  if (!self) return Fail("cannot find this program's own path");
  g_self = self;
  std::free(self);
  bench::PrepareWorld();
  bench::Listener listener;
  // The child inherits the listener across exec.
  int listenFd = ::dup(listener.fd());
  bench::UseTcpPeer(listener.Port());
  std::printf("pid=%d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);

  if (mode == "recv-lib" || mode == "recv-raw") {
    pid_t peer = StartPeer(g_self.c_str(), "serve-send", listenFd, count, size);
    long got = 0;
    if (mode == "recv-lib") {
      int eventFd = ::eventfd(0, EFD_CLOEXEC);
      HANDLE h = bench::OpenSession(bench::EventHandle(eventFd));
      if (!h) return Fail("cannot open a session");
      while (got < count) {
        void* data;
        DWORD bytes;
        HRESULT r = SimConnect_GetNextDispatch(h, &data, &bytes);
        if (r == ORVASTRELL_S_OK) {
          ++got;
          continue;
        }
        uint64_t signals;
        if (r != ORVASTRELL_E_FAIL || ::read(eventFd, &signals, sizeof signals) != sizeof signals) {
          return Fail("the connection broke");
        }
      }
      SimConnect_Close(h);
      ::close(eventFd);
    } else {
      int fd = bench::ConnectRaw(listener.Port());
      bench::RawFrameCutter cutter(size);
      while (got < count) {
        long n = cutter.ReceiveOnce(
            [&](uint8_t* where, size_t room) { return ::recv(fd, where, room, 0); });
        if (n < 0) return Fail("the connection ended");
        got += n;
      }
      ::close(fd);
    }
    WaitPeer(peer);
    std::printf("frames=%ld\n", got);
  } else if (mode == "send-lib" || mode == "send-raw") {
    bool library = mode == "send-lib";
    long bytes = count * static_cast<long>(kRequestDataSize) + (library ? kOpenMessageSize : 0);
    pid_t peer = StartPeer(g_self.c_str(), "serve-read", listenFd, bytes, 0);
    if (library) {
      HANDLE h = bench::OpenSession(nullptr);
      if (!h) return Fail("cannot open a session");
      for (long i = 0; i < count; ++i) {
        if (SimConnect_RequestDataOnSimObject(h, static_cast<DWORD>(i), 1, 0, 3, 0, 0, 0, 0) !=
            ORVASTRELL_S_OK) {
          return Fail("a data call failed");
        }
      }
      if (!WaitPeer(peer)) return Fail("the peer did not get every byte");
      SimConnect_Close(h);
    } else {
      int fd = bench::ConnectRaw(listener.Port());
      std::vector<uint8_t> message = bench::MakeFrames(kRequestDataSize, 1);
      for (long i = 0; i < count; ++i) {
        if (!bench::SendAll(fd, message.data(), message.size())) return Fail("send failed");
      }
      if (!WaitPeer(peer)) return Fail("the peer did not get every byte");
      ::close(fd);
    }
    std::printf("calls=%ld\n", count);
  } else {
    return Fail("unknown mode");
  }
  return 0;
}
