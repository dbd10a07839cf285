// Content-Range values as the download worker reads them before continuing a
// partial package.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "online/http_exchange.h"

namespace zantor::online_detail {
namespace {

// Feeds a table of header values to ParseContentRange and compares each parsed range field by
// field with the expected one. Three forms are accepted: a range with its total, a range whose
// total is "*", and an unsatisfied range that gives just the total. The other rows must come back
// as an empty optional, so has_value() alone tells a caller whether there is a range to use.
TEST(ContentRangeTest, ParsesTheThreeFormsAndNothingElse) {
  struct Case {
    std::string value;
    // Empty where the value must be refused. The unsatisfied form expects first and last to be 0.
    std::optional<ContentRange> expected;
  };
  const std::vector<Case> cases = {
      {"bytes 100-199/200", ContentRange{false, 100, 199, 200}},
      {"bytes 0-0/1", ContentRange{false, 0, 0, 1}},
      {"Bytes 5-9/*", ContentRange{false, 5, 9, std::nullopt}},
      {"bytes */4096", ContentRange{true, 0, 0, 4096}},
      {"bytes 18446744073709551614-18446744073709551614/*",
       ContentRange{false, 18446744073709551614u, 18446744073709551614u, std::nullopt}},
      {"", std::nullopt},
      {"bytes", std::nullopt},
      {"bytes */*", std::nullopt},
      {"bytes 200-100/300", std::nullopt},  // last before first
      {"bytes 100-200/200", std::nullopt},  // last past the total
      {"bytes 100-/200", std::nullopt},
      {"bytes -100/200", std::nullopt},
      {"bytes 1 00-199/200", std::nullopt},
      {"bytes +1-199/200", std::nullopt},
      {"bytes 100-199/2x", std::nullopt},
      {"bytes 100-199", std::nullopt},
      {"items 100-199/200", std::nullopt},
      {"bytes 99999999999999999999-1/*", std::nullopt},  // does not fit
  };
  for (const Case& c : cases) {
    const std::optional<ContentRange> got = ParseContentRange(c.value);
    // Stops the test on a disagreement, because the checks below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << '"' << c.value << '"';
    if (!got) continue;
    EXPECT_EQ(got->unsatisfied, c.expected->unsatisfied) << c.value;
    EXPECT_EQ(got->first, c.expected->first) << c.value;
    EXPECT_EQ(got->last, c.expected->last) << c.value;
    EXPECT_EQ(got->total, c.expected->total) << c.value;
  }
}

}  // namespace
}  // namespace zantor::online_detail
