/*
 * Checks the texts shown during a download: the progress line, byte units, labels and percentages.
 * One Row and one set of words feed the table of progress lines, so its cases differ in byte
 * counts and elapsed seconds alone. Smaller helpers are then tested by themselves.
 */
#include "online/net_progress_text.h"

#include <gtest/gtest.h>

namespace zantor {
namespace {

// %1 and %2 are places to fill in, not printf formats.
const ProgressWords kWords{"Downloading", "Package", " Received",   "Speed",
                           "%1 of %2",    "%1 left", "%1 min %2 s", "%1 s"};

SoftwareRow Row() {
  SoftwareRow row;
  row.name = "audi";
  row.language = "EN";
  row.installed = "V1.00";
  // The label uses the available version, so V1.00 must not show up in the texts.
  row.available = "V1.10";
  return row;
}

struct RateCase {
  const char* name;
  int64_t received;
  int64_t size;
  int64_t elapsed;
  const char* expected;
  // Stands last and has a default, so cases without a partial file can leave it out.
  int64_t present = 0;  // continued from a partial file
};

const RateCase kRateCases[] = {
    {"NoSecondYet", 4096, 20000, 0, "Downloading audi_V1.10_EN Package! 4.10 kB of 20.0 kB"},
    {"ClockWentBack", 10, 20, -1, "Downloading audi_V1.10_EN Package! 10 B of 20 B"},
    // A rate, but not yet a steady one: no time left.
    {"RateInHumanUnits", 4000000, 20000000, 2,
     "Downloading audi_V1.10_EN Package! 4.00 MB of 20.0 MB, 2.00 MB/s"},
    {"SmallRate", 7, 5000, 1, "Downloading audi_V1.10_EN Package! 7 B of 5.00 kB, 7 B/s"},
    // Steady: 16 MB at 2 MB/s is 8 s; 1.5 GB at 1.2 MB/s rounds up to whole seconds.
    {"TimeLeft", 6000000, 22000000, 3,
     "Downloading audi_V1.10_EN Package! 6.00 MB of 22.0 MB, 2.00 MB/s, 8 s left"},
    {"MinutesLeft", 12000000, 1512000000, 10,
     "Downloading audi_V1.10_EN Package! 12.0 MB of 1.51 GB, 1.20 MB/s, 20 min 50 s left"},
    {"NothingLeft", 5000, 5000, 4,
     "Downloading audi_V1.10_EN Package! 5.00 kB of 5.00 kB, 1.25 kB/s"},
    // Byte counts past 2 GB are not cut to 32 bits.
    {"LargePackage", 3000000000, 4000000000, 0,
     "Downloading audi_V1.10_EN Package! 3.00 GB of 4.00 GB"},
    // Bytes already on disk count as received but were not fetched now.
    {"ContinuedRate", 60000, 80000, 2,
     "Downloading audi_V1.10_EN Package! 60.0 kB of 80.0 kB, 5.00 kB/s", 50000},
};

class DownloadProgressTextTest : public testing::TestWithParam<RateCase> {};

TEST_P(DownloadProgressTextTest, Formats) {
  const RateCase& c = GetParam();
  EXPECT_EQ(DownloadProgressText(kWords, Row(), c.received, c.size, c.elapsed, c.present),
            c.expected);
}

INSTANTIATE_TEST_SUITE_P(Forms, DownloadProgressTextTest, testing::ValuesIn(kRateCases),
                         [](const testing::TestParamInfo<RateCase>& info) {
                           return info.param.name;
                         });

TEST(NetProgressText, CountsLabelsAndInstallingLine) {
  EXPECT_EQ(CountText("Packages to update", 3), "Packages to update:3");
  EXPECT_EQ(CountText("待升级数", 0), "待升级数:0");
  EXPECT_EQ(PackageLabel(Row()), "audi_V1.10_EN");
  EXPECT_EQ(InstallingText("Package", "audi_V1.10_EN", "is being installed."),
            "Package audi_V1.10_EN is being installed.");
}

TEST(NetProgressText, PercentSignsInWordsStayLiteral) {
  ProgressWords words = kWords;
  words.downloading = "100%s";
  words.package = "%d";
  EXPECT_EQ(DownloadProgressText(words, Row(), 2000, 4000, 1),
            "100%s audi_V1.10_EN %d! 2.00 kB of 4.00 kB, 2.00 kB/s");
}

TEST(NetProgressText, HumanUnitsRollOverWithoutShowingAThousand) {
  EXPECT_EQ(HumanBytes(0), "0 B");
  EXPECT_EQ(HumanBytes(999), "999 B");
  EXPECT_EQ(HumanBytes(1000), "1.00 kB");
  EXPECT_EQ(HumanBytes(999499), "999 kB");
  // 999.96 kB would round to 1000 kB, so the next unit is used.
  EXPECT_EQ(HumanBytes(999960), "1.00 MB");
  EXPECT_EQ(HumanBytes(2004100), "2.00 MB");
  // 5 * 2^50 = 5629499534213120; TB is the largest unit, so the number may pass a thousand here.
  EXPECT_EQ(HumanBytes(uint64_t{5} << 50), "5629 TB");
}

TEST(NetProgressText, RowPercentFollowsTheBytes) {
  EXPECT_EQ(RowPercentText("Downloading", DownloadPercent(1, 3)), "Downloading 33%");
  // A size of zero or below gives 0 instead of a division.
  EXPECT_EQ(DownloadPercent(0, 0), 0);
  EXPECT_EQ(DownloadPercent(50, -1), 0);
  EXPECT_EQ(DownloadPercent(7, 7), 100);
  EXPECT_EQ(DownloadPercent(3000000000, 4000000000), 75);
  // Values above 100 are held at 100.
  EXPECT_EQ(RowPercentText("正在安装", 140), "正在安装 100%");
}

}  // namespace
}  // namespace zantor
