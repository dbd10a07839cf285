// Interrupted installations as `updatezantor-cli inventory` reports them, and
// the install's failure line when the medium's journal cannot be written.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cli_fixture.h"
#include "core/medium_journal.h"
#include "support/ended_process.h"
#include "support/flip_medium.h"
#include "support/medium.h"
#include "support/temp_dir.h"

namespace zantor::test {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Puts a card into the state that a broken install leaves, then checks how the inventory and
// install commands report it. The constructor gives the card one complete vehicle, and the tests
// add journal entries, leftover files or a folder in the journal's place. Most checks run the
// inventory twice, as JSON and as text, because the two show the same state differently. Two tests
// go through a real install of a package made by Pack.
class InterruptedCliTest : public ::testing::Test {
 protected:
  InterruptedCliTest() : medium(dir.path() / "card") {
    medium.WriteConfig("ZT0000000001").AddVehicle("Benz", "V10.00", {"en", "de"});
  }

  // Packs `tree` with our packer into `package` (its folder is made).
  void Pack(const fs::path& tree, const std::string& title, const fs::path& package) {
    WriteFile(dir.path() / "header.ini", "[VER_INFO]\r\ntitle=" + title + "\r\n");
    CliOptions pack;
    pack.program = std::string(ZANTOR_BIN_DIR) + "/updatezantor-pack";
    fs::create_directories(package.parent_path());
    // A failed ASSERT returns from Pack alone, not from the calling test, which would carry on
    // without the package.
    ASSERT_EQ(RunCli({"--lang", "en", "--info", "V1", "--config",
                      (dir.path() / "header.ini").string(), tree.string(), package.string()},
                     {}, pack)
                  .exitCode,
              0);
  }

  TempDir dir;
  Medium medium;
};

TEST_F(InterruptedCliTest, InventoryNamesTheInterruptedPackagesAndHidesTheirVersion) {
  ASSERT_TRUE(AddJournalEntry(medium.root(), {"benz", "V10.00", "DE", "2026-12-15T10:00:00Z"}));
  // A name that would forge a second line if it were printed raw.
  ASSERT_TRUE(AddJournalEntry(medium.root(), {"odd\nname", "", "EN", "2026-12-15T11:00:00Z"}));

  const CliRun json = RunCli({"inventory", "--json"}, {medium.rootString()});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const Json out = Json::parse(json.out);
  // A DE install cut inside the EN version: they share its files, so EN goes too.
  EXPECT_EQ(out["vehicles"], Json::array());
  EXPECT_EQ(out["interrupted"], Json::array({{{"name", "benz"},
                                              {"version", "V10.00"},
                                              {"language", "DE"},
                                              {"since", "2026-12-15T10:00:00Z"}},
                                             {{"name", "odd\nname"},
                                              {"version", ""},
                                              {"language", "EN"},
                                              {"since", "2026-12-15T11:00:00Z"}}}));
  EXPECT_FALSE(out.contains("journalError"));

  const CliRun text = RunCli({"inventory"}, {medium.rootString()});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("Interrupted:     2 (install again)\n"
                          "  benz V10.00 DE, since 2026-12-15T10:00:00Z\n"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(text.out.find("odd\nname"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("installed: DE V10.00, EN V10.00"), std::string::npos) << text.out;
}

TEST_F(InterruptedCliTest, WithoutJournalNothingIsInterrupted) {
  const CliRun json = RunCli({"inventory", "--json"}, {medium.rootString()});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(Json::parse(json.out)["interrupted"], Json::array());
  const CliRun text = RunCli({"inventory"}, {medium.rootString()});
  EXPECT_EQ(text.out.find("Interrupted"), std::string::npos) << text.out;
}

TEST_F(InterruptedCliTest, AnUnreadableJournalIsReportedAsSuchNeverAsNothingInterrupted) {
  // A folder at the journal's path makes reading it fail without relying on file permissions,
  // which would not stop a run as root.
  fs::create_directory(JournalPath(medium.root()));
  const CliRun json = RunCli({"--json", "inventory"}, {medium.rootString()});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const Json out = Json::parse(json.out);
  // Null and an empty array mean different things here: null says the state is unknown, [] that
  // the journal was consulted and lists nothing.
  EXPECT_TRUE(out["interrupted"].is_null()) << json.out;
  EXPECT_NE(out["journalError"].get<std::string>().find("not a regular file"), std::string::npos);

  const CliRun text = RunCli({"inventory"}, {medium.rootString()});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("Interrupted:     unknown, the journal cannot be read ("),
            std::string::npos)
      << text.out;
  // And how to clear it.
  EXPECT_NE(text.out.find("delete " + JournalPath(medium.root()).string() + ", then install again"),
            std::string::npos)
      << text.out;
}

TEST_F(InterruptedCliTest, InventoryRemovesLeftoversOfEndedRunsAndSaysSo) {
  const pid_t dead = EndedProcessId();
  const std::string deadCopy = ".uzcopy-" + std::to_string(dead) + "-0.tmp";
  const std::string liveCopy = ".uzcopy-" + std::to_string(::getpid()) + "-0.tmp";
  const fs::path version = medium.VersionFolder("Benz", "V10.00");
  WriteFile(version / deadCopy, "partial");
  WriteFile(version / liveCopy, "partial");
  const std::string deadJournal =
      std::string(kJournalFileName) + "." + std::to_string(dead) + ".new";
  // Copies are looked for in the folders of the versions the journal names.
  ASSERT_TRUE(AddJournalEntry(medium.root(), {"benz", "V10.00", "DE", "2026-12-15T10:00:00Z"}));
  WriteFile(medium.root() / deadJournal, "UpdateZan");

  const CliRun json = RunCli({"inventory", "--json"}, {medium.rootString()});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const Json out = Json::parse(json.out);
  std::vector<std::string> removed = out["leftoversRemoved"];
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{
                         deadJournal, (version / deadCopy).lexically_relative(medium.root())}));
  EXPECT_FALSE(fs::exists(version / deadCopy));
  EXPECT_TRUE(fs::exists(version / liveCopy));
  // The journal itself is untouched.
  EXPECT_EQ(out["interrupted"].size(), 1u);
  EXPECT_EQ(
      Json::parse(RunCli({"inventory", "--json"}, {medium.rootString()}).out)["leftoversRemoved"],
      Json::array());
}

