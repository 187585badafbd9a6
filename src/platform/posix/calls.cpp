// The seam's table on Linux: every entry starts at the stand-in of the same
// name in namespace orv::posix, and the memory rows at the library's heap.
#include <cstdio>

#include "platform/default_memory.h"
#include "platform/platform.h"
#include "platform/posix/block_heap.h"
#include "platform/posix/standin.h"

namespace orv {

#define ORV_SEAM_ROW(name, ret, params) SeamEntry<ret(*) params>{&posix::name},

PlatformCalls g_platform{ORV_SEAM_MEMORY_ROWS(&posix::HeapAllocate, &posix::HeapRelease,
                                              &posix::HeapAllocate, &posix::HeapRelease)
                             ORV_PLATFORM_CALLS(ORV_SEAM_ROW)
                                 SeamEntry<int (*)(const char*, ...)>{&std::printf}};

}  // namespace orv
