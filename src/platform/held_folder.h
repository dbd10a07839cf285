// Which folder a path names, so that a card swapped for another at the same
// mount point, or pulled, is told from the card a run began with.
//
// A folder's device and inode numbers alone do not say it: exfat-fuse (a
// FUSE file system without its own inode numbers) and the kernel's FAT and
// exFAT number a folder anew each time it comes back into the cache, so the
// same folder on the same card shows another inode once the cache dropped it
// (memory pressure, or a read-back dropping caches). A folder held open stays
// in the cache with its numbers, and keeps its mount, and with it the
// mount's device number, from being reused.
//
//   HeldFolder velmora(root / "Velmora");
//   ...
//   if (!velmora.IsAt(root / "Velmora")) // pulled or swapped
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>

namespace zantor {

class HeldFolder {
 public:
  // Holds nothing: IsAt is always false.
  HeldFolder() = default;
  // Holds `folder` (links followed) when it is a folder it can open; else nothing.
  explicit HeldFolder(const std::filesystem::path& folder);

  bool valid() const { return held_ != nullptr; }
  // `folder` still names the folder held: on the same mount and the same
  // file. False once the medium stopped answering, or when nothing is held.
  bool IsAt(const std::filesystem::path& folder) const;

  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }

 private:
  struct Descriptor;
  // Copies hold the same descriptor; the last one closes it.
  std::shared_ptr<const Descriptor> held_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace zantor
