// The checks before anything reaches a medium: what the package is, whether
// its directory may be unpacked at all, and whether it fits.
#include <algorithm>
#include <optional>
#include <string>

#include "install/entry_plan.h"
#include "install/install_run.h"
#include "install/own_space.h"
#include "platform/codepage.h"
#include "platform/volume.h"

namespace zantor::install_detail {

namespace {

// What the medium must have free to take the package whole, counted as the
// file system allocates: the files and folders in whole clusters, the
// journal with the package's entry twice over (the new text is written
// beside the old before it replaces it) with a cluster for the root folder's
// entries, and a small reserve for what a driver keeps to itself.
uint64_t SpaceNeeded(const std::vector<ArchiveFile>& files, const std::filesystem::path& mediumRoot,
                     const JournalEntry& entry, const VolumeSpace& space) {
  constexpr uint64_t kReserve = kFullCardBytes;
  const uint64_t cluster = std::max<uint64_t>(space.clusterBytes, 1);
  const auto whole = [cluster](uint64_t bytes) {
    return (bytes + cluster - 1) / cluster * cluster;
  };
  const uint64_t journal = JournalBytesWith(mediumRoot, entry);
  // A cluster more for the language configuration written beside diag.bin.
  return FilesSizeOnVolume(files, space) + 2 * whole(journal) + 2 * cluster + whole(kReserve);
}

}  // namespace

std::string BaseName(const std::filesystem::path& package) {
  std::string name = package.filename().string();
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

bool IsConfigurationFile(std::string_view name) {
  return name.size() >= 4 && EqualsNoCase(name.substr(name.size() - 4), ".ini");
}

bool IsDeviceProgram(const std::filesystem::path& package, const InstallVariant& variant) {
  return !variant.marker.empty() && package.string().find(variant.marker) != std::string::npos;
}

bool PlanFits(const std::filesystem::path& package, const InstallVariant& variant,
              const std::filesystem::path& staging, std::vector<Card>& cards, size_t& active,
              InstallFailure& shared) {
  EntryRules rules;
  rules.kind =
      IsDeviceProgram(package, variant) ? PackageKind::kDeviceProgram : PackageKind::kVehicle;
  rules.ownVehicle = variant.ownVehicle;
  rules.caseBlind = std::any_of(cards.begin(), cards.end(), [](const Card& card) {
    return card.active && NamesCaseBlind(card.device);
  });
  EntryPlan plan;
  if (!PlanEntries(package, rules, plan, shared)) return true;
  if (shared.error != InstallError::kNone) return false;
  if (const std::optional<uint64_t> free = FreeBytes(staging); free && plan.declaredBytes > *free) {
    shared.neededBytes = plan.declaredBytes;
    shared.freeBytes = *free;
    return Fail(shared, InstallError::kStagingTooSmall);
  }
  for (Card& card : cards) {
    if (!card.active) continue;
    // What the package overwrites under its own names comes back free.
    const uint64_t there = BytesAlreadyThere(card.device, plan);
    const uint64_t needed = plan.declaredBytes - std::min(there, plan.declaredBytes);
    if (const std::optional<uint64_t> free = FreeBytes(card.device); free && needed > *free) {
      card.failure->neededBytes = needed;
      card.failure->freeBytes = *free;
      Fail(*card.failure, InstallError::kMediumTooSmall);
      card.active = false;
      --active;
    }
  }
  return active > 0;
}

bool RoomOnMedium(const Prepared& p, const Card& card, const JournalEntry& entry, bool& besideOld) {
  besideOld = true;
  InstallFailure& failure = *card.failure;
  const std::filesystem::path& device = card.device;
  const std::filesystem::path& staging = p.staging->path();
  // A copy that runs out of space midway leaves a full medium and a damaged
  // version; refuse before the first byte instead.
  // A version on the card already (installed, or cut midway) is replaced:
  // the space its files take is given back.
  const std::optional<VolumeSpace> space = SpaceOfVolume(device);
  const uint64_t cluster = space ? space->clusterBytes : AllocationUnit(device);
  const std::optional<uint64_t> own =
      SpaceOfOwnVersion(device, staging, p.diag, cluster, &failure.mediumError);
  if (!own) return Fail(failure, InstallError::kUnsafeMedium);
  if (!space) return true;
  uint64_t needed = SpaceNeeded(*p.archiveFiles, device.parent_path(), entry, *space);
  besideOld = needed <= space->freeBytes;
  needed -= std::min(needed, *own);
  if (needed > space->freeBytes) {
    failure.neededBytes = needed;
    failure.freeBytes = space->freeBytes;
    return Fail(failure, InstallError::kMediumTooSmall);
  }
  return true;
}

}  // namespace zantor::install_detail
