// `updatezantor-cli media` and `inventory`, run as a user runs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cli_fixture.h"
#include "support/medium.h"
#include "support/temp_dir.h"

namespace zantor::test {
namespace {

using Json = nlohmann::json;

// Counts newline characters, so text after the last newline is not counted: "a\nb" gives 1. A test
// that expects one line therefore also requires the message to end with a newline.
size_t Lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

// Gives each test two freshly written media in one temporary folder. A test passes their roots to
// RunCli in the order it wants them scanned, and may add vehicles first, as nothing carries over
// to the next test.
class MediaCommandsTest : public ::testing::Test {
 protected:
  MediaCommandsTest() : first(media.path() / "first"), second(media.path() / "second") {
    first.WriteConfig("ZT0000000001", "en", "v02.10");
    // Benz has EN in both V9.00 and V10.00, so the inventory has to pick one version for that
    // code. NoIcon gets an empty icon name and is expected to be absent from the inventory.
    first.AddVehicle("Benz", "V9.00", {"en", "de"})
        .AddVehicle("Benz", "V10.00", {"en"})
        .AddVehicle("Audi", "V01.00", {"cn"}, "ICON_CN.BMP")
        .AddVehicle("NoIcon", "V01.00", {"en"}, "");
    // The empty language and version make the program fall back on its defaults, which
    // InventoryBySerialAndDefaults expects to be CN and V01.00.
    second.WriteConfig("ZT0000000002", "", "");
    second.AddVehicle("Bmw", "v3.00", {"fr"});
  }

