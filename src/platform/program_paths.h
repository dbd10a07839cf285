// Where the program and its files live.
#pragma once

#include <string>

namespace zantor {

// `path` ending in "/"; an empty path is the root.
std::string WithSlash(std::string path);

// Folder of the running executable (/proc/self/exe), ending in "/".
std::string ExecutableFolder();
// The working directory the process had when this was first called, ending in "/".
std::string StartupWorkingDirectory();
// $XDG_DATA_HOME/updatezantor/ (or ~/.local/share/updatezantor/), ending in "/".
std::string UserDataFolder();

}  // namespace zantor
