// SHGetFolderPathA, PathCombineA and GetCurrentDirectoryA on Linux. The
// "documents" folders where programs look for their settings are the
// configuration folders of the XDG base directories: the system's for
// CSIDL_COMMON_DOCUMENTS, the user's for CSIDL_PERSONAL.
#include "platform/posix/folders.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/posix/errors.h"
#include "platform/posix/standin.h"

namespace orv::posix {
namespace {

constexpr int kCsidlMask = 0xFF;  // CSIDL_FLAG_* bits above

// Relative paths in the XDG variables are invalid and ignored.
bool UsableFolder(const char* value) { return value != nullptr && value[0] == '/'; }

}  // namespace

std::string SystemConfigFolder() {
  // The first entry of $XDG_CONFIG_DIRS.
  const char* dirs = std::getenv("XDG_CONFIG_DIRS");
  if (dirs != nullptr) {
    std::string first(dirs, std::strcspn(dirs, ":"));
    if (UsableFolder(first.c_str())) return first;
  }
  return "/etc/xdg";
}

std::string UserConfigFolder() {
  const char* home = std::getenv("XDG_CONFIG_HOME");
  if (UsableFolder(home)) return home;
  home = std::getenv("HOME");
  if (!UsableFolder(home)) return std::string();
  std::string folder(home);
  if (folder.back() != '/') folder.push_back('/');
  return folder + ".config";
}

// The folders are built in strings; running out of memory for them fails
// the call as the system would.
HRESULT SHGetFolderPathA(HWND, int csidl, HANDLE, DWORD, LPSTR path) try {
  if (path == nullptr) return E_INVALIDARG;
  path[0] = '\0';
  std::string folder;
  switch (csidl & kCsidlMask) {
    case CSIDL_COMMON_DOCUMENTS: folder = SystemConfigFolder(); break;
    case CSIDL_PERSONAL: folder = UserConfigFolder(); break;
    default: return E_INVALIDARG;
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty() || folder.size() >= MAX_PATH) return E_FAIL;
  std::memcpy(path, folder.c_str(), folder.size() + 1);
  return S_OK;
} catch (const std::bad_alloc&) {
  return E_OUTOFMEMORY;
}

LPSTR PathCombineA(LPSTR dest, LPCSTR dir, LPCSTR file) try {
  if (dest == nullptr) return nullptr;
  if (dir == nullptr && file == nullptr) {
    dest[0] = '\0';
    return nullptr;
  }
  std::string joined;
  if (file != nullptr && file[0] == '/') {
    joined = file;  // an absolute file name stands alone
  } else {
    joined = dir != nullptr ? dir : "";
    if (file != nullptr && file[0] != '\0') {
      if (!joined.empty() && joined.back() != '/') joined.push_back('/');
      joined += file;
    }
  }
  if (joined.size() >= MAX_PATH) {
    dest[0] = '\0';
    return nullptr;
  }
  // dest may be dir itself.
  std::memcpy(dest, joined.c_str(), joined.size() + 1);
  return dest;
} catch (const std::bad_alloc&) {
  return nullptr;
}

DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer) try {
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) {
      SetLastErrorFromErrno(errno);
      return 0;
    }
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  // Too small a buffer (or none): the size needed, with the NUL.
  if (buffer == nullptr || cwd.size() >= size) return static_cast<DWORD>(cwd.size() + 1);
  std::memcpy(buffer, cwd.c_str(), cwd.size() + 1);
  return static_cast<DWORD>(cwd.size());
} catch (const std::bad_alloc&) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return 0;
}

}  // namespace orv::posix
