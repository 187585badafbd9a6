// A reader for private-profile (INI) files with the behaviour of the Windows
// calls that programs' files rely on. Each call reads the file afresh.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orv::posix {

struct ProfileEntry {
  std::string_view name;
  std::string_view value;
  bool hasValue;  // false for a line without '='
};

struct ProfileSection {
  std::string_view name;
  std::vector<ProfileEntry> entries;
};

class ProfileFile {
 public:
  // Reads and parses the file. A missing or unreadable file, or anything that
  // is not a regular file, gives false and no sections.
  bool Load(const char* path);

  // The first section whose name matches `name` without regard to case (white
  // space around `name` ignored when trimName); null when there is none.
  // Section names in the file are taken without the white space around them.
  const ProfileSection* FindSection(std::string_view name, bool trimName) const;

  // The first entry of that section named `key` (case ignored, white space
  // around `key` ignored); null when there is none.
  const ProfileEntry* FindEntry(std::string_view section, std::string_view key) const;

  // Parses text already in memory (used by Load).
  void Parse(std::string text);

 private:
  std::string text_;
  std::vector<ProfileSection> sections_;
};

bool ProfileIsSpace(char c);
std::string_view ProfileTrim(std::string_view text);

}  // namespace orv::posix
