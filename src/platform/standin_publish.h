// What a program beside the library needs of the Linux platform to stand in
// for the simulator or to look at what it published: the Unix-domain socket
// behind a pipe name, and the registry store where the ports are published.
// Linux only; the simulator stand-in, the doctor and the tests include this
// header and none of the platform's own.
#pragma once

#ifndef _WIN32

#include <string>

#include "platform/platform.h"

namespace orv::posix {

// The socket path for a full pipe name ("\\.\pipe\NAME"). Fails with
// ERROR_BAD_NETPATH for a server other than "." or this machine's name,
// ERROR_INVALID_NAME for text that is not a pipe name, and
// ERROR_FILENAME_EXCED_RANGE when the path would not fit in a Unix socket
// address.
bool PipeSocketPath(const char* pipeName, std::string* path, DWORD* error);

// Creates the pipe directory (mode 0700) if it is missing and checks it.
// Fails with ERROR_ACCESS_DENIED for a symbolic link, a non-directory, a
// directory of another user or one open to group or others.
bool EnsurePipeDirectory(DWORD* error);

// The directory that PipeSocketPath uses.
std::string PipeDirectory();

inline constexpr DWORD kRegTypeString = 1;  // REG_SZ
inline constexpr DWORD kRegTypeBinary = 3;  // REG_BINARY

// Stores a string value (its bytes and a NUL), creating the key.
LSTATUS RegistryStoreSetString(HKEY root, const char* keyPath, const char* valueName,
                               const char* value);
// Stores raw bytes, creating the key.
LSTATUS RegistryStoreSetBinary(HKEY root, const char* keyPath, const char* valueName,
                               const void* data, DWORD size);
// Removes one value; the key stays. ERROR_FILE_NOT_FOUND when it was not there.
LSTATUS RegistryStoreDeleteValue(HKEY root, const char* keyPath, const char* valueName);
// Reads one value of a key path relative to HKEY_CURRENT_USER.
LSTATUS RegistryStoreGetValue(const std::string& keyPath, const char* valueName, DWORD* type,
                              std::string* data);

// The store's file; empty when no folder for it is known.
std::string RegistryStoreFile();

}  // namespace orv::posix

#endif
