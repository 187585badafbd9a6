// Modules and processes on Linux, on the dynamic loader: a module handle is
// what dlopen returns. Linux has no windows, so PostMessageA reaches nothing.
#include <dlfcn.h>
#include <unistd.h>

#include "platform/posix/completion_engine.h"
#include "platform/posix/standin.h"

namespace orv::posix {

namespace {
constexpr DWORD kErrorInvalidWindowHandle = 1400;
}

DWORD GetCurrentProcessId() { return CurrentProcessId(); }

// Only the main program (a null name) is asked for here; other names are
// looked up among the objects already loaded.
HMODULE GetModuleHandleA(LPCSTR name) {
  void* module = dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
  if (!module) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // The loader counts the reference that RTLD_NOLOAD took; a module handle
  // from this call takes none, as on Windows.
  dlclose(module);
  return static_cast<HMODULE>(module);
}

BOOL GetModuleHandleExA(DWORD flags, LPCSTR name, HMODULE* module) {
  if (!module) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *module = nullptr;
  const char* path = name;
  Dl_info info{};
  if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
    if (!dladdr(name, &info) || !info.dli_fname) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    path = info.dli_fname;
  }
  int mode = RTLD_LAZY | RTLD_NOLOAD;
  if (flags & GET_MODULE_HANDLE_EX_FLAG_PIN) mode |= RTLD_NODELETE;
  void* handle = dlopen(path, mode);
  // The main program is not found under its file name; an address inside it
  // names the main program.
  if (!handle && (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS)) handle = dlopen(nullptr, mode);
  if (!handle) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  // Without UNCHANGED_REFCOUNT the reference stays taken, which pins the
  // module as on Windows.
  if (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) dlclose(handle);
  *module = static_cast<HMODULE>(handle);
  return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  void* symbol = dlsym(module, name);
  if (!symbol) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL DisableThreadLibraryCalls(HMODULE) { return TRUE; }

BOOL PostMessageA(HWND, UINT, WPARAM, LPARAM) {
  SetLastError(kErrorInvalidWindowHandle);
  return FALSE;
}

}  // namespace orv::posix
