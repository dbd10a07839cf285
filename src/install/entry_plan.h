// What a package's archive will write, worked out from its central directory
// before anything is unpacked: the name each entry gets on the medium, and
// the refusals that must come before the first byte (entries outside the
// package's own folder, two entries on one name, overlapping or absurdly
// inflated members, more than the staging folder or the card can take).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "install/installer.h"

namespace zantor {

// The UTF-8 name of an entry: the stored bytes when the entry says they are
// UTF-8 or they are ASCII, else its Unicode path extra field (already checked
// against the stored name, may be empty), else the stored bytes decoded with
// the system code page (undecodable bytes become U+FFFD).
std::string EntryNameUtf8(const std::string& stored, unsigned long flag,
                          const std::string& unicodeName);

// "./", ".//" and the like: the folder being unpacked into.
bool IsRootEntryName(std::string_view name);

// Where a package may write, below the Velmora folder.
enum class PackageKind {
  kDeviceProgram,  // anywhere: the device's own program and its cfg.ini
  kVehicle,        // only below Vehicles/ (of one vehicle, when ownVehicle is set)
};

struct EntryRules {
  PackageKind kind = PackageKind::kVehicle;
  // A downloaded vehicle package: the vehicle folder of its own record
  // ("Benz", matched in any letter case). Empty: any vehicle.
  std::string ownVehicle;
  // Names compare as the FAT family compares them (Unicode case, trailing
  // dots and spaces). ASCII case is always folded: the copy onto the medium
  // matches names to the folder's existing ones without regard to it.
  bool caseBlind = true;
};

struct EntryPlan {
  std::vector<std::string> files;  // relative paths of the files to come out
  uint64_t declaredBytes = 0;      // the sum of their declared sizes
};

// Above this ratio of declared to stored size a member over kBombMinBytes is refused.
inline constexpr uint64_t kBombRatio = 1000;
inline constexpr uint64_t kBombMinBytes = 1 << 20;

// Reads the central directory of `archive` and checks every entry against
// `rules`. False when the archive cannot be opened. A fault found is put in
// `failure` (error, badEntry, otherEntry, ownFolder, declaredBytes,
// storedBytes); error stays kNone when there is none. Entries that are
// damaged, unsafe or cannot be unpacked are left to ExtractArchive to refuse.
bool PlanEntries(const std::filesystem::path& archive, const EntryRules& rules, EntryPlan& plan,
                 InstallFailure& failure);

// Whether the folder's file system finds names without regard to case. Asked
// of the file system type when it tells, otherwise found out by looking up
// `folder`'s own name in the other case (nothing is written).
bool NamesCaseBlind(const std::filesystem::path& folder);

// Bytes the plan's files already take below `device` under their own names:
// space a reinstall gives back as it overwrites them.
uint64_t BytesAlreadyThere(const std::filesystem::path& device, const EntryPlan& plan);

}  // namespace zantor
