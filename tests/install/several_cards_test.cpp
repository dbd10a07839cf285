// Installing onto several cards in one run: the package is unpacked once,
// every card gets its own copy, journal entry, flush and read-back, and a
// card that fails (read-only, full, pulled) fails alone.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <variant>

#include "core/medium_journal.h"
#include "install/installer.h"
#include "install/local_install_worker.h"
#include "local_packages.h"
#include "package_fixture.h"
#include "platform/ini_profile.h"
#include "support/exfat_medium.h"
#include "support/file_bytes.h"
#include "support/medium.h"
#include "support/temp_dir.h"
#include "support/tmpfs_mount.h"

namespace zantor {
namespace {

namespace fs = std::filesystem;
using test::Medium;
using test::TempDir;

const std::string kConfig = "[VER_INFO]\r\ntitle=Benz\r\n";

// The staging folders below the private temporary folder.
std::vector<std::string> StagingFolders(const fs::path& tmp) {
  std::vector<std::string> names;
  for (const std::string& name : test::Names(tmp)) {
    if (name.rfind("updatezantor-staging-", 0) == 0) names.push_back(name);
  }
  return names;
}

class SeveralCardsTest : public ::testing::Test {
 protected:
  SeveralCardsTest() : tmpdir_(tmp_) {}

  // A vehicle package with a file large enough that a small card is full.
  fs::path VehiclePackage(const std::string& file, const std::string& vehicle,
                          size_t bigBytes = 300 << 10) {
    const fs::path path = dir_.path() / "packages" / file;
    test::WritePackedPackage(path,
                             {{"Vehicles/" + vehicle + "/V10.00/diag.bin", std::string(5000, 'd')},
                              {"Vehicles/" + vehicle + "/V10.00/big.bin",
                               test::RandomBytes(bigBytes, static_cast<uint32_t>(file.size()))},
                              {"Vehicles/" + vehicle + "/ICON.BMP", std::string(3000, 'i')}},
                             "en", "V10.00", kConfig);
    return path;
  }

