// ExtractArchive against archives written by other tools, and hostile ones.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "install/installer.h"
#include "package_fixture.h"
#include "platform/codepage.h"
#include "platform/locale_languages.h"
#include "support/temp_dir.h"

namespace zantor {
namespace {

namespace fs = std::filesystem;
using test::HeaderBytes;
using test::PythonZip;
using test::ReadBytes;
using test::TempDir;
using test::TreeFiles;
using test::WriteBytes;
using test::ZipEntry;
using Files = std::vector<std::pair<std::string, std::string>>;

TEST(SafeEntryName, Table) {
  struct Case {
    std::string name;
    std::optional<std::string> expected;
  };
  // Both separators come out as '/', and a trailing one is kept because it marks a folder. "." and
  // empty parts vanish, so "./a//b/./c" gives "a/b/c". A part that is exactly ".." refuses the
  // whole name, even "a/..", while dots within a longer part such as "a..b" are ordinary. The
  // length limit is inclusive: a name of kMaxEntryPath characters passes and one more is refused,
  // not cut.
  std::vector<Case> cases = {
      {"a.txt", "a.txt"},
      {"Vehicles/BENZ/V10.00/diag.bin", "Vehicles/BENZ/V10.00/diag.bin"},
      {"Vehicles\\BENZ\\diag.bin", "Vehicles/BENZ/diag.bin"},
      {"dir/", "dir/"},
      {"dir\\", "dir/"},
      {"./a//b/./c", "a/b/c"},
      {"a..b/..c/d..", "a..b/..c/d.."},
      {".hidden", ".hidden"},
      {"../evil", std::nullopt},
      {"a/../../evil", std::nullopt},
      {"a/..", std::nullopt},
      {"..\\evil", std::nullopt},
      {"a\\..\\..\\evil", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\evil", std::nullopt},
      {"C:/evil", std::nullopt},
      {"c:evil", std::nullopt},
      {"C:\\evil", std::nullopt},
      {"", std::nullopt},
      {"./", std::nullopt},
      {"//server/share", std::nullopt},
      {std::string(kMaxEntryPath, 'a'), std::string(kMaxEntryPath, 'a')},
      {std::string(kMaxEntryPath + 1, 'a'), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeEntryName(c.name), c.expected) << c.name;
}

// Keeps the archive and the target side by side in one temporary folder, so an entry that climbs
// one level out of the target shows up next to package.zip.
class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(target_); }

  // Writes the archive (with a package header in front when `withHeader`).
  fs::path Archive(const std::string& zip, bool withHeader = true) {
    fs::path path = dir_.path() / "package.zip";
    WriteBytes(path, withHeader ? HeaderBytes() + zip : zip);
    return path;
  }

  // ExtractArchive returns true even when it refused or found damaged entries, since those are
  // just counted. Callers therefore have to check the returned stats as well.
  ExtractStats Extract(const std::string& zip, bool withHeader = true) {
    ExtractStats stats;
    EXPECT_TRUE(ExtractArchive(Archive(zip, withHeader), target_, &stats));
    return stats;
  }

  TempDir dir_;
  // Declared after dir_ because members are built in declaration order and this initialiser reads
  // dir_.path().
  fs::path target_ = dir_.path() / "target";
};

TEST_F(ExtractTest, UnpacksArchivesOfOtherWritersWithOrWithoutHeader) {
  // The third field of an entry chooses deflate (true) or stored (false), so both ways of packing
  // are covered along with an empty file and two folder entries.
  std::vector<ZipEntry> entries = {
      {"Vehicles/", ""},
      {"Vehicles/BENZ/V10.00/diag.bin", test::RandomBytes(70000, 1), true},
      {"Vehicles/BENZ/V10.00/cfg_en.ini", "[VER_INFO]\r\ntitle=Benz\r\n", false},
      {"Vehicles/BENZ/empty.txt", ""},
      {"cfg.ini", test::TextBytes(5000, 2)},
      {"Vehicles/OPEL/", ""},
  };
  std::string zip = PythonZip(entries);
  Files expected;
  for (const ZipEntry& e : entries) {
    // TreeFiles yields files with their content, so folder entries are left out here and the empty
    // OPEL folder gets its own check below.
    if (e.name.back() != '/') expected.emplace_back(e.name, e.data);
  }
  std::sort(expected.begin(), expected.end());

  for (bool withHeader : {true, false}) {
    fs::remove_all(target_);
    fs::create_directory(target_);
    ExtractStats stats = Extract(zip, withHeader);
    EXPECT_EQ(stats.entries, 6u);
    // Folder entries count as written too: two folders and four files make six.
    EXPECT_EQ(stats.written, 6u);
    EXPECT_TRUE(stats.Intact());
    EXPECT_EQ(TreeFiles(target_), expected);
    EXPECT_TRUE(fs::is_directory(target_ / "Vehicles/OPEL"));
  }
}

TEST_F(ExtractTest, UnpacksInfoZipArchives) {
  TempDir source;
  test::WriteFile(source.path() / "Vehicles/AUDI/V01.00/diag.bin", test::RandomBytes(3000, 3));
  test::WriteFile(source.path() / "Vehicles/AUDI/V01.00/cfg_de.ini", "[VER_INFO]\ntitle=Audi\n");
  ExtractStats stats = Extract(test::InfoZip(source.path()));
  EXPECT_TRUE(stats.Intact());
  EXPECT_EQ(TreeFiles(target_), TreeFiles(source.path()));
}

TEST_F(ExtractTest, NamesAreNeverCut) {
  // The path is 606 characters long (200 + 1 + 200 + 1 + 204), yet each part stays below the 255
  // bytes that Linux file systems commonly allow for one name.
  std::string longName =
      std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(200, 'c') + ".bin";
  ExtractStats stats = Extract(PythonZip({{longName, "deep"}}));
  EXPECT_TRUE(stats.Intact());
  EXPECT_EQ(ReadBytes(target_ / longName), "deep");
}

// A backslash is a legal character in a Linux file name, so without the conversion this would
// become one oddly named file in the target itself.
TEST_F(ExtractTest, BackslashSeparatorsMakeFolders) {
  ExtractStats stats = Extract(PythonZip({{"Vehicles\\BENZ\\diag.bin", "x"}}));
  EXPECT_TRUE(stats.Intact());
  EXPECT_EQ(ReadBytes(target_ / "Vehicles/BENZ/diag.bin"), "x");
}

TEST_F(ExtractTest, NameEncodings) {
  // Flagged names are UTF-8; others are in the system ANSI code page.
  std::string umlaut = "\xc3\xbc";  // u with diaeresis in UTF-8
  ExtractStats stats = Extract(PythonZip({{"a" + umlaut + ".txt", "utf8", true, true}}));
  EXPECT_TRUE(stats.Intact());
  EXPECT_EQ(ReadBytes(target_ / ("a" + umlaut + ".txt")), "utf8");

  int codePage = AnsiCodePageOf(SystemLanguages().systemLanguage);
  // Code page 1252, for example, holds this letter as the single byte 0xFC. The unflagged name
  // must still land on disk in UTF-8. A code page without the letter turns it into '?', and then
  // this half of the test has nothing to check.
  std::string ansiName = FromUtf8("b" + umlaut + ".txt", codePage);
  if (ansiName == "b?.txt") GTEST_SKIP() << "code page " << codePage << " lacks the letter";
  stats = Extract(PythonZip({{ansiName, "ansi", true, false}}));
  EXPECT_TRUE(stats.Intact());
  EXPECT_EQ(ReadBytes(target_ / ("b" + umlaut + ".txt")), "ansi");
}

TEST_F(ExtractTest, HostileEntriesAreRefusedAndNothingLandsOutside) {
  fs::path absolute = dir_.path() / "absolute-evil";
  // The fifth field holds the external attributes, whose upper 16 bits carry the Unix mode:
  // 0120000 marks a symbolic link and 0777 its permissions. The data of such an entry is the
  // link's target.
  std::vector<ZipEntry> entries = {
      {"good/first.txt", "1"},
      {"../evil-parent", "x"},
      {"good/../../evil-nested", "x"},
      {"..\\evil-backslash", "x"},
      {"good\\..\\..\\evil-backslash2", "x"},
      {absolute.string(), "x"},
      {"C:/evil-drive", "x"},
      {"C:evil-drive2", "x"},
      // A link to the outside, then a file written "through" it.
      {"link", dir_.path().string(), false, false, 0120777u << 16},
      {"link/evil-through-link", "x"},
      {"good/second.txt", "2"},
  };
  ExtractStats stats = Extract(PythonZip(entries));
  EXPECT_EQ(stats.entries, entries.size());
  // Four climbing names, the absolute path, two drive names and the link make eight. The other
  // three of the eleven entries are unpacked.
  EXPECT_EQ(stats.refused, 8u);
  EXPECT_FALSE(stats.Intact());
  // The folder around the target holds only what the test put there.
  EXPECT_EQ(test::Names(dir_.path()), (std::vector<std::string>{"package.zip", "target"}));
  EXPECT_FALSE(fs::exists(absolute));
  EXPECT_FALSE(fs::is_symlink(target_ / "link"));
  // The entry below the refused link name is an ordinary file in a folder.
  EXPECT_EQ(ReadBytes(target_ / "link/evil-through-link"), "x");
  EXPECT_EQ(ReadBytes(target_ / "good/first.txt"), "1");
  EXPECT_EQ(ReadBytes(target_ / "good/second.txt"), "2");
  for (const auto& entry : fs::recursive_directory_iterator(target_)) {
    EXPECT_FALSE(entry.is_symlink()) << entry.path();
  }
}

TEST_F(ExtractTest, CorruptEntriesLeaveNoFileAndTheRestComesOut) {
  for (bool deflate : {false, true}) {
    fs::remove_all(target_);
    fs::create_directory(target_);
    std::string victim = "MARKER" + test::TextBytes(20000, 5);
    std::string zip =
        PythonZip({{"a.txt", "before"}, {"bad.bin", victim, deflate}, {"z.txt", "after"}});
    std::string marker = deflate ? std::string() : "MARKER";
    // Stored: flip a data byte. Deflated: flip a byte in the middle of the stream.
    if (deflate) {
      // The first "bad.bin" in the archive is in the entry's local header, because the central
      // directory comes at the end. Adding 7 skips the name, and 200 more lands within the
      // compressed stream.
      size_t at = zip.find("bad.bin") + 7 + 200;
      zip[at] = static_cast<char>(zip[at] ^ 0x01);
    } else {
      ASSERT_TRUE(test::FlipAfter(zip, marker, 100));
    }
    ExtractStats stats = Extract(zip);
    EXPECT_EQ(stats.damaged, 1u) << deflate;
    EXPECT_FALSE(fs::exists(target_ / "bad.bin")) << deflate;
    EXPECT_EQ(ReadBytes(target_ / "a.txt"), "before");
    EXPECT_EQ(ReadBytes(target_ / "z.txt"), "after");
  }
}

TEST_F(ExtractTest, DeclaredSizeMustMatch) {
  // The entry really holds 20 bytes, so 5 declares too few and 50 too many. Neither a cut file nor
  // a short one may stay behind.
  for (uint32_t declared : {5u, 50u}) {
    fs::remove_all(target_);
    fs::create_directory(target_);
    std::string zip = PythonZip({{"sized.txt", std::string(20, 's'), false}, {"ok.txt", "ok"}});
    ASSERT_TRUE(test::PatchCentralSize(zip, "sized.txt", declared));
    ExtractStats stats = Extract(zip);
    EXPECT_EQ(stats.damaged, 1u) << declared;
    EXPECT_FALSE(fs::exists(target_ / "sized.txt")) << declared;
    EXPECT_EQ(ReadBytes(target_ / "ok.txt"), "ok");
  }
}

TEST_F(ExtractTest, UnreadableArchivesFailToOpen) {
  std::string zip = PythonZip({{"a.txt", "aaaa"}, {"b.txt", "bbbb"}});
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"cut before the end record", HeaderBytes() + zip.substr(0, zip.size() - 10)},
      {"not an archive", HeaderBytes() + std::string(500, 'n')},
      {"empty file", ""},
  };
  for (const Case& c : cases) {
    fs::path path = dir_.path() / "broken.zip";
    WriteBytes(path, c.bytes);
    EXPECT_FALSE(ExtractArchive(path, target_)) << c.what;
  }
  EXPECT_FALSE(ExtractArchive(dir_.path() / "missing.zip", target_));
  EXPECT_TRUE(test::Names(target_).empty());
}

