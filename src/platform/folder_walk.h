// Walks below a medium's root that never leave it: every folder is opened
// relative to the open folder above it with O_NOFOLLOW, so a symbolic link
// on the card (to a host folder, say) is seen as a link and never entered,
// and a folder renamed meanwhile cannot redirect the walk. Depth is bounded,
// so a card nested without end costs a fixed amount of memory and ends with
// an error naming the path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/directory.h"
#include "platform/regular_file.h"

namespace zantor {

// Levels below the medium's root a walk goes into at most.
inline constexpr int kMaxWalkDepth = 64;

// An entry as a folder listing gives it, links told apart.
struct FolderEntry {
  std::string name;
  bool isDirectory = false;  // a real folder, never a link to one
  bool isRegular = false;
  bool isLink = false;
};

// Opens the folder `name` of the open folder `parentFd` (AT_FDCWD: the
// working folder), never through a link. On failure the result is invalid and
// `error` (when given) says why, naming `shown`: "X is a symbolic link",
// "X is not a folder", or the system's reason.
UniqueFd OpenFolderAt(int parentFd, const std::string& name, const std::filesystem::path& shown,
                      std::string* error = nullptr);

// Opens the folder `path`, its last name never through a link (trailing
// separators do not count: they would make the system follow one).
UniqueFd OpenFolderNoFollow(const std::filesystem::path& path, std::string* error = nullptr);

// The entries of the open folder `fd` without "." and "..", in listing order,
// all read before returning (some file systems skip entries when the folder
// changes while it is read). False when it cannot be read.
bool ListFolder(int fd, std::vector<FolderEntry>& entries);

// The name of an entry of `entries` equal to `name` without regard to case
// (an exact match first, else the smallest), or empty.
std::string MatchNoCase(const std::vector<FolderEntry>& entries, std::string_view name);

// A folder opened below a root, with the path it was reached by.
struct OpenedFolder {
  UniqueFd fd;
  std::filesystem::path path;  // root / each name as the medium spells it
  bool missing = false;        // a name was not there (`error` says which)
  std::string error;           // empty when `fd` is valid
};

// Opens `root` and then each of `names` below it, each found without regard
// to case (as FAT finds names). Any of them being a link, or not a folder,
// ends it with an error naming that path; `root` itself may be reached
// through links (it is the mount point as the system names it).
OpenedFolder OpenFolderPath(const std::filesystem::path& root,
                            std::initializer_list<std::string_view> names);

// What a walk shows its visitor of each entry.
struct WalkEntry {
  int folderFd = -1;                    // the open folder holding it
  const std::filesystem::path* folder;  // that folder's path, for messages
  const FolderEntry* entry;
  int depth = 0;  // levels below the walk's start: 1 for the start's own entries
};

struct WalkHooks {
  // Each entry, in listing order; for a folder, true goes into it. May be
  // empty: then every folder is entered.
  std::function<bool(const WalkEntry&)> visit;
  // After everything below the folder `name` of `parentFd` was walked.
  std::function<void(int parentFd, const std::string& name, const std::filesystem::path& path)>
      leave;
};

// Walks the tree below the open folder `fd` (shown as `path`), depth first,
// never following a link. `maxDepth` bounds how many levels below `fd` it
// enters; a folder deeper than that ends the walk with false and `error`
// naming it, before anything below it is visited. A folder that cannot be
// opened or listed also ends it with false. Memory is bounded by the
// listings of the folders on the current path, never more than `maxDepth`.
bool WalkFolder(int fd, const std::filesystem::path& path, int maxDepth, const WalkHooks& hooks,
                std::string* error = nullptr);

// Removes the folder `name` of `parentFd` with everything in it, links
// unlinked and never followed. Before anything goes, the tree is walked for
// its depth: deeper than `maxDepth` levels, nothing is removed and `error`
// names the folder. False with `error` when anything could not be removed.
bool RemoveFolderAt(int parentFd, const std::string& name, const std::filesystem::path& shown,
                    int maxDepth, std::string* error = nullptr);

}  // namespace zantor
