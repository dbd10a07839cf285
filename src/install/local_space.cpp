#include "install/local_space.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <set>

#include "install/entry_plan.h"
#include "platform/codepage.h"
#include "platform/directory.h"

namespace zantor {

int64_t Kilobytes(int64_t bytes) {
  // Floor division: -1,048,000 bytes are -1024 KB, not -1023.
  int64_t kb = bytes / 1024;
  if (bytes % 1024 != 0 && bytes < 0) --kb;
  return kb;
}

std::string KilobyteText(int64_t bytes) { return std::to_string(Kilobytes(bytes)) + " KB"; }

RoomCheck CheckCardRoom(uint64_t neededBytes, const std::vector<CardRoom>& cards) {
  RoomCheck check;
  if (neededBytes == 0) return check;
  for (const CardRoom& card : cards) {
    if (card.readOnly) return {RoomProblem::kReadOnly, card.serial, 0};
  }
  for (const CardRoom& card : cards) {
    if (!card.freeBytes) continue;
    const uint64_t room = *card.freeBytes + std::min(card.ownBytes, UINT64_MAX - *card.freeBytes);
    if (room < neededBytes) return {RoomProblem::kTooSmall, card.serial, neededBytes - room};
  }
  return check;
}

SpaceFigures ComputeSpaceFigures(uint64_t checkedTotal, std::optional<uint64_t> freeBytes) {
  SpaceFigures figures;
  figures.checkedTotal = checkedTotal;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const int64_t needed = static_cast<int64_t>(std::min(checkedTotal, kMax));
  figures.requiredKilobytes = Kilobytes(needed);
  figures.requiredText = KilobyteText(needed);
  if (!freeBytes) {
    figures.freeText = "---";
  } else {
    const int64_t free = static_cast<int64_t>(std::min(*freeBytes, kMax));
    figures.freeKilobytes = Kilobytes(free - needed);
    figures.freeText = KilobyteText(free - needed);
  }
  return figures;
}

// Each step halves the scale: for 4,294,967,296 bytes the shift ends at 2 and the bar runs to
// 1,073,741,824.
ProgressScale::ProgressScale(uint64_t maximum) : maximum_(maximum) {
  while ((maximum_ >> shift_) > static_cast<uint64_t>(INT_MAX)) ++shift_;
}

int ProgressScale::Value(uint64_t bytes) const {
  return static_cast<int>(std::min(bytes, maximum_) >> shift_);
}

uint64_t BytesOfPackagesOnCard(const std::vector<std::filesystem::path>& packages,
                               const std::string& root) {
  const std::optional<std::string> velmora = FindEntryNoCase(root, "Velmora");
  if (!velmora) return 0;
  const std::filesystem::path device = std::filesystem::path(root) / *velmora;
  EntryRules rules;
  // Only the names matter here; the install itself refuses what it must.
  rules.kind = PackageKind::kDeviceProgram;
  rules.caseBlind = NamesCaseBlind(device);
  std::set<std::string> seen;
  EntryPlan all;
  for (const std::filesystem::path& package : packages) {
    EntryPlan plan;
    InstallFailure failure;
    if (!PlanEntries(package, rules, plan, failure)) continue;
    for (std::string& file : plan.files) {
      if (seen.insert(AsciiLower(file)).second) all.files.push_back(std::move(file));
    }
  }
  return BytesAlreadyThere(device, all);
}

}  // namespace zantor