  // Must stay declared before the media: their initialisers use its path, and it has to be
  // destroyed after them.
  TempDir media;
  Medium first;
  Medium second;
};

TEST_F(MediaCommandsTest, MediaListsEveryMediumInScanOrder) {
  TempDir noDevice;  // a folder without Velmora/cfg.ini is no medium
  // The second medium is passed first, so a list sorted by path or by serial would fail the
  // comparison below.
  CliRun run =
      RunCli({"media", "--json"}, {second.rootString(), noDevice.str(), first.rootString()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  Json expected = Json::array({{{"root", second.rootString()}, {"serial", "ZT0000000002"}},
                               {{"root", first.rootString()}, {"serial", "ZT0000000001"}}});
  EXPECT_EQ(Json::parse(run.out), expected);

  CliRun text = RunCli({"media"}, {second.rootString(), first.rootString()});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  ASSERT_EQ(Lines(text.out), 2u) << text.out;
  EXPECT_LT(text.out.find("ZT0000000002"), text.out.find("ZT0000000001"));
  EXPECT_NE(text.out.find(first.rootString()), std::string::npos);
}

TEST_F(MediaCommandsTest, NoMediaIsAnEmptyList) {
  // The switch stands before the command here and after it in other tests; both places have to
  // work.
  CliRun run = RunCli({"--json", "media"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(Json::parse(run.out), Json::array());
  CliRun text = RunCli({"media"});
  EXPECT_EQ(text.exitCode, 0);
  // Without --json an empty result is still one line of text for the user, not silence.
  EXPECT_EQ(Lines(text.out), 1u);
}

TEST_F(MediaCommandsTest, InventoryOfTheFirstMedium) {
  CliRun run = RunCli({"inventory", "--json"}, {first.rootString(), second.rootString()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  Json expected = {
      {"schemaVersion", 1},
      {"serial", "ZT0000000001"},
      {"root", first.rootString()},
      {"deviceLanguage", "EN"},
      {"deviceVersion", "V02.10"},
      {"deviceInterrupted", false},
      {"vehicles", Json::array({
                       {{"name", "audi"},
                        {"languages", {{"CN", "V01.00"}}},
                        {"versions", {{"V01.00", {"CN"}}}},
                        {"unverified", false}},
                       {{"name", "benz"},
                        {"languages", {{"DE", "V9.00"}, {"EN", "V9.00"}}},
                        {"versions", {{"V10.00", {"EN"}}, {"V9.00", Json::array()}}},
                        {"unverified", false}},
                   })},
      {"interrupted", Json::array()},
      {"damagedJournalLines", Json::array()},
      {"unverified", false},
      {"leftoversRemoved", Json::array()},
  };
  Json actual = Json::parse(run.out);
  // The order of codes within one version follows the folder listing.
  Json& codes = actual["vehicles"][1]["versions"]["V9.00"];
  ASSERT_TRUE(codes.is_array());
  std::vector<std::string> sorted = codes.get<std::vector<std::string>>();
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"DE", "EN"}));
  codes = Json::array();
  EXPECT_EQ(actual, expected);

  // Keys keep the documented order, the schema's version first.
  EXPECT_LT(run.out.find("\"schemaVersion\""), run.out.find("\"serial\""));
  EXPECT_LT(run.out.find("\"serial\""), run.out.find("\"root\""));
  EXPECT_LT(run.out.find("\"deviceVersion\""), run.out.find("\"vehicles\""));
}

TEST_F(MediaCommandsTest, InventoryBySerialAndDefaults) {
  CliRun run = RunCli({"--json", "inventory", "--serial", "ZT0000000002"},
                      {first.rootString(), second.rootString()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  Json actual = Json::parse(run.out);
  EXPECT_EQ(actual["serial"], "ZT0000000002");
  EXPECT_EQ(actual["root"], second.rootString());
  EXPECT_EQ(actual["deviceLanguage"], "CN");
  EXPECT_EQ(actual["deviceVersion"], "V01.00");
  ASSERT_EQ(actual["vehicles"].size(), 1u);
  EXPECT_EQ(actual["vehicles"][0]["name"], "bmw");
  // The vehicle's version keeps its lower-case v, unlike the device version of the first medium.
  EXPECT_EQ(actual["vehicles"][0]["languages"], Json({{"FR", "v3.00"}}));

  CliRun text =
      RunCli({"inventory", "--serial", "ZT0000000001"}, {first.rootString(), second.rootString()});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  for (const char* part : {"ZT0000000001", "EN", "V02.10", "audi", "benz", "V10.00 [EN]"}) {
    EXPECT_NE(text.out.find(part), std::string::npos) << part << " in\n" << text.out;
  }
}

TEST_F(MediaCommandsTest, SerialsMatchExactly) {
  CliRun run = RunCli({"inventory", "--serial", "zt0000000001", "--json"}, {first.rootString()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(Lines(run.err), 1u) << run.err;
  EXPECT_NE(run.err.find("zt0000000001"), std::string::npos);
  // A script reads the same failure from stdout.
  const Json error = Json::parse(run.out);
  EXPECT_EQ(error["schemaVersion"], 1);
  EXPECT_EQ(error["error"]["code"], "unknownSerial");
  EXPECT_NE(error["error"]["message"].get<std::string>().find("zt0000000001"), std::string::npos);
}

TEST_F(MediaCommandsTest, InventoryWithoutMediaFails) {
  CliRun run = RunCli({"inventory"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(Lines(run.err), 1u) << run.err;
}

TEST_F(MediaCommandsTest, UsageErrors) {
  // A medium is present in each run, so exit code 2 cannot come from having nothing to work on.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"no-such-command"},
      {"inventory", "--serial"},
      {"inventory", "--no-such-option"},
      {"media", "extra"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const std::string& arg : args) joined += arg + " ";
    CliRun run = RunCli(args, {first.rootString()});
    EXPECT_EQ(run.exitCode, 2) << joined;
    EXPECT_EQ(run.out, "") << joined;
    EXPECT_EQ(Lines(run.err), 1u) << joined << ": " << run.err;
  }
}

// A card is outside input: what it names reaches the terminal escaped.
TEST_F(MediaCommandsTest, ControlCharactersFromTheMediumAreEscaped) {
  TempDir dir;
  Medium hostile(dir.path() / "card");
  // The serial holds sequences that clear the screen and set the window title; the language code
  // hides an escape between its two letters.
  hostile.WriteConfigText("[SN]\r\nSN=\x1b[2J\x1b]0;X\x07\r\n[CFG_INFO]\r\nlanguage=e\x1bn\r\n");
  hostile.AddVehicle("Au\x1b[31mdi", "V1.00\x9b", {"en"});
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"media"}, std::vector<std::string>{"inventory"}}) {
    SCOPED_TRACE(args[0]);
    CliRun run = RunCli(args, {hostile.rootString()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // find_first_of looks for any one of the three bytes, so a single raw control byte fails the
    // test. 0x9b counts too, as it is the one-byte form of ESC and '['.
    EXPECT_EQ(run.out.find_first_of("\x1b\x07\x9b"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\\e[2J\\e]0;X\\x07"), std::string::npos) << run.out;
  }
  CliRun inventory = RunCli({"inventory"}, {hostile.rootString()});
  EXPECT_NE(inventory.out.find("au\\e[31mdi"), std::string::npos) << inventory.out;
  EXPECT_NE(inventory.out.find("V1.00\\x9B"), std::string::npos) << inventory.out;
  // The letters are upper-case but the e of the escape is not, so the case has to be changed
  // before the escaping.
  EXPECT_NE(inventory.out.find("Device language: E\\eN"), std::string::npos) << inventory.out;
}

TEST_F(MediaCommandsTest, NamesThatAreNotUtf8StillGiveValidJson) {
  // Neither byte is valid UTF-8 where it stands: 0xE9 begins a sequence that never continues, and
  // 0xFF occurs nowhere in UTF-8.
  first.AddVehicle("Caf\xE9", "V1\xFF", {"en"});
  CliRun run = RunCli({"--json", "inventory"}, {first.rootString()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  Json actual = Json::parse(run.out);  // throws on invalid UTF-8
  // Audi, benz and the new one; NoIcon still does not count. The bad byte of the name becomes
  // U+FFFD, which is EF BF BD in UTF-8.
  ASSERT_EQ(actual["vehicles"].size(), 3u);
  EXPECT_EQ(actual["vehicles"][2]["name"], "caf\xEF\xBF\xBD");
}

TEST_F(MediaCommandsTest, WithoutLanguageModulesTheProgramStopsAtStartUp) {
  TempDir alone;  // the program without its modules
  const std::filesystem::path copy = alone.path() / "updatezantor-cli";
  std::filesystem::copy_file(CliProgram(), copy);
  CliOptions options;
  // Only the executable is copied, so the program finds no modules in its own folder and must fail
  // before it lists the medium.
  options.program = copy.string();
  CliRun run = RunCli({"media"}, {first.rootString()}, options);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("Initialize data failed!"), std::string::npos) << run.err;
}

TEST_F(MediaCommandsTest, ChineseLocaleStillWorks) {
  CliOptions options;
  options.environment = {{"LANG", "zh_CN.UTF-8"}};
  CliRun run = RunCli({"--json", "media"}, {first.rootString()}, options);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(Json::parse(run.out).size(), 1u);
}

}  // namespace
}  // namespace zantor::test
