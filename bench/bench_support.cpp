/*
 * Builds the private surroundings the benchmarks run in and the raw socket tools they compare the
 * library with. PrepareWorld must precede the functions that build settings, registry or pipe
 * paths, which start from the root it stores, and its setenv calls must not race with other
 * threads. The connect, send and receive helpers report failure by return value, whereas a set-up
 * step that cannot go on ends the process. Sender and Reader each own one descriptor and one
 * thread: their destructors shut the socket down to free a blocked thread, join it, and only then
 * close the descriptor.
 */
#include "bench_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "orv_build_config.h"
#include "wire/simulator_peer.h"

namespace bench {

namespace fs = std::filesystem;

namespace {

fs::path g_world;

void RemoveWorld() {
  // An exception leaving an exit handler would terminate the program, so a failed removal is
  // dropped here.
  std::error_code ignored;
  if (!g_world.empty()) fs::remove_all(g_world, ignored);
}

}  // namespace

void PrepareWorld() {
  char pattern[] = "/tmp/orv-bench-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (!made) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  g_world = made;
  for (const char* sub : {"system", "user", "run", "work"}) fs::create_directories(g_world / sub);
  // The XDG rules ask for a runtime directory only its owner can use, so 0700 replaces what the
  // umask left.
  fs::permissions(g_world / "run", fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("XDG_CONFIG_DIRS", (g_world / "system").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (g_world / "user").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (g_world / "run").c_str(), 1);
  fs::current_path(g_world / "work");
  std::atexit(RemoveWorld);
}

void UseTcpPeer(uint16_t port) {
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // later open reads it.
  std::ofstream(g_world / "work" / "SimConnect.cfg", std::ios::trunc)
      << "[SimConnect]\nProtocol=IPv4\nAddress=127.0.0.1\nPort=" << port << "\n";
}

void PublishPorts(uint16_t ipv4, uint16_t ipv6) {
  fs::create_directories(g_world / "user" / "orvastrell");
  std::ofstream out(g_world / "user" / "orvastrell" / "registry.txt", std::ios::trunc);
  out << "[HKEY_CURRENT_USER\\" << ORV_REGISTRY_KEY << "]\n";
  if (ipv4) out << '"' << orv::peer::kPortValueIPv4 << "\"=\"" << ipv4 << "\"\n";
  if (ipv6) out << '"' << orv::peer::kPortValueIPv6 << "\"=\"" << ipv6 << "\"\n";
}

std::string MissingPipeSocketPath() {
  return (g_world / "run" / "orvastrell-pipes" / "nobody-serves-this").string();
}

Listener::Listener(bool ipv6, int backlog) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage storage{};
  socklen_t length;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *a;
  }
  // The port was left at zero, so bind lets the system choose one and getsockname reads it back
  // into storage. A failed socket call ends here too, since bind rejects descriptor -1.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(fd_, backlog) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    std::perror("listener");
    std::exit(1);
  }
  port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

Listener::~Listener() { ::close(fd_); }

int Listener::Accept(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return -1;
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) SetNoDelay(fd);
  return fd;
}

uint16_t ClosedPort(bool ipv6) {
  Listener probe(ipv6, 1);
  return probe.Port();  // closed again when probe goes
}

int ConnectRaw(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void SetNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool SendAll(int fd, const void* data, size_t size) {
  auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the process.
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool RecvAll(int fd, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, 0);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::vector<uint8_t> MakeFrames(uint32_t size, int count) {
  std::vector<uint8_t> out(static_cast<size_t>(size) * count);
  const uint32_t header[3] = {size, 1, 8};
  for (int i = 0; i < count; ++i) {
    uint8_t* f = out.data() + static_cast<size_t>(size) * i;
    std::memset(f, i & 0xFF, size);
    // The header goes over the pattern. A frame under 12 bytes gets the length word alone, so the
    // copy stays inside it; size must be at least 4.
    std::memcpy(f, header, size < 12 ? 4 : 12);
  }
  return out;
}

HANDLE EventHandle(int eventFd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(eventFd)); }

bool WaitOnEvent(int eventFd) {
  pollfd p{eventFd, POLLIN, 0};
  if (::poll(&p, 1, -1) != 1) return false;
  uint64_t count;
  // The read takes the whole count, so several signals before it give one wake-up.
  return ::read(eventFd, &count, sizeof count) == sizeof count;
}

EventFdSignal::EventFdSignal() : fd_(::eventfd(0, EFD_CLOEXEC)) {}

EventFdSignal::~EventFdSignal() { ::close(fd_); }

void EventFdSignal::Set() {
  uint64_t one = 1;
  if (::write(fd_, &one, sizeof one) != sizeof one) std::abort();
}

HANDLE OpenSession(HANDLE event) {
  HANDLE h = nullptr;
  if (SimConnect_Open(&h, "bench", nullptr, 0, event, 0) != ORVASTRELL_S_OK) return nullptr;
  return h;
}

Sender::Sender(int fd, std::vector<uint8_t> block) : fd_(fd), block_(std::move(block)) {
  thread_ = std::thread([this] { Run(); });
}

Sender::~Sender() {
  {
    std::lock_guard<std::mutex> g(m_);
    // Run tests stop_ before pending_, so blocks still owed are dropped.
    stop_ = true;
  }
  cv_.notify_all();
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}

void Sender::Go() {
  {
    std::lock_guard<std::mutex> g(m_);
    ++pending_;
  }
  cv_.notify_all();
}

void Sender::Run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_);
      cv_.wait(lock, [&] { return stop_ || pending_ > 0; });
      if (stop_) return;
      --pending_;
    }
    // Sent without the lock, so Go can add to pending_ during a long write.
    if (!SendAll(fd_, block_.data(), block_.size())) return;
  }
}

Reader::Reader(int fd) : fd_(fd) {
  thread_ = std::thread([this] { Run(); });
}

Reader::~Reader() {
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}

bool Reader::WaitFor(uint64_t total, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_);
  // Run adds to total_ before it loads target_, and this stores target_ before it checks total_,
  // so at least one side sees the other's value and the wake-up is not missed.
  target_.store(total);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return total_.load() >= total; });
}

void Reader::Run() {
  std::vector<uint8_t> buffer(1 << 18);
  for (;;) {
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    uint64_t now = total_.fetch_add(static_cast<uint64_t>(n)) + static_cast<uint64_t>(n);
    // Until the first WaitFor the target is the largest uint64_t, so the reading thread skips the
    // lock.
    if (now >= target_.load()) {
      std::lock_guard<std::mutex> g(m_);
      cv_.notify_all();
    }
  }
  std::lock_guard<std::mutex> g(m_);
  cv_.notify_all();
}

double ProcessCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // For example, 1.5 s of user and 0.7 s of system time give 1 + 1200000 * 1e-6 = 2.2.
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

long ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * ::sysconf(_SC_PAGESIZE);
}

long RaiseDescriptorLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Read back after setrlimit, so this is the limit in force even if raising it failed.
  return static_cast<long>(limit.rlim_cur);
}

}  // namespace bench
