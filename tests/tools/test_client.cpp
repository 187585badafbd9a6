/*
 * Connects to a server on the same machine over TCP, a Unix-domain socket or a Windows named pipe,
 * and builds the messages to send it. Connect picks the transport and returns a SocketClient or
 * PipeClient, which owns its handle and supplies just Send and ReadSome. The base class builds
 * exact reads, frames and draining on ReadSome, turning the caller's timeout into one deadline
 * that successive reads share. The message builders start from a zeroed buffer with the send id in
 * place and leave the other fields to the library's wire code.
 */
#include "test_client.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "orvsim/net.h"
#include "wire/message_format.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace orvsim_test {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds down and stops at zero, so a deadline already passed gives a timeout of 0 and not a
// negative one. With 0.9 ms left the result is already 0.
int MsLeft(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

class SocketClient final : public TestClient {
 public:
  explicit SocketClient(orvsim::NativeSocket s) : socket_(s) {}
  ~SocketClient() override { orvsim::CloseNativeSocket(socket_); }

  // A stream socket may take part of the bytes: if 100 are given and the first call accepts 60,
  // the next starts at offset 60 with 40 to go. An empty vector succeeds without a call.
  bool Send(const std::vector<uint8_t>& bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
#ifdef _WIN32
      int r = send(socket_, reinterpret_cast<const char*>(bytes.data() + done),
                   static_cast<int>(bytes.size() - done), 0);
#else
      // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE and could end
      // the whole test process; with it the call returns an error.
      ssize_t r = send(socket_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
#endif
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  }

 protected:
  ReadStatus ReadSome(uint8_t* buffer, size_t n, size_t* got, int timeoutMs) override {
    *got = 0;
    // The socket is a blocking one, so recv alone could wait past the timeout.
    int ready = orvsim::WaitSocket(socket_, false, timeoutMs);
    if (ready == 0) return ReadStatus::kTimeout;
    if (ready < 0) return ReadStatus::kFailed;
    auto r = recv(socket_, reinterpret_cast<char*>(buffer), static_cast<int>(n), 0);
    // The base class asks for at least one byte, so a zero here is the peer's end of stream and
    // not an empty request.
    if (r == 0) return ReadStatus::kClosed;
    if (r < 0) return ReadStatus::kFailed;
    *got = static_cast<size_t>(r);
    return ReadStatus::kOk;
  }

 private:
  orvsim::NativeSocket socket_;
};

#ifdef _WIN32
class PipeClient final : public TestClient {
 public:
  explicit PipeClient(HANDLE pipe) : pipe_(pipe) {}
  ~PipeClient() override { CloseHandle(pipe_); }

  // One WriteFile carries the whole message; a short write counts as a failure and is not resumed.
  bool Send(const std::vector<uint8_t>& bytes) override {
    DWORD written = 0;
    return WriteFile(pipe_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
  }

 protected:
  ReadStatus ReadSome(uint8_t* buffer, size_t n, size_t* got, int timeoutMs) override {
    *got = 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // ReadFile on this handle takes no timeout, so the loop peeks every 2 ms instead. The peek
    // comes before the deadline check, so a timeout of 0 still picks up bytes that are already
    // waiting.
    for (;;) {
      DWORD available = 0;
      if (!PeekNamedPipe(pipe_, nullptr, 0, nullptr, &available, nullptr)) {
        // A pipe reports the other end's departure as an error; these two codes become kClosed, to
        // match a socket's zero-byte recv.
        DWORD e = GetLastError();
        return e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED ? ReadStatus::kClosed
                                                                       : ReadStatus::kFailed;
      }
      if (available > 0) {
        DWORD count = 0;
        // Asks for no more than the peek saw, so the read does not wait: with 10 bytes available,
        // n of 4 reads 4 and n of 100 reads 10.
        DWORD want = static_cast<DWORD>(n < available ? n : available);
        if (!ReadFile(pipe_, buffer, want, &count, nullptr)) return ReadStatus::kFailed;
        *got = count;
        return ReadStatus::kOk;
      }
      if (MsLeft(deadline) == 0) return ReadStatus::kTimeout;
      Sleep(2);
    }
  }

 private:
  HANDLE pipe_;
};
#endif

}  // namespace

const char* StatusName(ReadStatus s) {
  switch (s) {
    case ReadStatus::kOk: return "ok";
    case ReadStatus::kTimeout: return "timeout";
    case ReadStatus::kClosed: return "closed";
    case ReadStatus::kFailed: return "failed";
  }
  return "?";
}

// Returns null when a step fails, after closing any handle already opened. The port is ignored for
// a pipe, and the pipe name for TCP.
std::unique_ptr<TestClient> TestClient::Connect(Endpoint kind, uint16_t port,
                                                const std::string& pipe) {
  orvsim::StartSockets();
  if (kind == kPipe) {
#ifdef _WIN32
    HANDLE h = CreateFileA(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<PipeClient>(h);
#else
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The name must fit with its terminating zero, which the copy below includes. On Linux
    // sun_path has 108 bytes, so 107 characters is the longest name accepted.
    if (s < 0 || pipe.size() >= sizeof a.sun_path) {
      if (s >= 0) close(s);
      return nullptr;
    }
    std::memcpy(a.sun_path, pipe.c_str(), pipe.size() + 1);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(s);
      return nullptr;
    }
    return std::make_unique<SocketClient>(s);
#endif
  }
  bool v6 = kind == kIpv6;
  orvsim::NativeSocket s = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (s == orvsim::kNoSocket) return nullptr;
  // Large enough and suitably aligned for either address family, so one connect call serves both;
  // the zeroing also clears the IPv6 fields not set below.
  sockaddr_storage storage{};
  int length = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *a;
  }
  if (connect(s, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    orvsim::CloseNativeSocket(s);
    return nullptr;
  }
  return std::make_unique<SocketClient>(s);
}

// On failure the output is cut to the bytes that did arrive, so a caller can still inspect them.
// With n of 0 it returns kOk without reading.
ReadStatus TestClient::ReadExactly(size_t n, std::vector<uint8_t>* out, int timeoutMs) {
  out->assign(n, 0);
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t have = 0;
  while (have < n) {
    size_t got = 0;
    // Each pass gets only the time that remains, so a peer that trickles bytes cannot restart the
    // timeout.
    ReadStatus s = ReadSome(out->data() + have, n - have, &got, MsLeft(deadline));
    if (s != ReadStatus::kOk) {
      out->resize(have);
      return s;
    }
    have += got;
  }
  return ReadStatus::kOk;
}

// The length prefix counts its own four bytes: a prefix of 12 means 8 more to read. The output
// keeps the prefix, and after a failure it holds whatever arrived.
ReadStatus TestClient::ReadFrame(std::vector<uint8_t>* frame, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  ReadStatus s = ReadExactly(4, frame, timeoutMs);
  if (s != ReadStatus::kOk) return s;
  uint32_t size = Get32(*frame, 0);
  // Below 4 the subtraction would wrap to a huge count; above 64 MiB a garbled prefix would cause
  // a huge allocation.
  if (size < 4 || size > (64u << 20)) return ReadStatus::kFailed;
  std::vector<uint8_t> rest;
  s = ReadExactly(size - 4, &rest, MsLeft(deadline));
  frame->insert(frame->end(), rest.begin(), rest.end());
  return s;
}

ReadStatus TestClient::ReadUntilEnd(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  uint8_t scratch[4096];
  for (;;) {
    size_t got = 0;
    ReadStatus s = ReadSome(scratch, sizeof scratch, &got, MsLeft(deadline));
    if (s != ReadStatus::kOk) return s;
  }
}

// Overwrites in place and does not grow the vector, so offset + 4 must lie within it.
void Put32(std::vector<uint8_t>* m, size_t offset, uint32_t v) {
  orv::PutU32(m->data() + offset, v);
}

void AppendBytes(std::vector<uint8_t>* m, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  m->insert(m->end(), p, p + n);
}

// The process id separates test programs running at once, the counter separates calls within one.
// A first call with tag "pipe" in process 4120 gives "orvsim-test-pipe-4120-1".
std::string UniqueName(const char* tag) {
  static std::atomic<int> counter{0};
#ifdef _WIN32
  unsigned long process = GetCurrentProcessId();
#else
  unsigned long process = static_cast<unsigned long>(getpid());
#endif
  return std::string("orvsim-test-") + tag + "-" + std::to_string(process) + "-" +
         std::to_string(++counter);
}

namespace {

// A zeroed message of `size` bytes with its send id in place, as the
// library's staging reserves one.
std::vector<uint8_t> Reserved(uint32_t size, uint32_t sendId) {
  std::vector<uint8_t> m(size, 0);
  orv::PutU32(m.data() + orv::kSendIdOffset, sendId);
  return m;
}

}  // namespace

// The messages come from the library's own builders; names are short
// enough to fit their fields.
std::vector<uint8_t> OpenMessage(uint32_t sendId, const std::string& name) {
  std::vector<uint8_t> m = Reserved(orv::kOpenMessageSize, sendId);
  orv::BuildOpenMessage(m.data(), name.c_str());
  return m;
}

std::vector<uint8_t> AddDatumMessage(uint32_t sendId, uint32_t defineId, const std::string& name,
                                     const std::string& units, uint32_t type, uint32_t datumId) {
  std::vector<uint8_t> m = Reserved(orv::kAddToDataDefinitionSize, sendId);
  orv::BuildAddToDataDefinition(m.data(), defineId, name.c_str(), units.c_str(), type, 0.0f,
                                datumId);
  return m;
}

std::vector<uint8_t> RequestMessage(uint32_t sendId, uint32_t requestId, uint32_t defineId,
                                    uint32_t objectId, uint32_t period, uint32_t origin,
                                    uint32_t interval, uint32_t limit) {
  std::vector<uint8_t> m = Reserved(orv::kRequestDataSize, sendId);
  // The literal 0 between period and origin is the one field the caller cannot choose.
  orv::BuildRequestData(m.data(), orv::RequestDataArgs{requestId, defineId, objectId, period, 0,
                                                       origin, interval, limit});
  return m;
}

std::vector<uint8_t> SetDataMessage(uint32_t sendId, uint32_t defineId, uint32_t objectId,
                                    uint32_t count, uint32_t unitSize,
                                    const std::vector<uint8_t>& data) {
  // The size follows the data given, whatever count and unit size say.
  auto size = static_cast<uint32_t>(orv::kSetDataFixedSize + data.size());
  std::vector<uint8_t> m = Reserved(size, sendId);
  orv::BuildSetData(m.data(), size, defineId, objectId, 0, count, unitSize, data.data());
  return m;
}

}  // namespace orvsim_test
