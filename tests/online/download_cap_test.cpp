// The DownLoad folder's cap: the size text, the choice of files over a
// listing, and the removal in a real folder.
#include "online/download_cap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "online/package_lock.h"
#include "support/temp_dir.h"

namespace zantor::test {
namespace {

namespace fs = std::filesystem;

// Checks the folder cap from its text form down to the files it removes. ParseByteSize turns text
// into bytes, DownloadCapFromEnvironment applies it to a variable and falls back to a default,
// FilesOverCap picks names from a listing held in memory, and EnforceDownloadCap does the same on
// a real directory and deletes. The first three need no files, so the last test concentrates on
// what a directory adds: modification times, links and subfolders.
struct SizeCase {
  const char* text;
  std::optional<uint64_t> bytes;
};

TEST(DownloadCap, SizesAreBytesOrBinaryMultiples) {
  const SizeCase cases[] = {
      {"0", 0},
      {"4294967296", uint64_t{4} << 30},
      {"300k", 300 * 1024},
      {"512M", uint64_t{512} << 20},
      {"4G", uint64_t{4} << 30},
      {"4g", uint64_t{4} << 30},
      {"2T", uint64_t{2} << 40},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one more than fits
      {"17179869184G", std::nullopt},          // fits as digits, not as bytes
      {"", std::nullopt},
      {"G", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 G", std::nullopt},
      {"1.5G", std::nullopt},
      {"4GB", std::nullopt},
      {"4X", std::nullopt},
  };
  for (const SizeCase& c : cases) {
    // Comparing optionals covers value and refusal in one check. The overflow row 17179869184G is
    // 2^34 times 2^30, which is 2^64 and one more than UINT64_MAX.
    EXPECT_EQ(ParseByteSize(c.text), c.bytes) << '"' << c.text << '"';
  }
}

TEST(DownloadCap, TheEnvironmentSetsTheCapUnlessItIsNoSize) {
  const char* saved = std::getenv(kDownloadCapVariable);
  // Copied into a string because the pointer from getenv may no longer be valid once setenv or
  // unsetenv has run.
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv(kDownloadCapVariable);
  EXPECT_EQ(DownloadCapFromEnvironment(), kDefaultDownloadCap);
  ::setenv(kDownloadCapVariable, "1M", 1);
  EXPECT_EQ(DownloadCapFromEnvironment(), uint64_t{1} << 20);
  ::setenv(kDownloadCapVariable, "lots", 1);
  EXPECT_EQ(DownloadCapFromEnvironment(), kDefaultDownloadCap);
  // Puts the variable back as it was, set or unset, since the environment is shared by the whole
  // test process.
  if (old) {
    ::setenv(kDownloadCapVariable, old->c_str(), 1);
  } else {
    ::unsetenv(kDownloadCapVariable);
  }
}

struct CapCase {
  const char* title;
  std::vector<CachedFile> listing;
  uint64_t cap;
  std::set<std::string> keep;
  // In order of removal; the vectors are compared element by element, so a right set in a wrong
  // order fails.
  std::vector<std::string> removed;
};

TEST(DownloadCap, OldestPackagesGoFirstAndNeverOneTheRunNeeds) {
  // Each entry is name, size and time, and a smaller time is older. UpdateInfo.txt has the
  // smallest time, which shows that age alone does not make a file a candidate.
  const std::vector<CachedFile> folder = {
      {"SoftInfo.txt", 100, 50}, {"UpdateInfo.txt", 100, 10},   {"b_V1_EN.Zip", 1000, 30},
      {"a_V1_EN.Zip", 1000, 20}, {"c_V1_EN.Zip.part", 500, 25}, {"d_V1_EN.Zip", 1000, 40},
  };  // 3700 bytes
  // With cap 2000 the total goes 3700, 2700 without a, 2200 without c, 1200 without b, and stops
  // there. With c kept and cap 2700, removing a gives exactly 2700, which counts as within. In the
  // equal-times row z goes first as the oldest, then x before y by name.
  const CapCase cases[] = {
      {"WithinTheCapNothingGoes", folder, 3700, {}, {}},
      {"OneByteOverRemovesTheOldestPackage", folder, 3699, {}, {"a_V1_EN.Zip"}},
      {"OldestFirstUntilWithin",
       folder,
       2000,
       {},
       {"a_V1_EN.Zip", "c_V1_EN.Zip.part", "b_V1_EN.Zip"}},
      {"ANeededPackageIsSkippedHoweverOld",
       folder,
       2700,
       {"a_V1_EN.Zip", "a_V1_EN.Zip.part"},
       {"c_V1_EN.Zip.part", "b_V1_EN.Zip"}},
      {"ThePartOfTheCurrentRunStays",
       folder,
       2700,
       {"c_V1_EN.Zip", "c_V1_EN.Zip.part"},
       {"a_V1_EN.Zip"}},
      {"OtherFilesAreNeverRemovedEvenOverTheCap",
       folder,
       0,
       {"d_V1_EN.Zip"},
       {"a_V1_EN.Zip", "c_V1_EN.Zip.part", "b_V1_EN.Zip"}},
      {"NotEnoughToRemoveRemovesAllItCan",
       folder,
       1500,
       {"d_V1_EN.Zip", "b_V1_EN.Zip"},
       {"a_V1_EN.Zip", "c_V1_EN.Zip.part"}},
      {"EqualTimesGoByName",
       {{"y.zip", 10, 5}, {"x.ZIP", 10, 5}, {"z.zip", 10, 4}},
       10,
       {},
       {"z.zip", "x.ZIP"}},
      {"AnEmptyFolder", {}, 0, {}, {}},
      {"ForeignFilesAloneStay", {{"notes.txt", 900, 1}, {"zip", 900, 1}}, 10, {}, {}},
  };
  for (const CapCase& c : cases) {
    EXPECT_EQ(FilesOverCap(c.listing, c.cap, c.keep), c.removed) << c.title;
  }
}

// Sets access and modification time to the given seconds since the epoch, so a small number means
// an old file.
void Age(const fs::path& path, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(DownloadCap, EnforcingRemovesOnlyOldPackageFilesOfTheFolder) {
  TempDir dir;
  const fs::path folder = dir.path() / "DownLoad";
  const auto make = [&](const std::string& name, size_t size, time_t age) {
    WriteFile(folder / name, std::string(size, 'x'));
    // Must follow the write, which would otherwise leave the current time on the file.
    Age(folder / name, age);
  };
  make("old_V1_EN.Zip", 4000, 1000);
  make("older_V1_EN.Zip.part", 3000, 500);
  make("needed_V1_EN.Zip", 4000, 100);  // oldest, but this run needs it
  make("new_V1_EN.Zip", 2000, 3000);
  make("SoftInfo.txt", 10, 10);
  // A link to a package elsewhere and a folder are neither counted nor removed.
  WriteFile(dir.path() / "elsewhere.zip", std::string(9000, 'y'));
  fs::create_symlink(dir.path() / "elsewhere.zip", folder / "link.zip");
  fs::create_directories(folder / "sub.zip");

  // The regular files add up to 13010 bytes. Removing the part leaves 10010 and removing old
  // leaves 6010, which is under 6500, so new stays. Were the 9000 bytes behind the link counted,
  // the total would still be over the cap and new would have to go too.
  const std::vector<std::string> removed = EnforceDownloadCap(
      folder.string() + "/", 6500, {"needed_V1_EN.Zip", "needed_V1_EN.Zip.part"});
  EXPECT_EQ(removed, (std::vector<std::string>{"older_V1_EN.Zip.part", "old_V1_EN.Zip"}));
  EXPECT_FALSE(fs::exists(folder / "old_V1_EN.Zip"));
  EXPECT_FALSE(fs::exists(folder / "older_V1_EN.Zip.part"));
  EXPECT_TRUE(fs::exists(folder / "needed_V1_EN.Zip"));
  EXPECT_TRUE(fs::exists(folder / "new_V1_EN.Zip"));
  EXPECT_TRUE(fs::exists(folder / "SoftInfo.txt"));
  // Looks at the link itself; exists() would follow it to its target.
  EXPECT_TRUE(fs::is_symlink(folder / "link.zip"));
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere.zip"));
  EXPECT_TRUE(fs::is_directory(folder / "sub.zip"));

  // Within the cap now: a second pass removes nothing.
  EXPECT_TRUE(EnforceDownloadCap(folder.string() + "/", 6500, {}).empty());
  // A missing folder is no error.
  EXPECT_TRUE(EnforceDownloadCap((dir.path() / "none").string() + "/", 0, {}).empty());
}

// A package whose lock another download holds (it is being fetched, or
// looked at, by another card or program) stays, however old; the lock file
// of a package that is gone goes, unless someone holds it.
TEST(DownloadCap, LockedPackagesStayAndLocksOfGonePackagesGo) {
  TempDir dir;
  const fs::path folder = dir.path() / "DownLoad";
  const std::string at = folder.string() + "/";
  const auto make = [&](const std::string& name, size_t size, time_t age) {
    WriteFile(folder / name, std::string(size, 'x'));
    Age(folder / name, age);
  };
  make("fetching_V1_EN.Zip.part", 4000, 100);  // the oldest, being written
  make("waited_V1_EN.Zip", 4000, 200);         // another download looks at it
  make("old_V1_EN.Zip", 4000, 300);
  make("new_V1_EN.Zip", 1000, 3000);
  const PackageLock fetching = PackageLock::TryTake(at + "fetching_V1_EN.Zip");
  const PackageLock waited = PackageLock::TryTake(at + "waited_V1_EN.Zip");
  ASSERT_TRUE(fetching.held());
  ASSERT_TRUE(waited.held());
  // Locks left by earlier downloads: of a package still here, of one gone,
  // and of one gone whose lock someone holds (a download about to begin).
  WriteFile(folder / "old_V1_EN.Zip.lock", "");
  WriteFile(folder / "gone_V1_EN.Zip.lock", "");
  const PackageLock beginning = PackageLock::TryTake(at + "begins_V1_EN.Zip");
  ASSERT_TRUE(beginning.held());

  EXPECT_EQ(EnforceDownloadCap(at, 9000, {}), (std::vector<std::string>{"old_V1_EN.Zip"}));
  EXPECT_TRUE(fs::exists(folder / "fetching_V1_EN.Zip.part"));
  EXPECT_TRUE(fs::exists(folder / "waited_V1_EN.Zip"));
  EXPECT_TRUE(fs::exists(folder / "new_V1_EN.Zip"));
  EXPECT_FALSE(fs::exists(folder / "old_V1_EN.Zip.lock"));
  EXPECT_FALSE(fs::exists(folder / "gone_V1_EN.Zip.lock"));
  EXPECT_TRUE(fs::exists(folder / "begins_V1_EN.Zip.lock"));
  EXPECT_TRUE(fs::exists(folder / "fetching_V1_EN.Zip.lock"));
  EXPECT_TRUE(fs::exists(folder / "waited_V1_EN.Zip.lock"));
  // The cap let go of what it locked: the lock of a package still here is free.
  EXPECT_TRUE(PackageLock::TryTake(at + "new_V1_EN.Zip").held());
  EXPECT_FALSE(PackageLock::TryTake(at + "waited_V1_EN.Zip").held());
}

// A lock file removed while a waiter held it open is no lock any more: the
// waiter locks the file that has the name now. A pause that says stop ends
// the wait without the lock.
TEST(DownloadCap, AWaiterLocksTheFileThatHasTheName) {
  TempDir dir;
  const std::string package = (dir.path() / "a_V1_EN.Zip").string();
  PackageLock first = PackageLock::TryTake(package);
  ASSERT_TRUE(first.held());
  const PackageLock stopped = PackageLock::Take(package, [] { return false; });
  EXPECT_FALSE(stopped.held());
  EXPECT_EQ(stopped.error(), 0);

  int pauses = 0;
  // The holder removes its lock file and lets go while the second waits.
  const PackageLock second = PackageLock::Take(package, [&] {
    if (++pauses == 1) first.RemoveFile();
    return pauses < 10;
  });
  ASSERT_TRUE(second.held());
  // The old file, once locked, had no name: the new one was locked at once.
  EXPECT_EQ(pauses, 1);
  EXPECT_FALSE(PackageLock::TryTake(package).held());
  struct stat st {};
  ASSERT_EQ(::stat(PackageLockPath(package).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace zantor::test
