// Private folders below the temporary folder, where packages are unpacked
// before they reach the medium.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

namespace zantor {

// Deletes `folder` with everything in it, read-only files included. Symbolic
// links are removed, never followed. A missing folder is fine.
void RemoveTree(const std::filesystem::path& folder);

// A fresh folder with a unique name starting with `prefix` below
// temp_directory_path(), mode 0700. Empty path on failure. `prefix` is reduced
// to a plain name (no slashes).
std::filesystem::path MakePrivateFolder(std::string_view prefix);

// A private staging folder for a package, named after this process and its
// start time ("updatezantor-staging-<pid>-<start>-<base>-XXXXXX"), so that a
// later run can tell when the run that made it is gone.
std::filesystem::path MakeStagingFolder(std::string_view packageBase);
// Removes the staging folders below the temporary folder whose process has
// ended (killed, or the computer lost power); those of running processes stay.
void RemoveDeadStagingFolders();

// Removes the staging folder on every way out.
class StagingFolder {
 public:
  explicit StagingFolder(std::filesystem::path path) : path_(std::move(path)) {}
  ~StagingFolder() { RemoveTree(path_); }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zantor
