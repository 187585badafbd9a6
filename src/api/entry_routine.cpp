// The library's entry routine. Loading builds the live-session set by static
// initialisation; the routine itself only turns off thread notifications.
#include "platform/platform.h"

#ifdef _WIN32
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) orv::g_platform.DisableThreadLibraryCalls(module);
  return TRUE;
}
#endif
