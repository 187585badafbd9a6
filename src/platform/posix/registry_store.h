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
#include "platform/standin_publish.h"

namespace orv::posix {

// The writers, RegistryStoreGetValue and RegistryStoreFile are declared in
// platform/standin_publish.h.

// Whether the key or a key below it is stored (the root always is); for
// RegOpenKeyExA.
bool RegistryStoreKeyExists(const std::string& keyPath);

}  // namespace orv::posix
