// Directory helpers that treat names as a FAT medium does: ASCII letter case
// does not matter, whatever the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zantor {

struct DirEntry {
  std::string name;
  bool isDirectory = false;
  bool isRegular = false;
};

// The entries of `dir` without "." and "..", in listing order. The type comes
// from the listing (d_type) and only needs a stat when the listing does not
// tell it; symbolic links count as neither. Empty when unreadable.
std::vector<DirEntry> ListDirectory(const std::filesystem::path& dir);

// Wildcard match of `*` and `?`, ASCII case-insensitive ("*.zip" matches "A.ZIP").
bool MatchesPattern(std::string_view name, std::string_view pattern);

// The entry of `dir` whose name equals `name` without regard to case (an exact
// match first), or nothing.
std::optional<std::string> FindEntryNoCase(const std::filesystem::path& dir, std::string_view name);

// `base` / `relative`, each component of `relative` resolved to the entry as it
// exists on disk (case-insensitive); components that do not exist are kept as given.
std::filesystem::path ResolveNoCase(const std::filesystem::path& base,
                                    const std::filesystem::path& relative);

}  // namespace zantor
