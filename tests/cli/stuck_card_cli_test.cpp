// A card whose file system stops answering (its exFAT daemon stopped with
// SIGSTOP) while an install copies onto it or reads it back: SIGTERM still
// ends the program, with its own message, and once the daemon runs again the
// journal names the cut version.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cli_fixture.h"
#include "core/medium_journal.h"
#include "support/exfat_medium.h"
#include "support/medium.h"
#include "support/mount.h"
#include "support/temp_dir.h"

namespace zantor::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr int kDataFiles = 160;
constexpr char kStuckMessage[] = "the card stopped answering; the program was ended";

struct Stage {
  const char* name;
  const char* phaseText;  // the progress line's phase, as the English module words it
  bool stopDaemon;        // false: the card answers, and the program cleans up itself
};

class StuckCardTest : public ::testing::TestWithParam<Stage> {
 protected:
  void SetUp() override {
    std::string why;
    if (!EnterPrivateMountNamespace(&why)) GTEST_SKIP() << "needs root: " << why;
    card_ = std::make_unique<ExfatMedium>(96ull << 20);
    if (!card_->ok()) GTEST_SKIP() << card_->skipReason();
    PackPackage();
  }

  void PrepareMedium() {
    fs::remove_all(card_->mountPoint() / "Velmora");
    fs::remove(JournalPath(card_->mountPoint()));
    Medium(card_->mountPoint()).WriteConfig("STUCK0000001").AddVehicle("Audi", "V2.00", {"de"});
  }

  // Files large enough that each phase lasts while the test looks at it.
  void PackPackage() {
    const fs::path tree = dir_.path() / "tree";
    WriteFile(tree / "Vehicles/BENZ/ICON.BMP", "icon");
    WriteFile(tree / "Vehicles/BENZ/V10.00/diag.bin", std::string(64 << 10, 'd'));
    for (int i = 0; i < kDataFiles; ++i) {
      WriteFile(tree / ("Vehicles/BENZ/V10.00/data" + std::to_string(i) + ".bin"),
                std::string(128 << 10, static_cast<char>('a' + i % 26)));
    }
    WriteFile(dir_.path() / "header.ini", "[VER_INFO]\r\ntitle=Benz\r\n");
    fs::create_directories(packages_);
    CliOptions pack;
    pack.program = std::string(ZANTOR_BIN_DIR) + "/updatezantor-pack";
    const CliRun run = RunCli(
        {"--lang", "en", "--info", "V10.00", "--config", (dir_.path() / "header.ini").string(),
         tree.string(), (packages_ / "BENZ_V10.00_EN.zip").string()},
        {}, pack);
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }

  std::unique_ptr<ExfatMedium> card_;
  TempDir dir_;
  fs::path packages_ = dir_.path() / "packages";
};

TEST_P(StuckCardTest, SigtermEndsTheInstallAndTheJournalNamesTheVersion) {
  const Stage& stage = GetParam();
  bool stuck = false;
  for (int attempt = 0; attempt < 5 && !stuck; ++attempt) {
    PrepareMedium();
    CliProcess cli({"local", "install", packages_.string()}, {card_->root()});
    ASSERT_TRUE(cli.started());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (cli.err().find(stage.phaseText) == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      cli.ReadUntil([](const std::string&) { return false; }, 1);
    }
    std::optional<PausedMedium> pause;
    if (stage.stopDaemon) {
      pause.emplace(*card_);
      ASSERT_TRUE(pause->ok());
    }
    const auto signalled = std::chrono::steady_clock::now();
    cli.Signal(SIGTERM);
    // Bounded only so that a hang fails instead of holding the run.
    const int exit = cli.WaitForExit(60000);
    RecordProperty("endedAfterMs",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - signalled)
                                        .count()));
    const std::string err = cli.err();
    if (pause) pause->Resume();
    if (exit == 0) {
      // The phase was over before the daemon stopped.
      std::cerr << stage.name << ", attempt " << attempt << ": the install had ended\n";
      continue;
    }
    EXPECT_EQ(exit, 128 + SIGTERM) << err;
    EXPECT_EQ(err.find(kStuckMessage) != std::string::npos, stage.stopDaemon) << err;
    stuck = true;
  }
  ASSERT_TRUE(stuck) << "the phase was never caught";

  const CliRun run = RunCli({"--json", "inventory"}, {card_->root()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const Json inventory = Json::parse(run.out);
  ASSERT_EQ(inventory["interrupted"].size(), 1u) << inventory.dump(1);
  EXPECT_EQ(inventory["interrupted"][0]["name"], "benz");
  EXPECT_EQ(inventory["interrupted"][0]["version"], "V10.00");
  EXPECT_EQ(inventory["interrupted"][0]["language"], "EN");
  for (const Json& vehicle : inventory["vehicles"]) EXPECT_NE(vehicle["name"], "benz");
  if (!stage.stopDaemon) {
    // The program had the time to remove its temporary copies.
    for (const auto& entry : fs::recursive_directory_iterator(card_->mountPoint())) {
      EXPECT_EQ(entry.path().filename().string().find(".uzcopy"), std::string::npos)
          << entry.path();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Phases, StuckCardTest,
                         ::testing::Values(Stage{"Copying", "% Copying", true},
                                           Stage{"Checking", "% Checking the card", true},
                                           Stage{"CopyingOnAnAnsweringCard", "% Copying", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zantor::test
