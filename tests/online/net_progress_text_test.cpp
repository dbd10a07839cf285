#include "online/net_progress_text.h"

#include <gtest/gtest.h>

namespace zantor {
namespace {

const ProgressWords kWords{"Downloading", "Package", " Received", "Speed"};

SoftwareRow Row() {
  SoftwareRow row;
  row.name = "audi";
  row.language = "EN";
  row.installed = "V1.00";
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
};

const RateCase kRateCases[] = {
    // Whole bytes per second first, then over 1000: 10999 / 2 = 5499 -> 5.50 KB.
    {"WholeBytesPerSecond", 10999, 20000, 2, "Downloading audi_V1.10_EN Package! Speed:5.50 KB"},
    {"BelowOneKilobyte", 999, 5000, 1, "Downloading audi_V1.10_EN Package! Speed:1.00 KB"},
    {"SmallRate", 7, 5000, 3, "Downloading audi_V1.10_EN Package! Speed:0.00 KB"},
    {"NoSecondYet", 4096, 20000, 0, "Downloading audi_V1.10 Package! Received:4096/20000 B"},
    {"ClockWentBack", 10, 20, -1, "Downloading audi_V1.10 Package! Received:10/20 B"},
    // Byte counts past 2 GB are not cut to 32 bits.
    {"LargePackage", 3000000000, 4000000000, 0,
     "Downloading audi_V1.10 Package! Received:3000000000/4000000000 B"},
    // Bytes already on disk count as received but were not fetched now.
    {"ContinuedRate", 60000, 80000, 2, "Downloading audi_V1.10_EN Package! Speed:5.00 KB", 50000},
    {"ContinuedBytes", 60000, 80000, 0, "Downloading audi_V1.10 Package! Received:60000/80000 B",
     50000},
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
  const ProgressWords words{"100%s", "%d", "%n", "%%"};
  EXPECT_EQ(DownloadProgressText(words, Row(), 2000, 4000, 1),
            "100%s audi_V1.10_EN %d! %%:2.00 KB");
}

}  // namespace
}  // namespace zantor
