// `updatezantor-cli local install` onto media that cannot take a package: the
// program says why, and nothing of the package reaches the medium.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "cli_fixture.h"
#include "support/medium.h"
#include "support/temp_dir.h"
#include "support/tmpfs_mount.h"

namespace zantor::test {
namespace {

namespace fs = std::filesystem;

// Installs packages onto cards that cannot take them, or interrupts the install, and checks both
// the reason given and what is left behind. Pack builds a real package with the packer program
// into packages_, and each test then runs the installer on that whole folder. The read-only and
// full cards are small tmpfs mounts, and those tests are skipped where such a mount cannot be
// made. The interruption test watches the installer's temporary folder to time its signal.
class InstallFaultsCliTest : public ::testing::Test {
 protected:
  // Packs `files` (path below the package root -> content) with updatezantor-pack.
  fs::path Pack(const std::string& name,
                const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path tree = dir_.path() / ("tree-" + name);
    // Made explicitly because `files` may be empty; the packer then still gets an existing folder
    // and yields a package without files.
    fs::create_directories(tree);
    fs::create_directories(packages_);
    for (const auto& [path, content] : files) WriteFile(tree / path, content);
    WriteFile(dir_.path() / "header.ini", "[VER_INFO]\r\ntitle=" + name + "\r\n");
    CliOptions pack;
    pack.program = std::string(ZANTOR_BIN_DIR) + "/updatezantor-pack";
    const fs::path out = packages_ / (name + ".zip");
    const CliRun run = RunCli({"--lang", "en", "--info", "V10.00", "--config",
                               (dir_.path() / "header.ini").string(), tree.string(), out.string()},
                              {}, pack);
    // EXPECT rather than ASSERT, as gtest's fatal checks cannot be used in a function that returns
    // a value.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return out;
  }

  TempDir dir_;
  // Initialised from dir_, so dir_ has to stay declared before it.
  fs::path packages_ = dir_.path() / "packages";
};

TEST_F(InstallFaultsCliTest, ReadOnlyMediumIsNamedAsSuch) {
  TmpfsMount card(4 << 20);
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  Medium(card.path()).WriteConfig("RO0000000001");
  ASSERT_TRUE(card.RemountReadOnly());
  Pack("BENZ", {{"Vehicles/BENZ/V10.00/diag.bin", "d"}});

  // Refused before any copy, for the card, not once per package.
  const CliRun run = RunCli({"local", "install", packages_.string()}, {card.root()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("Card RO0000000001: The card is read-only. Nothing was installed."),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("BENZ.zip"), std::string::npos) << run.err;
}

TEST_F(InstallFaultsCliTest, FullMediumIsNamedWithWhatIsNeededAndWhatIsFree) {
  TmpfsMount card(1 << 20);
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  Medium medium(card.path());
  medium.WriteConfig("FULL00000001");
  std::string big(1500 << 10, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  Pack("BIG", {{"Vehicles/BIG/V10.00/diag.bin", big}});

  const CliRun run = RunCli({"local", "install", packages_.string()}, {card.root()});
  EXPECT_EQ(run.exitCode, 1);
  // Refused before any copy, with what is missing.
  const std::regex line(
      "Card FULL00000001: [0-9,.]+ [KM]B more space needed\\. Nothing was installed\\.");
  EXPECT_TRUE(std::regex_search(run.err, line)) << run.err;
  EXPECT_EQ(run.err.find("BIG.zip"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(medium.VehiclesFolder() / "BIG"));
}

TEST_F(InstallFaultsCliTest, PackageWithoutFilesIsReportedAsFailed) {
  Medium medium(dir_.path() / "card");
  medium.WriteConfig("ZT0000000001");
  Pack("EMPTY", {});

  const CliRun run = RunCli({"local", "install", packages_.string()}, {medium.rootString()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("EMPTY.zip: the package holds no file"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("complete"), std::string::npos) << run.out;
}

TEST_F(InstallFaultsCliTest, InterruptedInstallLeavesNothingBehind) {
  Medium medium(dir_.path() / "card");
  medium.WriteConfig("ZT0000000001");
  // 64 MiB, so that unpacking lasts long enough for the signal to arrive in the middle of it.
  std::string big(64 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  Pack("BIG", {{"Vehicles/BIG/V10.00/diag.bin", big}});
  const fs::path tmp = dir_.path() / "tmp";
  fs::create_directories(tmp);
  CliOptions options;
  // A temporary folder of its own for the child, so that files of other programs are not mistaken
  // for its leftovers.
  options.environment = {{"TMPDIR", tmp.string()}};

  // What the program leaves in the temporary folder (a sanitizer keeps files
  // of its own there).
  const auto ours = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("updatezantor-")) names.push_back(name);
    }
    return names;
  };
  for (int signal : {SIGINT, SIGTERM}) {
    CliProcess cli({"local", "install", packages_.string()}, {medium.rootString()}, options);
    ASSERT_TRUE(cli.started());
    // Signal once the package is being unpacked.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The first file with the program's prefix shows that unpacking has begun. The 30 second limit
    // keeps the loop from hanging if none appears; the signal is then sent anyway.
    while (ours().empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    cli.Signal(signal);
    // 128 plus the signal number is the shell's convention: 130 for SIGINT and 143 for SIGTERM.
    EXPECT_EQ(cli.Wait(30000), 128 + signal) << cli.err();
    EXPECT_EQ(ours(), std::vector<std::string>{}) << signal;
    EXPECT_FALSE(fs::exists(medium.VehiclesFolder() / "BIG" / "V10.00" / "cfg_EN.ini")) << signal;
    // Searches the whole card, since a partial copy would lie beside its target, deep in the
    // vehicle folders.
    for (const auto& entry : fs::recursive_directory_iterator(medium.root())) {
      EXPECT_EQ(entry.path().filename().string().find(".uzcopy-"), std::string::npos)
          << entry.path();
    }
  }
}

}  // namespace
}  // namespace zantor::test
