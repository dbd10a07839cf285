// Where the program and its files live.
#pragma once

#include <string>
#include <vector>

namespace zantor {

// `path` ending in "/"; an empty path is the root.
std::string WithSlash(std::string path);

// Folder of the running executable (/proc/self/exe), ending in "/". Only read:
// nothing is ever written there.
std::string ExecutableFolder();
// The working directory the process had when this was first called, ending in "/".
std::string StartupWorkingDirectory();
// $XDG_DATA_HOME/updatezantor/ (or ~/.local/share/updatezantor/), ending in "/".
// Only read: it held the DownLoad folder of older versions.
std::string UserDataFolder();
// $XDG_CONFIG_HOME/updatezantor/ (or ~/.config/updatezantor/): the account file.
std::string UserConfigFolder();
// $XDG_CACHE_HOME/updatezantor/ (or ~/.cache/updatezantor/): what can be
// fetched again, the DownLoad folder.
std::string UserCacheFolder();

// The folder that holds the downloaded packages, the software list and the
// install log: UserCacheFolder() + "DownLoad/". Not created here.
std::string DownloadFolder();

// Makes DownloadFolder() (0700, its parents as MakePrivateFolder makes them)
// and, when it is new, moves the complete packages of the DownLoad folders of
// older versions, `older` (each ending in "/"), into it: renamed, or copied
// and removed, except from a system folder, where they are only copied.
// Returns UserCacheFolder(), the folder that holds DownLoad.
std::string PrepareDownloadFolder(const std::vector<std::string>& older);

// A folder under /usr or /opt, or one this user does not own: the program
// never creates or changes anything below it.
bool IsSystemFolder(const std::string& folder);

// Makes `folder` (ending in "/") and any missing parent, each new one 0700
// whatever the umask; an existing `folder` of ours is set to 0700. False,
// with `error` saying why, when a parent to create into is a system folder,
// or `folder` is a link or not ours.
bool MakePrivateFolder(const std::string& folder, std::string* error = nullptr);

}  // namespace zantor
