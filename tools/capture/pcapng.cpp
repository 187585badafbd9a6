/*
 * Turns pcapng bytes into a Capture, and writes such files block by block. ReadCaptureFile loads
 * the file into memory and hands it to ReadCapture, which walks the blocks in order and stops at
 * the first error with its byte offset. A Reader holds the current section's byte order, and a
 * per-section table turns the file's interface numbers into indexes over the whole capture. On the
 * writing side each block is built in a vector between BeginBlock and EndBlock, then written and
 * flushed in one piece under the mutex. Open has to come first, because blocks are dropped while
 * there is no file.
 */
#include "capture/pcapng.h"

#include <cerrno>
#include <cstring>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace orvcap {
namespace {

// The bytes 0A 0D 0D 0A read the same in either byte order, so a section header can be recognised
// before its order is known.
constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescription = 1;
constexpr uint32_t kSimplePacket = 3;
constexpr uint32_t kEnhancedPacket = 6;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint16_t kOptEnd = 0;
constexpr uint16_t kOptIfName = 2;
constexpr uint16_t kOptIfDescription = 3;
constexpr uint16_t kOptIfTsResol = 9;
constexpr uint16_t kOptIfTsOffset = 14;
constexpr uint16_t kOptEpbFlags = 2;
constexpr uint32_t kFlagInbound = 1;
constexpr uint32_t kFlagOutbound = 2;

// Rounds up to a multiple of four: 5 gives 8, 8 stays 8.
size_t Pad4(size_t n) { return (n + 3) & ~size_t{3}; }

uint32_t Swap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}

std::string At(const std::string& what, size_t offset) {
  return what + " at byte " + std::to_string(offset);
}

// Reads one section's values in its byte order.
struct Reader {
  const uint8_t* data;
  size_t size;
  // True when the section's byte order is the opposite of the host's. Every section header sets it
  // again.
  bool swap = false;

  // Copies with memcpy because the offset need not be aligned for the host. There is no bounds
  // check: the caller must know that four bytes are there.
  uint32_t U32(size_t at) const {
    uint32_t v = 0;
    std::memcpy(&v, data + at, 4);
    return swap ? Swap32(v) : v;
  }
  uint16_t U16(size_t at) const {
    uint16_t v = 0;
    std::memcpy(&v, data + at, 2);
    return swap ? static_cast<uint16_t>((v >> 8) | (v << 8)) : v;
  }
};

// Nanoseconds per tick and ticks per nanosecond of an if_tsresol value: the
// time of `ticks` in nanoseconds.
uint64_t TicksToNs(uint64_t ticks, uint8_t resolution) {
  // The top bit chooses between powers of two and of ten, the low seven bits are the exponent.
  // With 6 (microseconds) scale becomes 1000, so 5 ticks are 5000 ns; with 0x8A a tick is 1/1024
  // s, so 1024 ticks are 1000000000 ns.
  unsigned exponent = resolution & 0x7F;
  if (resolution & 0x80) {
    if (exponent > 63) return 0;
    // The product needs more than 64 bits for large tick counts, hence the 128-bit step before the
    // shift.
    return static_cast<uint64_t>((static_cast<unsigned __int128>(ticks) * 1000000000u) >> exponent);
  }
  uint64_t scale = 1;
  if (exponent <= 9) {
    for (unsigned i = exponent; i < 9; ++i) scale *= 10;
    return ticks * scale;
  }
  // Finer than a nanosecond means dividing: exponent 12 gives scale 1000. The bound of 28 keeps
  // scale at 10^19 or less, which still fits in 64 bits.
  for (unsigned i = 9; i < exponent && i < 28; ++i) scale *= 10;
  return exponent >= 28 ? 0 : ticks / scale;
}

// What a packet needs from its interface. Packets name interfaces by position within their
// section, so index leads on to the capture-wide list. The default resolution, 6, is microseconds,
// used when the option is absent.
struct SectionInterface {
  uint32_t index = 0;  // in Capture::interfaces
  uint8_t resolution = 6;
  uint64_t offsetSeconds = 0;
};

// Walks the options from `at` to `end`, calling visit(code, value offset,
// length) for each; false, with *error, when one runs past the end.
template <typename Visit>
bool ForEachOption(const Reader& r, size_t at, size_t end, std::string* error, Visit visit) {
  // Also ends quietly when fewer than four bytes are left, so a list without an end marker is
  // accepted.
  while (at + 4 <= end) {
    uint16_t code = r.U16(at);
    uint16_t length = r.U16(at + 2);
    if (code == kOptEnd) return true;
    // The subtraction cannot wrap, since the loop condition left at least four bytes. The padding
    // counts too: a 5-byte value needs 8 bytes here.
    if (Pad4(length) > end - at - 4) {
      *error = At("an option runs past the end of its block", at);
      return false;
    }
    visit(code, at + 4, length);
    at += 4 + Pad4(length);
  }
  return true;
}

}  // namespace

