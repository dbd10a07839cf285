// Interrupted installations as `updatezantor-cli inventory` reports them, and
// the install's failure line when the medium's journal cannot be written.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli_fixture.h"
#include "core/medium_journal.h"
#include "support/medium.h"
#include "support/temp_dir.h"

namespace zantor::test {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

class InterruptedCliTest : public ::testing::Test {
 protected:
  InterruptedCliTest() : medium(dir.path() / "card") {
    medium.WriteConfig("ZT0000000001").AddVehicle("Benz", "V10.00", {"en", "de"});
  }

  TempDir dir;
  Medium medium;
};

TEST_F(InterruptedCliTest, InventoryNamesTheInterruptedPackagesAndHidesTheirLanguage) {
  ASSERT_TRUE(AddJournalEntry(medium.root(), {"benz", "V10.00", "DE", "2026-12-15T10:00:00Z"}));
  // A name that would forge a second line if it were printed raw.
  ASSERT_TRUE(AddJournalEntry(medium.root(), {"odd\nname", "", "EN", "2026-12-15T11:00:00Z"}));

  const CliRun json = RunCli({"inventory", "--json"}, {medium.rootString()});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const Json out = Json::parse(json.out);
  EXPECT_EQ(out["vehicles"][0]["versions"], Json({{"V10.00", {"EN"}}}));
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
  EXPECT_NE(text.out.find("    installed: EN V10.00\n"), std::string::npos) << text.out;
}

TEST_F(InterruptedCliTest, WithoutJournalNothingIsInterrupted) {
  const CliRun json = RunCli({"inventory", "--json"}, {medium.rootString()});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(Json::parse(json.out)["interrupted"], Json::array());
  const CliRun text = RunCli({"inventory"}, {medium.rootString()});
  EXPECT_EQ(text.out.find("Interrupted"), std::string::npos) << text.out;
}

TEST_F(InterruptedCliTest, AnUnreadableJournalIsReportedAsSuchNeverAsNothingInterrupted) {
  fs::create_directory(JournalPath(medium.root()));
  const CliRun json = RunCli({"--json", "inventory"}, {medium.rootString()});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const Json out = Json::parse(json.out);
  EXPECT_TRUE(out["interrupted"].is_null()) << json.out;
  EXPECT_NE(out["journalError"].get<std::string>().find("not a regular file"), std::string::npos);

  const CliRun text = RunCli({"inventory"}, {medium.rootString()});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("Interrupted:     unknown, the journal cannot be read ("),
            std::string::npos)
      << text.out;
}

TEST_F(InterruptedCliTest, InstallFailsWithTheJournalErrorWhenItCannotBeWritten) {
  fs::create_directory(JournalPath(medium.root()));
  const fs::path tree = dir.path() / "tree";
  WriteFile(tree / "Vehicles/AUDI/V1/diag.bin", "d");
  WriteFile(dir.path() / "header.ini", "[VER_INFO]\r\ntitle=Audi\r\n");
  CliOptions pack;
  pack.program = std::string(ZANTOR_BIN_DIR) + "/updatezantor-pack";
  const fs::path packages = dir.path() / "packages";
  fs::create_directories(packages);
  ASSERT_EQ(
      RunCli({"--lang", "en", "--info", "V1", "--config", (dir.path() / "header.ini").string(),
              tree.string(), (packages / "AUDI.zip").string()},
             {}, pack)
          .exitCode,
      0);

  const CliRun run = RunCli({"local", "install", packages.string()}, {medium.rootString()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("AUDI.zip: the medium's journal of installations cannot be written ("),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(kJournalFileName), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(medium.VehiclesFolder() / "AUDI"));
}

}  // namespace
}  // namespace zantor::test
