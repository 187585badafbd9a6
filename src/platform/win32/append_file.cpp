// The trace's file on Windows: appended to, created private to its owner.
// clang-format off
#include "platform/win32/win32_api.h"
#include <sddl.h>
// clang-format on

HANDLE CreateAppendFileA(LPCSTR path) {
  // A protected access list with one entry: full access for the owner.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;FA;;;OW)", SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return INVALID_HANDLE_VALUE;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  // Append access alone: the system puts every write at the end of the file.
  // Others may read, append and remove it meanwhile (a log rotated, say).
  HANDLE file =
      CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  &attributes, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD error = GetLastError();
  LocalFree(descriptor);
  SetLastError(error);
  return file;
}

BOOL WriteAllBytes(HANDLE handle, LPCVOID data, DWORD size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    DWORD written = 0;
    if (!WriteFile(handle, at, size, &written, nullptr) || written == 0) return FALSE;
    at += written;
    size -= written;
  }
  return TRUE;
}