  TempDir dir_;
  fs::path tmp_ = [this] {
    fs::create_directories(dir_.path() / "tmp");
    return dir_.path() / "tmp";
  }();
  test::ScopedTmpdir tmpdir_;
};

// Three real exFAT cards: one takes the package, one is pulled while its
// copy runs, one is too small. The package is unpacked once for all three.
TEST_F(SeveralCardsTest, ExfatCardsFailAloneWhenPulledOrFull) {
  test::ExfatMedium good;
  if (!good.ok()) GTEST_SKIP() << good.skipReason();
  test::ExfatMedium pulled;
  test::ExfatMedium full(8 << 20);
  ASSERT_TRUE(pulled.ok() && full.ok());
  Medium(good.mountPoint()).WriteConfig("GOOD01");
  Medium(pulled.mountPoint()).WriteConfig("PULL01");
  Medium(full.mountPoint()).WriteConfig("FULL01");
  const fs::path package = VehiclePackage("BENZ.zip", "BENZ", 12 << 20);

  std::mutex mutex;
  std::set<std::string> stagingSeen;
  std::vector<InstallTarget> targets;
  for (const test::ExfatMedium* card : {&good, &pulled, &full}) {
    InstallTarget target;
    target.card = OpenCardTarget(card->root(), card == &good     ? "GOOD01"
                                               : card == &pulled ? "PULL01"
                                                                 : "FULL01");
    target.beforeJournal = [&] {
      std::lock_guard lock(mutex);
      for (const std::string& name : StagingFolders(tmp_)) stagingSeen.insert(name);
    };
    targets.push_back(target);
  }
  // The second card goes after its first file: its file system daemon dies,
  // and every access to the card fails from then on.
  bool killed = false;
  targets[1].onFileCopied = [&](int64_t) {
    if (!killed) killed = pulled.KillDaemon();
  };
  const std::vector<InstallFailure> failures =
      InstallPackageOnto(package, targets, LocalInstallVariant(nullptr));
  ASSERT_EQ(failures.size(), 3u);
  ASSERT_TRUE(killed);

  EXPECT_EQ(failures[0].error, InstallError::kNone);
  EXPECT_EQ(failures[1].error, InstallError::kNoDeviceFolder);
  EXPECT_EQ(failures[2].error, InstallError::kMediumTooSmall);
  EXPECT_EQ(stagingSeen.size(), 1u);
  EXPECT_TRUE(StagingFolders(tmp_).empty());

  const fs::path version = good.mountPoint() / "Velmora/Vehicles/BENZ/V10.00";
  EXPECT_EQ(fs::file_size(version / "big.bin"), 12u << 20);
  EXPECT_TRUE(fs::exists(version / "cfg_EN.ini"));
  EXPECT_FALSE(ReadJournal(good.root()).NamesVersion("benz", "V10.00"));
  // The full card got nothing, not even a journal entry.
  EXPECT_FALSE(fs::exists(full.mountPoint() / "Velmora/Vehicles/BENZ"));
  EXPECT_TRUE(ReadJournal(full.root()).entries.empty());
  // The pulled card, put back, names the cut package.
  ASSERT_TRUE(pulled.Remount());
  EXPECT_TRUE(ReadJournal(pulled.root()).NamesVersion("benz", "V10.00"));
  EXPECT_FALSE(fs::exists(pulled.mountPoint() / "Velmora/Vehicles/BENZ/V10.00/cfg_EN.ini"));
}

// A read-only exFAT card fails before anything is unpacked for it; the
// others still get the package.
TEST_F(SeveralCardsTest, ReadOnlyExfatCardFailsAlone) {
  test::ExfatMedium writable;
  if (!writable.ok()) GTEST_SKIP() << writable.skipReason();
  test::ExfatMedium locked;
  ASSERT_TRUE(locked.ok());
  Medium(writable.mountPoint()).WriteConfig("RW0001");
  Medium(locked.mountPoint()).WriteConfig("RO0001");
  ASSERT_TRUE(locked.RemountReadOnly());
  const fs::path package = VehiclePackage("AUDI.zip", "AUDI");
  const std::vector<InstallFailure> failures = InstallPackageOnto(
      package,
      {{OpenCardTarget(locked.root(), "RO0001")}, {OpenCardTarget(writable.root(), "RW0001")}},
      LocalInstallVariant(nullptr));
  EXPECT_EQ(failures[0].error, InstallError::kReadOnlyMedium);
  EXPECT_EQ(failures[1].error, InstallError::kNone);
  EXPECT_TRUE(fs::exists(writable.mountPoint() / "Velmora/Vehicles/AUDI/V10.00/big.bin"));
  EXPECT_FALSE(fs::exists(locked.mountPoint() / "Velmora/Vehicles"));
}

// The device program's cfg.ini carries the serial of the card it lands on,
// also when the cards copy at the same time.
TEST_F(SeveralCardsTest, DeviceProgramGetsEachCardsOwnSerial) {
  std::vector<Medium> cards;
  std::vector<InstallTarget> targets;
  for (const char* serial : {"ZT0000000001", "ZT0000000002", "ZT0000000003"}) {
    cards.emplace_back(dir_.path() / serial);
    cards.back().WriteConfig(serial, "en", "V01.00");
    targets.push_back({OpenCardTarget(cards.back().root(), serial)});
  }
  const fs::path package = dir_.path() / "ZuvuvoDora" / "PROGRAM.zip";
  test::WritePackedPackage(package,
                           {{"cfg.ini", "[SN]\r\nSN=\r\n[VERSION]\r\nSW=V03.00\r\n"},
                            {"program.bin", test::RandomBytes(200 << 10, 7)}},
                           "en", "V03.00", "");
  const std::vector<InstallFailure> failures =
      InstallPackageOnto(package, targets, LocalInstallVariant(nullptr));
  for (size_t i = 0; i < cards.size(); ++i) {
    SCOPED_TRACE(targets[i].card.serial);
    EXPECT_EQ(failures[i].error, InstallError::kNone);
    EXPECT_EQ(GetProfileString(cards[i].ConfigFile(), "SN", "SN", ""), targets[i].card.serial);
    EXPECT_EQ(GetProfileString(cards[i].ConfigFile(), "VERSION", "SW", ""), "V03.00");
    EXPECT_EQ(fs::file_size(cards[i].VelmoraFolder() / "program.bin"), 200u << 10);
  }
}

// Writes what the worker reports per card, and the bar's range and end.
struct CardRecorder : LocalInstallEventSink {
  void Deliver(LocalInstallEvent event) override {
    std::lock_guard lock(mutex);
    if (const auto* started = std::get_if<LocalPackageStarted>(&event)) {
      ranges.push_back(started->maximum);
      last = 0;
    } else if (const auto* at = std::get_if<LocalPosition>(&event)) {
      if (!ranges.empty() && at->position > ranges.back()) beyondRange = true;
      if (at->position != 0 && at->position < last) backwards = true;
      last = at->position;
    } else if (const auto* done = std::get_if<LocalCardPackageDone>(&event)) {
      lines.push_back(done->card.serial + " " + done->package.path.filename().string() + " " +
                      (done->failure.error == InstallError::kNone
                           ? "ok"
                           : std::to_string(static_cast<int>(CauseOf(done->failure)))));
      if (onCardDone) onCardDone(done->card, done->package);
    }
  }
  static std::string Line(const std::string& serial, const std::string& file, FailureCause cause) {
    return serial + " " + file + " " + std::to_string(static_cast<int>(cause));
  }

