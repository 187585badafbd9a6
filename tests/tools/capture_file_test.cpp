// The capture files: what the writer writes reads back; broken files are
// refused with a reason, by the reader and by orvsim --replay (status 1).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/pcapng.h"
#include "orvsim/run.h"
#include "test_client.h"

namespace {

namespace fs = std::filesystem;
using orvcap::Capture;
using orvcap::Direction;

// Builds one small capture on disk for each test, then reads it back as it is or derives variants
// by editing its bytes in memory: sections joined, an option code overwritten, the byte order
// swapped, fields damaged or the end cut off. The fixture writes two interfaces and three packets
// into its own folder, and the offsets and expected values in the tests depend on exactly that
// content. A change to what SetUp writes therefore shifts the edits further down. Frames begin
// with their own size as four little-endian bytes, so a frame needs at least four bytes.
std::vector<uint8_t> Frame(uint32_t size, uint8_t fill) {
  std::vector<uint8_t> f(size, fill);
  for (int i = 0; i < 4; ++i) f[i] = static_cast<uint8_t>(size >> (8 * i));
  return f;
}

// Gives an empty vector when the file cannot be opened, so callers cannot tell a missing file from
// an empty one.
std::vector<uint8_t> ReadAll(const fs::path& path) {
  std::vector<uint8_t> bytes;
  FILE* f = std::fopen(path.string().c_str(), "rb");
  if (!f) return bytes;
  // An int keeps the byte 0xFF (255) distinct from the negative EOF; a char could not hold both.
  int c;
  while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  return bytes;
}

void WriteAll(const fs::path& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.string().c_str(), "wb");
  // A failed ASSERT leaves just this function: the caller runs on with the file unwritten, though
  // the test counts as failed.
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Stores v in the machine's byte order, which matches the file on a little-endian host. Nothing
// checks the range, so at + 4 must not pass the end.
void Put32(std::vector<uint8_t>* b, size_t at, uint32_t v) { std::memcpy(b->data() + at, &v, 4); }

class CaptureFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / orvsim_test::UniqueName("orvcap");
    fs::create_directories(dir_);
    path_ = dir_ / "session.pcapng";
    // The writer is local, so it is destroyed when SetUp returns and the tests read the file with
    // no writer alive.
    orvcap::Writer w;
    std::string error;
    ASSERT_TRUE(w.Open(path_.string(), orvcap::kLinkTypeUser0, &error)) << error;
    EXPECT_EQ(w.AddInterface("conn 1", "client to sim"), 0u);
    w.WritePacket(0, Direction::kToSimulator, 1000000000123ull, Frame(296, 1).data(), 296);
    // This description follows a packet, so the reader has to accept interfaces that do not all
    // stand at the front of a section.
    EXPECT_EQ(w.AddInterface("conn 2", ""), 1u);
    // 13 is no multiple of four, so the frame takes 16 bytes in the file, three of them padding.
    w.WritePacket(0, Direction::kToClient, 1000000000456ull, Frame(13, 2).data(), 13);
    w.WritePacket(1, Direction::kToSimulator, 2000000000000ull, Frame(16, 3).data(), 16);
    EXPECT_EQ(w.error(), "");
  }
  void TearDown() override {
    // With an error code passed in, a folder that cannot be removed does not throw out of the
    // teardown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // Offsets in the written file: section header 28 bytes, then the first
  // interface (if_name, if_description, if_tsresol), then its packet.
  size_t FirstPacket(const std::vector<uint8_t>& b) const {
    uint32_t idb = 0;
    // A pcapng block holds its total length four bytes after its start; added to 28, it gives the
    // start of the next block.
    std::memcpy(&idb, b.data() + 28 + 4, 4);
    return 28 + idb;
  }

  fs::path dir_;
  fs::path path_;
};

