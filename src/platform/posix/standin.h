// Declarations of the Linux stand-ins for the Win32 calls in the seam, one per
// row of ORV_PLATFORM_CALLS, under the Win32 names in namespace orv::posix
// (and the engine's epoll_wait under its own). Each concern lives in its own
// file: sync.cpp, modules.cpp, errors.cpp, sockets.cpp, pipes.cpp,
// completion.cpp, registry.cpp, folders.cpp, profile.cpp, reactor.cpp.
#pragma once

#include "platform/platform.h"

namespace orv::posix {

#define ORV_POSIX_DECLARE(name, ret, params) ret name params;
ORV_PLATFORM_CALLS(ORV_POSIX_DECLARE)
#undef ORV_POSIX_DECLARE

}  // namespace orv::posix
