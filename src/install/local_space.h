// The figures the local update view shows for the checked packages: the space
// they need and what would be left on the medium, and the scale of a progress
// bar whose widget counts in int.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/string_ids.h"

namespace zantor {

// bytes / 1024, rounded down (so -1 byte is -1 KB). 64-bit throughout:
// packages and media beyond 4 GiB keep their figures.
int64_t Kilobytes(int64_t bytes);
// "%d KB" of Kilobytes(bytes).
std::string KilobyteText(int64_t bytes);

// One card of a run as the checks before the run see it.
struct CardRoom {
  std::string serial;
  bool readOnly = false;
  std::optional<uint64_t> freeBytes;  // nothing: unknown, not refused for
  // What the packages' own files already take there (a cut or an earlier
  // install of the same version): they are replaced, so they count as free.
  uint64_t ownBytes = 0;
};

// The bytes that the files of `packages` already take on the medium at
// `root` under the names they will have there (each file once, however many
// of the packages bring it). An archive that cannot be read adds nothing.
uint64_t BytesOfPackagesOnCard(const std::vector<std::filesystem::path>& packages,
                               const std::string& root);

enum class RoomProblem { kNone, kReadOnly, kTooSmall };

struct RoomCheck {
  RoomProblem problem = RoomProblem::kNone;
  std::string serial;         // the first card refused
  uint64_t missingBytes = 0;  // kTooSmall: what it lacks
  bool ok() const { return problem == RoomProblem::kNone; }
};

// Whether every card can take `neededBytes`: the first read-only card, else
// the first one with less free space, in the cards' order. Nothing is
// refused for nothing needed.
RoomCheck CheckCardRoom(uint64_t neededBytes, const std::vector<CardRoom>& cards);

// A refusal is worded by kStringCardReadOnly or kStringCardTooSmall (with the
// missing size) and, with several cards, kStringOnCard ("Card %1: %2").

struct SpaceFigures {
  uint64_t checkedTotal = 0;  // bytes the checked packages need
  std::string requiredText;   // "%d KB" of checkedTotal
  std::string freeText;       // "%d KB" left after installing; "---" without a medium
  // The same figures as numbers, for a display that groups digits its own way.
  int64_t requiredKilobytes = 0;
  std::optional<int64_t> freeKilobytes;
};

// `freeBytes` is the medium's free space; nothing when no medium is chosen
// or its free space cannot be read. What is left is free bytes minus
// `checkedTotal` as a signed figure, negative when the packages do not fit.
SpaceFigures ComputeSpaceFigures(uint64_t checkedTotal, std::optional<uint64_t> freeBytes);

// Maps 64-bit byte counts onto a bar whose range must fit an int: counts are
// shifted right until the maximum fits, so a package over 4 GiB still fills
// the bar evenly.
class ProgressScale {
 public:
  ProgressScale() = default;
  explicit ProgressScale(uint64_t maximum);

  int Maximum() const { return Value(maximum_); }
  // The bar position of `bytes`, clamped to the maximum.
  int Value(uint64_t bytes) const;

 private:
  uint64_t maximum_ = 0;
  int shift_ = 0;
};

}  // namespace zantor