TEST_F(CaptureFile, WhatIsWrittenReadsBack) {
  Capture c;
  std::string error;
  ASSERT_TRUE(orvcap::ReadCaptureFile(path_.string(), &c, &error)) << error;
  // The counts are asserted, not just expected, because the indexing below would run past a
  // shorter vector.
  ASSERT_EQ(c.interfaces.size(), 2u);
  EXPECT_EQ(c.interfaces[0].name, "conn 1");
  EXPECT_EQ(c.interfaces[0].description, "client to sim");
  EXPECT_EQ(c.interfaces[1].linkType, orvcap::kLinkTypeUser0);
  ASSERT_EQ(c.packets.size(), 3u);
  EXPECT_EQ(c.packets[0].direction, Direction::kToSimulator);
  EXPECT_EQ(c.packets[0].timeNs, 1000000000123ull);
  EXPECT_EQ(c.packets[0].frame, Frame(296, 1));
  EXPECT_EQ(c.packets[1].direction, Direction::kToClient);
  EXPECT_EQ(c.packets[1].frame, Frame(13, 2));  // padded in the file, whole here
  EXPECT_EQ(c.packets[2].interface, 1u);
#ifndef _WIN32
  // Private to the user, whatever the umask lets others read, and also when
  // it replaces a file that others could read.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Widens the mode to 0744 first: permissions applied only when a file is created would leave an
  // existing file this open.
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  orvcap::Writer again;
  ASSERT_TRUE(again.Open(path_.string(), orvcap::kLinkTypeUser0, &error)) << error;
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(CaptureFile, OtherWritersLayoutsRead) {
  std::vector<uint8_t> b = ReadAll(path_);
  // An unknown block between sections, and a second section: its
  // interfaces are counted after the first section's.
  std::vector<uint8_t> extra = {0xAD, 0xDE, 0, 0, 12, 0, 0, 0, 12, 0, 0, 0};
  std::vector<uint8_t> twice = b;
  // The extra block is as small as a block can be: type 0x0000DEAD, length 12, no body, length 12
  // again.
  twice.insert(twice.end(), extra.begin(), extra.end());
  twice.insert(twice.end(), b.begin(), b.end());
  Capture c;
  std::string error;
  ASSERT_TRUE(orvcap::ReadCapture(twice.data(), twice.size(), &c, &error)) << error;
  EXPECT_EQ(c.interfaces.size(), 4u);
  ASSERT_EQ(c.packets.size(), 6u);
  // The last packet names interface 1 of its own section; two interfaces came before that section,
  // hence 2 + 1 = 3.
  EXPECT_EQ(c.packets[5].interface, 3u);

  // Microsecond timestamps (the default resolution): the if_tsresol option
  // of the first interface turned into one the reader skips.
  std::vector<uint8_t> micro = b;
  size_t idb = 28;
  uint32_t idbLength = 0;
  std::memcpy(&idbLength, micro.data() + idb + 4, 4);
  // Options start after the 16 fixed bytes of the interface block and stop before the closing
  // 4-byte length.
  for (size_t at = idb + 16; at + 4 <= idb + idbLength - 4;) {
    uint16_t code = 0, length = 0;
    std::memcpy(&code, micro.data() + at, 2);
    std::memcpy(&length, micro.data() + at + 2, 2);
    // Only the low byte of the code changes; the option keeps its length, so the block's layout
    // still holds.
    if (code == 9) micro[at] = 0x55;  // an unknown option code
    if (code == 0) break;
    // Values are padded to four bytes: "conn 1" has length 6, so the step is 4 + 8 = 12.
    at += 4 + ((length + 3u) & ~3u);
  }
  ASSERT_TRUE(orvcap::ReadCapture(micro.data(), micro.size(), &c, &error)) << error;
  // The stored count 1000000000123 now means microseconds, hence the factor 1000. c held the
  // earlier read, so this also needs the second read to replace the first.
  EXPECT_EQ(c.packets[0].timeNs, 1000000000123000ull);
}

// The written file in the other byte order, as a big-endian machine writes
// it: every block and option field swapped, the frames as they are.
std::vector<uint8_t> BigEndian(std::vector<uint8_t> b) {
  auto swap32 = [&](size_t at) { std::swap(b[at], b[at + 3]), std::swap(b[at + 1], b[at + 2]); };
  auto swap16 = [&](size_t at) { std::swap(b[at], b[at + 1]); };
  // Reads in the machine's order, so it has to run on a field before that field is swapped.
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  };
  auto options = [&](size_t at, size_t end) {
    while (at + 4 <= end) {
      uint16_t code = static_cast<uint16_t>(b[at] | b[at + 1] << 8);
      uint16_t length = static_cast<uint16_t>(b[at + 2] | b[at + 3] << 8);
      swap16(at);
      swap16(at + 2);
      // In an interface block, code 2 is if_name. The length test keeps "conn 1" (6 bytes) out, so
      // this relies on the fixture using no 4-byte interface name.
      if (code == 2 && length == 4 && b[at] == 0) {  // epb_flags (after the swap: 00 02)
        swap32(at + 4);
      }
      if (code == 0) return;
      at += 4 + ((length + 3u) & ~3u);
    }
  };
  for (size_t at = 0; at < b.size();) {
    uint32_t type = u32(at), length = u32(at + 4);
    size_t end = at + length - 4;
    // The type's bytes 0A 0D 0D 0A read the same in both directions; the magic at offset 8 is what
    // tells a reader the byte order.
    if (type == 0x0A0D0D0A) {
      swap32(at + 8);
      swap16(at + 12);
      swap16(at + 14);
    } else if (type == 1) {
      swap16(at + 8);
      swap16(at + 10);
      swap32(at + 12);
      options(at + 16, end);
    } else if (type == 6) {
      // Taken before the loop below, which swaps this field with the four others. For 13 captured
      // bytes the options start at 28 + 16 = 44.
      uint32_t captured = u32(at + 20);
      for (size_t f = at + 8; f < at + 28; f += 4) swap32(f);
      options(at + 28 + ((captured + 3u) & ~3u), end);
    }
    // The block's own type and lengths are swapped last; the step to the next block uses the
    // length saved at the top.
    swap32(at);
    swap32(at + 4);
    swap32(end);
    at += length;
  }
  return b;
}

