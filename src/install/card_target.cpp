#include "install/card_target.h"

#include <sys/stat.h>

#include "core/leftover_sweep.h"
#include "platform/folder_walk.h"

namespace zantor {

namespace {

constexpr std::string_view kDeviceFolderName = "Velmora";

}  // namespace

bool CardTarget::SameMedium() const {
  if (error != InstallError::kNone) return false;
  struct stat top {};
  return velmora.IsAt(deviceFolder) && ::stat(root.c_str(), &top) == 0 && top.st_dev == rootDevice;
}

bool CardTarget::StillThere() const {
  if (error != InstallError::kNone) return false;
  struct stat folder {};
  struct stat top {};
  return ::stat(root.c_str(), &top) == 0 && top.st_dev == rootDevice &&
         ::stat(deviceFolder.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode);
}

CardTarget OpenCardTarget(const std::filesystem::path& root, const std::string& serial) {
  CardTarget card;
  card.serial = serial;
  card.root = root;
  // A root given with a trailing separator names the same folder.
  while (card.root.has_relative_path() && !card.root.has_filename()) {
    card.root = card.root.parent_path();
  }
  OpenedFolder velmora = OpenFolderPath(card.root, {kDeviceFolderName});
  struct stat folder {};
  struct stat top {};
  if (!velmora.fd.valid()) {
    // No root, or no folder by that name (a file), is no card; a link to a
    // folder is a card whose folder leads elsewhere, and nothing goes through it.
    const bool linkToFolder = !velmora.missing && ::lstat(velmora.path.c_str(), &folder) == 0 &&
                              S_ISLNK(folder.st_mode) &&
                              ::stat(velmora.path.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode);
    card.error = linkToFolder ? InstallError::kUnsafeMedium : InstallError::kNoDeviceFolder;
    if (linkToFolder) card.mediumError = velmora.error;
    return card;
  }
  card.velmora = HeldFolder(velmora.path);
  if (!card.velmora.valid() || ::stat(card.root.c_str(), &top) != 0) return card;
  card.deviceFolder = velmora.path;
  card.rootDevice = top.st_dev;
  card.error = InstallError::kNone;
  card.leftovers = RemoveMediumLeftovers(card.root);
  return card;
}

}  // namespace zantor
