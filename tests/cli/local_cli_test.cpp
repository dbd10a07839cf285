// `updatezantor-cli local scan` and `local install`, run as a user runs them,
// on packages made by updatezantor-pack.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "cli_fixture.h"
#include "support/medium.h"
#include "support/temp_dir.h"
#include "support/tmpfs_mount.h"

namespace zantor::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Makes packages with the real packer, then scans or installs them with the command-line program
// and inspects the card afterwards. Pack builds a tree for one vehicle and writes its archive into
// packages_; Cli runs the program with the fixture's single card, while tests that need other
// cards or a working directory call RunCli directly. Standard output carries the result and
// standard error the progress and failures, so the tests check the two separately. The later tests
// cover the device program, a card without a serial number and several cards in one run.
class LocalCliTest : public ::testing::Test {
 protected:
  LocalCliTest() : medium_(dir_.path() / "card") {
    medium_.WriteConfig("ZT0000000001", "en", "V01.00");
    packages_ = dir_.path() / "packages";
    fs::create_directories(packages_);
  }

  // Packs Vehicles/<vehicle>/V10.00/{diag.bin, cfg_en.ini} with updatezantor-pack.
  // Returns the size of the files in the archive.
  uint64_t Pack(const std::string& file, const std::string& vehicle, const std::string& title,
                std::string diag = std::string(20000, 'd')) {
    // Named after the archive, so that packing several vehicles in one test does not mix their
    // files.
    const fs::path tree = dir_.path() / ("tree-" + file);
    const fs::path version = tree / "Vehicles" / vehicle / "V10.00";
    const std::string cfg = "[VER_INFO]\r\ntitle=" + title + "\r\n";
    WriteFile(version / "diag.bin", diag);
    WriteFile(version / "cfg_en.ini", cfg);
    WriteFile(dir_.path() / "header.ini", cfg);
    CliOptions pack;
    pack.program = std::string(ZANTOR_BIN_DIR) + "/updatezantor-pack";
    const CliRun run =
        RunCli({"--lang", "en", "--info", "V10.00", "--config",
                (dir_.path() / "header.ini").string(), tree.string(), (packages_ / file).string()},
               {}, pack);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // Sizes before compression, which is what the scan reports. With the title \"Mercedes\" the
    // cfg text has 28 bytes, giving 20000 + 28 = 20028.
    return diag.size() + cfg.size();
  }

  CliRun Cli(const std::vector<std::string>& args) { return RunCli(args, {medium_.rootString()}); }

  TempDir dir_;
  Medium medium_;
  fs::path packages_;
};

