#include "install/service_records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "core/service_register.h"
#include "install/local_install_worker.h"
#include "local_packages.h"
#include "package_fixture.h"
#include "support/medium.h"
#include "support/temp_dir.h"

namespace zantor {
namespace {

namespace fs = std::filesystem;
using test::RandomBytes;
using test::TempDir;
using test::WriteFile;

// The package hashing threads of this process, as the kernel lists them (a
// count of all threads would also see a sanitizer's own ones come and go).
size_t ThreadCount() {
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "zantor-hash") ++count;
  }
  return count;
}

class ServiceRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data != nullptr) savedData_ = data;
    hadData_ = data != nullptr;
    ::setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
    ::setenv("UPDATEZANTOR_REGISTER", "", 1);
    packages_ = dir_.path() / "packages";
    first_.WriteConfig("ZT0000000001", "EN", "V1.00");
    second_.WriteConfig("ZT0000000002", "EN", "V1.00");
  }
  void TearDown() override {
    if (hadData_) {
      ::setenv("XDG_DATA_HOME", savedData_.c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }

  // A vehicle package whose data is `bytes` of incompressible filler.
  void AddPackage(const std::string& vehicle, size_t bytes, uint32_t seed) {
    test::WritePackedPackage(
        packages_ / (vehicle + "_V10.00_EN.zip"),
        {{"Vehicles/" + vehicle + "/V10.00/diag.bin", RandomBytes(bytes, seed)}}, "en", "V10.00",
        "[VER_INFO]\r\ntitle=" + vehicle + "\r\n");
  }

  LocalInstallJob Job() {
    LocalPackageSource source;
    source.ScanPackageFolder(packages_, 1033);
    LocalInstallJob job;
    job.cards = {{"ZT0000000001", first_.rootString()}, {"ZT0000000002", second_.rootString()}};
    job.packages = source.localPackages;
    return job;
  }

  std::vector<ServiceRecord> Records() {
    ServiceRegister reg(LocalRegisterPath(), std::string());
    return reg.QueryLocal({});
  }

  TempDir dir_;
  test::Medium first_{dir_.path() / "card1"};
  test::Medium second_{dir_.path() / "card2"};
  fs::path packages_;
  std::string savedData_;
  bool hadData_ = false;
};

// Every package on every card: its record carries the package file's own
// SHA-256 and size, though the hash was worked out beside the install; and
// once the run's sink is gone, so is the thread that hashed.
TEST_F(ServiceRecordsTest, EachRecordCarriesItsPackagesHashAndSizeAndNoThreadStays) {
  AddPackage("AUDI", 6 << 20, 1);
  AddPackage("BENZ", 20000, 2);
  AddPackage("CITROEN", 3 << 20, 3);
  const size_t threadsBefore = ThreadCount();
  {
    const LocalInstallJob job = Job();
    ASSERT_EQ(job.packages.size(), 3u);
    const std::shared_ptr<LocalInstallEventSink> events =
        RecordLocalRun(job, nullptr, 1252, {}, {});
    ASSERT_TRUE(RunLocalInstall(job, events.get()).AllInstalled());
  }
  EXPECT_EQ(ThreadCount(), threadsBefore);

  const std::vector<ServiceRecord> records = Records();
  ASSERT_EQ(records.size(), 6u);
  std::map<std::string, int> perCard;
  for (const ServiceRecord& record : records) {
    SCOPED_TRACE(record.serial + " " + record.package);
    const fs::path file = packages_ / (record.package + "_V10.00_EN.zip");
    ++perCard[record.serial];
    EXPECT_EQ(record.result, record_result::kInstalled);
    EXPECT_EQ(record.readBack, "card");
    EXPECT_EQ(record.sha256, FileSha256(file.string()));
    EXPECT_EQ(record.size, fs::file_size(file));
    EXPECT_EQ(record.source, packages_.string());
  }
  EXPECT_EQ(perCard, (std::map<std::string, int>{{"ZT0000000001", 3}, {"ZT0000000002", 3}}));
}

// A stop while the first package unpacks: that package is recorded as
// interrupted on both cards, with its own hash and size (the run does not
// reach the second one), and no thread stays behind.
TEST_F(ServiceRecordsTest, AStopMidPackageStillRecordsEachPackageWithItsHash) {
  AddPackage("AUDI", 4 << 20, 4);
  AddPackage("BENZ", 2 << 20, 5);
  const size_t threadsBefore = ThreadCount();
  {
    LocalInstallJob job = Job();
    ASSERT_EQ(job.packages.size(), 2u);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    job.cancelRequested = [stop] { return stop->load(); };
    // The first phase asks for the stop.
    struct StopAtPhase : LocalInstallEventSink {
      explicit StopAtPhase(std::shared_ptr<std::atomic<bool>> s) : stop(std::move(s)) {}
      void Deliver(LocalInstallEvent event) override {
        if (std::holds_alternative<LocalPhase>(event)) *stop = true;
      }
      std::shared_ptr<std::atomic<bool>> stop;
    };
    const std::shared_ptr<LocalInstallEventSink> events = RecordLocalRun(
        job, std::make_shared<StopAtPhase>(stop), 1252, [stop] { return stop->load(); }, {});
    const LocalInstallResult result = RunLocalInstall(job, events.get());
    EXPECT_TRUE(result.installed.empty());
  }
  EXPECT_EQ(ThreadCount(), threadsBefore);

  const std::vector<ServiceRecord> records = Records();
  ASSERT_EQ(records.size(), 2u);
  for (const ServiceRecord& record : records) {
    SCOPED_TRACE(record.serial + " " + record.package);
    const fs::path file = packages_ / "AUDI_V10.00_EN.zip";
    EXPECT_EQ(record.package, "AUDI");
    EXPECT_EQ(record.result, record_result::kInterrupted);
    EXPECT_EQ(record.cause, "interrupted");
    EXPECT_EQ(record.sha256, FileSha256(file.string()));
    EXPECT_EQ(record.size, fs::file_size(file));
  }
}

TEST(PackageHasherTest, GivesEachFilesHashQueuedOrNotAndEndsItsThreadMidHash) {
  TempDir dir;
  const fs::path big = dir.path() / "big";
  const fs::path small = dir.path() / "small";
  const fs::path other = dir.path() / "other";
  WriteFile(big, RandomBytes(48 << 20, 6));
  WriteFile(small, "abc");
  WriteFile(other, RandomBytes(1 << 20, 7));
  const size_t threadsBefore = ThreadCount();
  {
    PackageHasher hasher;
    hasher.Queue(small.string());
    hasher.Queue(big.string());
    hasher.Queue(small.string());  // once only
    // Queued, not queued, missing.
    EXPECT_EQ(hasher.Get(small.string()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hasher.Get(other.string()), FileSha256(other.string()));
    EXPECT_EQ(hasher.Get((dir.path() / "missing").string()), "");
    EXPECT_EQ(hasher.Get(big.string()), FileSha256(big.string()));
  }
  {
    // Gone while the big file may still be hashed: the thread stops with it.
    PackageHasher hasher;
    hasher.Queue(big.string());
  }
  EXPECT_EQ(ThreadCount(), threadsBefore);
}

}  // namespace
}  // namespace zantor
