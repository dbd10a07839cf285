#include "core/size_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace zantor {
namespace {

struct SizeCase {
  int64_t bytes;
  const char* text;
};

TEST(SizeText, OneUnitThroughout) {
  const SizeCase cases[] = {
      {0, "0 KB"},
      {1, "1 KB"},  // never "0 KB" for a non-empty file
      {1023, "1 KB"},
      {1024, "1 KB"},
      {1025, "2 KB"},
      {512 * 1024, "512 KB"},
      {1024 * 1024 - 1, "1.0 MB"},  // 1024 KB rounded up is a megabyte
      {1024 * 1024, "1.0 MB"},
      {1024 * 1024 + 52'428, "1.0 MB"},
      {1024 * 1024 + 52'429, "1.1 MB"},
      {int64_t{300} * 1024 * 1024, "300.0 MB"},
      {int64_t{5} * 1024 * 1024 * 1024, "5,120.0 MB"},
      {-int64_t{165} * 1024 * 1024, "-165.0 MB"},
      {-1, "-1 KB"},
      {std::numeric_limits<int64_t>::min(), "-8,796,093,022,208.0 MB"},
  };
  for (const SizeCase& c : cases) EXPECT_EQ(SizeText(c.bytes), c.text) << c.bytes;
  EXPECT_EQ(SizeText(uint64_t{2} * 1024 * 1024), "2.0 MB");
  EXPECT_EQ(SizeText(std::numeric_limits<uint64_t>::max()), "17,592,186,044,416.0 MB");
}

TEST(SizeText, RatesUseTheSameUnits) {
  EXPECT_EQ(RateText(0), "0 KB/s");
  EXPECT_EQ(RateText(100'000), "98 KB/s");
  EXPECT_EQ(RateText(30 * 1024 * 1024), "30.0 MB/s");
}

}  // namespace
}  // namespace zantor
