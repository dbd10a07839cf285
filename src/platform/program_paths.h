// Where the program and its files live.
#pragma once

#include <string>

namespace zantor {

// Folder of the running executable (/proc/self/exe), ending in "/".
std::string ExecutableFolder();
// The working directory the process had when this was first called, ending in "/".
std::string StartupWorkingDirectory();
// $XDG_DATA_HOME/updatezantor/ (or ~/.local/share/updatezantor/), ending in "/".
std::string UserDataFolder();

}  // namespace zantor
