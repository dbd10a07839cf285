/*
 * Feeds byte strings from HeaderBytes to the header readers, either straight into
 * ParsePackageHeader or through a file into ReadPackageHeader, LoadPackageHeader and
 * WriteLanguageConfig. With n data bytes the layout is 52 fixed bytes, the data block, a checksum
 * byte, a spare byte, a two-byte configuration length and the configuration block, so the archive
 * starts at 56 + n + the configuration size. Many expected offsets below follow from that sum. The
 * second fixture builds on the first and adds a target folder for the language file.
 */
#include "install/package_header.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "package_fixture.h"
#include "support/temp_dir.h"

namespace zantor {
namespace {

using test::HeaderBytes;
using test::HeaderFields;
using test::ModeOf;
using test::ReadBytes;
using test::TempDir;
using test::WriteBytes;

// The \x06 escape ends at the space; a hex digit right after it would be read as part of the
// escape. The bytes are compared but not unpacked, so they need not form a whole archive.
const std::string kArchiveTail = "PK\x05\x06 archive bytes";

class PackageHeaderTest : public ::testing::Test {
 protected:
  // Calls with the default name share one p.zip, each replacing the last, so a test that needs
  // several packages at once passes its own names.
  std::filesystem::path Write(const std::string& bytes, const std::string& name = "p.zip") {
    std::filesystem::path path = dir_.path() / name;
    WriteBytes(path, bytes);
    return path;
  }
  bool Read(const std::string& bytes, std::string& info) {
    return ReadPackageHeader(Write(bytes), info);
  }

  TempDir dir_;
};

TEST_F(PackageHeaderTest, ValidHeaderYieldsInfoTextAndEveryField) {
  HeaderFields f;
  f.languageCode = "de";
  f.checkValue = 1234;
  // Seven UTF-16 units, the last two outside ASCII. Each of those two becomes three UTF-8 bytes in
  // the expected text.
  f.infoText = u"Benz \u5954\u9a70";
  f.ansiText = "ansi text";
  f.dataBlock = "opaque data";
  f.spareByte = 0x5a;
  f.configBlock = "[VER_INFO]\r\ntitle=Benz\r\n";
  std::string bytes = HeaderBytes(f) + kArchiveTail;

  std::string info = "old";
  ASSERT_TRUE(ReadPackageHeader(Write(bytes), info));
  EXPECT_EQ(info, "Benz \xe5\xa5\x94\xe9\xa9\xb0");

  auto parsed = ParsePackageHeader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->languageCode, "de");
  EXPECT_EQ(parsed->checkValue, 1234u);
  EXPECT_EQ(parsed->infoText, info);
  // The ANSI field keeps its NUL padding, here 9 characters and 11 NULs, while infoText comes back
  // without any.
  EXPECT_EQ(parsed->ansiText, std::string("ansi text") + std::string(11, '\0'));
  EXPECT_EQ(parsed->dataLength, 11u);
  EXPECT_EQ(std::string(parsed->dataBlock.begin(), parsed->dataBlock.end()), "opaque data");
  EXPECT_EQ(parsed->spareByte, 0x5a);
  ASSERT_TRUE(parsed->hasConfig);
  EXPECT_EQ(parsed->configLength, f.configBlock.size());
  EXPECT_EQ(parsed->configBlock, f.configBlock);
  // 56 + 11 + 24 = 91 for this header.
  EXPECT_EQ(parsed->archiveOffset, 56 + 11 + f.configBlock.size());
  EXPECT_EQ(bytes.substr(parsed->archiveOffset), kArchiveTail);

  auto loaded = LoadPackageHeader(Write(bytes));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->configBlock, f.configBlock);
  EXPECT_EQ(loaded->archiveOffset, parsed->archiveOffset);
  EXPECT_EQ(loaded->dataBlock, parsed->dataBlock);
}

