#include "platform/posix/profile_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/posix/ascii.h"
#include "platform/posix/read_file.h"

namespace orv::posix {
namespace {

// Names and values end at an embedded NUL, as C strings do.
std::string_view UpToNul(std::string_view text) {
  size_t nul = text.find('\0');
  return nul == std::string_view::npos ? text : text.substr(0, nul);
}

}  // namespace

// White space as the Windows reader sees it; ^Z (old DOS end of file) too.
bool ProfileIsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x1a; }

std::string_view ProfileTrim(std::string_view text) {
  while (!text.empty() && ProfileIsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && ProfileIsSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool ProfileFile::Load(const char* path) {
  text_.clear();
  sections_.clear();
  if (path == nullptr) return false;
  try {
    std::string text;
    if (!ReadRegularFile(path, text)) return false;
    Parse(std::move(text));
  } catch (const std::bad_alloc&) {
    text_.clear();
    sections_.clear();
    return false;
  }
  return true;
}

void ProfileFile::Parse(std::string text) {
  text_ = std::move(text);
  sections_.clear();
  std::string_view all(text_);
  if (all.substr(0, 3) == "\xEF\xBB\xBF") all.remove_prefix(3);

  // Lines before the first section header belong to a section with no name.
  sections_.push_back(ProfileSection{std::string_view(), {}});
  while (!all.empty()) {
    // A line ends after '\n'; a file with no '\n' left is split at '\r'.
    size_t end = all.find('\n');
    if (end == std::string_view::npos) end = all.find('\r');
    end = end == std::string_view::npos ? all.size() : end + 1;
    std::string_view line = ProfileTrim(all.substr(0, end));
    all.remove_prefix(end);
    if (line.empty()) continue;

    if (line.front() == '[') {
      // The name runs to the last ']' on the line.
      size_t close = line.rfind(']');
      if (close != std::string_view::npos && close > 0) {
        sections_.push_back(ProfileSection{UpToNul(ProfileTrim(line.substr(1, close - 1))), {}});
        continue;
      }
    }

    ProfileEntry entry{line, std::string_view(), false};
    size_t eq = line.find('=');
    if (eq != std::string_view::npos) {
      std::string_view name = line.substr(0, eq);
      while (!name.empty() && ProfileIsSpace(name.back())) name.remove_suffix(1);
      std::string_view value = line.substr(eq + 1);
      while (!value.empty() && ProfileIsSpace(value.front())) value.remove_prefix(1);
      entry = ProfileEntry{name, value, true};
    }
    entry.name = UpToNul(entry.name);
    entry.value = UpToNul(entry.value);
    sections_.back().entries.push_back(entry);
  }
}

const ProfileSection* ProfileFile::FindSection(std::string_view name, bool trimName) const {
  name = UpToNul(name);
  if (trimName) name = ProfileTrim(name);
  for (const ProfileSection& section : sections_) {
    if (EqualsIgnoringAsciiCase(section.name, name)) return &section;
  }
  return nullptr;
}

const ProfileEntry* ProfileFile::FindEntry(std::string_view sectionName,
                                           std::string_view key) const {
  // Only the first section of a name is searched, as Windows does.
  const ProfileSection* section = FindSection(sectionName, true);
  if (section == nullptr) return nullptr;
  key = ProfileTrim(UpToNul(key));
  for (const ProfileEntry& entry : section->entries) {
    if (EqualsIgnoringAsciiCase(entry.name, key)) return &entry;
  }
  return nullptr;
}

}  // namespace orv::posix
