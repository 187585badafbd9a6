// The seam's table on Windows: every entry starts at the real call.
#include <cstdio>

#include "platform/default_memory.h"
#include "platform/platform.h"

BOOL SetEventTimes(HANDLE event, DWORD times) { return times == 0 ? TRUE : ::SetEvent(event); }
void BeginSettingsRead() {}
void EndSettingsRead() {}

namespace orv {

#define ORV_SEAM_ROW(name, ret, params) SeamEntry<ret(*) params>{&::name},

PlatformCalls g_platform{ORV_SEAM_MEMORY_ROWS(&HeapMalloc, &HeapFree, &ObjectNew, &ObjectDelete)
                             ORV_PLATFORM_CALLS(ORV_SEAM_ROW)
                                 SeamEntry<int (*)(const char*, ...)>{&std::printf}};

}  // namespace orv
