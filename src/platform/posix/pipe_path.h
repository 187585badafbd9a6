// Named pipes on Linux: the pipe "\\server\pipe\NAME" of the local machine is
// a Unix-domain stream socket inside a per-user directory. The client side
// (CreateFileA) and any local server (the simulator stand-in, the tests'
// peer) meet through these two functions.
//
// The directory is $XDG_RUNTIME_DIR/orvastrell-pipes, or
// /tmp/orvastrell-pipes-<uid> when that variable is unset or not absolute.
// It must be a real directory (not a symbolic link), owned by this user, with
// no access for group or others.
//
// NAME comes from configuration files, so it is encoded before it becomes a
// file name: ASCII letters are folded to lower case (pipe names are not case
// sensitive), every byte outside [a-z0-9._-] becomes %XX, and so does a
// '.' at the start or after another '.'. No '/', "..", or NUL survives.
#pragma once

#include <string>

#include "platform/platform.h"
#include "platform/standin_publish.h"

namespace orv::posix {

// PipeSocketPath, EnsurePipeDirectory and PipeDirectory are declared in
// platform/standin_publish.h.

// Checks the pipe directory without creating it: ERROR_FILE_NOT_FOUND when it
// is missing, otherwise as EnsurePipeDirectory.
bool CheckPipeDirectory(DWORD* error);

// The encoded form of NAME (exposed for tests).
std::string EncodePipeName(const char* name, size_t length);

}  // namespace orv::posix
