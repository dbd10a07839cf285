/*
 * Exercises the helpers that walk folder trees (find, copy, remove, measure) and the one that
 * makes private working folders, against real files in temporary folders. A test builds a small
 * tree, makes the call and then checks the result, often by reading names, bytes and mode bits
 * back from disk. The order in which a folder lists its entries is not assumed: where it matters,
 * the tests ask the listing itself or sort what they collected.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "install/installer.h"
#include "package_fixture.h"
#include "platform/directory.h"
#include "support/temp_dir.h"

namespace zantor {
namespace {

namespace fs = std::filesystem;
using test::ModeOf;
using test::ReadBytes;
using test::TempDir;
using test::WriteFile;

// The name ListDirectory gives first among `names`.
std::string FirstListed(const fs::path& folder, const std::vector<std::string>& names) {
  // Names are compared exactly, other entries are skipped, and an empty string means none was
  // there.
  for (const DirEntry& entry : ListDirectory(folder)) {
    if (std::find(names.begin(), names.end(), entry.name) != names.end()) return entry.name;
  }
  return {};
}

TEST(FindFileInTree, FindsAnyLetterCaseAndSkipsDotNames) {
  TempDir dir;
  WriteFile(dir.path() / ".hidden/diag.bin", "");
  WriteFile(dir.path() / ".diag.bin", "");
  fs::create_directories(dir.path() / "diag.bin.d/diag.bin");  // a folder, not a file
  WriteFile(dir.path() / "Vehicles/BENZ/V10/DIAG.BIN", "");
  fs::path out;
  // Of the names in the tree only DIAG.BIN qualifies: the others are a dot file, a file below a
  // dot folder and a folder of that name.
  ASSERT_TRUE(FindFileInTree(dir.path(), "diag.bin", out));
  EXPECT_EQ(out, dir.path() / "Vehicles/BENZ/V10/DIAG.BIN");

  TempDir hiddenOnly;
  WriteFile(hiddenOnly.path() / ".hidden/diag.bin", "");
  WriteFile(hiddenOnly.path() / "a/.cache/diag.bin", "");
  fs::path untouched = "unchanged";
  out = untouched;
  EXPECT_FALSE(FindFileInTree(hiddenOnly.path(), "diag.bin", out));
  EXPECT_FALSE(FindFileInTree(hiddenOnly.path() / "missing", "diag.bin", out));
}

TEST(FindFileInTree, FirstMatchInDepthFirstListingOrderWins) {
  TempDir dir;
  WriteFile(dir.path() / "x/deep/diag.bin", "");
  WriteFile(dir.path() / "y/diag.bin", "");
  WriteFile(dir.path() / "diag.bin", "");
  // A folder is searched the moment it is met, before later entries.
  std::string first = FirstListed(dir.path(), {"x", "y", "diag.bin"});
  // The expected path follows the listing: if x comes first, its nested x/deep/diag.bin beats the
  // diag.bin at the top.
  fs::path expected = first == "x"   ? dir.path() / "x/deep/diag.bin"
                      : first == "y" ? dir.path() / "y/diag.bin"
                                     : dir.path() / "diag.bin";
  fs::path out;
  ASSERT_TRUE(FindFileInTree(dir.path(), "diag.bin", out));
  EXPECT_EQ(out, expected);
}

TEST(CopyTree, CopiesOverExistingTreeKeepingPermissionsAndMatchingCase) {
  TempDir src;
  TempDir dst;
  WriteFile(src.path() / "Vehicles/BENZ/diag.bin", "new diag");
  WriteFile(src.path() / "Vehicles/BENZ/cfg_EN.ini", "new cfg");
  ::chmod((src.path() / "Vehicles/BENZ/cfg_EN.ini").c_str(), 0444);
  WriteFile(src.path() / "cfg.ini", "config");
  WriteFile(src.path() / ".dotfile", "dot");
  fs::create_directories(src.path() / "Empty");
  // The medium spells the folders in capitals and has a read-only diag.bin.
  WriteFile(dst.path() / "VEHICLES/BENZ/DIAG.BIN", "old diag");
  ::chmod((dst.path() / "VEHICLES/BENZ/DIAG.BIN").c_str(), 0440);
  WriteFile(dst.path() / "VEHICLES/BENZ/keep.txt", "keep");

  std::vector<int64_t> sizes;
  ASSERT_TRUE(CopyTree(src.path(), dst.path(), [&](int64_t n) { sizes.push_back(n); }));

  // Vehicles merges into the existing VEHICLES instead of adding a second folder. The dot file and
  // the empty folder are copied too, although FindFileInTree skips dot names.
  EXPECT_EQ(test::Names(dst.path()),
            (std::vector<std::string>{".dotfile", "Empty", "VEHICLES", "cfg.ini"}));
  EXPECT_EQ(test::Names(dst.path() / "VEHICLES/BENZ"),
            (std::vector<std::string>{"DIAG.BIN", "cfg_EN.ini", "keep.txt"}));
  EXPECT_EQ(ReadBytes(dst.path() / "VEHICLES/BENZ/DIAG.BIN"), "new diag");
  EXPECT_EQ(ModeOf(dst.path() / "VEHICLES/BENZ/DIAG.BIN"), 0440u);    // kept read-only
  EXPECT_EQ(ModeOf(dst.path() / "VEHICLES/BENZ/cfg_EN.ini"), 0444u);  // source's mode
  EXPECT_EQ(ReadBytes(dst.path() / "VEHICLES/BENZ/keep.txt"), "keep");
  // Reports arrive in walk order, so they are sorted first: "dot" is 3 bytes, "config" 6, "new
  // cfg" 7 and "new diag" 8. Folders report nothing.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<int64_t>{3, 6, 7, 8}));
  // No scratch file of the replacement is left behind.
  for (const auto& entry : fs::recursive_directory_iterator(dst.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".uzcopy"), std::string::npos);
  }
}

TEST(CopyTree, AFailedFileFailsTheRunButTheWalkGoesOn) {
  TempDir src;
  TempDir dst;
  WriteFile(src.path() / "a/blocked", "file");
  WriteFile(src.path() / "a/fine1", "1");
  WriteFile(src.path() / "fine2", "2");
  fs::create_directories(dst.path() / "a/blocked");  // a folder where a file must go
  int reports = 0;
  EXPECT_FALSE(CopyTree(src.path(), dst.path(), [&](int64_t) { ++reports; }));
  EXPECT_EQ(ReadBytes(dst.path() / "a/fine1"), "1");
  EXPECT_EQ(ReadBytes(dst.path() / "fine2"), "2");
  EXPECT_TRUE(fs::is_directory(dst.path() / "a/blocked"));
  // The callback also runs for the file that could not be copied, so the three reports are for
  // blocked, fine1 and fine2.
  EXPECT_EQ(reports, 3);
  EXPECT_FALSE(CopyTree(src.path() / "missing", dst.path(), nullptr));
  // The destination is the medium's folder and is never made.
  EXPECT_FALSE(CopyTree(src.path(), dst.path() / "gone", nullptr));
  EXPECT_FALSE(fs::exists(dst.path() / "gone"));
}

TEST(RemoveTree, RemovesReadOnlyContentAndNeverFollowsLinks) {
  TempDir dir;
  TempDir outside;
  WriteFile(outside.path() / "precious", "keep me");
  fs::path tree = dir.path() / "staging";
  WriteFile(tree / "a/b/file", "x");
  WriteFile(tree / "a/ro", "x");
  ::chmod((tree / "a/ro").c_str(), 0444);
  fs::create_symlink(outside.path(), tree / "a/link");
  ::chmod((tree / "a/b").c_str(), 0555);
  ::chmod((tree / "a").c_str(), 0500);
  // For an ordinary user, a (0500) and a/b (0555) refuse to give up their entries until write
  // permission is added. The link itself must be removed without being entered, or the walk would
  // reach precious.
  RemoveTree(tree);
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(ReadBytes(outside.path() / "precious"), "keep me");
  RemoveTree(tree);  // a missing folder is fine
  RemoveTree({});
}

TEST(TreeSize, SumsAllFilesWithoutWrapping) {
  TempDir dir;
  WriteFile(dir.path() / "a/one", std::string(1000, 'x'));
  WriteFile(dir.path() / "b/c/two", std::string(24, 'y'));
  fs::create_directories(dir.path() / "empty");
  EXPECT_EQ(TreeSize(dir.path()), 1024u);
  // A sparse file above 4 GiB: a 32-bit total would wrap.
  int fd = ::open((dir.path() / "big").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, (5ll << 30) + 1), 0);
  ::close(fd);
  // 5 GiB + 1 plus the earlier 1000 + 24 bytes. A 32-bit sum would lose 4 GiB and give 1 GiB +
  // 1025.
  EXPECT_EQ(TreeSize(dir.path()), (5ull << 30) + 1 + 1024);
  EXPECT_EQ(TreeSize(dir.path() / "missing"), 0u);
}

TEST(MakePrivateFolder, FreshPrivateAndDirectlyBelowTheTemporaryFolder) {
  // The repeated prefix must give two different folders, and the odd ones must neither climb out
  // of the temporary folder nor give a hidden name. The folders stay until the end, so a new one
  // is compared with those still on disk.
  std::vector<fs::path> made;
  for (const char* prefix :
       {"updatezantor-BENZ", "updatezantor-BENZ", "../x/y", "", ".", "..zip"}) {
    fs::path folder = MakePrivateFolder(prefix);
    ASSERT_FALSE(folder.empty()) << prefix;
    EXPECT_EQ(folder.parent_path(), fs::temp_directory_path()) << prefix;
    EXPECT_EQ(ModeOf(folder), 0700u);
    EXPECT_TRUE(test::Names(folder).empty());
    EXPECT_NE(folder.filename().string().front(), '.');
    for (const fs::path& other : made) EXPECT_NE(folder, other);
    made.push_back(folder);
  }
  for (const fs::path& folder : made) RemoveTree(folder);
}

}  // namespace
}  // namespace zantor
