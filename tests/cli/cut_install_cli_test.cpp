// Installations cut at several moments onto a real exFAT medium: the
// installing process killed, or the medium's file system daemon killed (the
// card pulled). After the card is mounted again the inventory never lists the
// cut version's language, the journal names the package, and a second
// installation completes and clears the entry.
//
// The moments are found by watching the medium; once one is seen, the
// installing process is stopped (SIGSTOP) at once, so what the test checks
// and cuts is the state it saw, however the machine schedules the two.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "cli_fixture.h"
#include "core/medium_journal.h"
#include "support/exfat_medium.h"
#include "support/medium.h"
#include "support/temp_dir.h"

namespace zantor::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr int kDataFiles = 300;
constexpr int kConfigFiles = 150;

// What the medium shows, looked at through the mount.
struct Seen {
  bool journal = false;
  int versionEntries = 0;  // entries in the version folder
  int configFiles = 0;     // configuration files of the package already there
};

enum class Cut { kProcess, kDaemon };

struct Moment {
  const char* name;
  std::function<bool(const Seen&)> reached;  // the moment has come
  std::function<bool(const Seen&)> within;   // and has not passed yet
  Cut cut;
};

class CutInstallTest : public ::testing::TestWithParam<Moment> {
 protected:
  void SetUp() override {
    card_ = std::make_unique<ExfatMedium>(96ull << 20);
    if (!card_->ok()) GTEST_SKIP() << card_->skipReason();
    PrepareMedium();
    PackPackage();
  }

  // An older copy of the same version and language is on the card: its
  // cfg_en.ini stays while the new files come, so only the journal can tell
  // that the version is partial.
  void PrepareMedium() {
    Medium medium(card_->mountPoint());
    medium.WriteConfig("CUT000000001").AddVehicle("Benz", "V10.00", {"en"});
    medium.AddVehicle("Audi", "V2.00", {"de"});
  }