// A device program package whose program reads back wrong: its cfg.ini never
// reaches the card, and the inventory shows the device version as interrupted.
TEST_F(InterruptedCliTest, ACutDeviceProgramShowsTheDeviceVersionAsInterrupted) {
  FlipMedium card({"*/prog.bin", 3, {}, {}, {}});
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  Medium flipped(card.mountPoint());
  // The card starts with a complete device version V01.00, so a null version later shows that the
  // old number is not reported once its files have been partly replaced.
  flipped.WriteConfig("ZT0000000002", "en", "V01.00");
  const fs::path tree = dir.path() / "device";
  WriteFile(tree / "cfg.ini", "[SN]\r\nSN=\r\n[VERSION]\r\nSW=V02.00\r\n");
  WriteFile(tree / "prog.bin", std::string(4096, 'p'));
  // The folder name is what marks the package as the device program, so it cannot be chosen
  // freely.
  const fs::path packages = dir.path() / "ZuvuvoDora";
  Pack(tree, "Device", packages / "ZuvuvoDora_V02.zip");
  const CliRun run = RunCli({"local", "install", packages.string()}, {card.root()});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("prog.bin"), std::string::npos) << run.err;

  const CliRun json = RunCli({"inventory", "--json"}, {card.root()});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const Json out = Json::parse(json.out);
  EXPECT_TRUE(out["deviceVersion"].is_null()) << json.out;
  // Kept apart from the \"interrupted\" list of packages: this flag explains why the version is
  // null.
  EXPECT_EQ(out["deviceInterrupted"], true);
  const CliRun text = RunCli({"inventory"}, {card.root()});
  EXPECT_NE(text.out.find("Device version:  interrupted"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("V02.00"), std::string::npos) << text.out;
}

