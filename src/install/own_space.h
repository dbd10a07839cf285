// What a version already takes on the medium, so that its reinstall (after
// a cut, or over itself) counts that space as free: its files are replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zantor {

// The space the version folder that the package in `staging` installs into
// (the folder of its diag.bin, `diag`) takes below the Velmora folder
// `device`, less its largest file (a replaced file is written beside the
// old one before the old one goes). Each file and folder is counted rounded
// up to `unit`. 0 when the package has no version folder or the medium does
// not hold it yet; nothing, with `error` naming the path, when a folder on
// the way is a link or the folder is nested too deep to walk.
std::optional<uint64_t> SpaceOfOwnVersion(const std::filesystem::path& device,
                                          const std::filesystem::path& staging,
                                          const std::filesystem::path& diag, uint64_t unit,
                                          std::string* error);

}  // namespace zantor
