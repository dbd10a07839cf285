// A card as the installer takes it: its root, the Velmora folder as the card
// spells it, which folder that is (so a card swapped for another at the same
// mount point is told apart), and its journal at the root. Opened once per
// run, before the first package.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "core/medium_journal.h"
#include "install/install_error.h"
#include "platform/held_folder.h"

namespace zantor {

struct CardTarget {
  std::string serial;
  std::filesystem::path root;          // the mount point
  std::filesystem::path deviceFolder;  // root / Velmora as spelt there; empty when none
  // kNoDeviceFolder (no Velmora folder: a pulled card leaves its empty mount
  // point; a file of that name is none either) or kUnsafeMedium (it is a
  // link to a folder; mediumError says so); kNone when the card can be
  // installed onto.
  InstallError error = InstallError::kNoDeviceFolder;
  std::string mediumError;
  // What the opening sweep removed of our ended processes' leftovers.
  MediumLeftovers leftovers;

  // The card is still the one opened: its Velmora folder is the same folder
  // (held open meanwhile, see platform/held_folder.h) and its root is on the
  // same device. A pulled or swapped card is not, nor one whose file system
  // no longer answers. Looked at before and after each package.
  bool SameMedium() const;
  // The lighter look while a package is copied: the root is on the same
  // device and the Velmora folder is there. A pulled card leaves its empty
  // mount point on the computer's own disk, where nothing may be written.
  // (A FUSE card may give a folder another inode number once the kernel
  // forgets it, so the inode is not asked for in the middle of a package.)
  bool StillThere() const;
  std::filesystem::path JournalFile() const { return JournalPath(root); }

  // The Velmora folder, held while any copy of the target lives, and the
  // root's device when opened.
  HeldFolder velmora;
  dev_t rootDevice = 0;
};

// Finds the Velmora folder below `root` (without regard to case, never
// through a link), holds it, and removes what our killed runs left on the
// card (see RemoveMediumLeftovers). Let go of every copy once the run is
// over: a held folder keeps the card from being unmounted.
CardTarget OpenCardTarget(const std::filesystem::path& root, const std::string& serial);

}  // namespace zantor
