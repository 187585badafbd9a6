// Scale: 1, 10, 100 and 1,000 sessions in one process, each receiving one
// 100-byte message 60 times a second, each with an eventfd that the caller
// waits on (one epoll over all of them, draining the session whose event
// fired). Reported: CPU time of the whole process (the library's threads and
// the caller) per message received, and resident memory per idle session
// (measured after the sessions are open, before anything is sent). The
// baseline is one raw epoll loop over the same number of sockets, each with
// a receive buffer of the library's size, cutting frames by their length.
//
// The peer runs in a child process, so that its CPU time is not counted.
// For clean memory figures run one count per process (scripts/bench does).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "bench_support.h"
#include "raw_frames.h"

namespace bench {

namespace {

constexpr uint32_t kMessageSize = 100;
constexpr int kRate = 60;

// Adds descriptors fdOf(0) to fdOf(count - 1) to the epoll set, each
// reported with its index.
template <typename FdOf>
void WatchAll(int epoll, int count, FdOf fdOf) {
  for (int i = 0; i < count; ++i) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u32 = static_cast<uint32_t>(i);
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fdOf(i), &e);
  }
}

using Clock = std::chrono::steady_clock;

// ---- the peer, in a child process ------------------------------------------

enum Command : char { kStart = 'S', kStop = 'T', kCloseAll = 'C', kCount = 'N' };

int g_control = -1;  // the parent's end
uint16_t g_scalePort = 0;

[[noreturn]] void RunPeer(int control) {
  Listener listener(false, 4096);
  uint16_t port = listener.Port();
  if (::write(control, &port, sizeof port) != sizeof port) std::_Exit(1);
  std::vector<uint8_t> frame = MakeFrames(kMessageSize, 1);
  std::vector<int> connections;
  bool sending = false;
  long sent = 0;
  const auto period = std::chrono::nanoseconds(1000000000 / kRate);
  auto next = Clock::now();
  for (;;) {
    int timeout = -1;
    if (sending) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
      timeout = static_cast<int>(std::max<long>(0, wait.count()));
    }
    pollfd p[2] = {{control, POLLIN, 0}, {listener.fd(), POLLIN, 0}};
    ::poll(p, 2, timeout);
    if (p[1].revents & POLLIN) {
      int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        SetNoDelay(fd);
        connections.push_back(fd);
      }
    }
    if (p[0].revents & (POLLIN | POLLHUP)) {
      char command;
      if (::read(control, &command, 1) != 1) std::_Exit(0);  // the parent has gone
      long reply = 0;
      switch (command) {
        case kStart:
          sending = true;
          sent = 0;
          next = Clock::now();
          break;
        case kStop:
          sending = false;
          reply = sent;
          break;
        case kCloseAll:
          for (int fd : connections) ::close(fd);
          connections.clear();
          break;
        case kCount: reply = static_cast<long>(connections.size()); break;
        default: break;
      }
      if (::write(control, &reply, sizeof reply) != sizeof reply) std::_Exit(1);
    }
    if (sending && Clock::now() >= next) {
      for (int fd : connections) {
        if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
            static_cast<ssize_t>(frame.size())) {
          ++sent;
        }
      }
      next += period;
    }
  }
}

long Ask(Command command) {
  long reply = -1;
  if (::write(g_control, &command, 1) != 1 ||
      ::read(g_control, &reply, sizeof reply) != sizeof reply) {
    return -1;
  }
  return reply;
}