  std::mutex mutex;
  std::vector<uint64_t> ranges;
  uint64_t last = 0;
  bool beyondRange = false;
  bool backwards = false;
  std::vector<std::string> lines;
  std::function<void(const LocalCard&, const LocalPackage&)> onCardDone;
};

// Folder cards and small file systems: two take everything, one is
// read-only, one is full, one is pulled after the first package.
TEST_F(SeveralCardsTest, WorkerReportsEveryCardAndPackage) {
  test::TmpfsMount locked(4 << 20);
  if (!locked.ok()) GTEST_SKIP() << locked.skipReason();
  test::TmpfsMount small(256 << 10);
  ASSERT_TRUE(small.ok());
  Medium(locked.path()).WriteConfig("LOCKED");
  ASSERT_TRUE(locked.RemountReadOnly());
  Medium(small.path()).WriteConfig("SMALL1");
  Medium first(dir_.path() / "first");
  first.WriteConfig("FIRST1");
  Medium second(dir_.path() / "second");
  second.WriteConfig("SECOND");
  Medium pulled(dir_.path() / "pulled");
  pulled.WriteConfig("PULLED");

  VehiclePackage("A.zip", "AUDI");
  VehiclePackage("B.zip", "BMW");
  LocalPackageSource source;
  source.ScanPackageFolder(dir_.path() / "packages", 1033);
  ASSERT_EQ(source.localPackages.size(), 2u);
  LocalInstallJob job;
  job.packages = source.localPackages;
  job.cards = {{"FIRST1", first.rootString()},
               {"LOCKED", locked.root()},
               {"SMALL1", small.root()},
               {"PULLED", pulled.rootString()},
               {"SECOND", second.rootString()}};

  CardRecorder recorder;
  recorder.onCardDone = [&](const LocalCard& card, const LocalPackage& package) {
    if (card.serial == "PULLED" && package.path.filename() == "A.zip") {
      // The card goes; its mount point stays behind as an empty folder.
      fs::remove_all(pulled.root());
      fs::create_directories(pulled.root());
    }
  };
  const LocalInstallResult result = RunLocalInstall(job, &recorder);

  using C = FailureCause;
  EXPECT_EQ(recorder.lines,
            (std::vector<std::string>{
                "FIRST1 A.zip ok", CardRecorder::Line("LOCKED", "A.zip", C::kReadOnly),
                CardRecorder::Line("SMALL1", "A.zip", C::kCardFull), "PULLED A.zip ok",
                "SECOND A.zip ok",  //
                "FIRST1 B.zip ok", CardRecorder::Line("LOCKED", "B.zip", C::kReadOnly),
                CardRecorder::Line("SMALL1", "B.zip", C::kCardFull),
                CardRecorder::Line("PULLED", "B.zip", C::kCardRemoved), "SECOND B.zip ok"}));
  // One bar for all five cards, never past its end.
  ASSERT_EQ(recorder.ranges.size(), 2u);
  EXPECT_EQ(recorder.ranges[0], job.packages[0].size * 5);
  EXPECT_FALSE(recorder.beyondRange);
  EXPECT_FALSE(recorder.backwards);

  EXPECT_TRUE(result.installed.empty());
  EXPECT_EQ(result.failed.size(), 2u);
  EXPECT_FALSE(result.AllInstalled());
  ASSERT_EQ(result.cards.size(), 5u);
  const std::vector<bool> updated = {true, false, false, false, true};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(result.cards[i].AllInstalled(), updated[i]) << i;
  EXPECT_EQ(result.outcomes[0].detail, "LOCKED, SMALL1");
  EXPECT_EQ(result.outcomes[1].detail, "LOCKED, SMALL1, PULLED");

  for (const Medium* card : {&first, &second}) {
    EXPECT_TRUE(fs::exists(card->VersionFolder("AUDI", "V10.00") / "cfg_EN.ini"));
    EXPECT_TRUE(fs::exists(card->VersionFolder("BMW", "V10.00") / "cfg_EN.ini"));
  }
  EXPECT_TRUE(fs::is_empty(pulled.root()));
  EXPECT_FALSE(fs::exists(small.path() / "Velmora/Vehicles"));
}

// Every card takes every package: the run reports each card, in order, as
// updated.
TEST_F(SeveralCardsTest, WorkerSucceedsOnlyWhenEveryCardGotEverything) {
  std::vector<Medium> cards;
  LocalInstallJob job;
  for (const char* serial : {"CARD01", "CARD02", "CARD03"}) {
    cards.emplace_back(dir_.path() / serial);
    cards.back().WriteConfig(serial);
    job.cards.push_back({serial, cards.back().rootString()});
  }
  VehiclePackage("A.zip", "AUDI");
  LocalPackageSource source;
  source.ScanPackageFolder(dir_.path() / "packages", 1033);
  job.packages = source.localPackages;
  CardRecorder recorder;
  const LocalInstallResult result = RunLocalInstall(job, &recorder);
  EXPECT_TRUE(result.AllInstalled());
  EXPECT_TRUE(result.failed.empty());
  ASSERT_EQ(result.cards.size(), 3u);
  EXPECT_EQ(result.cards[2].card.serial, "CARD03");
  for (const CardResult& card : result.cards) EXPECT_TRUE(card.AllInstalled()) << card.card.serial;
  for (const Medium& card : cards) {
    EXPECT_EQ(test::ReadBytes(card.VersionFolder("AUDI", "V10.00") / "big.bin").size(), 300u << 10);
    EXPECT_TRUE(ReadJournal(card.root()).entries.empty());
  }
  EXPECT_TRUE(StagingFolders(tmp_).empty());
}

}  // namespace
}  // namespace zantor
