// A tiny client for the stand-in's tests: plain sockets (TCP, and Unix-domain
// for the pipe on Linux) or a named pipe on Windows, and builders for the four
// client messages.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "wire/byte_order.h"

namespace orvsim_test {

enum class ReadStatus { kOk, kTimeout, kClosed, kFailed };
const char* StatusName(ReadStatus s);

class TestClient {
 public:
  enum Endpoint { kIpv4, kIpv6, kPipe };
  // `where` is the port for TCP, the pipe endpoint (name or socket path) for a pipe.
  static std::unique_ptr<TestClient> Connect(Endpoint kind, uint16_t port, const std::string& pipe);

  virtual ~TestClient() = default;
  virtual bool Send(const std::vector<uint8_t>& bytes) = 0;
  // Reads exactly n bytes within timeoutMs.
  ReadStatus ReadExactly(size_t n, std::vector<uint8_t>* out, int timeoutMs);
  // Reads one length-prefixed frame.
  ReadStatus ReadFrame(std::vector<uint8_t>* frame, int timeoutMs);
  // Reads and drops frames until the stream ends or fails; kTimeout if it does not.
  ReadStatus ReadUntilEnd(int timeoutMs);

 protected:
  // Up to n bytes, waiting at most timeoutMs for the first.
  virtual ReadStatus ReadSome(uint8_t* buffer, size_t n, size_t* got, int timeoutMs) = 0;
};

// The value of type T at offset of a message (every target is little-endian).
template <typename T>
T GetAt(const std::vector<uint8_t>& m, size_t offset) {
  T v{};
  std::memcpy(&v, m.data() + offset, sizeof v);
  return v;
}
inline uint32_t Get32(const std::vector<uint8_t>& m, size_t offset) {
  return orv::GetU32(m.data() + offset);
}
inline double GetDouble(const std::vector<uint8_t>& m, size_t offset) {
  return GetAt<double>(m, offset);
}
inline float GetFloat(const std::vector<uint8_t>& m, size_t offset) {
  return GetAt<float>(m, offset);
}
inline int64_t Get64(const std::vector<uint8_t>& m, size_t offset) {
  return GetAt<int64_t>(m, offset);
}

std::vector<uint8_t> OpenMessage(uint32_t sendId, const std::string& name);
std::vector<uint8_t> AddDatumMessage(uint32_t sendId, uint32_t defineId, const std::string& name,
                                     const std::string& units, uint32_t type,
                                     uint32_t datumId = 0xFFFFFFFF);
std::vector<uint8_t> RequestMessage(uint32_t sendId, uint32_t requestId, uint32_t defineId,
                                    uint32_t objectId, uint32_t period, uint32_t origin = 0,
                                    uint32_t interval = 0, uint32_t limit = 0);
std::vector<uint8_t> SetDataMessage(uint32_t sendId, uint32_t defineId, uint32_t objectId,
                                    uint32_t count, uint32_t unitSize,
                                    const std::vector<uint8_t>& data);
void Put32(std::vector<uint8_t>* m, size_t offset, uint32_t v);
void AppendBytes(std::vector<uint8_t>* m, const void* data, size_t n);

// A name for a pipe or registry key that no other test, here or in another
// process, uses: "orvsim-test-<tag>-<process id>-<counter>".
std::string UniqueName(const char* tag);

}  // namespace orvsim_test