TEST_F(PackageHeaderTest, EmptyDataBlockPutsConfigLengthAtOffset54) {
  HeaderFields f;
  f.configBlock = "abc";
  std::string bytes = HeaderBytes(f);
  // The checksum is an XOR that starts at 0 and covers the 52 fixed bytes plus the data block,
  // which is empty here. Computing it again checks HeaderBytes as well.
  uint8_t x = 0;
  for (size_t i = 0; i < 52; ++i) x ^= static_cast<uint8_t>(bytes[i]);
  EXPECT_EQ(static_cast<uint8_t>(bytes[52]), x);
  // The length is little-endian, so its low byte, 3, comes first, after the checksum at 52 and the
  // spare byte at 53.
  EXPECT_EQ(bytes[54], 3);
  auto parsed = ParsePackageHeader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->configLength, 3);
  EXPECT_EQ(parsed->archiveOffset, 59u);
}

TEST_F(PackageHeaderTest, RefusedHeadersLeaveTheOutStringAlone) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // HeaderBytes computes a matching checksum for the fields it gets, so pk, qx and low can be
  // refused only for the field they change.
  HeaderFields pk;
  pk.magic = "PK";
  HeaderFields qx;
  qx.magic = "QX";
  HeaderFields low;
  low.checkValue = 45;
  HeaderFields badSum;
  // The default fields XOR to 0x0c, so 0x77 is a mismatch.
  badSum.checksum = 0x77;
  HeaderFields data;
  data.dataBlock = std::string(100, 'd');
  std::string longData = HeaderBytes(data);
  std::string hugeLength = HeaderBytes();
  // Four 0xff bytes cancel out in the XOR just as the four zeros did, so the stored checksum still
  // fits the fixed part. Only the length is wrong, and adding 52 to it in 32 bits would wrap round
  // to 51.
  hugeLength[48] = hugeLength[49] = hugeLength[50] = hugeLength[51] = '\xff';

  // The cuts end inside the data block (102 bytes), right before the checksum (152 bytes) and one
  // byte short of the fixed part (51 bytes).
  std::vector<Case> cases = {
      {"plain zip", "PK\x03\x04" + std::string(100, 'z')},
      {"magic PK", HeaderBytes(pk)},
      {"magic QX", HeaderBytes(qx)},
      {"check value 45", HeaderBytes(low)},
      {"checksum", HeaderBytes(badSum)},
      {"data block cut", longData.substr(0, 52 + 50)},
      {"checksum missing", longData.substr(0, 52 + 100)},
      {"dataLength 4 GiB", hugeLength},
      {"empty", ""},
      {"fixed part cut", HeaderBytes().substr(0, 51)},
  };
  for (const Case& c : cases) {
    std::string info = "untouched";
    EXPECT_FALSE(Read(c.bytes, info)) << c.what;
    EXPECT_EQ(info, "untouched") << c.what;
    EXPECT_FALSE(
        ParsePackageHeader(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()))
        << c.what;
  }
}

TEST_F(PackageHeaderTest, CheckValueBoundIsFortySix) {
  // As a signed number 0xffffffff is -1 and would fall below 46, so this value fails if the
  // comparison is not unsigned.
  for (uint32_t value : {46u, 47u, 0xffffffffu}) {
    HeaderFields f;
    f.checkValue = value;
    std::string info;
    EXPECT_TRUE(Read(HeaderBytes(f), info)) << value;
  }
}

TEST_F(PackageHeaderTest, EveryCoveredBitMattersAndNothingElseDoes) {
  HeaderFields f;
  f.dataBlock = "data!";
  f.configBlock = "[VER_INFO]\ntitle=x\n";
  const std::string good = HeaderBytes(f) + kArchiveTail;
  // 52 + 5 = 57 bytes, so the loops try 456 single-bit changes. The checksum byte itself sits at
  // index 57.
  const size_t covered = 52 + f.dataBlock.size();
  for (size_t at = 0; at < covered; ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string bytes = good;
      // A flip in bytes 48 to 51 changes the data length, which moves the place where the checksum
      // is looked for. Those refusals depend on the sample bytes there not matching by chance, so
      // take care when changing the blocks.
      bytes[at] = static_cast<char>(bytes[at] ^ (1 << bit));
      EXPECT_FALSE(ParsePackageHeader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
          << "byte " << at << " bit " << bit;
    }
  }
  // A few through the file reader as well.
  for (size_t at : {size_t{0}, size_t{9}, size_t{30}, size_t{51}, covered - 1}) {
    // The offsets fall in the magic, the info text, the ANSI text, the top byte of the data length
    // and the last data byte.
    std::string bytes = good;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
    std::string info;
    EXPECT_FALSE(Read(bytes, info)) << at;
  }
  // Spare byte, configuration block and archive are not covered.
  for (size_t at : {covered + 1, covered + 4, good.size() - 1}) {
    // Here these are the spare byte at 58, the first configuration byte at 61 and the last archive
    // byte. Index 57 is left out because it holds the checksum.
    std::string bytes = good;
    bytes[at] = static_cast<char>(bytes[at] ^ 0xff);
    std::string info;
    EXPECT_TRUE(Read(bytes, info)) << at;
  }
}