bool ReadCapture(const uint8_t* data, size_t size, Capture* capture, std::string* error) {
  *capture = Capture{};
  Reader r{data, size};
  std::vector<SectionInterface> section;
  bool inSection = false;
  size_t at = 0;
  if (size == 0) {
    *error = "empty file";
    return false;
  }
  while (at < size) {
    // Type, length and repeated length make 12 bytes, the smallest block. The check also covers
    // the magic read at offset 8 below.
    if (size - at < 12) {
      *error = At("truncated block header", at);
      return false;
    }
    uint32_t rawType = 0;
    std::memcpy(&rawType, data + at, 4);
    // Compared unswapped, and before type and length are decoded, because the magic of a new
    // section decides how those two are read.
    if (rawType == kSectionHeader) {
      uint32_t magic = 0;
      std::memcpy(&magic, data + at + 8, 4);
      if (magic == kByteOrderMagic) {
        r.swap = false;
      } else if (magic == Swap32(kByteOrderMagic)) {
        r.swap = true;
      } else {
        *error = At("wrong byte-order magic in the section header", at + 8);
        return false;
      }
    } else if (!inSection) {
      *error = at == 0 ? "not a pcapng file (wrong magic at byte 0)"
                       : At("a block outside any section", at);
      return false;
    }
    uint32_t type = r.U32(at);
    uint32_t length = r.U32(at + 4);
    // The minimum keeps body from passing end below, and the multiple of four keeps the next block
    // aligned.
    if (length < 12 || length % 4 != 0) {
      *error = At("bad block length " + std::to_string(length), at + 4);
      return false;
    }
    if (length > size - at) {
      *error = At("truncated block (" + std::to_string(length) + " bytes, " +
                      std::to_string(size - at) + " left)",
                  at);
      return false;
    }
    if (r.U32(at + length - 4) != length) {
      *error = At("block's two lengths differ", at + length - 4);
      return false;
    }
    // The body lies between the 8-byte head and the repeated length: a 28-byte block at 0 has its
    // body from 8 to 24.
    size_t body = at + 8;
    size_t end = at + length - 4;
    if (type == kSectionHeader) {
      if (end - body < 16) {
        *error = At("section header too short", at);
        return false;
      }
      uint16_t major = r.U16(body + 4);
      uint16_t minor = r.U16(body + 6);
      if (major != 1) {
        *error = At("unsupported pcapng version " + std::to_string(major) + "." +
                        std::to_string(minor) + " (1.x is read)",
                    body + 4);
        return false;
      }
      // Interface numbers start again at zero in each section, while capture->interfaces keeps
      // growing.
      section.clear();
      inSection = true;
    } else if (type == kInterfaceDescription) {
      if (end - body < 8) {
        *error = At("interface description too short", at);
        return false;
      }
      Interface i;
      i.linkType = r.U16(body);
      if (i.linkType < kLinkTypeUser0 || i.linkType > kLinkTypeUser15) {
        *error = At("interface with link type " + std::to_string(i.linkType) +
                        ", not a user link type (147 to 162)",
                    body);
        return false;
      }
      SectionInterface s;
      bool ok = ForEachOption(r, body + 8, end, error, [&](uint16_t code, size_t v, uint16_t n) {
        const char* text = reinterpret_cast<const char*>(data + v);
        // The text need not end in a NUL, so it is cut at the first NUL or at the option's length,
        // whichever comes first.
        if (code == kOptIfName) i.name.assign(text, strnlen(text, n));
        if (code == kOptIfDescription) i.description.assign(text, strnlen(text, n));
        if (code == kOptIfTsResol && n >= 1) s.resolution = data[v];
        if (code == kOptIfTsOffset && n >= 8) {
          // The 64-bit value is put together from two words: a swapped section is taken as
          // big-endian with the high word first, an unswapped one has the low word first.
          uint64_t hi = r.U32(v + (r.swap ? 0 : 4)), lo = r.U32(v + (r.swap ? 4 : 0));
          s.offsetSeconds = (hi << 32) | lo;
        }
      });
      if (!ok) return false;
      s.index = static_cast<uint32_t>(capture->interfaces.size());
      capture->interfaces.push_back(std::move(i));
      section.push_back(s);
    } else if (type == kEnhancedPacket) {
      if (end - body < 20) {
        *error = At("packet block too short", at);
        return false;
      }
      uint32_t iface = r.U32(body);
      // Checked against this section's table, so a packet must follow the description of its
      // interface.
      if (iface >= section.size()) {
        *error =
            At("packet on interface " + std::to_string(iface) + ", which is not described", body);
        return false;
      }
      // The high word comes first in both byte orders, unlike the 64-bit offset option above.
      uint64_t ticks = (static_cast<uint64_t>(r.U32(body + 4)) << 32) | r.U32(body + 8);
      uint32_t captured = r.U32(body + 12);
      uint32_t original = r.U32(body + 16);
      size_t frameAt = body + 20;
      if (captured > kMaxFrame || original > kMaxFrame) {
        *error = At("frame length " + std::to_string(captured > kMaxFrame ? captured : original) +
                        " past the limit of " + std::to_string(kMaxFrame) + " bytes",
                    body + 12);
        return false;
      }
      if (Pad4(captured) > end - frameAt) {
        *error = At("frame runs past the end of its block", body + 12);
        return false;
      }
      if (captured != original) {
        *error = At("frame cut short in the capture (" + std::to_string(captured) + " of " +
                        std::to_string(original) + " bytes)",
                    body + 12);
        return false;
      }
      // Without this check the read of the length field could take bytes from beyond the frame.
      if (captured < kMinFrame) {
        *error =
            At("frame of " + std::to_string(captured) + " bytes, shorter than its length field",
               frameAt);
        return false;
      }
      uint32_t lengthField = 0;
      std::memcpy(&lengthField, data + frameAt, 4);  // frames are little-endian
      // The field counts itself: a 12-byte frame must begin with 0C 00 00 00.
      if (lengthField != captured) {
        *error = At("frame's length field says " + std::to_string(lengthField) + " bytes, " +
                        std::to_string(captured) + " were captured",
                    frameAt);
        return false;
      }
      uint32_t flags = 0;
      bool haveFlags = false;
      // Options begin after the padded frame, so 13 captured bytes put them 16 bytes past frameAt.
      bool ok = ForEachOption(r, frameAt + Pad4(captured), end, error,
                              [&](uint16_t code, size_t v, uint16_t n) {
                                if (code == kOptEpbFlags && n >= 4) {
                                  flags = r.U32(v);
                                  haveFlags = true;
                                }
                              });
      if (!ok) return false;
      // The low two bits hold the direction. Values 0 and 3 name neither way and are refused like
      // a missing option.
      uint32_t direction = flags & 3;
      if (!haveFlags || (direction != kFlagInbound && direction != kFlagOutbound)) {
        *error = At("packet without a direction (inbound or outbound flag)", at);
        return false;
      }
      const SectionInterface& s = section[iface];
      Packet p;
      p.interface = s.index;
      p.direction = direction == kFlagInbound ? Direction::kToClient : Direction::kToSimulator;
      p.timeNs = TicksToNs(ticks, s.resolution) + s.offsetSeconds * 1000000000u;
      p.frame.assign(data + frameAt, data + frameAt + captured);
      capture->packets.push_back(std::move(p));
    } else if (type == kSimplePacket) {
      *error = At("simple packet block (no interface or direction)", at);
      return false;
    }
    // Name resolution, statistics, comments and the like are skipped.
    at += length;
  }
  return true;
}

