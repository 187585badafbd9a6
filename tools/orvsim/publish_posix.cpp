// On Linux the registry is the library's file store, and a pipe is a
// Unix-domain socket at the path the library computes for its name.
#include "orv_build_config.h"
#include "orvsim/log.h"
#include "orvsim/publish.h"
#include "platform/standin_publish.h"

namespace orvsim {

bool PublishPort(const char* valueName, uint16_t port, std::string* error) {
  std::string text = std::to_string(port);
  LSTATUS status = orv::posix::RegistryStoreSetString(HKEY_CURRENT_USER, ORV_REGISTRY_KEY,
                                                      valueName, text.c_str());
  if (status == ERROR_SUCCESS) return true;
  // The file name is looked up just for the message, and an empty one is replaced by a
  // placeholder.
  std::string file = orv::posix::RegistryStoreFile();
  *error = Format("cannot store %s in the registry file %s (error %ld)", valueName,
                  file.empty() ? "(no folder known)" : file.c_str(), static_cast<long>(status));
  return false;
}

void UnpublishPort(const char* valueName) {
  // The result is dropped: this runs from Server::Stop(), which reports no errors and goes on with
  // the rest of its cleanup.
  orv::posix::RegistryStoreDeleteValue(HKEY_CURRENT_USER, ORV_REGISTRY_KEY, valueName);
}

bool PipeSocketFile(const std::string& pipeName, std::string* path, std::string* error) {
  DWORD code = 0;
  // *path is handed over before the directory check, so it may already be filled when this
  // function returns false. Go by the return value.
  if (!orv::posix::PipeSocketPath(pipeName.c_str(), path, &code)) {
    *error = Format("no socket path for pipe %s (error %lu)", pipeName.c_str(),
                    static_cast<unsigned long>(code));
    return false;
  }
  // A Unix-domain socket can be bound only in a directory that exists, so success is not reported
  // before this step.
  if (!orv::posix::EnsurePipeDirectory(&code)) {
    *error = Format("pipe directory %s is not usable (error %lu)",
                    orv::posix::PipeDirectory().c_str(), static_cast<unsigned long>(code));
    return false;
  }
  return true;
}

}  // namespace orvsim