TEST_F(PackageHeaderTest, InfoTextIsCutAtTheFirstNulUnit) {
  struct Case {
    std::u16string units;
    std::string expected;
  };
  // Ten units leave no room for a NUL, so the text has to end with the field. The third case
  // passes its length, 5, because the literal would otherwise stop at the NUL.
  std::vector<Case> cases = {
      {u"0123456789", "0123456789"},
      {std::u16string(u"abc") + std::u16string(7, u'\0'), "abc"},
      {std::u16string(u"ab\0cd", 5), "ab"},
      {u"", ""},
  };
  for (const Case& c : cases) {
    HeaderFields f;
    f.infoText = c.units;
    std::string info = "x";
    ASSERT_TRUE(Read(HeaderBytes(f), info));
    EXPECT_EQ(info, c.expected);
  }
}

TEST_F(PackageHeaderTest, ReaderStopsAtTheSpareByte) {
  // A package cut right after the spare byte is still valid for the reader.
  std::string info;
  EXPECT_TRUE(Read(HeaderBytes().substr(0, 54), info));
  // The temporary string lives until the end of this statement, long enough for the parse.
  auto parsed = ParsePackageHeader(reinterpret_cast<const uint8_t*>(HeaderBytes().data()), 54);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->hasConfig);
}

TEST_F(PackageHeaderTest, OversizedConfigLengthIsReportedNotCopied) {
  HeaderFields f;
  // 800 is above the 768-byte limit for the block. The archive offset must still count the full
  // length.
  f.configBlock = std::string(800, 'c');
  std::string bytes = HeaderBytes(f) + kArchiveTail;
  auto parsed = ParsePackageHeader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->hasConfig);
  EXPECT_EQ(parsed->configLength, 800);
  EXPECT_TRUE(parsed->configBlock.empty());
  EXPECT_EQ(parsed->archiveOffset, 56u + 800u);
}

TEST_F(PackageHeaderTest, OnlyRegularFilesAreRead) {
  std::string info = "x";
  EXPECT_FALSE(ReadPackageHeader(dir_.path() / "missing.zip", info));
  EXPECT_FALSE(ReadPackageHeader(dir_.path(), info));
  std::filesystem::path fifo = dir_.path() / "fifo.zip";
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // blocking open would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(ReadPackageHeader(fifo, info));  // and does not wait for a writer
  EXPECT_EQ(info, "x");
}

class LanguageConfigTest : public PackageHeaderTest {
 protected:
  // Can be called repeatedly, since an existing folder is no error. Being a subfolder, it keeps
  // the packages in dir_ out of the listings.
  std::filesystem::path Folder() {
    std::filesystem::path folder = dir_.path() / "V10.00";
    std::filesystem::create_directories(folder);
    return folder;
  }
};