bool WaitForConnections(long count) {
  for (int i = 0; i < 1000; ++i) {
    if (Ask(kCount) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

struct Durations {
  double warmUp;
  double measure;
};
Durations g_durations{0.5, 3.0};

// Runs receive for the warm-up, then measures; returns messages received in
// the measured part and the CPU seconds they took.
template <typename Wait>
void Measure(Wait&& wait, long* messages, double* cpu) {
  Ask(kStart);
  long count = 0;
  auto until = Clock::now() + std::chrono::duration<double>(g_durations.warmUp);
  while (Clock::now() < until) wait(count);
  count = 0;
  double cpu0 = ProcessCpuSeconds();
  until = Clock::now() + std::chrono::duration<double>(g_durations.measure);
  while (Clock::now() < until) wait(count);
  *cpu = ProcessCpuSeconds() - cpu0;
  *messages = count;
  Ask(kStop);
}

void Report(benchmark::State& state, long messages, double cpu, long memory, int sessions) {
  state.SetIterationTime(g_durations.measure);
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["cpu_us_per_msg"] = messages ? cpu * 1e6 / static_cast<double>(messages) : 0;
  state.counters["rss_kb_per_session"] = static_cast<double>(memory) / 1024.0 / sessions;
  state.counters["expected_msgs"] = g_durations.measure * kRate * sessions;
}

// ---- library -----------------------------------------------------------------

void CloseAll(const std::vector<HANDLE>& handles) {
  // Every close pauses 100 ms; different sessions close side by side.
  constexpr size_t kThreads = 50;
  std::vector<std::thread> closers;
  for (size_t t = 0; t < kThreads && t < handles.size(); ++t) {
    closers.emplace_back([&handles, t] {
      for (size_t i = t; i < handles.size(); i += kThreads) SimConnect_Close(handles[i]);
    });
  }
  for (auto& c : closers) c.join();
}

void LibraryScale(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  UseTcpPeer(g_scalePort);
  std::vector<int> events(sessions, -1);
  std::vector<HANDLE> handles;
  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  long before = ResidentBytes();
  for (int i = 0; i < sessions; ++i) {
    events[i] = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    HANDLE h = OpenSession(EventHandle(events[i]));
    if (!h) break;
    handles.push_back(h);
  }
  bool ready = static_cast<int>(handles.size()) == sessions && WaitForConnections(sessions);
  long memory = ResidentBytes() - before;
  for (auto _ : state) {
    if (!ready) {
      state.SkipWithError("cannot open every session");
      break;
    }
    WatchAll(epoll, sessions, [&](int i) { return events[i]; });
    long messages = 0;
    double cpu = 0;
    Measure(
        [&](long& count) {
          epoll_event ready[256];
          int n = ::epoll_wait(epoll, ready, 256, 100);
          for (int k = 0; k < n; ++k) {
            uint32_t i = ready[k].data.u32;
            uint64_t signals;
            if (::read(events[i], &signals, sizeof signals) != sizeof signals) continue;
            void* data;
            DWORD bytes;
            while (SimConnect_GetNextDispatch(handles[i], &data, &bytes) == ORVASTRELL_S_OK) {
              ++count;
            }
          }
        },
        &messages, &cpu);
    Report(state, messages, cpu, memory, sessions);
  }
  CloseAll(handles);
  Ask(kCloseAll);
  for (int fd : events) ::close(fd);
  ::close(epoll);
  UseTcpPeer(Peer().Port());
}

// ---- baseline ----------------------------------------------------------------

struct RawConnection {
  int fd = -1;
  RawFrameCutter cutter{kMessageSize};
};

void RawScale(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  std::vector<RawConnection> connections(sessions);
  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  long before = ResidentBytes();
  bool ready = true;
  for (int i = 0; i < sessions && ready; ++i) {
    connections[i].fd = ConnectRaw(g_scalePort);
    ready = connections[i].fd >= 0;
  }
  ready = ready && WaitForConnections(sessions);
  long memory = ResidentBytes() - before;
  for (auto _ : state) {
    if (!ready) {
      state.SkipWithError("cannot connect every socket");
      break;
    }
    WatchAll(epoll, sessions, [&](int i) { return connections[i].fd; });
    long messages = 0;
    double cpu = 0;
    Measure(
        [&](long& count) {
          epoll_event ready[256];
          int n = ::epoll_wait(epoll, ready, 256, 100);
          for (int k = 0; k < n; ++k) {
            RawConnection& c = connections[ready[k].data.u32];
            long cut = c.cutter.ReceiveOnce(
                [&](uint8_t* where, size_t room) { return ::recv(c.fd, where, room, 0); });
            if (cut > 0) {
              benchmark::DoNotOptimize(c.cutter.frame());
              count += cut;
            }
          }
        },
        &messages, &cpu);
    Report(state, messages, cpu, memory, sessions);
  }
  for (auto& c : connections) {
    if (c.fd >= 0) ::close(c.fd);
  }
  Ask(kCloseAll);
  ::close(epoll);
}

}  // namespace

void StartScalePeer() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    std::perror("socketpair");
    std::exit(1);
  }
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pair[0]);
    RunPeer(pair[1]);
  }
  ::close(pair[1]);
  g_control = pair[0];
  if (::read(g_control, &g_scalePort, sizeof g_scalePort) != sizeof g_scalePort) {
    std::fprintf(stderr, "the scale peer did not start\n");
    std::exit(1);
  }
}

void RegisterScale(const Options& options) {
  if (options.quick) g_durations = {0.05, 0.3};
  for (int sessions : {1, 10, 100, 1000}) {
    for (bool library : {true, false}) {
      benchmark::RegisterBenchmark(library ? "scale/library" : "scale/raw",
                                   library ? LibraryScale : RawScale)
          ->Arg(sessions)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace bench