// Archive order decides which content stays, and a repeated name counts neither as damage nor as a
// refusal.
TEST_F(ExtractTest, LaterEntryOfTheSameNameWins) {
  ExtractStats stats =
      Extract(PythonZip({{"dup.txt", "first"}, {"x.txt", "x"}, {"dup.txt", "second"}}));
  EXPECT_TRUE(stats.Intact());
  EXPECT_EQ(ReadBytes(target_ / "dup.txt"), "second");
}

TEST_F(ExtractTest, LargeArchiveUnpackedByTwoReadersIsExact) {
  // Above the size where a second reader helps: every byte must still match.
  std::vector<ZipEntry> entries;
  // Sixty files of 250000 bytes make 15 MB, spread over the seven folders V0 to V6. The two
  // remainders mix random and text data with stored and deflated entries, and i also seeds the
  // data, so content written under a wrong name would show.
  for (int i = 0; i < 60; ++i) {
    std::string name = "Vehicles/V" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin";
    entries.push_back(
        {name, i % 2 ? test::RandomBytes(250000, i) : test::TextBytes(250000, i), i % 3 != 0});
  }
  ExtractStats stats = Extract(PythonZip(entries));
  EXPECT_EQ(stats.written, 60u);
  EXPECT_TRUE(stats.Intact());
  Files expected;
  for (const ZipEntry& e : entries) expected.emplace_back(e.name, e.data);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(TreeFiles(target_), expected);
}

}  // namespace
}  // namespace zantor