TEST_F(LanguageConfigTest, WritesTheBlockAsReadOnlyFileNamedAfterTheCodeInCapitals) {
  for (const char* code : {"en", "EN", "eN"}) {
    // Each spelling needs a new folder, because a file left by the one before would be replaced
    // and not created.
    TempDir dir;
    HeaderFields f;
    f.languageCode = code;
    f.dataBlock = "skip me";
    f.configBlock = "[VER_INFO]\r\ntitle=Benz\r\n";
    std::filesystem::path package = dir.path() / "p.zip";
    WriteBytes(package, HeaderBytes(f) + kArchiveTail);
    WriteLanguageConfig(package, dir.path());
    EXPECT_EQ(ReadBytes(dir.path() / "cfg_EN.ini"), f.configBlock) << code;
    EXPECT_EQ(ModeOf(dir.path() / "cfg_EN.ini"), 0444u) << code;
  }
}

TEST_F(LanguageConfigTest, OneLetterCodeAndEmptyBlock) {
  HeaderFields f;
  f.languageCode = std::string("e\0", 2);
  auto package = Write(HeaderBytes(f));
  WriteLanguageConfig(package, Folder());
  // Checked apart from the content, so that a missing file cannot pass for an empty one.
  EXPECT_TRUE(std::filesystem::exists(Folder() / "cfg_E.ini"));
  EXPECT_EQ(ReadBytes(Folder() / "cfg_E.ini"), "");
}

TEST_F(LanguageConfigTest, ReplacesAReadOnlyFileAndKeepsItReadOnly) {
  std::filesystem::path target = Folder() / "cfg_EN.ini";
  WriteBytes(target, "old content that is longer than the new one");
  ::chmod(target.c_str(), 0440);
  HeaderFields f;
  f.configBlock = "new";
  WriteLanguageConfig(Write(HeaderBytes(f)), Folder());
  EXPECT_EQ(ReadBytes(target), "new");
  // A newly made file gets 0444, so 0440 shows that the old file's mode was kept.
  EXPECT_EQ(ModeOf(target), 0440u);
}

TEST_F(LanguageConfigTest, ReplacesTheArchivesOwnFileInAnotherLetterCase) {
  // The medium compares names without case: there must be one file, not two.
  WriteBytes(Folder() / "cfg_en.ini", "from the archive");
  HeaderFields f;
  f.configBlock = "from the header";
  WriteLanguageConfig(Write(HeaderBytes(f)), Folder());
  EXPECT_EQ(test::Names(Folder()), std::vector<std::string>{"cfg_en.ini"});
  EXPECT_EQ(ReadBytes(Folder() / "cfg_en.ini"), "from the header");
}

TEST_F(LanguageConfigTest, WritesNothingForUnusableInput) {
  HeaderFields big;
  big.configBlock = std::string(769, 'x');
  HeaderFields cut;
  cut.configBlock = std::string(100, 'x');
  // The length field promises 100 bytes but only 50 follow.
  std::string cutBytes = HeaderBytes(cut).substr(0, 56 + 50);
  HeaderFields slash;
  // Used as it is, this code would give cfg_./.ini, a path with a folder in it.
  slash.languageCode = "./";
  HeaderFields dots;
  dots.languageCode = "\\x";

  struct Case {
    const char* what;
    std::filesystem::path package;
  };
  std::vector<Case> cases = {
      {"configLength 769", Write(HeaderBytes(big), "big.zip")},
      {"block cut short", Write(cutBytes, "cut.zip")},
      {"slash in code", Write(HeaderBytes(slash), "slash.zip")},
      {"backslash in code", Write(HeaderBytes(dots), "dots.zip")},
      {"missing package", dir_.path() / "none.zip"},
  };
  // The cases share one folder, so a file written by one would fail the later ones too.
  for (const Case& c : cases) {
    WriteLanguageConfig(c.package, Folder());
    EXPECT_TRUE(test::Names(Folder()).empty()) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "cfg_."));
}

// An unusable code gives an empty name, not a cleaned-up one.
TEST(LanguageConfigName, PlainNamesOnly) {
  EXPECT_EQ(LanguageConfigName("en"), "cfg_EN.ini");
  EXPECT_EQ(LanguageConfigName("c"), "cfg_C.ini");
  EXPECT_EQ(LanguageConfigName("e/"), "");
  EXPECT_EQ(LanguageConfigName("\\a"), "");
  EXPECT_EQ(LanguageConfigName("\x01x"), "");
}

}  // namespace
}  // namespace zantor
