// On Windows the ports go into the real registry.
#include "orv_build_config.h"
#include "orvsim/log.h"
#include "orvsim/net.h"
#include "orvsim/publish.h"

namespace orvsim {

bool PublishPort(const char* valueName, uint16_t port, std::string* error) {
  HKEY key = nullptr;
  // Opens the key if it is there and creates it otherwise, so a first run needs no setup.
  LSTATUS status = RegCreateKeyExA(HKEY_CURRENT_USER, ORV_REGISTRY_KEY, 0, nullptr, 0, KEY_WRITE,
                                   nullptr, &key, nullptr);
  if (status == ERROR_SUCCESS) {
    std::string text = std::to_string(port);
    // A REG_SZ size counts the terminating null: port 5000 is stored as 5 bytes.
    status = RegSetValueExA(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>(text.size() + 1));
    RegCloseKey(key);
  }
  // One test covers both steps, since status holds the result of the create or, after that, of the
  // set.
  if (status == ERROR_SUCCESS) return true;
  *error = Format("cannot store %s under HKEY_CURRENT_USER\\%s: %s", valueName, ORV_REGISTRY_KEY,
                  Win32ErrorText(static_cast<DWORD>(status)).c_str());
  return false;
}

void UnpublishPort(const char* valueName) {
  HKEY key = nullptr;
  // Without the key there is no value to remove. The delete below takes the value and leaves the
  // key itself.
  if (RegOpenKeyExA(HKEY_CURRENT_USER, ORV_REGISTRY_KEY, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
    return;
  }
  RegDeleteValueA(key, valueName);
  RegCloseKey(key);
}

}  // namespace orvsim
