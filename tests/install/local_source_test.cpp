#include "install/local_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "local_packages.h"
#include "platform/codepage.h"
#include "support/temp_dir.h"
#include "support/utf16_text.h"

namespace zantor {
namespace {

namespace fs = std::filesystem;
using test::PyEntry;
using test::TempDir;

// The code goes into the file name looked for, here cfg_EN.ini, while the archives mostly spell it
// cfg_en.ini, so the search has to ignore case. The number is the code page the title bytes are
// decoded with.
const ScanLanguage kEnglish{"EN", 1252};
const ScanLanguage kChinese{"CN", 936};

// Keeps the order of the source, so comparing the result with a literal list checks sorting and
// completeness in one step.
std::vector<std::string> Titles(const LocalPackageSource& source) {
  std::vector<std::string> titles;
  for (const LocalPackage& p : source.localPackages) titles.push_back(p.title);
  return titles;
}

// ---------------------------------------------------------------------------
// Title and size read from the central directory equal what unpacking gives.

struct ArchiveCase {
  const char* label;
  std::vector<PyEntry> entries;
  // The marker is searched in the raw package bytes, so the entry holding it must be stored;
  // deflated text would not appear literally.
  const char* damageMarker = nullptr;  // an entry holding it fails its CRC
};

// Archives on which a summary could drift from extraction. No expected values are given, because
// the test takes them from unpacking. In the duplicate case, for instance, replacing the earlier
// entry makes a/diag.bin count 70 bytes, while adding up all directory entries would count 5070.
// The fourth value of an entry, where present, asks for storing instead of deflating.
std::vector<ArchiveCase> ArchiveCases() {
  const std::string cfg = "[VER_INFO]\r\ntitle=Benz Diagnosis\r\n";
  // A run of one letter deflates to a small fraction of its 300000 bytes, so a summary that added
  // up compressed sizes would be far off.
  const std::string big(300000, 'x');
  return {
      {"plain tree without folder entries",
       {{"Vehicles/BENZ/V10.00/diag.bin", big},
        {"Vehicles/BENZ/V10.00/cfg_en.ini", cfg},
        {"Vehicles/BENZ/ICON.BMP", std::string(1000, 'i'), PyEntry::kFile, true},
        {"empty.txt", ""}}},
      {"folder entries count nothing",
       {{"Vehicles/", "", PyEntry::kFolder},
        {"Vehicles/BMW/", "", PyEntry::kFolder},
        {"Vehicles/BMW/V1/diag.bin", "abc"},
        {"Vehicles/BMW/V1/CFG_EN.INI", "[ver_info]\ntitle = BMW \n"}}},
      {"a later entry of the same name replaces the earlier",
       {{"a/diag.bin", std::string(5000, 'a')},
        {"a/diag.bin", std::string(70, 'b')},
        {"a/cfg_en.ini", "[VER_INFO]\ntitle=first\n"},
        {"a/cfg_en.ini", "[VER_INFO]\ntitle=second\n"}}},
      {"unsafe names and links never come out",
       {{"../outside.bin", std::string(111, 'o')},
        {"/abs.bin", std::string(222, 'p')},
        {"C:drive.bin", std::string(333, 'q')},
        {"a/../../up.bin", std::string(444, 'r')},
        {"link", "target/elsewhere", PyEntry::kLink},
        {"kept.bin", "kept"}}},
      {"backslashes and dot components",
       {{"Vehicles\\AUDI\\diag.bin", "1234567"},
        {"./Vehicles/AUDI/cfg_en.ini", cfg},
        {"x//y/./z.bin", "zz"}}},
      {"a file and a folder of the same name",
       {{"a", "file first"}, {"a/b", "inside"}, {"c/", "", PyEntry::kFolder}, {"c", "late file"}}},
      {"hidden folders are counted but not searched",
       {{".hidden/cfg_en.ini", "[VER_INFO]\ntitle=hidden\n"},
        {".cfg_en.ini", "[VER_INFO]\ntitle=dot\n"},
        {"deep/er/cfg_en.ini", "[VER_INFO]\ntitle=visible\n"}}},
      {"no configuration file at all", {{"diag.bin", "x"}, {"cfg_de.ini", cfg}}},
      {"configuration without title key", {{"cfg_en.ini", "[VER_INFO]\nversion=1\n"}}},
      {"a damaged configuration file is passed over",
       {{"a/cfg_en.ini", "[VER_INFO]\ntitle=DAMAGE-ME\n", PyEntry::kFile, true},
        {"b/cfg_en.ini", "[VER_INFO]\ntitle=intact\n"},
        {"b/diag.bin", "12345"}},
       "DAMAGE-ME"},
      {"non-ASCII names", {{"Vehicles/Käfer/diag.bin", "vw"}, {"Vehicles/奔驰/cfg_en.ini", cfg}}},
  };
}

TEST(SummarizeArchiveTest, MatchesUnpackingForPythonArchives) {
  TempDir dir;
  const std::vector<ArchiveCase> cases = ArchiveCases();
  std::vector<test::PyPackage> packages;
  // All packages are described first and written in a single Python run. The header is 56 bytes
  // long without a config block, and the zip is made separately, so the offsets inside the zip
  // count from its own start and not from the start of the package.
  for (size_t i = 0; i < cases.size(); ++i) {
    packages.push_back({dir.path() / ("case" + std::to_string(i) + ".zip"),
                        test::PackageHeaderBytes("en", "V1"), cases[i].entries});
  }
  test::WritePythonPackages(packages);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    const fs::path& package = packages[i].path;
    // Done before either reader opens the file, so both see the same damage. The flip turns the D
    // of DAMAGE-ME into d while the recorded CRC stays, and the title then has to come from
    // b/cfg_en.ini.
    if (cases[i].damageMarker) test::DamageFile(package, cases[i].damageMarker);
    const test::Unpacked expected = test::UnpackForReference(package, kEnglish);
    const std::optional<ArchiveSummary> summary = SummarizeArchive(package, kEnglish);
    // Ends the test here, since the lines below dereference the summary.
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->treeSize, expected.size);
    // Both sides are optional: a missing title must be missing in both, and an empty string does
    // not count as missing.
    EXPECT_EQ(summary->title, expected.title);
  }
}

