/*
 * Pins down how INI profiles are looked up, decoded and edited, first on text in memory and then
 * on files in temporary folders. Two tables drive the parameterized suites: a lookup row goes
 * straight to FindProfileValue, while a write row is put on disk, edited through
 * WriteProfileString, compared byte for byte and then read again with FindProfileValue. Reader and
 * writer rules are therefore tied together, and a change to one can break rows of the other. The
 * plain tests cover what the rows leave out: code pages, defaults, file modes, links, refused
 * input and size limits.
 */
#include "platform/ini_profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/codepage.h"
#include "support/temp_dir.h"
#include "support/utf16_text.h"

namespace zantor {
namespace {

using test::ReadFile;
using test::TempDir;
using test::Utf16LeText;
using test::WriteFile;

// One row for the lookup suite. `text` is a whole profile as raw bytes, and `expected` keeps an
// absent key (nullopt) apart from a key that is present with an empty value.
struct LookupCase {
  std::string name;
  std::string text;
  std::string section;
  std::string key;
  std::optional<std::string> expected;
};

// Also used by the test of defaults, which counts on SW being here and on HW and the section OTHER
// being absent.
const std::string kDeviceCfg =
    "[SN]\r\nSN=ZT0012345678\r\n[CFG_INFO]\r\nlanguage=en\r\n[VERSION]\r\nSW=v02.13\r\n";

// Each name becomes part of a test name, so names must stay unique after punctuation and spaces
// turn into underscores. Rows with NUL bytes need the `s` suffix; a plain literal would be cut at
// its first NUL when it is converted to std::string.
std::vector<LookupCase> LookupCases() {
  using namespace std::string_literals;
  // A repeated section is searched too when the first one lacks the key: x=1 in [A] and k=later in
  // [a] gives "later", but with k in both the first value wins. Trimming comes before unquoting,
  // and unquoting before the cut: 2000 q's in quotes give 1023 q's, whereas cutting first would
  // leave an unmatched quote and 1022 q's.
  return {
      {"plain", kDeviceCfg, "VERSION", "SW", "v02.13"},
      {"section and key in other case", kDeviceCfg, "cfg_info", "LANGUAGE", "en"},
      {"missing key", kDeviceCfg, "VERSION", "HW", std::nullopt},
      {"missing section", kDeviceCfg, "NOPE", "SW", std::nullopt},
      {"key of another section", kDeviceCfg, "VERSION", "language", std::nullopt},
      {"LF line ends", "[A]\nk=1\n[B]\nk=2\n", "b", "K", "2"},
      {"no final newline", "[A]\nkey=last", "A", "key", "last"},
      {"value trimmed of spaces and tabs", "[A]\n  key \t=\t  two words \t \r\n", "A", "key",
       "two words"},
      {"empty value is present", "[CFG_INFO]\r\nlanguage=\r\n", "CFG_INFO", "language", ""},
      {"first key wins", "[A]\nk=first\nk=second\n", "A", "k", "first"},
      {"first section wins", "[A]\nk=first\n[a]\nk=second\n", "A", "k", "first"},
      {"key in a repeated section", "[A]\nx=1\n[B]\n[a]\nk=later\n", "A", "k", "later"},
      {"comment line is no key", "[A]\n;k=commented\nk=real\n", "A", "k", "real"},
      {"indented section header", "  [ A ]  \nk=v\n", "A", "k", "v"},
      {"header without bracket is no header", "[A\nk=v\n", "A", "k", std::nullopt},
      {"keys before any section", "k=v\n[A]\n", "A", "k", std::nullopt},
      {"equals in value", "[A]\nurl=a=b=c\n", "A", "url", "a=b=c"},
      {"UTF-8 BOM", "\xEF\xBB\xBF[CFG_INFO]\r\nlanguage=cn\r\n", "CFG_INFO", "language", "cn"},
      {"UTF-16LE BOM", Utf16LeText(u"[VER_INFO]\r\ntitle=\u5b9d\u9a6c BMW\r\n"), "VER_INFO",
       "title", "\xE5\xAE\x9D\xE9\xA9\xAC BMW"},
      {"GBK bytes kept", "[VER_INFO]\r\ntitle=\xB1\xA6\xC2\xED\r\n", "VER_INFO", "title",
       "\xB1\xA6\xC2\xED"},
      {"CP1252 bytes kept", "[VER_INFO]\ntitle=Citro\xEBn\n", "VER_INFO", "title", "Citro\xEBn"},
      {"invalid bytes in names", "[\xFF\xFE\x80]\n\xC3=v\n", "\xFF\xFE\x80", "\xC3", "v"},
      {"NUL ends the value", "[A]\nk=ab\0cd\n"s, "A", "k", "ab"},
      {"NUL in another line", "[A]\n\0\0\0\nk=v\n"s, "A", "k", "v"},
      {"stray CR is blank", "[A]\nk=v\r\r\n", "A", "k", "v"},
      {"CR only lines are one line", "[A]\rk=v\r", "A", "k", std::nullopt},
      {"non-ASCII letters compare exactly", "[\xC3\x84]\nk=v\n", "\xC3\xA4", "k", std::nullopt},
      {"value cut at 1023 bytes", "[A]\nk=" + std::string(5000, 'x') + "\n", "A", "k",
       std::string(1023, 'x')},
      {"key after a 100 kB line", "[A]\n" + std::string(100000, 'z') + "\nk=v\n", "A", "k", "v"},
      {"empty text", "", "A", "k", std::nullopt},
      {"double quotes dropped", "[CFG_INFO]\nlanguage=\"en\"\n", "CFG_INFO", "language", "en"},
      {"single quotes dropped", "[VERSION]\nSW='V02.10'\n", "VERSION", "SW", "V02.10"},
      {"quotes dropped after trimming", "[A]\nk =  \" a b \"  \n", "A", "k", " a b "},
      {"only one pair dropped", "[A]\nk=\"\"en\"\"\n", "A", "k", "\"en\""},
      {"empty quotes give empty", "[A]\nk=\"\"\n", "A", "k", ""},
      {"unmatched quote kept", "[A]\nk=\"en\n", "A", "k", "\"en"},
      {"mixed quotes kept", "[A]\nk=\"en'\n", "A", "k", "\"en'"},
      {"lone quote kept", "[A]\nk=\"\n", "A", "k", "\""},
      {"inner quotes kept", "[A]\nk=a \"b\"\n", "A", "k", "a \"b\""},
      {"quotes of a cut value", "[A]\nk=\"" + std::string(2000, 'q') + "\"\n", "A", "k",
       std::string(1023, 'q')},
  };
}

// Test names carry the case name; keep the listing free of byte dumps.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class ProfileLookup : public ::testing::TestWithParam<LookupCase> {};

// The optionals are compared as a whole, so an empty string returned for a missing key fails the
// row.
TEST_P(ProfileLookup, FindsValue) {
  const LookupCase& c = GetParam();
  EXPECT_EQ(FindProfileValue(c.text, c.section, c.key), c.expected);
}

// The rows are registered under the prefix Cases, giving names such as
// Cases/ProfileLookup.FindsValue/missing_key.
INSTANTIATE_TEST_SUITE_P(Cases, ProfileLookup, ::testing::ValuesIn(LookupCases()),
                         [](const auto& info) {
                           std::string name;
                           for (char ch : info.param.name) {
                             // gtest accepts just letters, digits and underscores here, so "no
                             // final newline" becomes no_final_newline. The cast matters because
                             // isalnum is undefined for negative char values.
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

// A plain TEST can share the name of the fixture above because the parameterized tests are
// registered as Cases/ProfileLookup, which is a different suite to gtest.
TEST(ProfileLookup, CodePageTitleDecodesAfterLookup) {
  // The reader hands out the file's bytes; the caller decodes them.
  const std::string gbk = "[VER_INFO]\r\ntitle=\xB1\xA6\xC2\xED\r\n";
  // The section and key are given in the other case on purpose, so the lookup must ignore case and
  // still hand back the four value bytes unchanged. ToUtf8 then turns them into six.
  auto title = FindProfileValue(gbk, "ver_info", "TITLE");
  ASSERT_TRUE(title);
  EXPECT_EQ(ToUtf8(*title, 936), "\xE5\xAE\x9D\xE9\xA9\xAC");
}

// The same title saved in an 8-bit code page, in UTF-16LE and in UTF-8 with a
// byte-order mark reads as the same text: a Unicode file is never decoded
// from the code page again.
TEST(ProfileText, SameTitleInEveryEncoding) {
  // `codePage` is passed for each row, but it may affect only the rows with 8-bit bytes. For the
  // UTF-16LE and UTF-8 BOM rows the result must not depend on it.
  struct Case {
    const char* what;
    std::string file;
    int codePage;
    std::string title;
  };
  const std::string benz = "B\xC3\xA9nz";                  // Bénz
  const std::string chinese = "\xE5\xA5\x94\xE9\xA9\xB0";  // 奔驰
  const Case cases[] = {
      {"1252 bytes", "[VER_INFO]\r\ntitle=B\xE9nz\r\n", 1252, benz},
      {"1252 UTF-16LE", Utf16LeText(u"[VER_INFO]\r\ntitle=B\u00E9nz\r\n"), 1252, benz},
      {"1252 UTF-8 BOM", "\xEF\xBB\xBF[VER_INFO]\r\ntitle=" + benz + "\r\n", 1252, benz},
      {"936 bytes", "[VER_INFO]\r\ntitle=\xB1\xBC\xB3\xDB\r\n", 936, chinese},
      {"936 UTF-16LE", Utf16LeText(u"[VER_INFO]\r\ntitle=\u5954\u9A70\r\n"), 936, chinese},
      {"936 UTF-16LE quoted", Utf16LeText(u"[VER_INFO]\r\ntitle=\"\u5954\u9A70\"\r\n"), 936,
       chinese},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindProfileText(c.file, "VER_INFO", "title", c.codePage), c.title) << c.what;
  }
  // A missing section gives nullopt in a Unicode file as well, not an empty title.
  EXPECT_EQ(FindProfileText(Utf16LeText(u"[A]\r\n"), "VER_INFO", "title", 1252), std::nullopt);

  TempDir dir;
  WriteFile(dir.path() / "cfg_cn.ini", Utf16LeText(u"[VER_INFO]\r\ntitle=\u5954\u9A70\r\n"));
  EXPECT_EQ(GetProfileText(dir.path() / "cfg_cn.ini", "VER_INFO", "title", "", 936), chinese);
  // The default is UTF-8 already and must come back untouched. Its bytes C3 A9 also form a valid
  // pair in code page 936, so decoding it like file text would give another character without any
  // error.
  const std::string fallback = "caf\xC3\xA9";  // café
  EXPECT_EQ(GetProfileText(dir.path() / "none.ini", "VER_INFO", "title", fallback, 936), fallback);
}

// A Unicode value is cut at 1023 characters, never inside one.
TEST(ProfileText, LongUnicodeValueIsCutAtWholeCharacters) {
  const std::u16string longTitle(1500, u'\u5954');
  const auto title =
      FindProfileText(Utf16LeText(u"[A]\r\nk=" + longTitle + u"\r\n"), "A", "k", 1252);
  ASSERT_TRUE(title);
  // The limit counts UTF-16 units here, not UTF-8 bytes. Each of these characters takes three
  // bytes in UTF-8, so the kept 1023 characters are 3069 bytes, while a cut at 1023 bytes would
  // leave only 341 of them.
  EXPECT_EQ(Utf8ToUtf16(*title), longTitle.substr(0, kProfileValueMax));

  // "ab" and then pairs: unit 1023 would be the first half of a pair.
  std::u16string emoji;
  // Each emoji is a surrogate pair, so 600 of them make 1200 units and the whole value is 1202
  // units long, well past the limit.
  for (int i = 0; i < 600; ++i) emoji += u"\U0001F600";
  const auto cut = FindProfileText(Utf16LeText(u"[A]\r\nk=ab" + emoji + u"\r\n"), "A", "k", 1252);
  ASSERT_TRUE(cut);
  // "ab" takes 2 units and 510 whole pairs take 1020, which makes 1022. One more unit would still
  // fit the limit of 1023 but would be half a pair, so the value ends one unit short.
  EXPECT_EQ(Utf8ToUtf16(*cut), u"ab" + emoji.substr(0, 1020));
}

TEST(GetProfileString, DefaultWhenFileSectionOrKeyMissing) {
  TempDir dir;
  const auto file = dir.path() / "cfg.ini";
  // The file does not exist at this point, so this call has to stay ahead of WriteFile.
  EXPECT_EQ(GetProfileString(file, "VERSION", "SW", "V01.00"), "V01.00");
  WriteFile(file, kDeviceCfg);
  EXPECT_EQ(GetProfileString(file, "VERSION", "SW", "V01.00"), "v02.13");
  EXPECT_EQ(GetProfileString(file, "VERSION", "HW", "none"), "none");
  EXPECT_EQ(GetProfileString(file, "OTHER", "SW", "V01.00"), "V01.00");
  // A folder in place of the file reads as missing.
  EXPECT_EQ(GetProfileString(dir.path(), "VERSION", "SW", "dflt"), "dflt");
}

// One row for the write suite. `before` and `after` are complete file contents, so line ends,
// blank lines and byte-order marks are part of what is checked.
struct WriteCase {
  std::string name;
  std::string before;
  std::string section;
  std::string key;
  std::string value;
  std::string after;
};

// A new key goes after the last non-blank line of its section, so blank lines before the next
// header stay where they are. Added lines take the line end the file already uses, and an empty
// file gets CRLF. A new section is set off by one blank line, unless the file was empty.
std::vector<WriteCase> WriteCases() {
  // In the first row the old value is all of "OLDSERIAL   ; x", because a semicolon starts a
  // comment only at the start of a line; the spelling of the key and the spaces around the equals
  // sign stay. With repeated sections an existing key is replaced wherever it is found, as in
  // [sn], and only a key found nowhere is added to the first section.
  return {
      {"replace in place keeps everything else",
       "; device\r\n[SN]\r\nSN = OLDSERIAL   ; x\r\n\r\n[CFG_INFO]\r\nlanguage=cn\r\n", "sn", "sn",
       "ZT0099", "; device\r\n[SN]\r\nSN = ZT0099\r\n\r\n[CFG_INFO]\r\nlanguage=cn\r\n"},
      {"replace an empty value", "[SN]\nSN=\n[B]\n", "SN", "SN", "X1", "[SN]\nSN=X1\n[B]\n"},
      {"add key at end of section before blank lines", "[SN]\r\nA=1\r\n\r\n[B]\r\nb=2\r\n", "SN",
       "SN", "X", "[SN]\r\nA=1\r\nSN=X\r\n\r\n[B]\r\nb=2\r\n"},
      {"add key to empty last section without newline", "[A]\nk=v\n[SN]", "SN", "SN", "X",
       "[A]\nk=v\n[SN]\nSN=X\n"},
      {"add key to last section without final newline", "[SN]\r\nA=1", "SN", "SN", "X",
       "[SN]\r\nA=1\r\nSN=X\r\n"},
      {"add key after a stray CR at the end", "[SN]\r\nA=1\r", "SN", "SN", "X",
       "[SN]\r\nA=1\r\r\nSN=X\r\n"},
      {"add section at end with LF", "[A]\nk=v\n", "SN", "SN", "X", "[A]\nk=v\n\n[SN]\nSN=X\n"},
      {"add section at end with CRLF", "[A]\r\nk=v", "SN", "SN", "X",
       "[A]\r\nk=v\r\n\r\n[SN]\r\nSN=X\r\n"},
      {"empty file gets CRLF", "", "SN", "SN", "X", "[SN]\r\nSN=X\r\n"},
      {"first of repeated sections", "[SN]\nA=1\n[B]\n[SN]\nC=3\n", "SN", "SN", "X",
       "[SN]\nA=1\nSN=X\n[B]\n[SN]\nC=3\n"},
      {"key found in repeated section", "[SN]\nA=1\n[sn]\nSN=old\n", "SN", "SN", "new",
       "[SN]\nA=1\n[sn]\nSN=new\n"},
      {"bytes of other code pages survive", "[T]\r\ntitle=\xB1\xA6\xC2\xED\r\nk=\xEB\x81\r\n", "T",
       "k", "\xE9", "[T]\r\ntitle=\xB1\xA6\xC2\xED\r\nk=\xE9\r\n"},
      {"UTF-8 BOM kept", "\xEF\xBB\xBF[A]\nk=1\n", "A", "k", "2", "\xEF\xBB\xBF[A]\nk=2\n"},
      {"UTF-16LE stays UTF-16LE", Utf16LeText(u"[A]\r\nk=1\r\n"), "A", "k", "\xE5\xAE\x9D",
       Utf16LeText(u"[A]\r\nk=\u5b9d\r\n")},
  };
}

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// WriteCase.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class ProfileWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ProfileWrite, EditsOnlyWhatItMust) {
  const WriteCase& c = GetParam();
  TempDir dir;
  const auto file = dir.path() / "cfg.ini";
  WriteFile(file, c.before);
  ASSERT_TRUE(WriteProfileString(file, c.section, c.key, c.value));
  EXPECT_EQ(ReadFile(file), c.after);
  // Reading the key back shows that the lookup finds what was written, also when the row names the
  // section in another case than the file does, as with "sn" and [SN].
  EXPECT_EQ(FindProfileValue(ReadFile(file), c.section, c.key), c.value);
}

// The same naming rule as for the lookup rows applies: two names that differ only in punctuation
// would collide.
INSTANTIATE_TEST_SUITE_P(Cases, ProfileWrite, ::testing::ValuesIn(WriteCases()),
                         [](const auto& info) {
                           std::string name;
                           for (char ch : info.param.name) {
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

TEST(ProfileWriteFile, CreatesMissingFileWithCrlf) {
  TempDir dir;
  const auto file = dir.path() / "new.ini";
  ASSERT_TRUE(WriteProfileString(file, "SN", "SN", "ZT1"));
  EXPECT_EQ(ReadFile(file), "[SN]\r\nSN=ZT1\r\n");
  // The second write finds the section made by the first one and appends to it instead of starting
  // another [SN].
  ASSERT_TRUE(WriteProfileString(file, "SN", "other", "2"));
  EXPECT_EQ(ReadFile(file), "[SN]\r\nSN=ZT1\r\nother=2\r\n");
}

TEST(ProfileWriteFile, ReadOnlyFileFailsAndStaysUntouched) {
  TempDir dir;
  const auto file = dir.path() / "cfg.ini";
  WriteFile(file, "[SN]\r\nSN=OLD\r\n");
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  // The folder is still writable, and on POSIX that is enough to rename a new file over this one.
  // The write therefore has to respect the mode of the file itself, not just succeed where the
  // folder allows it.
  EXPECT_FALSE(WriteProfileString(file, "SN", "SN", "NEW"));
  EXPECT_EQ(ReadFile(file), "[SN]\r\nSN=OLD\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ProfileWriteFile, KeepsModeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const auto file = dir.path() / "cfg.ini";
  WriteFile(file, "[A]\nk=1\n");
  // A fresh file gets 0644 under the common umask 022, so 0640 reveals a write that replaces the
  // file without carrying its mode over.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_TRUE(WriteProfileString(file, "A", "k", "2"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// Renaming a new file onto the given path would replace the link and leave real.ini with its old
// text. The two checks at the end catch one half of that each.
TEST(ProfileWriteFile, WritesThroughSymbolicLink) {
  TempDir dir;
  const auto real = dir.path() / "real.ini";
  const auto link = dir.path() / "link.ini";
  WriteFile(real, "[A]\nk=1\n");
  std::filesystem::create_symlink(real, link);
  ASSERT_TRUE(WriteProfileString(link, "A", "k", "2"));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadFile(real), "[A]\nk=2\n");
}

TEST(ProfileWriteFile, MissingFolderFails) {
  TempDir dir;
  // A missing file is created, as shown above, but a missing parent folder is an error.
  EXPECT_FALSE(WriteProfileString(dir.path() / "no" / "cfg.ini", "SN", "SN", "X"));
}

// Each of these arguments would change the structure of the file. The first value would add a
// section of its own, "SN]" would end the header early, and the key "S=N" would be read back as
// key S with value "N=X".
TEST(ProfileWriteFile, LineBreaksInNamesOrValueAreRefused) {
  TempDir dir;
  const auto file = dir.path() / "cfg.ini";
  WriteFile(file, "[SN]\nSN=OLD\n");
  EXPECT_FALSE(WriteProfileString(file, "SN", "SN", "X\r\n[CFG_INFO]\r\nlanguage=xx"));
  EXPECT_FALSE(WriteProfileString(file, "S\nN", "SN", "X"));
  EXPECT_FALSE(WriteProfileString(file, "SN", "S\rN", "X"));
  EXPECT_FALSE(WriteProfileString(file, "SN]", "SN", "X"));
  EXPECT_FALSE(WriteProfileString(file, "SN", "S=N", "X"));
  // The calls all share one file, so this single comparison covers every refusal above.
  EXPECT_EQ(ReadFile(file), "[SN]\nSN=OLD\n");
}

// Only the first part of a file larger than the bound is read, so writing it
// back would cut it: such a file is left as it is.
TEST(ProfileWriteFile, FileLargerThanTheBoundIsNotWritten) {
  TempDir dir;
  const auto file = dir.path() / "cfg.ini";
  // SN stands before the filler and so lies within the bound, while k=v lies beyond it. The lookup
  // at the end can therefore still find OLD although the write is refused.
  const std::string text = "[SN]\r\nSN=OLD\r\n" + std::string(kProfileFileMax, ';') + "\r\nk=v\r\n";
  WriteFile(file, text);
  EXPECT_FALSE(WriteProfileString(file, "SN", "SN", "NEW"));
  EXPECT_EQ(ReadFile(file), text);
  EXPECT_EQ(GetProfileString(file, "SN", "SN", ""), "OLD");
}

TEST(ProfileWriteFile, ValueWithHundredKilobyteLines) {
  TempDir dir;
  const auto file = dir.path() / "big.ini";
  // The same text serves as a line to be kept and as the new value, so a fixed line buffer in
  // either path would show up as a cut.
  const std::string big(100000, 'q');
  WriteFile(file, "[A]\r\nbig=" + big + "\r\nk=1\r\n");
  ASSERT_TRUE(WriteProfileString(file, "A", "k", big));
  EXPECT_EQ(ReadFile(file), "[A]\r\nbig=" + big + "\r\nk=" + big + "\r\n");
  // Reading cuts, writing does not.
  EXPECT_EQ(GetProfileString(file, "A", "k", ""), big.substr(0, kProfileValueMax));
}

}  // namespace
}  // namespace zantor
