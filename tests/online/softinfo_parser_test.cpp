#include "online/softinfo_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zantor {
namespace {

struct Parsed {
  std::string name, version, language;
  bool operator==(const Parsed&) const = default;
};

std::vector<Parsed> Items(const SoftInfoResult& result) {
  std::vector<Parsed> out;
  for (const auto& item : result.items) {
    EXPECT_TRUE(item.packageFile.empty());
    EXPECT_EQ(item.row, -1);
    out.push_back({item.name, item.version, item.language});
  }
  return out;
}

struct Case {
  const char* title;
  std::string data;
  std::string deviceLanguage;
  std::vector<Parsed> expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.title; }

class SoftInfoCases : public ::testing::TestWithParam<Case> {};

TEST_P(SoftInfoCases, ParsesRecords) {
  const Case& c = GetParam();
  SoftInfoResult result = ParseSoftInfo(c.data, c.deviceLanguage, 1252);
  EXPECT_FALSE(result.htmlReply);
  EXPECT_EQ(Items(result), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Records, SoftInfoCases,
    ::testing::Values(
        Case{"VersionUpperCased", "Audi,x2.1,EN;", "EN", {{"Audi", "X2.1", "EN"}}},
        Case{"TwoFieldsAndEmptyNameDropped", "Audi,V1.0;,V1.0,EN;", "EN", {}},
        Case{"FourthFieldIgnored", "Audi,V1.0,EN,extra;", "EN", {{"Audi", "V1.0", "EN"}}},
        Case{"LineBreakJoinsNextName",
             "Audi,V1,EN;\r\nBenz,V2,DE;",
             "EN",
             {{"Audi", "V1", "EN"}, {"\r\nBenz", "V2", "DE"}}},
        Case{"NothingTrimmed", " Audi , v1 ,EN ;", "EN", {{" Audi ", " V1 ", "EN "}}},
        Case{"UnfinishedRecordIgnored", "Audi,V1,EN;Benz,V2,DE", "EN", {{"Audi", "V1", "EN"}}},
        Case{"DisplayAndToolDropped",
             "TarnisDisplay,V1,EN;Update Tool,V1,EN;update tool,V1,EN;UPDATE TOOL,V1,EN;",
             "EN",
             {{"UPDATE TOOL", "V1", "EN"}}},
        Case{"DeviceSoftwareOtherLanguage",
             "ZuvuvoDora,V1,DE;ZuvuvoDora,V1,CN;",
             "EN",
             {{"ZuvuvoDora", "V1", "DE"}}},
        Case{"DeviceSoftwareOnChineseDevice",
             "ZuvuvoDora,V1,CN;ZuvuvoDora,V1,EN;ZuvuvoDora,V1,PL;",
             "CN",
             {{"ZuvuvoDora", "V1", "CN"}}},
        Case{"DeviceSoftwareOnPolishDevice",
             "ZuvuvoDora,V1,EN;ZuvuvoDora,V1,PL;",
             "PL",
             {{"ZuvuvoDora", "V1", "PL"}}},
        Case{"DeviceSoftwareNameIsCaseSensitive",
             "zuvuvodora,V1,CN;",
             "EN",
             {{"zuvuvodora", "V1", "CN"}}},
        Case{"PathNamesDropped",
             "../x,V1,EN;a/b,V1,EN;a\\b,V1,EN;.,V1,EN;..,V1,EN;ok,..,EN;ok,V/1,EN;ok,V1,.;"
             "ok,V1,E\\N;good,V1,EN;",
             "EN",
             {{"good", "V1", "EN"}}},
        Case{"DotsInsideNamesKept",
             "a.b,V1.0,EN;...,V1,EN;",
             "EN",
             {{"a.b", "V1.0", "EN"}, {"...", "V1", "EN"}}},
        Case{"EmptyReply", "", "EN", {}}),
    [](const auto& info) { return info.param.title; });

TEST(SoftInfoParser, HtmlOnlyAtWindowStart) {
  EXPECT_TRUE(ParseSoftInfo("<HtMl><body>denied</body></html>", "EN", 1252).htmlReply);
  EXPECT_TRUE(ParseSoftInfo("<html>", "EN", 1252).items.empty());
  // The window after a record begins just after its ";", so a tag there counts.
  EXPECT_TRUE(ParseSoftInfo("Audi,V1,EN;<html>", "EN", 1252).htmlReply);
  const SoftInfoResult inside = ParseSoftInfo("Audi<html>,V1,EN;", "EN", 1252);
  EXPECT_FALSE(inside.htmlReply);
  EXPECT_EQ(inside.items.size(), 1u);
  EXPECT_FALSE(ParseSoftInfo("<html >Audi,V1,EN;", "EN", 1252).htmlReply);
  EXPECT_FALSE(ParseSoftInfo(" <html>", "EN", 1252).htmlReply);
}

TEST(SoftInfoParser, RecordsAcrossWindowBoundaries) {
  std::string data;
  std::vector<Parsed> expected;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "vehicle" + std::to_string(i);
    const std::string version = "V" + std::to_string(i % 7) + ".0";
    data += name + "," + version + ",EN;";
    expected.push_back({name, version, "EN"});
  }
  ASSERT_GT(data.size(), 4 * kSoftInfoWindow);
  EXPECT_EQ(Items(ParseSoftInfo(data, "EN", 1252)), expected);
}

TEST(SoftInfoParser, HtmlAtALaterWindowStartEndsTheParse) {
  // The first window ends exactly at a ";"; the next one begins with a tag.
  std::string first = "Audi,V1,EN;";
  std::string filler(kSoftInfoWindow - first.size() - 1, 'x');
  std::string data = first + filler + ";" + "<html>" + "Benz,V1,EN;";
  ASSERT_EQ(first.size() + filler.size() + 1, kSoftInfoWindow);
  const SoftInfoResult result = ParseSoftInfo(data, "EN", 1252);
  EXPECT_TRUE(result.htmlReply);
  EXPECT_EQ(result.items.size(), 1u);
}

TEST(SoftInfoParser, OverlongRecordSkippedUpToItsSemicolon) {
  std::string data = std::string(1500, 'A') + ",V1,EN;Audi,V2,EN;" + std::string(10, 'B');
  EXPECT_EQ(Items(ParseSoftInfo(data, "EN", 1252)), (std::vector<Parsed>{{"Audi", "V2", "EN"}}));
  // Without any ";" after it, nothing more comes.
  EXPECT_TRUE(ParseSoftInfo(std::string(5000, 'A'), "EN", 1252).items.empty());
}

TEST(SoftInfoParser, BytesAboveAsciiUseTheCodePage) {
  // "大众" in code page 936; its trail bytes must not be upper-cased.
  const std::string gbk = "\xB4\xF3\xD6\xDA,v1.0\xB0\xE6,CN;";
  const SoftInfoResult result = ParseSoftInfo(gbk, "CN", 936);
  ASSERT_EQ(result.items.size(), 1u);
  EXPECT_EQ(result.items[0].name, "\xE5\xA4\xA7\xE4\xBC\x97");
  EXPECT_EQ(result.items[0].version, "V1.0\xE7\x89\x88");
  const SoftInfoResult latin = ParseSoftInfo("Caf\xE9,v1,FR;", "EN", 1252);
  ASSERT_EQ(latin.items.size(), 1u);
  EXPECT_EQ(latin.items[0].name, "Caf\xC3\xA9");
}

}  // namespace
}  // namespace zantor