bool ReadCaptureFile(const std::string& path, Capture* capture, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
    bytes.insert(bytes.end(), chunk, chunk + n);
  // Asked before fclose, which ends the stream. A zero from fread alone does not tell an error
  // from the end of the file.
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    *error = "cannot read " + path;
    return false;
  }
  if (!ReadCapture(bytes.data(), bytes.size(), capture, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

// The writer: little-endian blocks.
namespace {

void Put16(std::vector<uint8_t>* b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v));
  b->push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Pads by the size of the whole block, which works because everything put in before has left it at
// a multiple of four.
void PutBytes(std::vector<uint8_t>* b, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  b->insert(b->end(), p, p + n);
  while (b->size() % 4 != 0) b->push_back(0);
}
// Records the unpadded length, which has to fit in 16 bits. A 6-byte name takes 12 bytes: 4 of
// head, 6 of text, 2 of padding.
void PutOption(std::vector<uint8_t>* b, uint16_t code, const void* data, size_t n) {
  Put16(b, code);
  Put16(b, static_cast<uint16_t>(n));
  PutBytes(b, data, n);
}
// Starts a block: type and a length to be filled by EndBlock.
std::vector<uint8_t> BeginBlock(uint32_t type) {
  std::vector<uint8_t> b;
  Put32(&b, type);
  Put32(&b, 0);
  return b;
}
// Must be the last step: it adds the trailing length and then fills in both copies with the final
// size, 28 for the section header that Open writes.
void EndBlock(std::vector<uint8_t>* b) {
  Put32(b, 0);
  uint32_t length = static_cast<uint32_t>(b->size());
  for (int i = 0; i < 4; ++i) {
    (*b)[4 + i] = static_cast<uint8_t>(length >> (8 * i));
    (*b)[b->size() - 4 + i] = static_cast<uint8_t>(length >> (8 * i));
  }
}

}  // namespace

Writer::~Writer() {
  if (file_) std::fclose(file_);
}

bool Writer::Open(const std::string& path, uint16_t linkType, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
#ifdef _WIN32
  file_ = std::fopen(path.c_str(), "wb");
#else
  // Private to the user: a capture holds the whole conversation.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) fchmod(fd, 0600);  // an existing file keeps its mode otherwise
  file_ = fd < 0 ? nullptr : fdopen(fd, "wb");
  // A successful fdopen hands the descriptor to file_; after a failed one it still has to be
  // closed here.
  if (fd >= 0 && !file_) close(fd);
#endif
  if (!file_) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  linkType_ = linkType;
  std::vector<uint8_t> b = BeginBlock(kSectionHeader);
  Put32(&b, kByteOrderMagic);
  Put16(&b, 1);
  Put16(&b, 0);
  Put32(&b, 0xFFFFFFFF);  // section length unknown
  Put32(&b, 0xFFFFFFFF);
  EndBlock(&b);
  WriteBlock(b);
  // Reads error_ directly, since error() would lock the mutex that is already held.
  if (!error_.empty()) *error = error_;
  return error_.empty();
}

// The file stores no interface number, only the order of the blocks. Writing and counting under
// one lock keeps the returned index equal to the block's position.
uint32_t Writer::AddInterface(const std::string& name, const std::string& description) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint8_t> b = BeginBlock(kInterfaceDescription);
  Put16(&b, linkType_);
  Put16(&b, 0);
  Put32(&b, kMaxFrame);  // snap length: every frame whole
  PutOption(&b, kOptIfName, name.data(), name.size());
  if (!description.empty())
    PutOption(&b, kOptIfDescription, description.data(), description.size());
  uint8_t nanoseconds = 9;
  PutOption(&b, kOptIfTsResol, &nanoseconds, 1);
  Put32(&b, 0);  // end of options
  EndBlock(&b);
  WriteBlock(b);
  return interfaces_++;
}

