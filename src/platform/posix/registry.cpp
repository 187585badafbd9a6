// RegOpenKeyExA, RegQueryValueExA and RegCloseKey on Linux, over the text
// store of registry_store.h. Only HKEY_CURRENT_USER and keys below it exist.
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include "platform/posix/registry_store.h"
#include "platform/posix/standin.h"

namespace orv::posix {
namespace {

// The handle given to callers is this object's address. It holds no store data, so each query
// looks the path up again.
struct OpenKey {
  std::string path;  // relative to HKEY_CURRENT_USER
};

std::mutex g_keysLock;
// Owns every key opened and not yet closed; guarded by g_keysLock.
std::unordered_set<OpenKey*> g_openKeys;

// The path of a root or open key; false for a handle that is neither.
bool KeyPath(HKEY key, std::string& path) {
  if (key == HKEY_CURRENT_USER) {
    path.clear();
    return true;
  }
  std::lock_guard<std::mutex> guard(g_keysLock);
  OpenKey* open = reinterpret_cast<OpenKey*>(key);
  // The handle is looked up by address before it is dereferenced, so an unknown or null one is
  // refused without being read.
  if (g_openKeys.count(open) == 0) return false;
  // Copied under the lock, since RegCloseKey on another thread may delete the object once the lock
  // is free.
  path = open->path;
  return true;
}

}  // namespace

LSTATUS RegOpenKeyExA(HKEY parent, LPCSTR subKey, DWORD, REGSAM, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  try {
    std::string path;
    if (!KeyPath(parent, path)) return ERROR_INVALID_HANDLE;
    std::string sub = subKey != nullptr ? subKey : "";
    while (!sub.empty() && sub.back() == '\\') sub.pop_back();
    // Trailing backslashes are already gone, so "\" alone is empty here and opens the parent
    // again, while "\A" is refused.
    if (!sub.empty() && sub.front() == '\\') return ERROR_INVALID_PARAMETER;
    // Parent "A" with "B\C\" gives "A\B\C"; directly below the root it is just "B\C".
    if (!sub.empty()) path = path.empty() ? sub : path + "\\" + sub;
    if (!RegistryStoreKeyExists(path)) return ERROR_FILE_NOT_FOUND;
    // The unique_ptr keeps ownership until the insert has succeeded, so a bad_alloc there frees
    // the key and *result stays null.
    std::unique_ptr<OpenKey> key(new OpenKey{path});
    std::lock_guard<std::mutex> guard(g_keysLock);
    g_openKeys.insert(key.get());
    *result = reinterpret_cast<HKEY>(key.release());
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  }
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize) try {
  if (reserved != nullptr || (data != nullptr && dataSize == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::string path;
  if (!KeyPath(key, path)) return ERROR_INVALID_HANDLE;
  DWORD storedType = 0;
  std::string bytes;
  LSTATUS status = RegistryStoreGetValue(path, valueName, &storedType, &bytes);
  if (status != ERROR_SUCCESS) return status;
  if (type != nullptr) *type = storedType;
  DWORD size = static_cast<DWORD>(bytes.size());
  // A null data skips this, so the call succeeds and reports just type and size.
  if (data != nullptr && *dataSize < size) {
    // Nothing is written to a buffer that is too small.
    *dataSize = size;
    return ERROR_MORE_DATA;
  }
  if (data != nullptr) std::memcpy(data, bytes.data(), size);
  if (dataSize != nullptr) *dataSize = size;
  return ERROR_SUCCESS;
} catch (const std::bad_alloc&) {
  return ERROR_OUTOFMEMORY;
}

LSTATUS RegCloseKey(HKEY key) {
  if (key == HKEY_CURRENT_USER) return ERROR_SUCCESS;
  OpenKey* open = reinterpret_cast<OpenKey*>(key);
  {
    std::lock_guard<std::mutex> guard(g_keysLock);
    if (g_openKeys.erase(open) == 0) return ERROR_INVALID_HANDLE;
  }
  // Once erased, KeyPath can no longer find the object, so it can be deleted outside the lock.
  delete open;
  return ERROR_SUCCESS;
}

}  // namespace orv::posix
