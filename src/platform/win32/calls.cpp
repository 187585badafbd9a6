// The seam's table on Windows: every entry starts at the real call.
#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/platform.h"

namespace orv {
namespace {

void* HeapMalloc(size_t size) { return std::malloc(size); }
void HeapFree(void* p) { std::free(p); }
void* ObjectNew(size_t size) { return ::operator new(size, std::nothrow); }
void ObjectDelete(void* p) { ::operator delete(p); }

}  // namespace

#define ORV_SEAM_ROW(name, ret, params) SeamEntry<ret(*) params>{&::name},

PlatformCalls g_platform{
    SeamEntry<void* (*)(size_t)>{&HeapMalloc},
    SeamEntry<void (*)(void*)>{&HeapFree},
    SeamEntry<void* (*)(size_t)>{&ObjectNew},
    SeamEntry<void (*)(void*)>{&ObjectDelete},
    ORV_PLATFORM_CALLS(ORV_SEAM_ROW) SeamEntry<int (*)(const char*, ...)>{&std::printf}};

}  // namespace orv
