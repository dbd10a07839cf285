// The card a run began with stays that card while the computer's cache drops
// and re-reads its folders: on exfat-fuse (and the kernel's FAT and exFAT) a
// folder that comes back into the cache gets a new inode number, and a check
// by device and inode alone would take the card for another one.
//
// The cache is dropped as memory pressure drops it: dentries and inodes of
// the whole machine ("2" into /proc/sys/vm/drop_caches, root only). Cached
// file data stays; the machine only looks its folders up again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <variant>

#include "install/card_target.h"
#include "install/installer.h"
#include "install/local_install_worker.h"
#include "install/local_source.h"
#include "local_packages.h"
#include "platform/held_folder.h"
#include "support/exfat_medium.h"
#include "support/medium.h"
#include "support/temp_dir.h"

namespace zantor {
namespace {

namespace fs = std::filesystem;

bool DropFolderCaches() {
  std::ofstream drop("/proc/sys/vm/drop_caches");
  drop << "2\n";
  drop.flush();
  return drop.good();
}

ino_t InodeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class CardIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    card_ = std::make_unique<test::ExfatMedium>();
    if (!card_->ok()) GTEST_SKIP() << card_->skipReason();
    if (!DropFolderCaches()) GTEST_SKIP() << "the caches cannot be dropped (needs root)";
    test::Medium(card_->mountPoint()).WriteConfig("ZT0123456789", "en", "V01.00");
  }
  fs::path Velmora() const { return card_->mountPoint() / "Velmora"; }

  std::unique_ptr<test::ExfatMedium> card_;
  test::TempDir dir_;
};

TEST_F(CardIdentityTest, AHeldFolderIsStillItselfAfterTheCacheDropsAndNotAnotherMount) {
  const HeldFolder held(Velmora());
  ASSERT_TRUE(held.valid());
  ASSERT_TRUE(DropFolderCaches());
  EXPECT_TRUE(held.IsAt(Velmora()));
  EXPECT_EQ(InodeOf(Velmora()), held.inode());
  EXPECT_FALSE(held.IsAt(card_->mountPoint()));
  EXPECT_FALSE(HeldFolder(dir_.path() / "missing").valid());
  EXPECT_FALSE(HeldFolder().IsAt(Velmora()));

  // The same card out and in again is another mount: a run does not go on.
  ASSERT_TRUE(card_->Remount());
  ASSERT_TRUE(fs::is_directory(Velmora()));
  EXPECT_FALSE(held.IsAt(Velmora()));
  // And a card whose daemon has gone answers no more.
  const HeldFolder again(Velmora());
  ASSERT_TRUE(again.IsAt(Velmora()));
  ASSERT_TRUE(card_->KillDaemon());
  EXPECT_FALSE(again.IsAt(Velmora()));
}

TEST_F(CardIdentityTest, TheIdentityOfARunOutlivesTheCacheOfItsFolder) {
  const CardTarget card = OpenCardTarget(card_->mountPoint(), "ZT0123456789");
  ASSERT_EQ(card.error, InstallError::kNone);
  ASSERT_TRUE(DropFolderCaches());
  EXPECT_TRUE(card.SameMedium());
  EXPECT_TRUE(card.StillThere());
}

// Two packages with the caches dropped after the first: both reach the card.
TEST_F(CardIdentityTest, ALocalInstallGoesOnAfterTheCacheDropsBetweenPackages) {
  const fs::path packages = dir_.path() / "packages";
  for (const std::string vehicle : {"AUDI", "BMW"}) {
    test::WritePackedPackage(packages / (vehicle + ".zip"),
                             {{"Vehicles/" + vehicle + "/V10.00/diag.bin", std::string(40000, 'd')},
                              {"Vehicles/" + vehicle + "/ICON.BMP", std::string(3000, 'i')}},
                             "en", "V10.00", "[VER_INFO]\r\ntitle=" + vehicle + "\r\n");
  }
  LocalPackageSource source;
  source.ScanPackageFolder(packages, 1033);
  ASSERT_EQ(source.localPackages.size(), 2u);
  LocalInstallJob job;
  job.deviceSerial = "ZT0123456789";
  job.deviceRoot = card_->root();
  job.packages = source.localPackages;
  // Drops the caches after each package, and keeps why any failed.
  struct Sink : LocalInstallEventSink {
    void Deliver(LocalInstallEvent event) override {
      if (std::holds_alternative<LocalPackageDone>(event)) {
        EXPECT_TRUE(DropFolderCaches());
      }
      if (const auto* failed = std::get_if<LocalPackageFailed>(&event))
        errors.push_back(failed->failure.error);
    }
    std::vector<InstallError> errors;
  } sink;
  const std::vector<InstallError>& errors = sink.errors;
  const LocalInstallResult result = RunLocalInstall(job, &sink);
  EXPECT_EQ(result.installed.size(), 2u);
  EXPECT_TRUE(errors.empty()) << static_cast<int>(errors.front());
  EXPECT_TRUE(fs::exists(Velmora() / "Vehicles/BMW/V10.00/diag.bin"));
}

}  // namespace
}  // namespace zantor
