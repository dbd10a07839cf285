#include "platform/volume.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <fstream>

#include "support/exfat_medium.h"
#include "support/fat_medium.h"
#include "support/temp_dir.h"

namespace zantor {
namespace {

TEST(Volume, FreeBytesOfATemporaryFolder) {
  test::TempDir dir;
  struct statvfs st {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &st), 0);
  auto free = FreeBytes(dir.path());
  ASSERT_TRUE(free);
  // All free blocks, not only those available to ordinary users.
  EXPECT_GE(*free, static_cast<uint64_t>(st.f_bavail) * st.f_frsize);
  EXPECT_LE(*free, static_cast<uint64_t>(st.f_blocks) * st.f_frsize);
  // A file inside reports the same volume.
  test::WriteFile(dir.path() / "f", "x");
  EXPECT_TRUE(FreeBytes(dir.path() / "f"));
  EXPECT_FALSE(FreeBytes(dir.path() / "missing"));
}

TEST(Volume, SyncFileSystem) {
  test::TempDir dir;
  test::WriteFile(dir.path() / "f", "data");
  EXPECT_TRUE(SyncFileSystem(dir.path()));
  EXPECT_TRUE(SyncFileSystem(dir.path() / "f"));
  EXPECT_FALSE(SyncFileSystem(dir.path() / "missing"));
}

}  // namespace
}  // namespace zantor

namespace zantor {
namespace {

// The first sector of an image that `mkfs` formatted.
std::string BootSectorMadeBy(const std::vector<std::string>& mkfs, const test::TempDir& dir) {
  const std::filesystem::path image = dir.path() / "image";
  std::filesystem::remove(image);
  {
    std::ofstream out(image, std::ios::binary);
    out.seekp((64 << 20) - 1);
    out.put('\0');
  }
  std::vector<std::string> argv = mkfs;
  argv.push_back(image.string());
  if (test::RunProgram(argv) != 0) return {};
  return test::ReadFile(image).substr(0, 512);
}

TEST(Volume, BootSectorsOfFatAndExfatNameTheirClusters) {
  test::TempDir dir;
  struct Case {
    std::vector<std::string> mkfs;
    uint64_t cluster;
    VolumeFormat format;
  };
  const std::vector<Case> cases = {
      {{"mkfs.exfat"}, 4096, VolumeFormat::kExfat},
      {{"mkfs.exfat", "-c", "32K"}, 32768, VolumeFormat::kExfat},
      {{"mkfs.vfat", "-F", "32", "-s", "1"}, 512, VolumeFormat::kFat},
      {{"mkfs.vfat", "-F", "32", "-s", "8"}, 4096, VolumeFormat::kFat},
      {{"mkfs.vfat", "-F", "16", "-s", "4"}, 2048, VolumeFormat::kFat},
  };
  for (const Case& c : cases) {
    const std::string sector = BootSectorMadeBy(c.mkfs, dir);
    if (sector.size() != 512) GTEST_SKIP() << c.mkfs[0] << " is not installed";
    const std::optional<VolumeSpace> space = ParseBootSector(sector);
    ASSERT_TRUE(space) << c.mkfs.back();
    EXPECT_EQ(space->clusterBytes, c.cluster) << c.mkfs.back();
    EXPECT_EQ(space->format, c.format) << c.mkfs.back();
  }
  EXPECT_FALSE(ParseBootSector(std::string(512, '\0')));
  EXPECT_FALSE(ParseBootSector("short"));
  std::string exfat = BootSectorMadeBy({"mkfs.exfat"}, dir);
  exfat[109] = 30;  // a cluster of 2^39 bytes is no exFAT
  EXPECT_FALSE(ParseBootSector(exfat));
}

// What the driver says is free must be what it lets be written: after a
// file of a known number of clusters the free space is that much smaller.
void ExpectHonestSpace(const std::filesystem::path& root, uint64_t cluster, VolumeFormat format,
                       const char* what) {
  const std::optional<VolumeSpace> before = SpaceOfVolume(root);
  ASSERT_TRUE(before) << what;
  EXPECT_EQ(before->clusterBytes, cluster) << what;
  EXPECT_EQ(before->format, format) << what;
  EXPECT_GT(before->freeBytes, 32ull << 20) << what;
  EXPECT_EQ(before->freeBytes % cluster, 0u) << what;
  test::WriteFile(root / "one", "x");  // the folder exists, so one cluster only
  const uint64_t afterOne = SpaceOfVolume(root)->freeBytes;
  test::WriteFile(root / "some", std::string(5 * cluster + 1, 's'));
  const std::optional<VolumeSpace> after = SpaceOfVolume(root);
  ASSERT_TRUE(after) << what;
  EXPECT_EQ(afterOne - after->freeBytes, 6 * cluster) << what;
  EXPECT_EQ(FreeBytes(root), after->freeBytes) << what;
  EXPECT_EQ(AllocationUnit(root), cluster) << what;
}

TEST(Volume, SpaceOfExfatAndFat32CardsIsCountedInTheirClusters) {
  for (const uint64_t cluster : {512ull, 4096ull, 32768ull}) {
    test::FatMedium card(64ull << 20, static_cast<unsigned>(cluster / 512));
    if (!card.ok()) GTEST_SKIP() << card.skipReason();
    ExpectHonestSpace(card.mountPoint(), cluster, VolumeFormat::kFat, "FAT32 (fusefat)");
  }
  test::ExfatMedium exfat;
  if (!exfat.ok()) GTEST_SKIP() << exfat.skipReason();
  ExpectHonestSpace(exfat.mountPoint(), 4096, VolumeFormat::kExfat, "exFAT (exfat-fuse)");
}

}  // namespace
}  // namespace zantor
