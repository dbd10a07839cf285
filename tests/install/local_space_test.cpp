#include "install/local_space.h"

#include <gtest/gtest.h>

#include <climits>

namespace zantor {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(LocalSpace, Figures) {
  struct Case {
    const char* label;
    uint64_t checked;
    std::optional<uint64_t> free;
    const char* required;
    const char* left;
  };
  // Division rounds towards minus infinity: 1000000 - 2048000 is -1048000 bytes, shown as -1024
  // KB, and one missing byte already gives -1 KB instead of 0. The last figure is INT64_MAX /
  // 1024, so huge free space is capped at the signed range.
  const Case cases[] = {
      {"nothing checked", 0, 5 * 1024, "0 KB", "5 KB"},
      {"two packages fit", 1536000 + 512000, 4096000, "2000 KB", "2000 KB"},
      {"two packages do not fit", 1536000 + 512000, 1000000, "2000 KB", "-1024 KB"},
      {"rounded down below a KB", 1023, 1023 + 1023, "0 KB", "0 KB"},
      {"one byte short", 1024, 1023, "1 KB", "-1 KB"},
      {"no medium", 2048, std::nullopt, "2 KB", "---"},
      {"beyond 4 GiB", 5 * kGiB, 6 * kGiB, "5242880 KB", "1048576 KB"},
      {"huge free space", 0, UINT64_MAX, "0 KB", "9007199254740991 KB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const SpaceFigures figures = ComputeSpaceFigures(c.checked, c.free);
    EXPECT_EQ(figures.checkedTotal, c.checked);
    EXPECT_EQ(figures.requiredText, c.required);
    EXPECT_EQ(figures.freeText, c.left);
    // The numbers say what the texts say.
    EXPECT_EQ(std::to_string(figures.requiredKilobytes) + " KB", figures.requiredText);
    EXPECT_EQ(figures.freeKilobytes ? std::to_string(*figures.freeKilobytes) + " KB" : "---",
              figures.freeText);
  }
}

TEST(LocalSpace, ProgressScaleFitsAnInt) {
  const ProgressScale small(40000);
  EXPECT_EQ(small.Maximum(), 40000);
  EXPECT_EQ(small.Value(12345), 12345);
  EXPECT_EQ(small.Value(50000), 40000);  // clamped

  // The first value is the smallest that no longer fits. Halved it is 1073741824, one above
  // INT_MAX / 2, so scaling down further than needed would fail the first check.
  for (uint64_t maximum : {uint64_t{INT_MAX} + 1, 5 * kGiB, UINT64_MAX}) {
    SCOPED_TRACE(maximum);
    const ProgressScale scale(maximum);
    EXPECT_GT(scale.Maximum(), INT_MAX / 2);  // keeps its resolution
    EXPECT_LE(scale.Maximum(), INT_MAX);
    EXPECT_EQ(scale.Value(0), 0);
    EXPECT_EQ(scale.Value(maximum), scale.Maximum());
    // Half the bytes are half the bar.
    EXPECT_NEAR(scale.Value(maximum / 2), scale.Maximum() / 2, 1);
  }
  EXPECT_EQ(ProgressScale().Maximum(), 0);
}

TEST(LocalSpace, CardRoomRefusesReadOnlyThenTooSmall) {
  const CardRoom roomy{"A", false, 10000};
  const CardRoom small{"B", false, 1000};
  const CardRoom locked{"C", true, 10000};
  const CardRoom unknown{"D", false, std::nullopt};
  // The packages' own files take 3000 of it already (a cut install of them).
  const CardRoom cut{"E", false, 1000, 3000};
  struct Case {
    const char* label;
    uint64_t needed;
    std::vector<CardRoom> cards;
    RoomProblem problem;
    const char* serial;
    uint64_t missing;
  };
  const Case cases[] = {
      {"fits", 5000, {roomy}, RoomProblem::kNone, "", 0},
      {"exactly fits", 1000, {small}, RoomProblem::kNone, "", 0},
      {"too small", 5000, {small}, RoomProblem::kTooSmall, "B", 4000},
      {"read-only", 5000, {locked}, RoomProblem::kReadOnly, "C", 0},
      {"read-only named before a small one", 5000, {small, locked}, RoomProblem::kReadOnly, "C", 0},
      {"the small one of several", 5000, {roomy, small}, RoomProblem::kTooSmall, "B", 4000},
      {"unknown free space passes", 5000, {unknown}, RoomProblem::kNone, "", 0},
      {"nothing needed", 0, {locked, small}, RoomProblem::kNone, "", 0},
      {"its own files count as free", 4000, {cut}, RoomProblem::kNone, "", 0},
      {"beyond its own files", 5000, {cut}, RoomProblem::kTooSmall, "E", 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const RoomCheck check = CheckCardRoom(c.needed, c.cards);
    EXPECT_EQ(check.problem, c.problem);
    EXPECT_EQ(check.ok(), c.problem == RoomProblem::kNone);
    EXPECT_EQ(check.serial, c.serial);
    EXPECT_EQ(check.missingBytes, c.missing);
  }
}

}  // namespace
}  // namespace zantor
