// A package installed while it downloads, from the real updatezantor-server
// on 127.0.0.1 sending slowly, onto a tmpfs card: the card is written before
// the download ends, and a package that is damaged, cut or stopped leaves
// the card as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/medium_journal.h"
#include "engine_fixture.h"
#include "online/update_engine.h"
#include "support/file_bytes.h"
#include "support/tmpfs_mount.h"

namespace zantor::test {
namespace {

namespace fs = std::filesystem;
using Files = std::vector<std::pair<std::string, std::string>>;

constexpr int64_t kRow = 1;
constexpr const char* kPackage = "audi_V1.10_EN.Zip";

// Every regular file below `folder`, relative path -> content.
Files Tree(const fs::path& folder) {
  Files files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    files.emplace_back(entry.path().lexically_relative(folder).string(), ReadBytes(entry.path()));
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool HasCopy(const fs::path& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(".uzcopy-")) return true;
  }
  return false;
}

class StreamedInstallTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    if (!card_.ok()) GTEST_SKIP() << card_.skipReason();
    medium = std::make_unique<Medium>(card_.path());
    medium->WriteConfig(kSerial, "en", "V02.10");
    medium->AddVehicle("Audi", "V1.00", {"en"});
    before_ = Tree(card_.path());
  }

  // Starts the run of the one package and reads its events until `done`
  // comes, looking at the card and the DownLoad folder between them: true
  // in `copyWhileDownloading` once a copy stood on the card while the
  // package was still a partial file. `onCopy` runs the first time, and
  // ends the run's reading.
  bool Run(UpdateEngine& engine, Recorder& recorder, int64_t done,
           const std::function<void()>& onCopy = {}) {
    if (!LoginAndList(engine, recorder)) return false;
    engine.pendingQueue.Clear();
    engine.pendingQueue.Push(TaskItem{"audi", "V1.10", "EN", "", static_cast<int32_t>(kRow)});
    if (!engine.StartDownloads(recorder.target) || !engine.StartInstalls()) return false;
    const fs::path part = program / "DownLoad" / (std::string(kPackage) + ".part");
    // Each wait ends early on the next event; the card is looked at between.
    for (int spins = 0; spins < 6000; ++spins) {
      if (recorder.WaitFor(WM_NET_ITEM_STATUS, done, 10)) return true;
      if (!copyWhileDownloading && fs::exists(part) && HasCopy(card_.path())) {
        copyWhileDownloading = true;
        if (onCopy) {
          onCopy();
          return true;
        }
      }
    }
    return false;
  }
  void Finish(UpdateEngine& engine, Recorder& recorder) {
    if (recorder.Of(WM_NET_DOWNLOADS_DONE).empty()) {
      ASSERT_TRUE(recorder.WaitForMessage(WM_NET_DOWNLOADS_DONE));
    }
    engine.SignalInstallEnd();
    ASSERT_TRUE(recorder.WaitForMessage(WM_NET_INSTALLS_DONE));
  }
  std::vector<int64_t> RowCodes(const Recorder& recorder) const {
    std::vector<int64_t> codes;
    for (const auto& [code, row] : recorder.Of(WM_NET_ITEM_STATUS)) {
      if (row == kRow) codes.push_back(code);
    }
    return codes;
  }
  void ExpectCardAsItWas() { EXPECT_TRUE(Tree(card_.path()) == before_) << "the card changed"; }

  TmpfsMount card_{64 << 20};
  Files before_;
  bool copyWhileDownloading = false;
};

TEST_F(StreamedInstallTest, TheCardGetsItsFirstFileBeforeTheDownloadEnds) {
  MakePackage(packages, "Audi", "V1.10", "EN", 2'000'000, 8);
  StartServer({"--fault", "trickle=400000"});
  Recorder recorder;
  UpdateEngine engine(Settings());
  ASSERT_TRUE(Run(engine, recorder, ITEM_INSTALLED));
  Finish(engine, recorder);
  EXPECT_TRUE(copyWhileDownloading);
  // The row goes through what it always did.
  EXPECT_EQ(RowCodes(recorder), (std::vector<int64_t>{ITEM_DOWNLOADING, ITEM_DOWNLOADED,
                                                      ITEM_INSTALLING, ITEM_INSTALLED}));
  EXPECT_EQ(ReadBytes(medium->VelmoraFolder() / "Vehicles/Audi/V1.10/diag.bin"), "diag Audi V1.10");
  EXPECT_TRUE(fs::exists(medium->VelmoraFolder() / "Vehicles/Audi/V1.10/cfg_EN.ini"));
  EXPECT_FALSE(HasCopy(card_.path()));
  EXPECT_FALSE(fs::exists(JournalPath(card_.path())));
  EXPECT_EQ(ReadBytes(program / "DownLoad" / "UpdateInfo.txt").size(),
            2 * std::string(kPackage).size() + 2);
}

