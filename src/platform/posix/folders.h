// The configuration folders behind SHGetFolderPathA on Linux.
#pragma once

#include <string>

namespace orv::posix {

// The first entry of $XDG_CONFIG_DIRS, or /etc/xdg.
std::string SystemConfigFolder();
// $XDG_CONFIG_HOME, or $HOME/.config; empty when neither is usable.
std::string UserConfigFolder();

}  // namespace orv::posix
