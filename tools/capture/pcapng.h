// Capture files of a conversation, in pcapng: one Section Header Block, one
// Interface Description Block per connection (the connection is the
// interface), and one Enhanced Packet Block per whole frame, on a user link
// type, with the direction in the block's flags (inbound: simulator to
// client; outbound: client to simulator). The reader takes what tshark and
// Wireshark write after filtering such a file too: either byte order, several
// sections, other blocks and options skipped, any timestamp resolution.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace orvcap {

inline constexpr uint16_t kLinkTypeUser0 = 147;  // DLT_USER0; user types run to 162
inline constexpr uint16_t kLinkTypeUser15 = 162;
// A frame longer than the library receives is refused, as the library would.
inline constexpr uint32_t kMaxFrame = 1u << 20;
inline constexpr uint32_t kMinFrame = 4;

enum class Direction : uint8_t { kToSimulator, kToClient };

struct Interface {
  uint16_t linkType = kLinkTypeUser0;
  std::string name;         // "conn N"
  std::string description;  // the client and where it was forwarded
};

struct Packet {
  uint32_t interface = 0;  // index into Capture::interfaces, over every section
  Direction direction = Direction::kToSimulator;
  uint64_t timeNs = 0;  // since 1970
  std::vector<uint8_t> frame;
};

struct Capture {
  std::vector<Interface> interfaces;
  std::vector<Packet> packets;  // in file order
};

// Parses a whole file image. On failure *error says what and where (byte
// offset), and *capture is left unspecified.
bool ReadCapture(const uint8_t* data, size_t size, Capture* capture, std::string* error);
bool ReadCaptureFile(const std::string& path, Capture* capture, std::string* error);

// Writes a capture as the tap sees it; every call may come from any thread,
// and each block is flushed so that a tap that is killed leaves a readable
// file.
class Writer {
 public:
  Writer() = default;
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Creates (truncates) the file and writes the section header.
  bool Open(const std::string& path, uint16_t linkType, std::string* error);
  // A new interface for a connection; its index.
  uint32_t AddInterface(const std::string& name, const std::string& description);
  void WritePacket(uint32_t interface, Direction direction, uint64_t timeNs, const uint8_t* frame,
                   size_t size);
  // The first write failure, if any.
  std::string error() const;

 private:
  void WriteBlock(const std::vector<uint8_t>& block);

  mutable std::mutex mutex_;
  FILE* file_ = nullptr;
  uint16_t linkType_ = kLinkTypeUser0;
  uint32_t interfaces_ = 0;
  std::string error_;
};

}  // namespace orvcap
