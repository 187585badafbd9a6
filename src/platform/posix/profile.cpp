// GetPrivateProfileStringA, GetPrivateProfileSectionA and lstrcmpiA on Linux.
// Each settings file is parsed once while it stays unchanged (read_file.h).
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/posix/ascii.h"
#include "platform/posix/profile_reader.h"
#include "platform/posix/read_file.h"
#include "platform/posix/standin.h"

namespace orv::posix {
namespace {

// Copies a value the way the Windows reader does: a value wrapped in matching
// quotes loses them, and the text is cut to size - 1 characters. Returns the
// number of characters copied.
DWORD CopyEntry(char* buffer, DWORD size, std::string_view value) {
  char quote = '\0';
  if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') &&
      value.back() == value.front()) {
    quote = value.front();
    value.remove_prefix(1);
  }
  size_t count = value.size() < size - 1 ? value.size() : size - 1;
  std::memcpy(buffer, value.data(), count);
  buffer[count] = '\0';
  // The closing quote goes only when the buffer could take the whole rest;
  // at exactly size characters the last one copied goes (the Windows
  // reader's rule, kept so that files read the same everywhere).
  if (quote != '\0' && size >= value.size() && count > 0) buffer[--count] = '\0';
  return static_cast<DWORD>(count);
}

void EmptyList(char* buffer, DWORD size) {
  buffer[0] = '\0';
  if (size > 1) buffer[1] = '\0';
}

SettingsFileCache<ProfileFile> g_profiles;

// The parsed file, or null when it cannot be read (or memory runs out): the
// callers then read it as empty, as the Windows calls read a missing file.
std::shared_ptr<const ProfileFile> LoadProfile(const char* path) {
  try {
    return g_profiles.Get(path, [](std::string&& text) {
      auto file = std::make_shared<ProfileFile>();
      file->Parse(std::move(text));
      return std::shared_ptr<const ProfileFile>(std::move(file));
    });
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer,
                               DWORD size, LPCSTR path) {
  if (buffer == nullptr || size == 0) return 0;
  // Enumerating section or key names is not provided.
  if (section == nullptr || key == nullptr) {
    EmptyList(buffer, size);
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string_view fallback(defaultValue != nullptr ? defaultValue : "");
  while (!fallback.empty() && fallback.back() == ' ') fallback.remove_suffix(1);
  // An empty key name is looked up like any other: it matches a "=value" line.
  std::shared_ptr<const ProfileFile> file = LoadProfile(path);
  const ProfileEntry* entry = file ? file->FindEntry(section, key) : nullptr;
  return CopyEntry(buffer, size, entry != nullptr && entry->hasValue ? entry->value : fallback);
}

// The list is built in a string; without memory for it the section reads as
// empty, as an unreadable file does.
DWORD GetPrivateProfileSectionA(LPCSTR section, LPSTR buffer, DWORD size, LPCSTR path) try {
  if (section == nullptr || buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (size == 0) return 0;
  std::shared_ptr<const ProfileFile> file = LoadProfile(path);
  const ProfileSection* found = file ? file->FindSection(section, false) : nullptr;
  std::string list;
  if (found != nullptr) {
    for (const ProfileEntry& entry : found->entries) {
      if (!entry.name.empty() && entry.name.front() == ';') continue;  // a comment
      if (entry.name.empty() && !entry.hasValue) continue;
      list.append(entry.name);
      if (entry.hasValue) {
        list.push_back('=');
        list.append(entry.value);
      }
      list.push_back('\0');
    }
  }
  if (list.empty()) {
    EmptyList(buffer, size);
    return 0;
  }
  list.push_back('\0');
  if (list.size() < size) {
    std::memcpy(buffer, list.data(), list.size());
    return static_cast<DWORD>(list.size() - 1);
  }
  // Cut: the list keeps size - 2 characters and ends in two NULs.
  if (size < 2) {
    buffer[0] = '\0';
    return 0;
  }
  std::memcpy(buffer, list.data(), size - 2);
  buffer[size - 2] = '\0';
  buffer[size - 1] = '\0';
  return size - 2;
} catch (const std::bad_alloc&) {
  EmptyList(buffer, size);
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return 0;
}

// Compares without regard to case, ASCII letters only.
int lstrcmpiA(LPCSTR a, LPCSTR b) {
  if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
  for (;; ++a, ++b) {
    unsigned char ca = static_cast<unsigned char>(LowerAscii(*a));
    unsigned char cb = static_cast<unsigned char>(LowerAscii(*b));
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == '\0') return 0;
  }
}

}  // namespace orv::posix
