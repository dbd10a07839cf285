#include "install/local_space.h"

#include <algorithm>
#include <climits>
#include <limits>

namespace zantor {

int64_t Kilobytes(int64_t bytes) {
  // Floor division: -1,048,000 bytes are -1024 KB, not -1023.
  int64_t kb = bytes / 1024;
  if (bytes % 1024 != 0 && bytes < 0) --kb;
  return kb;
}

std::string KilobyteText(int64_t bytes) { return std::to_string(Kilobytes(bytes)) + " KB"; }

namespace {

std::string Grouped(uint64_t value) {
  std::string digits = std::to_string(value);
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

}  // namespace

std::string FormatByteSize(int64_t bytes) {
  const std::string sign = bytes < 0 ? "-" : "";
  const uint64_t magnitude =
      bytes < 0 ? uint64_t{0} - static_cast<uint64_t>(bytes) : static_cast<uint64_t>(bytes);
  constexpr uint64_t kMiB = 1 << 20;
  if (magnitude < kMiB) return sign + Grouped((magnitude + 1023) / 1024) + " KB";
  // Tenths of a megabyte, rounded half up; 128-bit so no size overflows.
  const auto tenths =
      static_cast<uint64_t>((static_cast<unsigned __int128>(magnitude) * 10 + kMiB / 2) / kMiB);
  return sign + Grouped(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

RoomCheck CheckCardRoom(uint64_t neededBytes, const std::vector<CardRoom>& cards) {
  RoomCheck check;
  if (neededBytes == 0) return check;
  for (const CardRoom& card : cards) {
    if (card.readOnly) return {RoomProblem::kReadOnly, card.serial, 0};
  }
  for (const CardRoom& card : cards) {
    if (card.freeBytes && *card.freeBytes < neededBytes) {
      return {RoomProblem::kTooSmall, card.serial, neededBytes - *card.freeBytes};
    }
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

ProgressScale::ProgressScale(uint64_t maximum) : maximum_(maximum) {
  while ((maximum_ >> shift_) > static_cast<uint64_t>(INT_MAX)) ++shift_;
}

int ProgressScale::Value(uint64_t bytes) const {
  return static_cast<int>(std::min(bytes, maximum_) >> shift_);
}

}  // namespace zantor