TEST_F(LocalCliTest, ScanListsValidPackagesByTitle) {
  // Packed in the opposite order to the expected titles, so a list in order of creation would
  // fail. The second archive has an upper-case extension, which must be accepted as well.
  const uint64_t benz = Pack("benz.zip", "BENZ", "Mercedes");
  const uint64_t audi = Pack("AUDI.ZIP", "AUDI", "Audi");
  WriteFile(packages_ / "broken.zip", "PK not a package");

  CliRun run = Cli({"local", "scan", packages_.string(), "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const Json list = Json::parse(run.out);
  // The broken archive is left out of the list without turning the scan into an error.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (Json{{"path", (packages_ / "AUDI.ZIP").string()},
                           {"title", "Audi"},
                           {"infoText", "V10.00"},
                           {"size", audi}}));
  EXPECT_EQ(list[1]["title"], "Mercedes");
  EXPECT_EQ(list[1]["size"], benz);

  run = Cli({"local", "scan", packages_.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_LT(run.out.find("Audi"), run.out.find("Mercedes"));
  EXPECT_NE(run.out.find("benz.zip"), std::string::npos);
}

TEST_F(LocalCliTest, ScanOfAMissingFolderIsAnError) {
  const CliRun run = Cli({"local", "scan", (dir_.path() / "nowhere").string()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("no such folder"), std::string::npos) << run.err;

  // An existing folder without packages is a valid answer, an empty list and exit code 0, unlike
  // the missing folder above.
  const CliRun empty = Cli({"local", "scan", packages_.string(), "--json"});
  EXPECT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_EQ(Json::parse(empty.out), Json::array());
}

TEST_F(LocalCliTest, InstallPutsEveryPackageOnTheMedium) {
  Pack("benz.zip", "BENZ", "Mercedes");
  Pack("audi.zip", "AUDI", "Audi");

  const CliRun run = Cli({"local", "install", packages_.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // An exact match: progress lines belong on standard error, leaving one closing line here.
  EXPECT_EQ(run.out, "The update has finished.\n");
  EXPECT_NE(run.err.find("audi.zip: installed"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("benz.zip: installed"), std::string::npos) << run.err;
  // Plain output names each phase as it begins, in order.
  size_t at = 0;
  for (const char* phase : {"Unpacking", "Copying", "Writing to the card", "Checking the card"}) {
    // The position moves forward through the output, so a phase is looked for only after the one
    // before it. A phase printed too early is therefore not found, and the loop stops there
    // instead of reporting the rest as well.
    at = run.err.find(std::string("audi.zip: "), at);
    at = run.err.find(phase, at);
    EXPECT_NE(at, std::string::npos) << phase << "\n" << run.err;
    if (at == std::string::npos) break;
  }
  for (const char* vehicle : {"AUDI", "BENZ"}) {
    const fs::path version = medium_.VehiclesFolder() / vehicle / "V10.00";
    EXPECT_EQ(fs::file_size(version / "diag.bin"), 20000u);
    // The header's block replaces the archive's file of the same name in any case.
    EXPECT_TRUE(fs::exists(version / "cfg_EN.ini") || fs::exists(version / "cfg_en.ini"));
  }
}

TEST_F(LocalCliTest, InstallOnlyTheNamedTitles) {
  Pack("benz.zip", "BENZ", "Mercedes");
  Pack("audi.zip", "AUDI", "Audi");
  Pack("bmw.zip", "BMW", "Bavaria");

  // Selection goes by title and not by file name: \"Bavaria\" is the title inside bmw.zip. One
  // --only takes several titles here, and below the option is repeated instead.
  CliRun run = Cli({"local", "install", packages_.string(), "--only", "Audi", "Bavaria"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(fs::exists(medium_.VehiclesFolder() / "AUDI"));
  EXPECT_TRUE(fs::exists(medium_.VehiclesFolder() / "BMW"));
  EXPECT_FALSE(fs::exists(medium_.VehiclesFolder() / "BENZ"));

  // A title that no package has: nothing at all is installed.
  run = Cli({"local", "install", packages_.string(), "--only", "Mercedes", "--only", "Opel"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("no package titled \"Opel\""), std::string::npos) << run.err;
  // Mercedes does exist, yet it must not be installed: the titles are all checked before the first
  // package is touched.
  EXPECT_FALSE(fs::exists(medium_.VehiclesFolder() / "BENZ"));
}

TEST_F(LocalCliTest, DamagedPackageFailsTheRunButTheOthersAreInstalled) {
  Pack("audi.zip", "AUDI", "Audi");
  // Random bytes stay stored as they are inside the deflate stream, so a
  // flipped byte in the middle of the file breaks that entry.
  std::mt19937 random(7);
  // The fixed seed gives the same bytes on every run, so the damage falls on the same place in the
  // archive.
  std::string noise(200000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  Pack("benz.zip", "BENZ", "Mercedes", noise);
  std::string bytes = ReadFile(packages_ / "benz.zip");
  // XOR with a value other than zero is certain to change the byte, which plain assignment would
  // not be.
  bytes[bytes.size() / 2] ^= 0x55;
  WriteFile(packages_ / "benz.zip", bytes);

  const CliRun run = Cli({"local", "install", packages_.string()});
  EXPECT_EQ(run.exitCode, 1);
  // The closing line is reserved for a run in which everything was installed, so one bad package
  // leaves standard output empty.
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("benz.zip: NOT installed"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Installation failed\n  benz.zip"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::exists(medium_.VehiclesFolder() / "AUDI" / "V10.00" / "diag.bin"));
  EXPECT_FALSE(fs::exists(medium_.VehiclesFolder() / "BENZ" / "V10.00" / "diag.bin"));
}

TEST_F(LocalCliTest, InstallNeedsAMediumAndPackages) {
  Pack("audi.zip", "AUDI", "Audi");
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::vector<std::string> media;
    const char* error;
  };
  // The last case names the parent of the packages folder. Its subfolder does hold a valid
  // package, so the error also shows that subfolders are not searched.
  const std::vector<Case> cases = {
      {"no medium", {"local", "install", packages_.string()}, {}, "no device medium found"},
      {"unknown serial",
       {"local", "install", packages_.string(), "--serial", "ZT9"},
       {medium_.rootString()},
       "no medium has the serial number \"ZT9\""},
      {"no package",
       {"local", "install", dir_.path().string()},
       {medium_.rootString()},
       "no valid package in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const CliRun run = RunCli(c.args, c.media);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(medium_.VehiclesFolder() / "AUDI"));
  }
}

// The device program's package is known by its folder's name; "." run
// inside that folder must find it too, so the medium keeps its own serial.
TEST_F(LocalCliTest, DeviceProgramFolderGivenAsDotIsRecognised) {
  const fs::path folder = dir_.path() / "ZuvuvoDora";
  const fs::path tree = dir_.path() / "tree-device";
  // The package carries a serial number of its own, different from the card's, so that an
  // overwritten configuration can be told from a merged one.
  WriteFile(tree / "cfg.ini", "[SN]\r\nSN=ZZ9999999999\r\n[VERSION]\r\nSW=V02.00\r\n");
  WriteFile(tree / "program.bin", "device program");
  WriteFile(dir_.path() / "header.ini", "[VER_INFO]\r\ntitle=Device\r\n");
  CliOptions pack;
  pack.program = std::string(ZANTOR_BIN_DIR) + "/updatezantor-pack";
  fs::create_directories(folder);
  const CliRun packed =
      RunCli({"--lang", "en", "--info", "V02.00", "--config", (dir_.path() / "header.ini").string(),
              tree.string(), (folder / "device.zip").string()},
             {}, pack);
  ASSERT_EQ(packed.exitCode, 0) << packed.err;

  CliOptions inside;
  // \".\" says nothing about the folder's name; the program has to resolve it against this working
  // directory to recognise the device program.
  inside.workingDirectory = folder.string();
  const CliRun run = RunCli({"local", "install", "."}, {medium_.rootString()}, inside);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string config = ReadFile(medium_.ConfigFile());
  // The result is a merge: the card's serial number stays and the software version comes from the
  // package.
  EXPECT_NE(config.find("SN=ZT0000000001"), std::string::npos) << config;
  EXPECT_EQ(config.find("ZZ9999999999"), std::string::npos) << config;
  EXPECT_NE(config.find("SW=V02.00"), std::string::npos) << config;
}

// `media` lists a medium whose cfg.ini has no serial line; installing onto it
// says so, not that there is no medium.
TEST_F(LocalCliTest, InstallOntoAMediumWithoutSerialSaysWhatWasFound) {
  Pack("audi.zip", "AUDI", "Audi");
  // Replaces the configuration written by the constructor with one that has no SN line; the card
  // is still found, but cannot be identified.
  medium_.WriteConfigText("[CFG_INFO]\r\nlanguage=en\r\n");
  const CliRun media = Cli({"media"});
  ASSERT_EQ(media.exitCode, 0) << media.err;
  EXPECT_NE(media.out.find("(no serial number)"), std::string::npos) << media.out;

  const CliRun run = Cli({"local", "install", packages_.string()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("the medium at " + medium_.rootString() + " has no serial number"),
            std::string::npos)
      << run.err;
  // The message for a missing card would send the user looking for the wrong problem, so it must
  // not appear beside the right one.
  EXPECT_EQ(run.err.find("No memory card found"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(medium_.VehiclesFolder() / "AUDI"));
}

// --all-media: every connected card gets the packages in one run; a
// read-only one fails alone, and only a run in which every card got every
// package ends with 0.
TEST_F(LocalCliTest, AllMediaInstallsOntoEveryCardAndNamesEachResult) {
  Medium second(dir_.path() / "second");
  second.WriteConfig("ZT0000000002");
  // A file where the third card's vehicle folder belongs: every package
  // fails there, and only there.
  Medium blocked(dir_.path() / "blocked");
  blocked.WriteConfig("ZT0000000003");
  WriteFile(blocked.VehiclesFolder(), "in the way");
  Pack("audi.zip", "AUDI", "Audi");
  Pack("benz.zip", "BENZ", "Benz");
  const std::vector<std::string> media = {medium_.rootString(), second.rootString(),
                                          blocked.rootString()};

  CliRun run = RunCli({"local", "install", packages_.string(), "--all-media"}, media);
  EXPECT_EQ(run.exitCode, 1) << run.err;
  for (const char* line :
       {"ZT0000000001  audi.zip  installed", "ZT0000000002  benz.zip  installed",
        "ZT0000000003  audi.zip  NOT installed: ", "ZT0000000003  benz.zip  NOT installed: "}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
  // The table at the end: one row per card, by serial and mount point.
  const size_t table = run.out.find("\nCARD ");
  ASSERT_NE(table, std::string::npos) << run.out;
  const auto row = [](const std::string& serial, const std::string& root, const char* rest) {
    char line[512];
    std::snprintf(line, sizeof line, "%-14s %-24s %s", serial.c_str(), root.c_str(), rest);
    return std::string(line);
  };
  EXPECT_NE(
      run.out.find(row("ZT0000000002", second.rootString(), "        2      0  updated"), table),
      std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(row("ZT0000000003", blocked.rootString(), "        0      2  NOT updated"),
                         table),
            std::string::npos)
      << run.out;
  for (const Medium* card : {&medium_, &second}) {
    EXPECT_TRUE(fs::exists(card->VersionFolder("AUDI", "V10.00") / "diag.bin"));
    EXPECT_TRUE(fs::exists(card->VersionFolder("BENZ", "V10.00") / "diag.bin"));
  }

  run = RunCli({"--json", "local", "install", packages_.string(), "--all-media"}, media);
  EXPECT_EQ(run.exitCode, 1) << run.err;
  const Json out = Json::parse(run.out);
  EXPECT_EQ(out["ok"], false);
  ASSERT_EQ(out["cards"].size(), 3u);
  EXPECT_EQ(out["cards"][0]["serial"], "ZT0000000001");
  EXPECT_EQ(out["cards"][0]["updated"], true);
  EXPECT_EQ(out["cards"][1]["packages"][1], (Json{{"package", "benz.zip"}, {"installed", true}}));
  EXPECT_EQ(out["cards"][2]["root"], blocked.rootString());
  EXPECT_EQ(out["cards"][2]["updated"], false);
  EXPECT_EQ(out["cards"][2]["packages"][0]["installed"], false);
  EXPECT_TRUE(out["cards"][2]["packages"][0]["reason"].is_string());

  // Without the blocked card, every card gets everything.
  run = RunCli({"local", "install", packages_.string(), "--all-media"},
               {medium_.rootString(), second.rootString()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out.find("NOT"), std::string::npos) << run.out;

  // Two cards with one serial are told apart by their mount points.
  Medium twin(dir_.path() / "twin");
  twin.WriteConfig("ZT0000000002");
  run = RunCli({"local", "install", packages_.string(), "--all-media"},
               {second.rootString(), twin.rootString()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  for (const Medium* card : {&second, &twin}) {
    EXPECT_NE(run.out.find(row("ZT0000000002", card->rootString(), "        2      0  updated"),
                           run.out.find("\nCARD ")),
              std::string::npos)
        << run.out;
  }

  // One card at a time is still chosen with --serial, never with both.
  run = RunCli({"local", "install", packages_.string(), "--all-media", "--serial", "ZT0000000002"},
               media);
  EXPECT_EQ(run.exitCode, 2) << run.err;
}

// A read-only card among several refuses the whole run before any copy, as
// the view does: nothing reaches the other cards either.
TEST_F(LocalCliTest, AllMediaWithAReadOnlyCardCopiesNothing) {
  TmpfsMount locked(2 << 20);
  if (!locked.ok()) GTEST_SKIP() << locked.skipReason();
  Medium(locked.path()).WriteConfig("ZT0000000003");
  ASSERT_TRUE(locked.RemountReadOnly());
  Pack("audi.zip", "AUDI", "Audi");

  const CliRun run = RunCli({"local", "install", packages_.string(), "--all-media"},
                            {medium_.rootString(), locked.root()});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.err.find("Card ZT0000000003: The card is read-only. Nothing was installed."),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(medium_.VehiclesFolder() / "AUDI"));
}

// What a scan cannot use is named on standard error, after the valid
// packages; --json keeps its array of valid packages unless --all.
TEST_F(LocalCliTest, ScanNamesTheFilesItCannotUse) {
  const uint64_t audi = Pack("audi.zip", "AUDI", "Audi");
  Pack("kia.zip", "KIA", "Kia");
  const std::string kia = ReadFile(packages_ / "kia.zip");
  WriteFile(packages_ / "Kia_V01.zip", kia.substr(0, kia.size() / 2));
  fs::remove(packages_ / "kia.zip");
  WriteFile(packages_ / "notes.zip", "PK not a package");

  CliRun run = Cli({"local", "scan", packages_.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("Audi"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Kia_V01"), std::string::npos) << run.out;
  EXPECT_EQ(run.err,
            "Kia_V01.zip: not a valid package: the archive is cut\n"
            "notes.zip: not a valid package: the file is not an update package\n");

  run = Cli({"local", "scan", packages_.string(), "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  Json list = Json::parse(run.out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["size"], audi);
  EXPECT_NE(run.err.find("Kia_V01.zip: not a valid package"), std::string::npos) << run.err;

  run = Cli({"local", "scan", packages_.string(), "--json", "--all"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  list = Json::parse(run.out);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["title"], "Audi");
  EXPECT_EQ(list[1], (Json{{"path", (packages_ / "Kia_V01.zip").string()},
                           {"valid", false},
                           {"reason", "the archive is cut"}}));
  EXPECT_EQ(list[2]["reason"], "the file is not an update package");
  EXPECT_TRUE(run.err.empty()) << run.err;

  // Only unusable files: said so, and still named.
  fs::remove(packages_ / "audi.zip");
  run = Cli({"local", "scan", packages_.string()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("No valid package"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("Kia_V01.zip"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace zantor::test