// The new cfg.ini reads back wrong: the card keeps its old one byte for byte
// (serial number included), and the message says so, verified or not.
TEST_F(InterruptedCliTest, ADeviceConfigThatReadsBackWrongLeavesTheOldOneAsItWas) {
  for (const bool verify : {true, false}) {
    // The new cfg.ini is written under a temporary name of ours first (so is
    // every other file: the program lies in a folder of its own).
    FlipMedium card({"Velmora/.uzcopy-*", 9, {}, {}, {}});
    if (!card.ok()) GTEST_SKIP() << card.skipReason();
    Medium flipped(card.mountPoint());
    flipped.WriteConfig("ZT0000000003", "en", "V01.00");
    const std::string before = ReadFile(flipped.ConfigFile());
    const fs::path tree = dir.path() / "device";
    WriteFile(tree / "cfg.ini", "[SN]\r\nSN=\r\n[VERSION]\r\nSW=V02.00\r\n");
    WriteFile(tree / "bin/prog.bin", std::string(4096, 'p'));
    const fs::path packages = dir.path() / "ZuvuvoDora";
    Pack(tree, "Device", packages / "ZuvuvoDora_V02.zip");
    std::vector<std::string> args = {"local", "install", packages.string()};
    if (!verify) args.push_back("--no-verify");
    const CliRun run = RunCli(args, {card.root()});
    EXPECT_EQ(run.exitCode, 1) << verify << run.out << run.err;
    EXPECT_EQ(card.Flipped().size(), 1u) << verify;
    EXPECT_NE(run.err.find("cfg.ini"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("the device's cfg.ini was kept as it was"), std::string::npos)
        << run.err;
    EXPECT_EQ(ReadFile(flipped.ConfigFile()), before) << verify;
    EXPECT_EQ(ReadFile(card.backing() / "Velmora/cfg.ini"), before) << verify;
    for (const fs::path& file : fs::directory_iterator(card.backing() / "Velmora")) {
      EXPECT_FALSE(file.filename().string().starts_with(".uzcopy")) << file;
    }
    const Json out = Json::parse(RunCli({"--json", "inventory"}, {card.root()}).out);
    EXPECT_EQ(out["serial"], "ZT0000000003") << verify;
    EXPECT_EQ(out["deviceInterrupted"], true) << verify;
  }
}

// The journal an older program left, one copy of the entry, with "benz"
// read back as "bdnz": benz V10.00 is never listed as installed, every
// version is unverified until the damaged line is cleared, and clearing it
// needs a yes.
TEST_F(InterruptedCliTest, ADamagedInstallRecordLeavesEveryVersionUnverifiedUntilCleared) {
  medium.AddVehicle("Audi", "V2", {"en"});
  Journal cut;
  cut.state = JournalState::kRead;
  cut.entries = {{"benz", "V10.00", "EN", "2026-12-15T10:00:00Z"}};
  std::string text = FormatJournal(cut);
  text.resize(text.size() - (text.size() - text.find('\n') - 1) / 2);  // one copy
  text[text.find("benz") + 1] = 'd';
  WriteFile(JournalPath(medium.root()), text);
  const std::string line = text.substr(text.find('\n') + 1, text.size() - text.find('\n') - 2);

  const CliRun json = RunCli({"--json", "inventory"}, {medium.rootString()});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  Json out = Json::parse(json.out);
  EXPECT_EQ(out["unverified"], true);
  ASSERT_EQ(out["vehicles"].size(), 2u) << json.out;
  for (const Json& vehicle : out["vehicles"]) EXPECT_EQ(vehicle["unverified"], true) << vehicle;
  ASSERT_EQ(out["damagedJournalLines"].size(), 1u);
  EXPECT_EQ(out["damagedJournalLines"][0]["line"], line);

  const CliRun shown = RunCli({"inventory"}, {medium.rootString()});
  EXPECT_NE(shown.out.find("The card's install record is damaged"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("bdnz"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("installed: "), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("unverified: DE V10.00, EN V10.00"), std::string::npos) << shown.out;

  // Not without a yes: standard input here is no terminal.
  const CliRun refused = RunCli({"inventory", "--clear-damaged"}, {medium.rootString()});
  EXPECT_EQ(refused.exitCode, 2) << refused.err;
  EXPECT_EQ(ReadFile(JournalPath(medium.root())), text);

  const CliRun cleared = RunCli({"inventory", "--clear-damaged", "--yes"}, {medium.rootString()});
  EXPECT_EQ(cleared.exitCode, 0) << cleared.err;
  EXPECT_NE(cleared.err.find("Cleared 1 damaged line."), std::string::npos) << cleared.err;
  EXPECT_NE(cleared.out.find("installed: DE V10.00, EN V10.00"), std::string::npos) << cleared.out;
  out = Json::parse(RunCli({"--json", "inventory"}, {medium.rootString()}).out);
  EXPECT_EQ(out["unverified"], false);
  for (const Json& vehicle : out["vehicles"]) EXPECT_EQ(vehicle["unverified"], false) << vehicle;
  EXPECT_FALSE(fs::exists(JournalPath(medium.root())));
}

TEST_F(InterruptedCliTest, InstallFailsWithTheJournalErrorWhenItCannotBeWritten) {
  fs::create_directory(JournalPath(medium.root()));
  const fs::path tree = dir.path() / "tree";
  WriteFile(tree / "Vehicles/AUDI/V1/diag.bin", "d");
  const fs::path packages = dir.path() / "packages";
  Pack(tree, "Audi", packages / "AUDI.zip");

  const CliRun run = RunCli({"local", "install", packages.string()}, {medium.rootString()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("AUDI.zip: the medium's journal of installations cannot be written ("),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(kJournalFileName), std::string::npos) << run.err;
  // Without a journal entry an interruption could not be noticed later, so the install must stop
  // before it makes even the vehicle's folder.
  EXPECT_FALSE(fs::exists(medium.VehiclesFolder() / "AUDI"));
}

}  // namespace
}  // namespace zantor::test