// The same comparison for archives from the packer. A name ending in a slash makes an empty
// folder, so the third tree has no file at all. The second tree has a cfg.ini, which matches
// neither name searched for and therefore gives no title. Running both languages makes the first
// tree yield its cfg_en.ini title for English and its GBK title from cfg_cn.ini for Chinese.
TEST(SummarizeArchiveTest, MatchesUnpackingForPackedPackages) {
  TempDir dir;
  const std::vector<std::map<std::string, std::string>> trees = {
      {{"Vehicles/BENZ/V10.00/diag.bin", std::string(123457, 'd')},
       {"Vehicles/BENZ/V10.00/cfg_en.ini", "[VER_INFO]\r\ntitle=Benz\r\n"},
       {"Vehicles/BENZ/V10.00/cfg_cn.ini", "[VER_INFO]\r\ntitle=\xb1\xbc\xb3\xdb\r\n"},
       {"Vehicles/BENZ/empty/", ""}},
      {{"cfg.ini", "[SN]\r\nSN=\r\n"}, {"Display/prog.bin", std::string(4096, 'p')}},
      {{"only/", ""}},
  };
  for (const ScanLanguage& language : {kEnglish, kChinese}) {
    for (size_t i = 0; i < trees.size(); ++i) {
      SCOPED_TRACE(language.code + " tree " + std::to_string(i));
      const fs::path package = dir.path() / ("packed" + std::to_string(i) + ".zip");
      test::WritePackedPackage(package, trees[i]);
      const test::Unpacked expected = test::UnpackForReference(package, language);
      const std::optional<ArchiveSummary> summary = SummarizeArchive(package, language);
      ASSERT_TRUE(summary);
      EXPECT_EQ(summary->treeSize, expected.size);
      EXPECT_EQ(summary->title, expected.title);
    }
  }
}

