// The space check on real FAT-family cards: the figure the installer asks
// for is enough for the package whole, and a card one cluster short is
// refused before anything reaches it. A card filled from outside during the
// copy ends as full, with the journal still naming the version.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "core/inventory.h"
#include "core/medium_journal.h"
#include "install/installer.h"
#include "package_fixture.h"
#include "platform/volume.h"
#include "support/exfat_medium.h"
#include "support/fat_medium.h"
#include "support/medium.h"
#include "support/temp_dir.h"

namespace zantor {
namespace {

namespace fs = std::filesystem;

using Files = std::vector<std::pair<std::string, std::string>>;

// A card of either kind behind one face.
struct Card {
  std::unique_ptr<test::ExfatMedium> exfat;
  std::unique_ptr<test::FatMedium> fat;
  const char* what = "";
  bool ok() const { return exfat ? exfat->ok() : fat->ok(); }
  std::string skipReason() const { return exfat ? exfat->skipReason() : fat->skipReason(); }
  fs::path root() const { return exfat ? exfat->mountPoint() : fat->mountPoint(); }
};

Card MakeCard(int kind) {
  Card card;
  switch (kind) {
    case 0:
      card.exfat = std::make_unique<test::ExfatMedium>(64ull << 20);
      card.what = "exFAT, 4 KiB clusters";
      break;
    case 1:
      card.fat = std::make_unique<test::FatMedium>(40ull << 20, 1);
      card.what = "FAT32, 512-byte clusters";
      break;
    default:
      card.fat = std::make_unique<test::FatMedium>(40ull << 20, 8);
      card.what = "FAT32, 4 KiB clusters";
      break;
  }
  return card;
}

// 301 files: many small ones with long names in one folder (its entries take
// many clusters), a few in nested folders, and one larger file.
Files ManyFiles() {
  Files files = {{"Vehicles/BENZ/ICON.BMP", "icon"},
                 {"Vehicles/BENZ/V10.00/diag.bin", test::TextBytes(70000, 1)}};
  for (int i = 0; i < 280; ++i) {
    char name[96];
    std::snprintf(name, sizeof name,
                  "Vehicles/BENZ/V10.00/a rather long file name, number %03d.dat", i);
    files.push_back({name, test::TextBytes(static_cast<size_t>(1 + (i * 797) % 6000), i)});
  }
  for (int i = 0; i < 19; ++i) {
    files.push_back(
        {"Vehicles/BENZ/V10.00/sub" + std::to_string(i % 4) + "/part" + std::to_string(i) + ".bin",
         test::RandomBytes(static_cast<size_t>(100 + i * 3000), i)});
  }
  return files;
}

uint64_t FreeOn(const fs::path& root) { return SpaceOfVolume(root).value().freeBytes; }

// Makes the card's free space exactly `target` bytes with a filler file in
// its root (written out, since FAT keeps no sparse files).
bool FillTo(const fs::path& root, uint64_t target) {
  const fs::path filler = root / "filler.bin";
  if (!fs::exists(filler)) test::WriteFile(filler, "");
  const uint64_t base = FreeOn(root) + fs::file_size(filler);
  if (target > base) {
    ADD_FAILURE() << "target " << target << " above " << base;
    return false;
  }
  // Made anew: fusefat refuses writes to a long file it truncated.
  fs::remove(filler);
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string block(1 << 20, 'f');
  uint64_t left = base - target;
  bool ok = true;
  while (ok && left > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    const ssize_t w = ::write(fd, block.data(), n);
    ok = w == static_cast<ssize_t>(n);
    if (!ok) ADD_FAILURE() << "write " << w << " " << std::strerror(errno) << " left " << left;
    left -= n;
  }
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (ok && FreeOn(root) != target) {
    ADD_FAILURE() << "free " << FreeOn(root) << " instead of " << target << " (base " << base
                  << ")";
  }
  return ok && FreeOn(root) == target;
}

bool Listed(const fs::path& root) {
  const Inventory inventory = ReadInventory(root.string() + "/", 1252);
  for (const VehicleInfo& vehicle : inventory.vehicles) {
    if (vehicle.name == "benz" && vehicle.versions.count("V10.00") != 0) return true;
  }
  return false;
}

TEST(SpaceBoundary, AtTheFigureItInstallsOneClusterBelowItRefusesBeforeTheFirstByte) {
  test::TempDir dir;
  const Files files = ManyFiles();
  const fs::path package = test::PackFiles(files, dir.path() / "BENZ_V10.00_EN.zip");
  for (int kind = 0; kind < 3; ++kind) {
    Card card = MakeCard(kind);
    if (!card.ok()) GTEST_SKIP() << card.skipReason();
    const fs::path root = card.root();
    test::Medium(root).WriteConfig("SPACE1", "en");
    const uint64_t cluster = SpaceOfVolume(root).value().clusterBytes;
    const std::string velmora = root.string() + "/Velmora";

    // The figure, from a card that is far too full: first the archive's
    // declared sizes refuse it before unpacking; with that much free, the
    // unpacked files counted as the card counts them give the figure.
    ASSERT_TRUE(FillTo(root, 64 << 10)) << card.what;
    InstallFailure failure;
    ASSERT_FALSE(InstallPackage(package, velmora, "SPACE1", LocalInstallVariant(nullptr), &failure))
        << card.what;
    ASSERT_EQ(failure.error, InstallError::kMediumTooSmall) << card.what;
    const uint64_t declared = failure.neededBytes;
    ASSERT_TRUE(FillTo(root, (declared + cluster - 1) / cluster * cluster)) << card.what;
    failure = {};
    ASSERT_FALSE(InstallPackage(package, velmora, "SPACE1", LocalInstallVariant(nullptr), &failure))
        << card.what;
    ASSERT_EQ(failure.error, InstallError::kMediumTooSmall) << card.what;
    const uint64_t needed = failure.neededBytes;
    EXPECT_GT(needed, declared) << card.what;
    EXPECT_EQ(needed % cluster, 0u) << card.what;

    // One cluster short: refused, and the card is as it was.
    ASSERT_TRUE(FillTo(root, needed - cluster)) << card.what;
    const auto before = test::TreeFiles(root / "Velmora");
    failure = {};
    int copied = 0;
    EXPECT_FALSE(InstallPackage(package, velmora, "SPACE1",
                                LocalInstallVariant([&](int64_t) { ++copied; }), &failure))
        << card.what;
    EXPECT_EQ(failure.error, InstallError::kMediumTooSmall) << card.what;
    EXPECT_EQ(failure.neededBytes, needed) << card.what;
    EXPECT_EQ(failure.freeBytes, needed - cluster) << card.what;
    EXPECT_EQ(copied, 0) << card.what;
    EXPECT_EQ(test::TreeFiles(root / "Velmora"), before) << card.what;
    EXPECT_EQ(ReadJournal(root).state, JournalState::kAbsent) << card.what;

    // Exactly the figure: the whole package, read back and listed.
    ASSERT_TRUE(FillTo(root, needed)) << card.what;
    failure = {};
    EXPECT_TRUE(InstallPackage(package, velmora, "SPACE1", LocalInstallVariant(nullptr), &failure))
        << card.what << ": error " << static_cast<int>(failure.error) << ", " << failure.badFile
        << ", " << failure.journalError;
    for (const auto& [name, content] : files) {
      EXPECT_EQ(test::ReadFile(root / "Velmora" / name), content) << card.what << ": " << name;
    }
    EXPECT_TRUE(Listed(root)) << card.what;
    EXPECT_EQ(ReadJournal(root).state, JournalState::kAbsent) << card.what;
  }
}

TEST(SpaceBoundary, ACardFilledFromOutsideDuringTheCopyEndsFullWithTheVersionInTheJournal) {
  test::TempDir dir;
  const Files files = ManyFiles();
  const fs::path package = test::PackFiles(files, dir.path() / "BENZ_V10.00_EN.zip");
  for (int kind = 0; kind < 3; ++kind) {
    Card card = MakeCard(kind);
    if (!card.ok()) GTEST_SKIP() << card.skipReason();
    const fs::path root = card.root();
    test::Medium(root).WriteConfig("SPACE2", "en");
    const std::string velmora = root.string() + "/Velmora";
    int copied = 0;
    InstallFailure failure;
    // Another program takes every free cluster once 20 files are on the card.
    const auto fill = [&](int64_t) {
      if (++copied == 20) {
        ASSERT_TRUE(FillTo(root, 0)) << card.what;
      }
    };
    EXPECT_FALSE(InstallPackage(package, velmora, "SPACE2", LocalInstallVariant(fill), &failure))
        << card.what;
    EXPECT_EQ(failure.error, InstallError::kMediumFull) << card.what;
    const Journal journal = ReadJournal(root);
    ASSERT_EQ(journal.state, JournalState::kRead) << card.what;
    ASSERT_EQ(journal.entries.size(), 1u) << card.what;
    EXPECT_TRUE(journal.damaged.empty()) << card.what;
    EXPECT_TRUE(journal.NamesVersion("benz", "V10.00")) << card.what;
    EXPECT_FALSE(Listed(root)) << card.what;
    // No half-written file of ours is left under a temporary name.
    for (const auto& entry : fs::recursive_directory_iterator(root / "Velmora")) {
      EXPECT_EQ(entry.path().filename().string().find(".uzcopy"), std::string::npos)
          << card.what << ": " << entry.path();
    }

    // Room again: installing it again completes it and clears the entry.
    // (fusefat does not recover from a full card: its later writes fail.)
    if (!card.exfat) continue;
    fs::remove(root / "filler.bin");
    failure = {};
    EXPECT_TRUE(InstallPackage(package, velmora, "SPACE2", LocalInstallVariant(nullptr), &failure))
        << card.what << ": error " << static_cast<int>(failure.error) << ", " << failure.badFile
        << ", " << failure.journalError;
    EXPECT_TRUE(Listed(root)) << card.what;
    EXPECT_EQ(ReadJournal(root).state, JournalState::kAbsent) << card.what;
  }
}

}  // namespace
}  // namespace zantor