  void PackPackage() {
    const fs::path tree = dir_.path() / "tree";
    const std::string version = "Vehicles/BENZ/V10.00/";
    WriteFile(tree / "Vehicles/BENZ/ICON.BMP", "icon");
    WriteFile(tree / (version + "diag.bin"), std::string(64 << 10, 'd'));
    for (int i = 0; i < kDataFiles; ++i) {
      WriteFile(tree / (version + "data" + std::to_string(i) + ".bin"),
                std::string(4096, static_cast<char>('a' + i % 26)));
    }
    // Configuration files below the version folder: the second copy phase
    // takes long enough to be caught, and the inventory does not read them.
    for (int i = 0; i < kConfigFiles; ++i) {
      WriteFile(tree / (version + "text/t" + std::to_string(i) + ".ini"),
                "[T]\r\nN=" + std::to_string(i) + "\r\n");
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

  fs::path Version() const { return card_->mountPoint() / "Velmora/Vehicles/BENZ/V10.00"; }

  Seen Look() const {
    Seen seen;
    std::error_code ec;
    seen.journal = fs::exists(JournalPath(card_->mountPoint()), ec);
    for (auto it = fs::directory_iterator(Version(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      ++seen.versionEntries;
    }
    for (auto it = fs::directory_iterator(Version() / "text", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      ++seen.configFiles;
    }
    return seen;
  }

  CliRun Install() {
    CliOptions options;
    options.timeoutSeconds = 120;
    return RunCli({"local", "install", packages_.string()}, {card_->root()}, options);
  }

  Json Inventory() {
    const CliRun run = RunCli({"--json", "inventory"}, {card_->root()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return run.exitCode == 0 ? Json::parse(run.out) : Json();
  }

  static bool Lists(const Json& inventory, const std::string& vehicle, const std::string& version,
                    const std::string& language) {
    for (const Json& v : inventory["vehicles"]) {
      if (v["name"] != vehicle || !v["versions"].contains(version)) continue;
      for (const Json& code : v["versions"][version]) {
        if (code == language) return true;
      }
    }
    return false;
  }

  // Starts the install and stops it at the moment; false when the moment was
  // missed (the install got past it first), with the process ended.
  bool CutAt(const Moment& moment, std::string& what) {
    CliOptions options;
    options.environment = {{"TMPDIR", (dir_.path() / "tmp").string()}};
    fs::create_directories(dir_.path() / "tmp");
    CliProcess cli({"local", "install", packages_.string()}, {card_->root()}, options);
    if (!cli.started()) {
      what = "did not start";
      return false;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    Seen seen;
    while (!moment.reached(seen = Look())) {
      if (std::chrono::steady_clock::now() > until) {
        what = "the moment never came";
        return false;
      }
      // Keeps the output pipe drained; waits a millisecond at most.
      cli.ReadUntil([](const std::string&) { return false; }, 1);
    }
    cli.Signal(SIGSTOP);
    seen = Look();
    if (!seen.journal || !moment.within(seen)) {
      cli.Signal(SIGKILL);
      cli.Wait(30000);
      what = "passed the moment: " + std::to_string(seen.versionEntries) + " entries, " +
             std::to_string(seen.configFiles) + " configuration files";
      return false;
    }
    if (moment.cut == Cut::kProcess) {
      cli.Signal(SIGKILL);
      EXPECT_EQ(cli.Wait(30000), -1) << "ended by the signal";
    } else {
      EXPECT_TRUE(card_->KillDaemon());
      cli.Signal(SIGCONT);
      // The program finds the card gone and says so; it never reports success.
      EXPECT_EQ(cli.Wait(60000), 1) << cli.out() << cli.err();
      EXPECT_EQ(cli.out().find("complete"), std::string::npos) << cli.out();
    }
    return true;
  }

  TempDir dir_;
  fs::path packages_ = dir_.path() / "packages";
  std::unique_ptr<ExfatMedium> card_;
};

TEST_P(CutInstallTest, TheCutVersionIsNotListedTheJournalNamesItAndInstallingAgainClearsIt) {
  const Moment& moment = GetParam();
  bool cut = false;
  for (int attempt = 0; attempt < 5 && !cut; ++attempt) {
    std::string what;
    cut = CutAt(moment, what);
    if (!cut) {
      std::cerr << moment.name << ", attempt " << attempt << ": " << what << "\n";
      ASSERT_TRUE(card_->Remount());
      fs::remove_all(card_->mountPoint() / "Velmora");
      fs::remove(JournalPath(card_->mountPoint()));
      PrepareMedium();
    }
  }
  ASSERT_TRUE(cut) << "the moment was never caught";
  // The card goes back in.
  ASSERT_TRUE(card_->Remount()) << card_->skipReason();

  Json inventory = Inventory();
  EXPECT_FALSE(Lists(inventory, "benz", "V10.00", "EN")) << inventory.dump(1);
  EXPECT_TRUE(Lists(inventory, "audi", "V2.00", "DE")) << inventory.dump(1);
  ASSERT_EQ(inventory["interrupted"].size(), 1u) << inventory.dump(1);
  EXPECT_EQ(inventory["interrupted"][0]["name"], "benz");
  EXPECT_EQ(inventory["interrupted"][0]["version"], "V10.00");
  EXPECT_EQ(inventory["interrupted"][0]["language"], "EN");

  const CliRun again = Install();
  ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
  inventory = Inventory();
  EXPECT_TRUE(Lists(inventory, "benz", "V10.00", "EN")) << inventory.dump(1);
  EXPECT_EQ(inventory["interrupted"], Json::array());
  EXPECT_FALSE(fs::exists(JournalPath(card_->mountPoint())));
  EXPECT_EQ(ReadFile(Version() / "data7.bin"), std::string(4096, 'h'));
  EXPECT_EQ(ReadFile(Version() / "text/t149.ini"), "[T]\r\nN=149\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Moments, CutInstallTest,
    ::testing::Values(
        Moment{"JournalWritten", [](const Seen& s) { return s.journal; },
               [](const Seen& s) { return s.configFiles == 0; }, Cut::kProcess},
        Moment{"FirstCopyPhase", [](const Seen& s) { return s.journal && s.versionEntries >= 60; },
               [](const Seen& s) { return s.configFiles == 0; }, Cut::kProcess},
        Moment{"ConfigurationPhase", [](const Seen& s) { return s.journal && s.configFiles >= 10; },
               [](const Seen& s) { return s.configFiles < kConfigFiles; }, Cut::kProcess},
        Moment{"DaemonDuringCopy",
               [](const Seen& s) { return s.journal && s.versionEntries >= 60; },
               [](const Seen& s) { return s.configFiles == 0; }, Cut::kDaemon}),
    [](const auto& info) { return std::string(info.param.name); });

// The device program's update killed while its files are read back, before
// its cfg.ini is copied: the inventory shows the device version as
// interrupted, not the new one, and installing again completes it.
TEST(CutDeviceProgramTest, AKillDuringTheReadBackLeavesTheDeviceVersionInterrupted) {
  ExfatMedium card(96ull << 20);
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  TempDir dir;
  const fs::path tree = dir.path() / "device";
  WriteFile(tree / "cfg.ini", "[SN]\r\nSN=\r\n[VERSION]\r\nSW=V02.00\r\n");
  // Not all one byte: the installer refuses a member packed above 1000:1.
  std::string program(4 << 20, 'p');
  for (size_t at = 0; at < program.size(); at += 4096) program[at] = static_cast<char>(at >> 12);
  WriteFile(tree / "prog.bin", program);
  // Enough files that their read-back takes a while to be caught in.
  for (int i = 0; i < kDataFiles; ++i) {
    WriteFile(tree / ("Program/p" + std::to_string(i) + ".bin"),
              std::string(4096, static_cast<char>('a' + i % 26)));
  }
  WriteFile(dir.path() / "header.ini", "[VER_INFO]\r\ntitle=Device\r\n");
  const fs::path packages = dir.path() / "ZuvuvoDora";
  fs::create_directories(packages);
  CliOptions pack;
  pack.program = std::string(ZANTOR_BIN_DIR) + "/updatezantor-pack";
  ASSERT_EQ(
      RunCli({"--lang", "en", "--info", "V02.00", "--config", (dir.path() / "header.ini").string(),
              tree.string(), (packages / "ZuvuvoDora_V02.00_EN.zip").string()},
             {}, pack)
          .exitCode,
      0);

  const fs::path velmora = card.mountPoint() / "Velmora";
  const std::string oldConfig = "V01.00";
  // Every file of the package but cfg.ini is on the card under its name.
  const auto allButConfigCopied = [&] {
    std::error_code ec;
    int named = 0;
    for (auto it = fs::recursive_directory_iterator(velmora, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.rfind(".uzcopy", 0) == 0) return false;
      if (name == "prog.bin" && fs::file_size(it->path(), ec) != (4u << 20)) return false;
      if (name == "prog.bin" || name.rfind("p", 0) == 0) ++named;
    }
    return named == kDataFiles + 1;
  };
  const auto configIsOld = [&] {
    return ReadFile(velmora / "cfg.ini").find(oldConfig) != std::string::npos;
  };

  bool cut = false;
  for (int attempt = 0; attempt < 5 && !cut; ++attempt) {
    fs::remove_all(velmora);
    fs::remove(JournalPath(card.mountPoint()));
    Medium(card.mountPoint()).WriteConfig("CUT000000002", "en", oldConfig);
    CliProcess cli({"local", "install", packages.string()}, {card.root()}, {});
    ASSERT_TRUE(cli.started());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!allButConfigCopied() && std::chrono::steady_clock::now() < until) {
      cli.ReadUntil([](const std::string&) { return false; }, 1);
    }
    cli.Signal(SIGSTOP);
    cut = allButConfigCopied() && configIsOld() && fs::exists(JournalPath(card.mountPoint()));
    cli.Signal(SIGKILL);
    cli.Wait(30000);
    if (!cut) std::cerr << "attempt " << attempt << ": the read-back was not caught\n";
  }
  ASSERT_TRUE(cut) << "the read-back was never caught";
  ASSERT_TRUE(card.Remount()) << card.skipReason();

  const CliRun json = RunCli({"--json", "inventory"}, {card.root()});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  Json out = Json::parse(json.out);
  EXPECT_TRUE(out["deviceVersion"].is_null()) << json.out;
  EXPECT_EQ(out["deviceInterrupted"], true) << json.out;
  const CliRun text = RunCli({"inventory"}, {card.root()});
  EXPECT_NE(text.out.find("Device version:  interrupted"), std::string::npos) << text.out;
  // The interrupted list names the package (and so its version) on its own line.
  EXPECT_EQ(text.out.find("Device version:  V02.00"), std::string::npos) << text.out;

  CliOptions options;
  options.timeoutSeconds = 120;
  const CliRun again = RunCli({"local", "install", packages.string()}, {card.root()}, options);
  ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
  out = Json::parse(RunCli({"--json", "inventory"}, {card.root()}).out);
  EXPECT_EQ(out["deviceVersion"], "V02.00") << out.dump(1);
  EXPECT_EQ(out["deviceInterrupted"], false);
}

}  // namespace
}  // namespace zantor::test