// The entries stand in the reverse of the search order, so taking the first match in archive order
// would give "from b". The winning file also differs in case from the other two.
TEST(SummarizeArchiveTest, FirstConfigurationByNameDepthFirst) {
  TempDir dir;
  const fs::path package = dir.path() / "two.zip";
  test::WritePythonPackage(package, test::PackageHeaderBytes("en", "V1"),
                           {{"b/cfg_en.ini", "[VER_INFO]\ntitle=from b\n"},
                            {"a/z/cfg_en.ini", "[VER_INFO]\ntitle=from a/z\n"},
                            {"a/cfg_EN.ini", "[VER_INFO]\ntitle=from a\n"}});
  const std::optional<ArchiveSummary> summary = SummarizeArchive(package, kEnglish);
  ASSERT_TRUE(summary);
  // In folder a the file sorts before the folder z.
  EXPECT_EQ(summary->title, "from a");
}

// Covers a valid header followed by plain text, a path that does not exist, and a folder. All
// three must give an empty result, and an exception would fail the test as well.
TEST(SummarizeArchiveTest, NotAnArchive) {
  TempDir dir;
  test::WriteFile(dir.path() / "junk.zip", test::PackageHeaderBytes("en", "V1") + "no zip here");
  EXPECT_FALSE(SummarizeArchive(dir.path() / "junk.zip", kEnglish));
  EXPECT_FALSE(SummarizeArchive(dir.path() / "missing.zip", kEnglish));
  EXPECT_FALSE(SummarizeArchive(dir.path(), kEnglish));
}

// ---------------------------------------------------------------------------
// Choosing the configuration file and decoding the title.

TEST(ReadLocalPackageTest, LanguageChoiceAndDecoding) {
  // These bytes are not valid UTF-8, so passing them through undecoded cannot produce the expected
  // title.
  const std::string gbkTitle = "\xb1\xbc\xb3\xdb";  // 奔驰 in GBK
  struct Case {
    const char* label;
    std::vector<PyEntry> entries;
    // Handed to ScanLanguageFor, which picks the file name and code page; 2052 is the Chinese
    // system, 1033 the English and 1031 the German one. 9999 is unknown and falls back to EN.
    uint16_t systemLanguage;
    std::string title;
  };
  // The last two cases mark the border of the fallback: a title key with nothing after it gives an
  // empty title, while a package without a configuration file is named after its file. In the
  // German case the literal is split after \xe4 because the compiler would otherwise read the
  // following "fe" as further hex digits.
  const std::vector<Case> cases = {
      {"Chinese system, only cfg_en.ini",
       {{"V/cfg_en.ini", "[VER_INFO]\ntitle=Benz\n"}},
       2052,
       "Benz"},
      {"Chinese system prefers cfg_CN.ini, decoded from GBK",
       {{"V/cfg_en.ini", "[VER_INFO]\ntitle=Benz\n"},
        {"V/cfg_CN.ini", "[VER_INFO]\ntitle=" + gbkTitle + "\n"}},
       2052,
       "奔驰"},
      {"English system ignores cfg_CN.ini",
       {{"V/cfg_cn.ini", "[VER_INFO]\ntitle=" + gbkTitle + "\n"},
        {"V/CFG_EN.INI", "[VER_INFO]\ntitle=Benz\n"}},
       1033,
       "Benz"},
      {"unknown language scans as EN",
       {{"V/cfg_en.ini", "[VER_INFO]\ntitle=Benz\n"}},
       9999,
       "Benz"},
      {"German system reads cfg_DE.ini in code page 1252",
       {{"V/cfg_de.ini",
         "[VER_INFO]\ntitle=K\xe4"
         "fer\n"}},
       1031,
       "Käfer"},
      {"German system reads a UTF-16LE cfg_DE.ini as the same title",
       {{"V/cfg_de.ini", test::Utf16LeText(u"[VER_INFO]\r\ntitle=K\u00E4fer\r\n")}},
       1031,
       "Käfer"},
      {"Chinese system reads a UTF-16LE cfg_CN.ini as the same title",
       {{"V/cfg_cn.ini", test::Utf16LeText(u"[VER_INFO]\r\ntitle=\u5954\u9A70\r\n")}},
       2052,
       "奔驰"},
      {"quoted title loses its quotes",
       {{"V/cfg_en.ini", "[VER_INFO]\ntitle=\"Benz\"\n"}},
       1033,
       "Benz"},
      {"empty title is kept", {{"V/cfg_en.ini", "[VER_INFO]\ntitle=\n"}}, 1033, ""},
      {"no configuration: file name without extension", {{"V/diag.bin", "d"}}, 1033, "BENZ_V10.00"},
  };
  TempDir dir;
  std::vector<test::PyPackage> packages;
  for (size_t i = 0; i < cases.size(); ++i) {
    // A numbered folder for each case lets all packages share one file name, which the fallback
    // case needs as its title. Just the last extension may go: BENZ_V10.00.zip becomes
    // BENZ_V10.00, not BENZ_V10.
    packages.push_back({dir.path() / std::to_string(i) / "BENZ_V10.00.zip",
                        test::PackageHeaderBytes("en", "V10.00"), cases[i].entries});
  }
  test::WritePythonPackages(packages);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    const std::optional<LocalPackage> record =
        ReadLocalPackage(packages[i].path, ScanLanguageFor(cases[i].systemLanguage));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->title, cases[i].title);
    // The header holds ten UTF-16 units and this text fills six, so the zero padding must not show
    // up in the result.
    EXPECT_EQ(record->infoText, "V10.00");
    EXPECT_EQ(record->path, packages[i].path);
  }
}

