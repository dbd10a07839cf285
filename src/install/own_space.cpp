#include "install/own_space.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "platform/folder_walk.h"

namespace zantor {

std::optional<uint64_t> SpaceOfOwnVersion(const std::filesystem::path& device,
                                          const std::filesystem::path& staging,
                                          const std::filesystem::path& diag, uint64_t unit,
                                          std::string* error) {
  if (diag.empty()) return 0;
  const std::filesystem::path folder = diag.parent_path().lexically_relative(staging);
  std::vector<std::string> names;
  for (const std::filesystem::path& part : folder) names.push_back(part.string());
  // Only a vehicle's version folder: "Vehicles/<vehicle>/<version>".
  if (names.size() != 3) return 0;
  OpenedFolder version = OpenFolderPath(device, {names[0], names[1], names[2]});
  if (!version.fd.valid()) {
    if (version.missing) return 0;
    if (error != nullptr) *error = version.error;
    return std::nullopt;
  }
  uint64_t bytes = 0;
  uint64_t largest = 0;
  WalkHooks hooks;
  hooks.visit = [&](const WalkEntry& item) {
    struct stat st {};
    if (::fstatat(item.folderFd, item.entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return false;
    }
    uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (unit > 1) size = (size + unit - 1) / unit * unit;
    size = std::max(size, static_cast<uint64_t>(st.st_blocks) * 512);
    bytes += size;
    if (S_ISREG(st.st_mode)) largest = std::max(largest, size);
    return item.entry->isDirectory;
  };
  // The version folder is the fourth level below the medium's root.
  if (!WalkFolder(version.fd.get(), version.path, kMaxWalkDepth - 4, hooks, error)) {
    return std::nullopt;
  }
  return bytes - largest;
}

}  // namespace zantor
