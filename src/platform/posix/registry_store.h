// The current user's registry on Linux: one text file,
// $XDG_CONFIG_HOME/orvastrell/registry.txt (default ~/.config/...), that a
// user can read and edit:
//
//   [HKEY_CURRENT_USER\SOFTWARE\Vendor\Product]
//   "Name"="text"                 a string (stored with its NUL)
//   "Other"=hex:31,32,33          raw bytes
//
// In quoted text, \\ \" \n \r \t and \xHH stand for those characters. Lines
// starting with ';' or '#' are comments. Key paths and value names are
// matched without regard to case; the first of duplicates wins.
//
// Writers replace the file with a new one by rename, so a reader always sees
// a whole file; writers from any process take turns through a lock file. A
// file over the settings-file limit (1 MiB) reads as missing and is not
// rewritten.
#pragma once

#include <string>

#include "platform/platform.h"

namespace orv::posix {

constexpr DWORD kRegTypeString = 1;  // REG_SZ
constexpr DWORD kRegTypeBinary = 3;  // REG_BINARY

// Stores a string value (its bytes and a NUL), creating the key.
LSTATUS RegistryStoreSetString(HKEY root, const char* keyPath, const char* valueName,
                               const char* value);
// Stores raw bytes, creating the key.
LSTATUS RegistryStoreSetBinary(HKEY root, const char* keyPath, const char* valueName,
                               const void* data, DWORD size);
// Removes one value; the key stays. ERROR_FILE_NOT_FOUND when it was not there.
LSTATUS RegistryStoreDeleteValue(HKEY root, const char* keyPath, const char* valueName);

// Reading, for the Reg* calls. Key paths are relative to HKEY_CURRENT_USER.
bool RegistryStoreKeyExists(const std::string& keyPath);
LSTATUS RegistryStoreGetValue(const std::string& keyPath, const char* valueName, DWORD* type,
                              std::string* data);

// The store's file; empty when no folder for it is known.
std::string RegistryStoreFile();

}  // namespace orv::posix