// The archives behind the bad headers are the same and readable, so a refusal can come from the
// header alone.
TEST(ReadLocalPackageTest, InvalidHeadersAreRefused) {
  TempDir dir;
  const std::vector<PyEntry> entries = {{"diag.bin", "d"}};
  std::string flipped = test::PackageHeaderBytes("en", "V1");
  // Offset 10 is the low byte of the second infoText character: 2 bytes magic, 2 code, 4
  // checkValue, then 2 for the V. The text changes from V1 to V0 while the checksum stays as
  // computed before.
  flipped[10] ^= 1;
  test::WritePythonPackages({
      {dir.path() / "plain.zip", "", entries},  // a plain zip begins with "PK"
      {dir.path() / "low.zip", test::PackageHeaderBytes("en", "V1", "", 45), entries},
      {dir.path() / "checksum.zip", flipped, entries},
  });
  // In low.zip the checksum is computed over the value 45 and therefore matches; what differs from
  // an accepted header is the value, one below the default 46.
  for (const char* name : {"plain.zip", "low.zip", "checksum.zip"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ReadLocalPackage(dir.path() / name, kEnglish));
  }
  // A valid header in front of something that is no archive.
  test::WriteFile(dir.path() / "noarchive.zip", test::PackageHeaderBytes("en", "V1") + "PK");
  EXPECT_FALSE(ReadLocalPackage(dir.path() / "noarchive.zip", kEnglish));
}

// ---------------------------------------------------------------------------
// Scanning a folder.

TEST(ScanPackageFolderTest, ListsValidPackagesSortedByTitle) {
  TempDir dir;
  // Ties the size of diag.bin to the length of the title, 100 bytes per character, so the size can
  // be worked out from the title.
  const auto titled = [](const std::string& title) {
    return std::vector<PyEntry>{{"V/cfg_en.ini", "[VER_INFO]\ntitle=" + title + "\n"},
                                {"V/diag.bin", std::string(title.size() * 100, 'd')}};
  };
  const std::string header = test::PackageHeaderBytes("en", "V1");
  // The extension must match in any case, hence .ZIP and .Zip. The plain zip has the right name
  // but no header, and package.zip.bak has a header but the wrong extension.
  test::WritePythonPackages({
      {dir.path() / "first.ZIP", header, titled("b")},
      {dir.path() / "second.Zip", header, titled("A")},
      {dir.path() / "third.zip", header, titled("a")},
      {dir.path() / "plain.zip", "", titled("plain")},
      {dir.path() / "package.zip.bak", header, titled("bak")},
  });
  test::WritePackedPackage(dir.path() / "packed.zip", {{"V/diag.bin", "x"}}, "en", "P",
                           "[VER_INFO]\r\ntitle=ignored\r\n");
  test::WriteFile(dir.path() / "notes.txt", "not a package");
  // A folder whose name matches must not be taken for a package.
  fs::create_directories(dir.path() / "folder.zip" / "inner");

  LocalPackageSource source;
  EXPECT_TRUE(source.ScanPackageFolder(dir.path(), 1033));
  // packed.zip has no configuration file in its archive (only in its header).
  EXPECT_EQ(Titles(source), (std::vector<std::string>{"A", "a", "b", "packed"}));
  // Stops before the indexing below if an entry is missing.
  ASSERT_EQ(source.localPackages.size(), 4u);
  EXPECT_EQ(source.localPackages[0].path, dir.path() / "second.Zip");
  // 100 bytes of diag.bin plus 19 bytes of configuration text, so 119. Both entries are deflated,
  // which shows that the size means unpacked bytes.
  EXPECT_EQ(source.localPackages[0].size, 100u + std::string("[VER_INFO]\ntitle=A\n").size());
  EXPECT_EQ(source.localPackages[3].infoText, "P");
  EXPECT_EQ(source.localPackages[3].size, 1u);
}

