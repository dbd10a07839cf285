#include "install/local_install_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include "local_packages.h"
#include "package_fixture.h"
#include "support/exfat_medium.h"
#include "support/medium.h"
#include "support/temp_dir.h"

namespace zantor {
namespace {

namespace fs = std::filesystem;
using test::Medium;
using test::TempDir;

// Goes into the package header and is later compared byte for byte with the file on the medium, so
// the CRLF line ends must survive the install.
const std::string kBenzConfig = "[VER_INFO]\r\ntitle=Benz\r\n";

// Writes what the worker reports, one line per event, then hands the event
// to `then` (may be empty), as a test that acts mid-run wants it.
class Recorder : public LocalInstallEventSink {
 public:
  void Deliver(LocalInstallEvent event) override {
    std::visit([this](const auto& e) { On(e); }, event);
    if (then) then(event);
  }

  std::function<void(const LocalInstallEvent&)> then;

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool beyondRange() const { return beyondRange_; }
  std::thread::id finishedOn() const {
    std::lock_guard lock(mutex_);
    return finishedOn_;
  }
  LocalInstallResult result() const {
    std::lock_guard lock(mutex_);
    return result_;
  }

 private:
  void On(const LocalPackageStarted& e) {
    Add("package:" + e.package.path.filename().string());
    Add("range:" + std::to_string(e.maximum));
    std::lock_guard lock(mutex_);
    maximum_ = e.maximum;
  }
  void On(const LocalPosition& e) {
    std::lock_guard lock(mutex_);
    // Positions within a package are only checked for their bounds; the
    // full bar is recorded once however often it is set.
    if (e.position > maximum_) beyondRange_ = true;
    const std::string line = "position:" + std::to_string(e.position);
    if ((e.position == 0 || e.position == maximum_) &&
        (events_.empty() || events_.back() != line)) {
      events_.push_back(line);
    }
  }
  void On(const LocalPackageDone& e) {
    Add("done:" + e.package.path.filename().string() + (e.installed ? ":ok" : ":failed"));
  }
  void On(const LocalInstallFinished& e) {
    Add("finished");
    std::lock_guard lock(mutex_);
    finishedOn_ = std::this_thread::get_id();
    result_ = e.result;
  }
  void On(const LocalPhase&) {}
  void On(const LocalCardPackageDone&) {}
  void On(const LocalPackageFailed&) {}

  void Add(std::string line) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(line));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  uint64_t maximum_ = 0;
  bool beyondRange_ = false;
  std::thread::id finishedOn_;
  LocalInstallResult result_;
};

// The package of a LocalPackageDone event, or null.
const LocalPackage* DonePackage(const LocalInstallEvent& event) {
  const auto* done = std::get_if<LocalPackageDone>(&event);
  return done != nullptr ? &done->package : nullptr;
}

class LocalInstallWorkerTest : public ::testing::Test {
 protected:
  // The serial written here is the one Job() asks for; the swap test depends on another card
  // carrying a different one.
  void SetUp() override {
    medium_.WriteConfig("ZT0123456789", "en", "V01.00");
    packages_ = dir_.path() / "packages";
  }

  // A vehicle package of our packer: Vehicles/<name>/V10.00/diag.bin and a
  // language configuration block in the header.
  void AddPackage(const std::string& file, const std::string& vehicle) {
    // The file name decides only how the package is listed, while the vehicle name decides the
    // folder on the medium. The 40000 bytes of diag.bin are checked again after installing.
    test::WritePackedPackage(packages_ / file,
                             {{"Vehicles/" + vehicle + "/V10.00/diag.bin", std::string(40000, 'd')},
                              {"Vehicles/" + vehicle + "/ICON.BMP", std::string(3000, 'i')}},
                             "en", "V10.00", kBenzConfig);
  }

  // The packages as the view would hand them over: scanned, all checked.
  LocalInstallJob Job() {
    LocalPackageSource source;
    source.ScanPackageFolder(packages_, 1033);
    LocalInstallJob job;
    job.deviceSerial = "ZT0123456789";
    job.deviceRoot = medium_.rootString();
    job.packages = source.localPackages;
    return job;
  }