TEST_F(CaptureFile, ABigEndianSectionReadsTheSame) {
  std::vector<uint8_t> little = ReadAll(path_);
  std::vector<uint8_t> big = BigEndian(little);
  // Without this, a conversion that changed nothing would let the comparisons below pass.
  ASSERT_NE(big, little);
  Capture a, b;
  std::string error;
  ASSERT_TRUE(orvcap::ReadCapture(little.data(), little.size(), &a, &error)) << error;
  ASSERT_TRUE(orvcap::ReadCapture(big.data(), big.size(), &b, &error)) << error;
  ASSERT_EQ(b.packets.size(), a.packets.size());
  for (size_t i = 0; i < a.packets.size(); ++i) {
    EXPECT_EQ(b.packets[i].frame, a.packets[i].frame) << i;
    EXPECT_EQ(b.packets[i].direction, a.packets[i].direction) << i;
    EXPECT_EQ(b.packets[i].timeNs, a.packets[i].timeNs) << i;
    EXPECT_EQ(b.packets[i].interface, a.packets[i].interface) << i;
  }
  EXPECT_EQ(b.interfaces[0].name, "conn 1");
}

TEST_F(CaptureFile, BrokenFilesAreRefusedWithAReason) {
  const std::vector<uint8_t> good = ReadAll(path_);
  const size_t packet = FirstPacket(good);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* reason;
  };
  auto changed = [&](size_t at, uint32_t v) {
    // Starts from the good bytes again, so damage from one case does not carry into another.
    std::vector<uint8_t> b = good;
    Put32(&b, at, v);
    return b;
  };
  auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
  std::vector<uint8_t> version = good;
  version[12] = 2;  // major version 2
  std::vector<uint8_t> flagless = good;
  // The packet's epb_flags option code turned into an unknown one.
  uint32_t packetLength = 0;
  std::memcpy(&packetLength, good.data() + packet + 4, 4);
  // 296 is a multiple of four, so the frame has no padding and the first option starts right
  // behind it.
  flagless[packet + 28 + 296] = 0x55;
  // Within the packet block, offset 8 is the interface, 20 the captured length, 24 the original
  // length and 28 the first frame byte. So 400 at 24 claims more than the 296 bytes stored, and
  // 300 at 28 contradicts the frame's real size.
  const std::vector<Case> cases = {
      {"empty", {}, "empty file"},
      {"wrong magic", changed(0, 0x0A0D0D0B), "not a pcapng file"},
      {"wrong byte-order magic", changed(8, 0x11223344), "byte-order magic"},
      {"wrong version", version, "unsupported pcapng version 2.0"},
      {"truncated header", cut(7), "truncated block header"},
      {"truncated block", cut(packet + 40), "truncated block"},
      {"truncated at the end", cut(good.size() - 2), "truncated"},
      {"frame length past the limit", changed(packet + 20, (1u << 20) + 1), "past the limit"},
      {"cut by a snap length", changed(packet + 24, 400), "cut short"},
      {"length field differs", changed(packet + 28, 300), "length field says 300"},
      {"link type not a user one", changed(28 + 8, 1), "not a user link type"},
      {"undescribed interface", changed(packet + 8, 7), "not described"},
      {"block lengths differ", changed(packet + packetLength - 4, packetLength + 4), "differ"},
      {"no direction", flagless, "without a direction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capture capture;
    std::string error;
    EXPECT_FALSE(orvcap::ReadCapture(c.bytes.data(), c.bytes.size(), &capture, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // orvsim --replay says so and exits with status 1 before it listens.
    const std::string file = (dir_ / "broken.pcapng").string();
    // The cases share one file name; opening with "wb" truncates it, so a short case keeps no tail
    // of a longer one.
    WriteAll(file, c.bytes);
    const char* argv[] = {"orvsim", "--replay", file.c_str(), "--no-pipe", "--no-registry"};
    EXPECT_EQ(orvsim::RunMain(5, argv), 1);
  }
}

TEST_F(CaptureFile, ReplayOfABrokenFileExitsWithStatus1) {
  std::vector<uint8_t> b = ReadAll(path_);
  // Removes the last block's closing length and the four bytes before it, so the block claims more
  // than the file holds.
  b.resize(b.size() - 8);
  fs::path broken = dir_ / "broken.pcapng";
  WriteAll(broken, b);
  const std::string file = broken.string();
  // The second name is never created in the test's folder, so a file that cannot be opened must
  // give the same status as a damaged one.
  for (const std::string& f : {file, (dir_ / "missing.pcapng").string()}) {
    const char* argv[] = {"orvsim", "--replay", f.c_str(), "--no-pipe", "--no-registry"};
    EXPECT_EQ(orvsim::RunMain(5, argv), 1) << f;
  }
}

}  // namespace