TEST(ScanPackageFolderTest, OrderIsByUtf16CodeUnits) {
  TempDir dir;
  const std::string header = test::PackageHeaderBytes("en", "V1");
  // U+1F600 is stored as the surrogates D83D DE00, which sort before U+FF21;
  // by code point it would come after. Titles come from the file names.
  std::vector<test::PyPackage> packages;
  // The expected order follows the first code units 005A, 00C4, D83D and FF21. Comparing the UTF-8
  // bytes would swap the last two, as EF is below F0.
  for (const char* name : {"\xef\xbc\xa1.zip", "\xf0\x9f\x98\x80.zip", "Z.zip", "\xc3\x84.zip"}) {
    packages.push_back({dir.path() / name, header, {{"diag.bin", "d"}}});
  }
  test::WritePythonPackages(packages);
  LocalPackageSource source;
  ASSERT_TRUE(source.ScanPackageFolder(dir.path(), 1033));
  EXPECT_EQ(Titles(source),
            (std::vector<std::string>{"Z", "\xc3\x84", "\xf0\x9f\x98\x80", "\xef\xbc\xa1"}));
}

TEST(ScanPackageFolderTest, ResultSaysWhetherAnyZipNameMatched) {
  TempDir dir;
  LocalPackageSource source;
  // A leftover record, to prove that a scan which finds nothing still empties the list.
  source.localPackages.push_back(LocalPackage{"stale", 1, "", "stale"});
  EXPECT_FALSE(source.ScanPackageFolder(dir.path(), 1033));
  EXPECT_TRUE(source.localPackages.empty());

  EXPECT_FALSE(source.ScanPackageFolder(dir.path() / "missing", 1033));

  // Only a folder and an invalid file match: true, but nothing listed.
  fs::create_directories(dir.path() / "X.zip");
  // Two bytes of magic and nothing more, far too short for a header.
  test::WriteFile(dir.path() / "broken.zip", "QK");
  EXPECT_TRUE(source.ScanPackageFolder(dir.path(), 1033));
  EXPECT_TRUE(source.localPackages.empty());
}

// The second scan must leave b alone in the list, not append it to a.
TEST(ScanPackageFolderTest, RescanReplacesTheList) {
  TempDir one;
  TempDir two;
  const std::string header = test::PackageHeaderBytes("en", "V1");
  test::WritePythonPackages({{one.path() / "a.zip", header, {{"diag.bin", "d"}}},
                             {two.path() / "b.zip", header, {{"diag.bin", "d"}}}});
  LocalPackageSource source;
  ASSERT_TRUE(source.ScanPackageFolder(one.path(), 1033));
  ASSERT_TRUE(source.ScanPackageFolder(two.path(), 1033));
  EXPECT_EQ(Titles(source), std::vector<std::string>{"b"});
}

