/*
 * Checks how a reply of "name,version,language;" records turns into a SoftInfoResult, both when
 * ParseSoftInfo gets the whole text and when a SoftInfoStream is fed piece by piece. Short
 * rule-by-rule inputs run through one parameterized test, while inputs built around
 * kSoftInfoWindow have tests of their own. Results mostly pass through Items, which reduces them
 * to comparable Parsed values. A stream is read in a fixed order: Feed, then Finish, then
 * result().
 */
#include "online/softinfo_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zantor {
namespace {

// The three text fields of an item; the defaulted member-wise equality is what lets EXPECT_EQ
// compare whole vectors, order included.
struct Parsed {
  std::string name, version, language;
  bool operator==(const Parsed&) const = default;
};

// Also checks, for each item, that parsing leaves packageFile empty and row at -1. These are
// EXPECTs, so a mismatch fails the test yet the full list is still returned for comparison.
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

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// without it a failing case would be shown as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.title; }

class SoftInfoCases : public ::testing::TestWithParam<Case> {};

TEST_P(SoftInfoCases, ParsesRecords) {
  const Case& c = GetParam();
  SoftInfoResult result = ParseSoftInfo(c.data, c.deviceLanguage, 1252);
  EXPECT_FALSE(result.htmlReply);
  EXPECT_EQ(Items(result), c.expected);
}

// Titles become test names, so they must be unique and hold only letters, digits or underscores.
// Only the version is upper-cased: "x2.1" gives "X2.1". For ZuvuvoDora the device language
// decides: an EN device keeps the DE record and drops CN, a CN device keeps only CN out of CN, EN
// and PL, and a PL device keeps PL but not EN.
INSTANTIATE_TEST_SUITE_P(
    Records, SoftInfoCases,
    ::testing::Values(
        Case{"VersionUpperCased", "Audi,x2.1,EN;", "EN", {{"Audi", "X2.1", "EN"}}},
        Case{"TwoFieldsAndEmptyNameDropped", "Audi,V1.0;,V1.0,EN;", "EN", {}},
        Case{"FourthFieldIgnored", "Audi,V1.0,EN,extra;", "EN", {{"Audi", "V1.0", "EN"}}},
        // A line break joins the next name, which a control character then drops.
        Case{"LineBreakJoinsNextName", "Audi,V1,EN;\r\nBenz,V2,DE;", "EN", {{"Audi", "V1", "EN"}}},
        Case{"ControlCharactersDropped",
             "a\x1b[31m,V1,EN;b\x07,V1,EN;c,V\r1,EN;d,V1,E\nN;e\x7f,V1,EN;good,V1,EN;",
             "EN",
             {{"good", "V1", "EN"}}},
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

// The tag matches in any letter case, but only as exactly "<html>" at the very start: a leading
// space or "<html >" does not count.
TEST(SoftInfoParser, HtmlOnlyAtWindowStart) {
  EXPECT_TRUE(ParseSoftInfo("<HtMl><body>denied</body></html>", "EN", 1252).htmlReply);
  EXPECT_TRUE(ParseSoftInfo("<html>", "EN", 1252).items.empty());
  // The window after a record begins just after its ";", so a tag there counts.
  EXPECT_TRUE(ParseSoftInfo("Audi,V1,EN;<html>", "EN", 1252).htmlReply);
  // Here the tag sits four characters into the window, so it is ordinary text within the name and
  // the record is kept.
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
  // Guards the premise that records straddle several windows. The data is 5590 bytes long, so this
  // holds while the window is at most 1397 bytes; a larger one needs more records.
  ASSERT_GT(data.size(), 4 * kSoftInfoWindow);
  EXPECT_EQ(Items(ParseSoftInfo(data, "EN", 1252)), expected);
}

TEST(SoftInfoParser, HtmlAtALaterWindowStartEndsTheParse) {
  // The first window ends exactly at a ";"; the next one begins with a tag.
  std::string first = "Audi,V1,EN;";
  // Sized so that the 11-byte first record, the filler and its ";" fill one window exactly. The
  // filler has a single field and so yields no item.
  std::string filler(kSoftInfoWindow - first.size() - 1, 'x');
  std::string data = first + filler + ";" + "<html>" + "Benz,V1,EN;";
  ASSERT_EQ(first.size() + filler.size() + 1, kSoftInfoWindow);
  const SoftInfoResult result = ParseSoftInfo(data, "EN", 1252);
  EXPECT_TRUE(result.htmlReply);
  // Audi, parsed before the tag, stays in the result; Benz after it is never read.
  EXPECT_EQ(result.items.size(), 1u);
}

TEST(SoftInfoParser, OverlongRecordSkippedUpToItsSemicolon) {
  // The skipped record carries V1 and the one after it V2, which shows that parsing resumes right
  // after the first ";". The ten trailing B's have no ";" and give nothing.
  std::string data = std::string(1500, 'A') + ",V1,EN;Audi,V2,EN;" + std::string(10, 'B');
  EXPECT_EQ(Items(ParseSoftInfo(data, "EN", 1252)), (std::vector<Parsed>{{"Audi", "V2", "EN"}}));
  // Without any ";" after it, nothing more comes.
  EXPECT_TRUE(ParseSoftInfo(std::string(5000, 'A'), "EN", 1252).items.empty());
}

TEST(SoftInfoParser, BytesAboveAsciiUseTheCodePage) {
  // "大众" in code page 936; its trail bytes must not be upper-cased.
  const std::string gbk = "\xB4\xF3\xD6\xDA,v1.0\xB0\xE6,CN;";
  const SoftInfoResult result = ParseSoftInfo(gbk, "CN", 936);
  // Must be fatal, since items[0] is read next.
  ASSERT_EQ(result.items.size(), 1u);
  // Results are UTF-8 whatever the input code page: the two GBK characters of two bytes each
  // become three bytes each.
  EXPECT_EQ(result.items[0].name, "\xE5\xA4\xA7\xE4\xBC\x97");
  EXPECT_EQ(result.items[0].version, "V1.0\xE7\x89\x88");
  const SoftInfoResult latin = ParseSoftInfo("Caf\xE9,v1,FR;", "EN", 1252);
  ASSERT_EQ(latin.items.size(), 1u);
  EXPECT_EQ(latin.items[0].name, "Caf\xC3\xA9");
}

// Fed in pieces of any size, the stream parses as the whole list does.
TEST(SoftInfoStream, PiecesGiveTheWholeListsResult) {
  std::string data;
  for (int i = 0; i < 200; ++i) data += "vehicle" + std::to_string(i) + ",V1,EN;";
  data += std::string(1500, 'A') + ",V1,EN;Audi,V2,EN;";
  // The offset falls among the vehicle records, so the B's swell one of them past the window and
  // the skipping has to carry over between pieces.
  data.insert(2 * kSoftInfoWindow - 5, std::string(3000, 'B'));  // an overlong record midway
  data += "Benz,V3,DE;<html>";
  const std::vector<Parsed> whole = Items(ParseSoftInfo(data, "EN", 1252));
  // Keeps the comparison meaningful: two nearly empty lists would also be equal.
  ASSERT_GT(whole.size(), 150u);
  for (size_t piece : {size_t{1}, size_t{7}, size_t{1000}, kSoftInfoWindow, size_t{5000}}) {
    SoftInfoStream stream("EN", 1252);
    for (size_t at = 0; at < data.size(); at += piece) {
      // substr shortens the last piece to what remains, so data.size() need not be a multiple of
      // piece.
      ASSERT_TRUE(stream.Feed(std::string_view(data).substr(at, piece))) << piece;
    }
    stream.Finish();
    EXPECT_EQ(Items(stream.result()), whole) << "pieces of " << piece;
  }
}

// The bound, the optional third constructor argument, is inclusive: 11 records fit a bound of 11,
// while a bound of 10 sets tooManyRecords.
TEST(SoftInfoStream, MoreRecordsThanTheBoundAreRefused) {
  std::string data;
  for (int i = 0; i < 11; ++i) data += "v" + std::to_string(i) + ",V1,EN;";
  SoftInfoStream exact("EN", 1252, 11);
  EXPECT_TRUE(exact.Feed(data));
  exact.Finish();
  EXPECT_FALSE(exact.result().tooManyRecords);
  EXPECT_EQ(exact.result().items.size(), 11u);
  SoftInfoStream over("EN", 1252, 10);
  over.Feed(data);
  over.Finish();
  EXPECT_TRUE(over.result().tooManyRecords);
}

}  // namespace
}  // namespace zantor
