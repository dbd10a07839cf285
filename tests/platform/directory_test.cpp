/*
 * Exercises the directory helpers: listing a folder, matching wildcards, finding one entry without
 * regard to ASCII case, and resolving a whole relative path that way. Tests that touch the disk
 * each build their own TempDir, so they share no state and can run in any order. They need a file
 * system that supports symbolic links and keeps names apart that differ only in case.
 */
#include "platform/directory.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/temp_dir.h"

namespace zantor {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::WriteFile;

TEST(Directory, ListsEntriesWithTheirTypes) {
  TempDir dir;
  WriteFile(dir.path() / "File.ZIP", "z");
  fs::create_directory(dir.path() / "Vehicles");
  fs::create_symlink("File.ZIP", dir.path() / "link-to-file");
  fs::create_symlink("Vehicles", dir.path() / "link-to-dir");
  // The target does not exist, yet the link itself must still be listed.
  fs::create_symlink("nowhere", dir.path() / "dangling");

  std::vector<DirEntry> entries = ListDirectory(dir.path());
  // Directory order is unspecified, so sort before checking by index. Byte order puts capitals
  // first: "Vehicles" comes before "dangling".
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  // ASSERT ends the test here on a wrong count, before the checks below index past the end.
  ASSERT_EQ(entries.size(), 5u);
  auto expect = [&](size_t i, const char* name, bool isDir, bool isReg) {
    EXPECT_EQ(entries[i].name, name);
    EXPECT_EQ(entries[i].isDirectory, isDir) << name;
    EXPECT_EQ(entries[i].isRegular, isReg) << name;
  };
  expect(0, "File.ZIP", false, true);
  expect(1, "Vehicles", true, false);
  expect(2, "dangling", false, false);
  expect(3, "link-to-dir", false, false);
  expect(4, "link-to-file", false, false);
}

TEST(Directory, UnreadableOrMissingFolderListsNothing) {
  TempDir dir;
  EXPECT_TRUE(ListDirectory(dir.path() / "missing").empty());
  WriteFile(dir.path() / "file", "x");
  EXPECT_TRUE(ListDirectory(dir.path() / "file").empty());
  // The folder that holds the file does list, so the empty results above come from the bad paths.
  EXPECT_TRUE(ListDirectory(dir.path()).size() == 1);
}

TEST(Directory, MatchesWildcards) {
  struct Case {
    const char* name;
    const char* pattern;
    bool match;
  };
  // "*" may take nothing, so ".zip" matches "*.zip", while "zip" fails for lack of the dot. "*.*"
  // is special: it matches "noext" too. In "*abc*x" against "abcabcx", the second "*" takes the
  // second "abc".
  const Case cases[] = {
      {"A.ZIP", "*.zip", true},
      {"a.zip", "*.ZIP", true},
      {"a.zip.part", "*.zip", false},
      {"zip", "*.zip", false},
      {".zip", "*.zip", true},
      {"English.plx", "*.plx", true},
      {"ICON.BMP", "icon.bmp", true},
      {"icon.bm", "icon.bmp", false},
      {"cfg_en.ini", "cfg_??.ini", true},
      {"cfg_e.ini", "cfg_??.ini", false},
      {"anything", "*", true},
      {"", "*", true},
      {"", "", true},
      {"a", "", false},
      {"noext", "*.*", true},
      {"a.b.c", "*.*", true},
      {"abcabcx", "*abc*x", true},
      {"abcab", "*abc*x", false},
      {"aaa", "a*a*a", true},
      {"aa", "a*a*a", false},
      {"\xC3\xA4.zip", "\xC3\x84.zip", false},  // only ASCII letters fold
      {"x", "?", true},
      {"xy", "?", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesPattern(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
  }
}

TEST(Directory, FindsEntryWithoutRegardToCase) {
  TempDir dir;
  WriteFile(dir.path() / "Cfg.ini", "x");
  fs::create_directory(dir.path() / "VELMORA");
  EXPECT_EQ(FindEntryNoCase(dir.path(), "cfg.INI"), "Cfg.ini");
  EXPECT_EQ(FindEntryNoCase(dir.path(), "velmora"), "VELMORA");
  EXPECT_EQ(FindEntryNoCase(dir.path(), "missing"), std::nullopt);
  EXPECT_EQ(FindEntryNoCase(dir.path() / "nofolder", "x"), std::nullopt);
  EXPECT_EQ(FindEntryNoCase(dir.path(), ""), std::nullopt);
  // ".." exists in the file system but does not count as an entry.
  EXPECT_EQ(FindEntryNoCase(dir.path(), ".."), std::nullopt);
}

TEST(Directory, ExactMatchWinsOverOtherCases) {
  TempDir dir;
  WriteFile(dir.path() / "DIAG.BIN", "1");
  WriteFile(dir.path() / "diag.bin", "2");
  WriteFile(dir.path() / "Diag.bin", "3");
  EXPECT_EQ(FindEntryNoCase(dir.path(), "diag.bin"), "diag.bin");
  EXPECT_EQ(FindEntryNoCase(dir.path(), "Diag.bin"), "Diag.bin");
  // No exact match: the choice does not depend on listing order.
  EXPECT_EQ(FindEntryNoCase(dir.path(), "dIAG.BIN"), "DIAG.BIN");
}

TEST(Directory, ResolvesEachComponent) {
  TempDir dir;
  WriteFile(dir.path() / "Velmora/Vehicles/BMW/V10.20/cfg_EN.ini", "x");
  EXPECT_EQ(ResolveNoCase(dir.path(), "velmora/vehicles/bmw/v10.20/CFG_en.INI"),
            dir.path() / "Velmora/Vehicles/BMW/V10.20/cfg_EN.ini");
  // Missing components are kept as given, and so is everything below them.
  EXPECT_EQ(ResolveNoCase(dir.path(), "velmora/VEHICLES/audi/V1/diag.bin"),
            dir.path() / "Velmora/Vehicles/audi/V1/diag.bin");
  // "." stays in the result and the lookup carries on below it; the trailing slash is dropped.
  EXPECT_EQ(ResolveNoCase(dir.path(), "velmora/./vehicles/"), dir.path() / "Velmora/./Vehicles");
  // Appending an empty path with "/" would add a trailing separator and compare unequal.
  EXPECT_EQ(ResolveNoCase(dir.path(), ""), dir.path());
}

}  // namespace
}  // namespace zantor