// Builds the block before taking the lock, so that threads wait only for the write. Packets
// therefore land in the order they get the lock, which need not be the order of timeNs.
void Writer::WritePacket(uint32_t interface, Direction direction, uint64_t timeNs,
                         const uint8_t* frame, size_t size) {
  std::vector<uint8_t> b = BeginBlock(kEnhancedPacket);
  // Besides the frame there are 28 bytes before it, up to 3 of padding, 12 of options and 4 of
  // trailing length, 47 at most.
  b.reserve(size + 48);
  Put32(&b, interface);
  Put32(&b, static_cast<uint32_t>(timeNs >> 32));
  Put32(&b, static_cast<uint32_t>(timeNs));
  Put32(&b, static_cast<uint32_t>(size));
  Put32(&b, static_cast<uint32_t>(size));
  PutBytes(&b, frame, size);
  uint8_t flags[4] = {
      static_cast<uint8_t>(direction == Direction::kToClient ? kFlagInbound : kFlagOutbound), 0, 0,
      0};
  PutOption(&b, kOptEpbFlags, flags, 4);
  Put32(&b, 0);
  EndBlock(&b);
  std::lock_guard<std::mutex> lock(mutex_);
  WriteBlock(b);
}

std::string Writer::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

// The caller holds mutex_. After the first failure nothing more is written, so no block follows a
// partial one and error_ keeps the first cause.
void Writer::WriteBlock(const std::vector<uint8_t>& block) {
  if (!file_ || !error_.empty()) return;
  if (std::fwrite(block.data(), 1, block.size(), file_) != block.size() || std::fflush(file_) != 0)
    error_ = std::string("cannot write the capture: ") + std::strerror(errno);
}

}  // namespace orvcap