  TempDir dir_;
  // Must stay below dir_: members are initialised in declaration order, and this one uses the path
  // of dir_.
  Medium medium_{dir_.path() / "card"};
  fs::path packages_;
};

TEST_F(LocalInstallWorkerTest, PositionsFollowTheBytesOfTheWholeInstallAndPhasesAreNamed) {
  test::WritePackedPackage(packages_ / "BIG.zip",
                           {{"Vehicles/BIG/V10.00/diag.bin", test::RandomBytes(4 << 20, 9)}}, "en",
                           "V10.00", kBenzConfig);
  const LocalInstallJob job = Job();
  ASSERT_EQ(job.packages.size(), 1u);
  const uint64_t size = job.packages[0].size;
  std::mutex mutex;
  std::vector<uint64_t> positions;
  std::vector<InstallPhase> phases;
  Recorder recorder;
  recorder.then = [&](const LocalInstallEvent& event) {
    std::lock_guard lock(mutex);
    if (const auto* position = std::get_if<LocalPosition>(&event))
      positions.push_back(position->position);
    if (const auto* phase = std::get_if<LocalPhase>(&event)) phases.push_back(phase->phase);
  };
  ASSERT_TRUE(RunLocalInstall(job, &recorder).AllInstalled());

  // Positions are the package's share of its install, scaled to its size:
  // they rise through unpacking, copying and reading back, then end full.
  const auto lastFull = std::find(positions.begin(), positions.end(), size);
  ASSERT_NE(lastFull, positions.end());
  EXPECT_TRUE(std::is_sorted(positions.begin(), lastFull + 1));
  const std::set<uint64_t> between(positions.begin(), lastFull);
  EXPECT_GE(between.size(), 10u);
  EXPECT_EQ(phases.front(), InstallPhase::kUnpacking);
  EXPECT_EQ(phases.back(), InstallPhase::kChecking);
  EXPECT_NE(std::find(phases.begin(), phases.end(), InstallPhase::kWriting), phases.end());
  // A phase is named once when it begins.
  EXPECT_EQ(std::adjacent_find(phases.begin(), phases.end()), phases.end());
}

TEST_F(LocalInstallWorkerTest, InstallsEveryPackageInListOrder) {
  AddPackage("BMW_V10.00.zip", "BMW");
  AddPackage("AUDI_V10.00.zip", "AUDI");
  const LocalInstallJob job = Job();
  ASSERT_EQ(job.packages.size(), 2u);
  const std::string audiSize = std::to_string(job.packages[0].size);
  const std::string bmwSize = std::to_string(job.packages[1].size);

  Recorder recorder;
  const LocalInstallResult result = RunLocalInstall(job, &recorder);

  EXPECT_EQ(recorder.events(),
            (std::vector<std::string>{
                "package:AUDI_V10.00.zip", "range:" + audiSize, "position:" + audiSize,
                "done:AUDI_V10.00.zip:ok",  //
                "package:BMW_V10.00.zip", "range:" + bmwSize, "position:" + bmwSize,
                "done:BMW_V10.00.zip:ok",  //
                "finished"}));
  EXPECT_FALSE(recorder.beyondRange());
  EXPECT_TRUE(result.AllInstalled());
  EXPECT_EQ(result.Value(), 1);
  EXPECT_EQ(result.installed.size(), 2u);
  EXPECT_FALSE(result.stopped);
  ASSERT_EQ(result.outcomes.size(), 2u);
  EXPECT_EQ(result.outcomes[0].name, "AUDI_V10.00.zip");
  EXPECT_TRUE(result.outcomes[0].done && result.outcomes[1].done);

  for (const char* vehicle : {"AUDI", "BMW"}) {
    const fs::path version = medium_.VehiclesFolder() / vehicle / "V10.00";
    EXPECT_EQ(fs::file_size(version / "diag.bin"), 40000u);
    EXPECT_EQ(test::ReadFile(version / "cfg_EN.ini"), kBenzConfig);
  }
}

TEST_F(LocalInstallWorkerTest, EndsWithoutInstallingWhenNothingCanBeDone) {
  AddPackage("BENZ.zip", "BENZ");
  struct Case {
    const char* label;
    std::string serial;
    bool withPackages;
    std::vector<std::string> events;
    bool noMedium;
  };
  const std::vector<Case> cases = {
      {"no medium selected", "", true, {"finished"}, true},
      {"nothing checked", "ZT0123456789", false, {"finished"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LocalInstallJob job = Job();
    job.deviceSerial = c.serial;
    if (!c.withPackages) job.packages.clear();
    Recorder recorder;
    const LocalInstallResult result = RunLocalInstall(job, &recorder);
    EXPECT_EQ(recorder.events(), c.events);
    EXPECT_EQ(result.noMedium, c.noMedium);
    EXPECT_FALSE(result.stopped);
    EXPECT_TRUE(result.outcomes.empty());
    EXPECT_EQ(result.Value(), 0);
    EXPECT_FALSE(result.AllInstalled());
    EXPECT_FALSE(fs::exists(medium_.VehiclesFolder() / "BENZ"));
  }
}

TEST_F(LocalInstallWorkerTest, DamagedPackageIsNotCounted) {
  AddPackage("A.zip", "AUDI");
  // Python's archive with a stored entry whose bytes are then damaged.
  test::WritePythonPackage(
      packages_ / "B.zip", test::PackageHeaderBytes("en", "V1", kBenzConfig),
      {{"Vehicles/BENZ/V1/diag.bin", "BROKEN-DATA", test::PyEntry::kFile, true},
       {"Vehicles/BENZ/V1/cfg_en.ini", "[VER_INFO]\ntitle=B\n"}});
  test::DamageFile(packages_ / "B.zip", "BROKEN-DATA");
  AddPackage("C.zip", "CITROEN");

  Recorder recorder;
  const LocalInstallResult result = RunLocalInstall(Job(), &recorder);

  const std::vector<std::string> events = recorder.events();
  EXPECT_NE(std::find(events.begin(), events.end(), "done:B.zip:failed"), events.end());
  EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
            (std::vector<std::string>{"done:C.zip:ok", "finished"}));
  ASSERT_EQ(result.outcomes.size(), 3u);
  EXPECT_FALSE(result.outcomes[1].done);
  EXPECT_EQ(result.outcomes[1].cause, FailureCause::kDamaged);
  EXPECT_EQ(result.installed, (std::vector<fs::path>{packages_ / "A.zip", packages_ / "C.zip"}));
  EXPECT_EQ(result.failed, std::vector<fs::path>{packages_ / "B.zip"});
  EXPECT_EQ(result.Value(), 1);
  EXPECT_FALSE(result.AllInstalled());
  // The damaged entry never reaches the medium; the rest of the run does.
  EXPECT_FALSE(fs::exists(medium_.VehiclesFolder() / "BENZ" / "V1" / "diag.bin"));
  EXPECT_TRUE(fs::exists(medium_.VehiclesFolder() / "CITROEN" / "V10.00" / "diag.bin"));
}

TEST_F(LocalInstallWorkerTest, MediumPulledMidRunCountsOnlyWhatWasInstalled) {
  AddPackage("A.zip", "AUDI");
  AddPackage("B.zip", "BMW");
  AddPackage("C.zip", "CITROEN");
  Recorder recorder;
  recorder.then = [&](const LocalInstallEvent& event) {
    const LocalPackage* done = DonePackage(event);
    if (done != nullptr && done->path.filename() == "A.zip") {
      // The card goes; its mount point stays behind as an empty folder.
      fs::remove_all(medium_.root());
      fs::create_directories(medium_.root());
    }
  };
  const LocalInstallResult result = RunLocalInstall(Job(), &recorder);

  EXPECT_EQ(result.installed, std::vector<fs::path>{packages_ / "A.zip"});
  EXPECT_EQ(result.failed, (std::vector<fs::path>{packages_ / "B.zip", packages_ / "C.zip"}));
  // B found the card gone; C was not tried.
  ASSERT_EQ(result.outcomes.size(), 3u);
  EXPECT_TRUE(result.outcomes[0].done);
  EXPECT_EQ(result.outcomes[1].cause, FailureCause::kCardRemoved);
  EXPECT_EQ(result.outcomes[2].cause, FailureCause::kNotTried);
  EXPECT_FALSE(result.stopped);
  // Nothing was written into the empty mount point.
  EXPECT_TRUE(fs::is_empty(medium_.root()));
}

TEST_F(LocalInstallWorkerTest, MediumSwappedMidRunGetsNothingMore) {
  AddPackage("A.zip", "AUDI");
  AddPackage("B.zip", "BMW");
  const fs::path away = medium_.root().parent_path() / "first-card";
  Recorder recorder;
  recorder.then = [&](const LocalInstallEvent& event) {
    const LocalPackage* done = DonePackage(event);
    if (done != nullptr && done->path.filename() == "A.zip") {
      // Another device's card now sits where the first one was.
      fs::rename(medium_.root(), away);
      Medium other(medium_.root());
      other.WriteConfig("ZT9999999999", "en", "V01.00");
    }
  };
  const LocalInstallResult result = RunLocalInstall(Job(), &recorder);

  EXPECT_EQ(result.installed, std::vector<fs::path>{packages_ / "A.zip"});
  EXPECT_EQ(result.failed, std::vector<fs::path>{packages_ / "B.zip"});
  EXPECT_FALSE(fs::exists(medium_.root() / "Velmora" / "Vehicles" / "BMW"));
}

TEST_F(LocalInstallWorkerTest, RunWithFailuresEndsTheSameWayWhateverSucceeded) {
  AddPackage("A.zip", "AUDI");
  test::WriteFile(packages_ / "X.zip", test::PackageHeaderBytes("en", "V1") + "not a zip");
  const LocalInstallJob scanned = Job();
  ASSERT_EQ(scanned.packages.size(), 1u);  // the scan already refuses X.zip; hand it in anyway
  const LocalPackage good = scanned.packages[0];
  const LocalPackage bad{packages_ / "X.zip", 100, "V1", "X"};
  struct Case {
    const char* label;
    std::vector<LocalPackage> packages;
    int value;
  };
  const std::vector<Case> cases = {
      {"every package fails", {bad}, 0},
      {"one of two fails", {good, bad}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LocalInstallJob job = scanned;
    job.packages = c.packages;
    Recorder recorder;
    const LocalInstallResult result = RunLocalInstall(job, &recorder);
    // The bar ends full for the failed package too, and the run ends with
    // what became of each package.
    const std::vector<std::string> events = recorder.events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
              (std::vector<std::string>{"position:100", "done:X.zip:failed", "finished"}));
    EXPECT_EQ(result.Value(), c.value);
    EXPECT_FALSE(result.stopped);
    EXPECT_EQ(result.failed, std::vector<fs::path>{packages_ / "X.zip"});
    ASSERT_EQ(result.outcomes.size(), c.packages.size());
    EXPECT_EQ(result.outcomes.back().cause, FailureCause::kDamaged);
  }
}

TEST_F(LocalInstallWorkerTest, InstallsOntoExfatMediumAndStopsAtItsRemoval) {
  test::ExfatMedium card;
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  Medium medium(card.mountPoint());
  medium.WriteConfig("ZT0123456789", "en", "V01.00");
  AddPackage("A.zip", "AUDI");
  AddPackage("B.zip", "BMW");
  LocalInstallJob job = Job();
  job.deviceRoot = card.root();

  Recorder recorder;
  recorder.then = [&](const LocalInstallEvent& event) {
    const LocalPackage* done = DonePackage(event);
    if (done != nullptr && done->path.filename() == "A.zip") {
      EXPECT_TRUE(fs::exists(card.mountPoint() / "Velmora" / "Vehicles" / "AUDI" / "V10.00" /
                             "cfg_EN.ini"));
      EXPECT_TRUE(card.Unmount());
    }
  };
  const LocalInstallResult result = RunLocalInstall(job, &recorder);
  EXPECT_EQ(result.installed, std::vector<fs::path>{packages_ / "A.zip"});
  EXPECT_EQ(result.failed, std::vector<fs::path>{packages_ / "B.zip"});
  EXPECT_TRUE(fs::is_empty(card.mountPoint()));
}

// ---------------------------------------------------------------------------
// The worker thread.

TEST_F(LocalInstallWorkerTest, RunsOnItsOwnThreadOneRunAtATime) {
  AddPackage("A.zip", "AUDI");
  auto recorder = std::make_shared<Recorder>();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  recorder->then = [&, released](const LocalInstallEvent& event) {
    if (std::holds_alternative<LocalPackageStarted>(event)) {
      entered.set_value();
      released.wait_for(std::chrono::seconds(60));
    }
  };

  LocalInstallWorker worker;
  ASSERT_TRUE(worker.Start(Job(), recorder));
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(worker.Running());
  EXPECT_FALSE(worker.Start(Job(), std::make_shared<Recorder>()));
  release.set_value();
  worker.Join();

  EXPECT_FALSE(worker.Running());
  EXPECT_NE(recorder->finishedOn(), std::this_thread::get_id());
  EXPECT_EQ(recorder->events().back(), "finished");
  EXPECT_EQ(recorder->events().end()[-2], "done:A.zip:ok");

  // Once the run has ended a new one may start.
  auto second = std::make_shared<Recorder>();
  ASSERT_TRUE(worker.Start(Job(), second));
  worker.Join();
  EXPECT_EQ(second->events().back(), "finished");
}

TEST_F(LocalInstallWorkerTest, StopRequestEndsAfterTheCurrentPackage) {
  AddPackage("A.zip", "AUDI");
  AddPackage("B.zip", "BMW");
  LocalInstallWorker worker;
  auto recorder = std::make_shared<Recorder>();
  recorder->then = [&](const LocalInstallEvent& event) {
    const auto* started = std::get_if<LocalPackageStarted>(&event);
    if (started != nullptr && started->package.path.filename() == "A.zip") worker.RequestStop();
  };
  const LocalInstallJob job = Job();
  const std::string size = std::to_string(job.packages[0].size);
  ASSERT_TRUE(worker.Start(job, recorder));
  worker.Join();

  const LocalInstallResult seen = recorder->result();
  EXPECT_TRUE(seen.stopped);
  EXPECT_EQ(seen.installed, std::vector<fs::path>{packages_ / "A.zip"});
  EXPECT_FALSE(fs::exists(medium_.VehiclesFolder() / "BMW"));
  EXPECT_EQ(recorder->events(),
            (std::vector<std::string>{"package:A.zip", "range:" + size, "position:" + size,
                                      "done:A.zip:ok", "finished"}));
  ASSERT_EQ(seen.outcomes.size(), 2u);
  EXPECT_EQ(seen.outcomes[1].cause, FailureCause::kNotTried);
}

TEST_F(LocalInstallWorkerTest, DestroyingTheWorkerStopsAndWaits) {
  AddPackage("A.zip", "AUDI");
  AddPackage("B.zip", "BMW");
  auto recorder = std::make_shared<Recorder>();
  {
    LocalInstallWorker worker;
    ASSERT_TRUE(worker.Start(Job(), recorder));
  }
  // The run ended inside the destructor, with its closing event.
  EXPECT_EQ(recorder->events().back(), "finished");
}

// A detached run goes on alone: nothing after the event under way reaches
// the sink, and the thread lets go of the sink when it ends.
TEST_F(LocalInstallWorkerTest, ADetachedRunDeliversNothingMore) {
  AddPackage("A.zip", "AUDI");
  AddPackage("B.zip", "BMW");
  auto recorder = std::make_shared<Recorder>();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  recorder->then = [&, released](const LocalInstallEvent& event) {
    if (std::holds_alternative<LocalPackageStarted>(event)) {
      entered.set_value();
      released.wait_for(std::chrono::seconds(60));
    }
  };
  const LocalInstallJob job = Job();
  const std::string size = std::to_string(job.packages[0].size);
  {
    LocalInstallWorker worker;
    ASSERT_TRUE(worker.Start(job, recorder));
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    worker.Detach();
  }
  release.set_value();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (recorder.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(recorder.use_count(), 1) << "the thread still holds the sink";
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"package:A.zip", "range:" + size}));
}

}  // namespace
}  // namespace zantor