// A byte flipped on the line: the download is whole by its length, the
// package is not. The row fails as for any damaged package.
TEST_F(StreamedInstallTest, AFlippedByteLeavesTheCardAsItWas) {
  const fs::path package = MakePackage(packages, "Audi", "V1.10", "EN", 2'000'000, 8);
  const uintmax_t size = fs::file_size(package);
  StartServer({"--fault", "trickle=400000", "--fault", "flip-byte=" + std::to_string(size / 2)});
  Recorder recorder;
  UpdateEngine engine(Settings());
  ASSERT_TRUE(Run(engine, recorder, ITEM_INSTALL_FAILED));
  Finish(engine, recorder);
  EXPECT_TRUE(copyWhileDownloading);
  EXPECT_EQ(RowCodes(recorder), (std::vector<int64_t>{ITEM_DOWNLOADING, ITEM_DOWNLOADED,
                                                      ITEM_INSTALLING, ITEM_INSTALL_FAILED}));
  ASSERT_TRUE(recorder.installFailures[kRow].has_value());
  EXPECT_EQ(recorder.installFailures[kRow]->error, InstallError::kDamagedEntries);
  ExpectCardAsItWas();
  // Not used again by the next run.
  EXPECT_FALSE(fs::exists(program / "DownLoad" / kPackage));
}

// Every attempt is cut midway and starts over: the package is given up,
// and the card never got any of it.
TEST_F(StreamedInstallTest, ADownloadCutEveryTimeLeavesTheCardAsItWas) {
  MakePackage(packages, "Audi", "V1.10", "EN", 1'000'000, 8);
  StartServer({"--fault", "trickle=400000", "--fault", "drop", "--fault", "ignore-range"});
  Recorder recorder;
  UpdateEngine engine(Settings());
  ASSERT_TRUE(Run(engine, recorder, ITEM_DOWNLOAD_FAILED));
  Finish(engine, recorder);
  EXPECT_TRUE(copyWhileDownloading);
  EXPECT_EQ(RowCodes(recorder).back(), ITEM_DOWNLOAD_FAILED);
  EXPECT_TRUE(recorder.installFailures.empty());
  ExpectCardAsItWas();
}

// A connection cut midway: what the stream had written goes, and the
// resumed download installs the package whole.
TEST_F(StreamedInstallTest, ACutDownloadIsInstalledWholeAfterItResumes) {
  MakePackage(packages, "Audi", "V1.10", "EN", 2'000'000, 8);
  StartServer({"--fault", "trickle=400000", "--fault", "drop"});
  Recorder recorder;
  UpdateEngine engine(Settings());
  ASSERT_TRUE(Run(engine, recorder, ITEM_INSTALLED));
  Finish(engine, recorder);
  EXPECT_NE(server->log().find("connection dropped"), std::string::npos);
  EXPECT_EQ(ReadBytes(medium->VelmoraFolder() / "Vehicles/Audi/V1.10/diag.bin"), "diag Audi V1.10");
  EXPECT_FALSE(HasCopy(card_.path()));
  EXPECT_FALSE(fs::exists(JournalPath(card_.path())));
}

// A stop while the package streams onto the card leaves nothing there.
TEST_F(StreamedInstallTest, AStopMidStreamLeavesNothing) {
  MakePackage(packages, "Audi", "V1.10", "EN", 3'000'000, 8);
  StartServer({"--fault", "trickle=200000"});
  Recorder recorder;
  UpdateEngine engine(Settings());
  bool stopped = false;
  ASSERT_TRUE(Run(engine, recorder, ITEM_INSTALLED, [&] { stopped = engine.AbortTransfers(); }));
  ASSERT_TRUE(copyWhileDownloading);
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(engine.IsInstallRunning());
  EXPECT_FALSE(engine.IsDownloadRunning());
  // The abandoned package is gone once the workers have ended.
  while (recorder.ended < 3) ASSERT_TRUE(recorder.WaitForMessage(WM_NET_WORKER_ENDED, 10000));
  EXPECT_TRUE(engine.AllWorkersEnded());
  // Nothing but the ends came: no row became installed.
  EXPECT_EQ(RowCodes(recorder), (std::vector<int64_t>{ITEM_DOWNLOADING}));
  ExpectCardAsItWas();
}

}  // namespace
}  // namespace zantor::test
