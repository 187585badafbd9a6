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

namespace orv::posix {

// The socket path for a full pipe name. Fails with ERROR_BAD_NETPATH for a
// server other than "." or this machine's name, ERROR_INVALID_NAME for text
// that is not a pipe name, and ERROR_FILENAME_EXCED_RANGE when the path would
// not fit in a Unix socket address.
bool PipeSocketPath(const char* pipeName, std::string* path, DWORD* error);

// Creates the pipe directory (mode 0700) if it is missing and checks it.
// Fails with ERROR_ACCESS_DENIED for a symbolic link, a non-directory, a
// directory of another user or one open to group or others.
bool EnsurePipeDirectory(DWORD* error);

// Checks the pipe directory without creating it: ERROR_FILE_NOT_FOUND when it
// is missing, otherwise as EnsurePipeDirectory.
bool CheckPipeDirectory(DWORD* error);

// The directory that PipeSocketPath uses.
std::string PipeDirectory();

// The encoded form of NAME (exposed for tests).
std::string EncodePipeName(const char* name, size_t length);

}  // namespace orv::posix
