#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zantor {
namespace {

struct ConversionCase {
  int codePage;
  std::string bytes;  // in the code page
  std::string utf8;
};

// Pairs that convert both ways unchanged.
std::vector<ConversionCase> RoundTripCases() {
  return {
      {936, "\xB1\xA6\xC2\xED BMW", "\xE5\xAE\x9D\xE9\xA9\xAC BMW"},              // 宝马 BMW
      {950, "\xC4\x5F\xB0\xA8", "\xE5\xAF\xB6\xE9\xA6\xAC"},                      // 寶馬
      {932, "\x83\x67\x83\x88\x83\x5E", "\xE3\x83\x88\xE3\x83\xA8\xE3\x82\xBF"},  // トヨタ
      {1252, "Citro\xEBn \x80", "Citro\xC3\xABn \xE2\x82\xAC"},                   // Citroën €
      {1250,
       "\x8A"
       "koda",
       "\xC5\xA0koda"},                                                // Škoda
      {1251, "\xCB\xE0\xE4\xE0", "\xD0\x9B\xD0\xB0\xD0\xB4\xD0\xB0"},  // Лада
      {1256, "\xC8", "\xD8\xA8"},                                      // ب
      {1252, "plain ASCII", "plain ASCII"},
      {65001, "\xE2\x82\xAC", "\xE2\x82\xAC"},
  };
}

TEST(Codepage, ConvertsBothWays) {
  for (const ConversionCase& c : RoundTripCases()) {
    SCOPED_TRACE(c.codePage);
    EXPECT_EQ(ToUtf8(c.bytes, c.codePage), c.utf8);
    EXPECT_EQ(FromUtf8(c.utf8, c.codePage), c.bytes);
  }
}

// ASCII text is passed through without a converter; the converters agree.
TEST(Codepage, AsciiIsTheSameInEveryCodePage) {
  std::string ascii;
  for (int c = 1; c < 0x80; ++c) ascii += static_cast<char>(c);
  for (int codePage : {0, 874, 932, 936, 949, 950, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257,
                       1258, 20127, 28591, 54936, 65001}) {
    SCOPED_TRACE(codePage);
    EXPECT_EQ(ToUtf8(ascii, codePage), ascii);
    EXPECT_EQ(FromUtf8(ascii, codePage), ascii);
    // One byte above ASCII sends the text through the converter.
    EXPECT_EQ(ToUtf8(ascii + "\xA0", codePage).substr(0, ascii.size()), ascii);
    EXPECT_EQ(FromUtf8(ascii + "\xC2\xA0", codePage).substr(0, ascii.size()), ascii);
  }
}

TEST(Codepage, InvalidBytesBecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  // A GBK lead byte at the end has no trail byte.
  EXPECT_EQ(ToUtf8("ab\xB1", 936), "ab" + fffd);
  // 0xFF is no GBK lead byte; decoding carries on after it.
  EXPECT_EQ(ToUtf8("\xFF"
                   "A\xB1\xA6",
                   936),
            fffd + "A\xE5\xAE\x9D");
  // 0x81 is undefined in 1252.
  EXPECT_EQ(ToUtf8("x\x81y", 1252), "x" + fffd + "y");
  EXPECT_EQ(ToUtf8("\xC3", 65001), fffd);
  EXPECT_EQ(ToUtf8(std::string("a\0b", 3), 1252), std::string("a\0b", 3));
}

TEST(Codepage, UnconvertibleCharactersBecomeQuestionMarks) {
  // One "?" per character, whatever its UTF-8 length.
  EXPECT_EQ(FromUtf8("\xE5\xAE\x9D"
                     "BMW",
                     1252),
            "?BMW");
  EXPECT_EQ(FromUtf8("a\xF0\x9F\x9A\x97"
                     "b",
                     936),
            "a?b");  // a car emoji
  EXPECT_EQ(FromUtf8("\xD0\x9B"
                     "ada",
                     1250),
            "?ada");
  // Invalid UTF-8 input: one "?" per bad byte.
  EXPECT_EQ(FromUtf8("x\xFFy\xC3", 1252), "x?y?");
  EXPECT_EQ(FromUtf8("x\xFFy", 65001), "x?y");
}

TEST(Codepage, LongTextsCrossTheConversionBuffer) {
  std::string bytes;
  std::string utf8;
  for (int i = 0; i < 5000; ++i) {
    bytes += "\xB1\xA6";
    utf8 += "\xE5\xAE\x9D";
  }
  EXPECT_EQ(ToUtf8(bytes, 936), utf8);
  EXPECT_EQ(FromUtf8(utf8, 936), bytes);
}

TEST(Codepage, AnsiCodePageTable) {
  const std::vector<std::pair<uint16_t, int>> cases = {
      {2052, 936},  {1028, 950},  {3076, 950},   {4100, 936},  {1041, 932},  {1049, 1251},
      {1029, 1250}, {1045, 1250}, {14337, 1256}, {1025, 1256}, {1065, 1256}, {1066, 1258},
      {1033, 1252}, {2057, 1252}, {1031, 1252},  {1036, 1252}, {1043, 1252}, {1040, 1252},
      {1034, 1252}, {1030, 1252}, {1042, 949},   {1032, 1253}, {1055, 1254}, {0, 1252},
  };
  for (auto [languageId, codePage] : cases) {
    EXPECT_EQ(AnsiCodePageOf(languageId), codePage) << languageId;
  }
}

TEST(Codepage, Utf16Conversions) {
  EXPECT_EQ(Utf8ToUtf16("A\xC3\xA4\xE5\xAE\x9D\xF0\x9F\x9A\x97"),
            (std::u16string{u'A', 0x00E4, 0x5B9D, 0xD83D, 0xDE97}));
  EXPECT_EQ(Utf16ToUtf8(std::u16string{u'A', 0x00E4, 0x5B9D, 0xD83D, 0xDE97}),
            "A\xC3\xA4\xE5\xAE\x9D\xF0\x9F\x9A\x97");
  // Invalid UTF-8: stray continuation, overlong form, encoded surrogate, cut sequence.
  EXPECT_EQ(Utf8ToUtf16("\x80"), u"\uFFFD");
  EXPECT_EQ(Utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");
  EXPECT_EQ(Utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(Utf8ToUtf16("a\xE5\xAE"), u"a\uFFFD\uFFFD");
  // Lone surrogates.
  EXPECT_EQ(Utf16ToUtf8(std::u16string{0xD800, u'x'}), "\xEF\xBF\xBDx");
  EXPECT_EQ(Utf16ToUtf8(std::u16string{0xDC00}), "\xEF\xBF\xBD");
}

TEST(Codepage, AsciiCaseOnly) {
  EXPECT_EQ(AsciiUpper("velmora cfg_en.ini \xC3\xA4"), "VELMORA CFG_EN.INI \xC3\xA4");
  EXPECT_EQ(AsciiLower("VELMORA \xC3\x84"), "velmora \xC3\x84");
  EXPECT_TRUE(EqualsNoCase("Cfg.Ini", "CFG.INI"));
  EXPECT_FALSE(EqualsNoCase("cfg.ini", "cfg.in"));
  EXPECT_FALSE(EqualsNoCase("\xC3\xA4", "\xC3\x84"));  // ä / Ä are not ASCII
  EXPECT_FALSE(EqualsNoCase("[", "{"));                // differ by the case bit, not letters
  EXPECT_TRUE(EqualsNoCase("", ""));
}

}  // namespace
}  // namespace zantor
