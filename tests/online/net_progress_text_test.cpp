#include "online/net_progress_text.h"

#include <gtest/gtest.h>

namespace zantor {
namespace {

const ProgressWords kWords{"Downloading", "Package",  " Received",
                           "Speed",       "%1 of %2", "%1 left",
                           "%1 min %2 s", "%1 s",     "Waiting for the server (%1 s)…"};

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
  int64_t present = 0;  // continued from a partial file
  int64_t stalled = 0;  // seconds without a byte
};

const RateCase kRateCases[] = {
    {"NoSecondYet", 4096, 20000, 0, "Downloading audi_V1.10_EN Package! 4 KB of 20 KB"},
    {"ClockWentBack", 10, 20, -1, "Downloading audi_V1.10_EN Package! 1 KB of 1 KB"},
    // A rate, but not yet a steady one: no time left.
    {"RateInOneUnit", 4194304, 20971520, 2,
     "Downloading audi_V1.10_EN Package! 4.0 MB of 20.0 MB, 2.0 MB/s"},
    {"SmallRate", 7, 5000, 1, "Downloading audi_V1.10_EN Package! 1 KB of 5 KB, 1 KB/s"},
    // Steady: 16 MB at 2 MB/s is 8 s, and the time left comes first so that
    // a narrow box never hides it; 1.5 GB at 1.2 MB/s rounds up to whole seconds.
    {"TimeLeft", 6291456, 23068672, 3,
     "Downloading audi_V1.10_EN Package! 8 s left, 6.0 MB of 22.0 MB, 2.0 MB/s"},
    {"MinutesLeft", 12000000, 1512000000, 10,
     "Downloading audi_V1.10_EN Package! 20 min 50 s left, 11.4 MB of 1,442.0 MB, 1.1 MB/s"},
    {"NothingLeft", 5000, 5000, 4, "Downloading audi_V1.10_EN Package! 5 KB of 5 KB, 2 KB/s"},
    // Byte counts past 2 GB are not cut to 32 bits.
    {"LargePackage", 3000000000, 4000000000, 0,
     "Downloading audi_V1.10_EN Package! 2,861.0 MB of 3,814.7 MB"},
    // Bytes already on disk count as received but were not fetched now.
    {"ContinuedRate", 60000, 80000, 2, "Downloading audi_V1.10_EN Package! 59 KB of 79 KB, 5 KB/s",
     50000},
    // No byte for five seconds: the rate and the time left say nothing now.
    {"StalledJustUnder", 6291456, 23068672, 9,
     "Downloading audi_V1.10_EN Package! 25 s left, 6.0 MB of 22.0 MB, 683 KB/s", 0, 4},
    {"Stalled", 6291456, 23068672, 9,
     "Downloading audi_V1.10_EN Package! 6.0 MB of 22.0 MB, Waiting for the server (5 s)…", 0, 5},
    {"StalledBeforeAByte", 0, 23068672, 0,
     "Downloading audi_V1.10_EN Package! 0 KB of 22.0 MB, Waiting for the server (12 s)…", 0, 12},
};

class DownloadProgressTextTest : public testing::TestWithParam<RateCase> {};

TEST_P(DownloadProgressTextTest, Formats) {
  const RateCase& c = GetParam();
  EXPECT_EQ(
      DownloadProgressText(kWords, Row(), c.received, c.size, c.elapsed, c.present, c.stalled),
      c.expected);
}

INSTANTIATE_TEST_SUITE_P(Forms, DownloadProgressTextTest, testing::ValuesIn(kRateCases),
                         [](const testing::TestParamInfo<RateCase>& info) {
                           return info.param.name;
                         });

TEST(NetProgressText, CountsLabelsAndInstallingLine) {
  EXPECT_EQ(CountText("Packages to update", 3), "Packages to update: 3");
  EXPECT_EQ(CountText("待升级数", 0), "待升级数: 0");
  EXPECT_EQ(PackageLabel(Row()), "audi_V1.10_EN");
  EXPECT_EQ(InstallingText("Package", "audi_V1.10_EN", "is being installed."),
            "Package audi_V1.10_EN is being installed.");
}

TEST(NetProgressText, PercentSignsInWordsStayLiteral) {
  ProgressWords words = kWords;
  words.downloading = "100%s";
  words.package = "%d";
  EXPECT_EQ(DownloadProgressText(words, Row(), 2000, 4000, 1),
            "100%s audi_V1.10_EN %d! 2 KB of 4 KB, 2 KB/s");
}

TEST(NetProgressText, RowPercentFollowsTheBytes) {
  EXPECT_EQ(RowPercentText("Downloading", DownloadPercent(1, 3)), "33% Downloading");
  EXPECT_EQ(DownloadPercent(0, 0), 0);
  EXPECT_EQ(DownloadPercent(50, -1), 0);
  EXPECT_EQ(DownloadPercent(7, 7), 100);
  EXPECT_EQ(DownloadPercent(3000000000, 4000000000), 75);
  EXPECT_EQ(RowPercentText("正在安装", 140), "100% 正在安装");
}

}  // namespace
}  // namespace zantor