TEST(ScanPackageFolderTest, UnpacksNothing) {
  TempDir dir;
  // The unusual name makes it unlikely that something else in the shared temporary folder matches
  // the checks below.
  test::WritePythonPackage(dir.path() / "BENZ_SCAN_ONLY.zip", test::PackageHeaderBytes("en", "V1"),
                           {{"V/diag.bin", "d"}, {"V/cfg_en.ini", "[VER_INFO]\ntitle=t\n"}});
  LocalPackageSource source;
  ASSERT_TRUE(source.ScanPackageFolder(dir.path(), 1033));
  ASSERT_EQ(source.localPackages.size(), 1u);
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "BENZ_SCAN_ONLY.zip"));
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "BENZ_SCAN_ONLY"));
}

// Every "*.zip" file the scan looked at and could not use is named, with why.
TEST(ScanPackageFolderTest, NamesEveryZipItCannotUse) {
  TempDir dir;
  const std::vector<PyEntry> entries = {{"V/diag.bin", std::string(40000, 'd')},
                                        {"V/cfg_en.ini", "[VER_INFO]\ntitle=Good\n"}};
  const std::string header = test::PackageHeaderBytes("en", "V1");
  std::string flipped = header;
  flipped[10] ^= 1;
  test::WritePythonPackages({
      {dir.path() / "good.zip", header, entries},
      {dir.path() / "cut.zip", header, entries},
      {dir.path() / "directory.zip", header, entries},
      {dir.path() / "plain.zip", "", entries},
      {dir.path() / "checksum.zip", flipped, entries},
  });
  const std::string whole = test::ReadFile(dir.path() / "cut.zip");
  // A download that stopped at 60 %, and one inside the header's data block.
  test::WriteFile(dir.path() / "cut.zip", whole.substr(0, whole.size() * 6 / 10));
  test::WriteFile(dir.path() / "headercut.zip", header.substr(0, header.size() - 3));
  test::WriteFile(dir.path() / "empty.zip", "");
  // The end record points at a directory far beyond the file.
  {
    std::string bytes = test::ReadFile(dir.path() / "directory.zip");
    const size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
    ASSERT_NE(end, std::string::npos);
    bytes.replace(end + 16, 4, std::string("\xf0\xff\xff\x7f", 4));
    test::WriteFile(dir.path() / "directory.zip", bytes);
  }
  // A directory whose second record is broken lists only part of the package.
  {
    std::string bytes = test::ReadFile(dir.path() / "good.zip");
    const size_t first = bytes.find(std::string("PK\x01\x02", 4));
    const size_t second = bytes.find(std::string("PK\x01\x02", 4), first + 4);
    ASSERT_NE(second, std::string::npos);
    bytes.replace(second, 4, "XXXX");
    test::WriteFile(dir.path() / "halfdir.zip", bytes);
  }
  fs::create_directories(dir.path() / "folder.zip");

  LocalPackageSource source;
  ASSERT_TRUE(source.ScanPackageFolder(dir.path(), 1033));
  EXPECT_EQ(Titles(source), std::vector<std::string>{"Good"});
  const std::vector<std::pair<std::string, PackageProblem>> expected = {
      {"checksum.zip", PackageProblem::kHeaderDamaged},
      {"cut.zip", PackageProblem::kCut},
      {"directory.zip", PackageProblem::kArchiveDamaged},
      {"empty.zip", PackageProblem::kNotPackage},
      {"halfdir.zip", PackageProblem::kArchiveDamaged},
      {"headercut.zip", PackageProblem::kCut},
      {"plain.zip", PackageProblem::kNotPackage},
  };
  ASSERT_EQ(source.unusableFiles.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(source.unusableFiles[i].path, dir.path() / expected[i].first);
    EXPECT_EQ(source.unusableFiles[i].problem, expected[i].second);
  }
  // Each problem has its own words.
  std::set<std::string> words;
  for (PackageProblem problem :
       {PackageProblem::kUnreadable, PackageProblem::kNotPackage, PackageProblem::kHeaderDamaged,
        PackageProblem::kCut, PackageProblem::kArchiveDamaged}) {
    words.insert(PackageProblemEnglish(problem));
  }
  EXPECT_EQ(words.size(), 5u);

  // A rescan forgets them.
  TempDir empty;
  ASSERT_FALSE(source.ScanPackageFolder(empty.path(), 1033));
  EXPECT_TRUE(source.unusableFiles.empty());
}

}  // namespace
}  // namespace zantor
