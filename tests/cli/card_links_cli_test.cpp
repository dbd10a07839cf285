// A card whose folders are symbolic links to folders of the computer: the
// program reads, writes and deletes nothing through them, and says so.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/cli_fixture.h"
#include "support/file_bytes.h"
#include "support/medium.h"
#include "support/temp_dir.h"

namespace zantor::test {
namespace {

namespace fs = std::filesystem;

// Every file below `folder` with its bytes, and every folder and link.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().lexically_relative(folder).string();
    if (it->is_symlink()) {
      out[name] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[name] = "folder";
    } else {
      out[name] = ReadBytes(it->path());
    }
  }
  return out;
}

class CardLinksTest : public ::testing::Test {
 protected:
  CardLinksTest() : medium_(dir_.path() / "card") {
    medium_.WriteConfig("ZT0000000001", "en", "V01.00");
    host_ = dir_.path() / "host";
    // What a version folder holds, on the computer's own disk.
    WriteFile(host_ / "diag.bin", "host diag");
    WriteFile(host_ / "cfg_en.ini", "host cfg");
    WriteFile(host_ / "TEXT_EN.DAT", "host text");
    WriteFile(host_ / "ICON.BMP", "host icon");
    WriteFile(host_ / "Vehicles" / "Benz" / "ICON.BMP", "host icon");
    WriteFile(host_ / "Vehicles" / "Benz" / "V9.50" / "diag.bin", "host diag");
    WriteFile(host_ / "Vehicles" / "Benz" / "V9.50" / "cfg_en.ini", "host cfg");
    WriteFile(host_ / "cfg.ini", "[SN]\r\nSN=ZT0000000001\r\n");
    Pack();
  }

  // A package of Vehicles/Benz/V9.50/{diag.bin, cfg_en.ini}.
  void Pack() {
    const fs::path tree = dir_.path() / "tree";
    const fs::path version = tree / "Vehicles" / "Benz" / "V9.50";
    const std::string cfg = "[VER_INFO]\r\ntitle=Mercedes\r\n";
    WriteFile(version / "diag.bin", "package diag");
    WriteFile(version / "cfg_en.ini", cfg);
    WriteFile(dir_.path() / "header.ini", cfg);
    fs::create_directories(dir_.path() / "packages");
    CliOptions pack;
    pack.program = std::string(ZANTOR_BIN_DIR) + "/updatezantor-pack";
    const CliRun run = RunCli(
        {"--lang", "en", "--info", "V9.50", "--config", (dir_.path() / "header.ini").string(),
         tree.string(), (dir_.path() / "packages" / "benz.zip").string()},
        {}, pack);
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }

  CliRun Cli(const std::vector<std::string>& args) { return RunCli(args, {medium_.rootString()}); }

  TempDir dir_;
  Medium medium_;
  fs::path host_;
};

TEST_F(CardLinksTest, FoldersThatAreLinksToTheComputerAreNeverEntered) {
  struct Case {
    const char* name;
    fs::path link;    // below the card's root
    fs::path target;  // below the host folder
    // What `inventory` says: exit 0 (the link is just not listed) or 1.
    int inventoryExit;
  };
  const Case cases[] = {
      {"version", "Velmora/Vehicles/Benz/V9.50", "", 0},
      {"Vehicles", "Velmora/Vehicles", "Vehicles", 1},
      {"Velmora", "Velmora", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path link = medium_.root() / c.link;
    if (c.link == "Velmora/Vehicles/Benz/V9.50") {
      WriteFile(medium_.VehiclesFolder() / "Benz" / "ICON.BMP", "icon");
    } else if (c.link == "Velmora") {
      // The config the medium is found by stays readable beside the link.
      fs::rename(medium_.VelmoraFolder(), dir_.path() / "velmora-away");
      fs::create_directories(medium_.root());
    }
    fs::remove_all(link);
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(host_ / c.target, link);
    const auto before = Snapshot(host_);

    const CliRun inventory = Cli({"inventory"});
    EXPECT_EQ(inventory.exitCode, c.inventoryExit) << inventory.out << inventory.err;
    EXPECT_EQ(inventory.out.find("V9.50"), std::string::npos) << inventory.out;
    if (c.inventoryExit != 0) {
      EXPECT_NE(inventory.err.find("is a symbolic link"), std::string::npos) << inventory.err;
    }

    const CliRun install =
        Cli({"local", "install", (dir_.path() / "packages").string(), "--serial", "ZT0000000001"});
    EXPECT_NE(install.exitCode, 0) << install.out << install.err;
    const std::string said = install.out + install.err;
    // The medium is found by its serial only while Velmora/cfg.ini reads; a
    // linked Velmora is refused either way.
    if (c.link != "Velmora") {
      EXPECT_NE(said.find((medium_.root() / c.link).string() + " is a symbolic link"),
                std::string::npos)
          << said;
    }

    const CliRun del = Cli({"delete", "--yes", "benz/V9.50/EN"});
    EXPECT_EQ(del.exitCode, 1) << del.out << del.err;
    EXPECT_EQ(del.out.find("deleted"), std::string::npos) << del.out;

    EXPECT_EQ(Snapshot(host_), before);
    fs::remove(link);
    if (c.link == "Velmora") {
      fs::rename(dir_.path() / "velmora-away", medium_.VelmoraFolder());
    }
  }
}

TEST_F(CardLinksTest, DeleteTakesTheFolderTheInventoryListedNotAnExactCaseSiblingThatLinksOut) {
  // The real Benz/V9.50, and beside it "benz" whose V9.50 leads to the host.
  medium_.AddVehicle("Benz", "V9.50", {"en", "de"});
  WriteFile(medium_.VehiclesFolder() / "benz" / "ICON.BMP", "icon");
  fs::create_directory_symlink(host_, medium_.VehiclesFolder() / "benz" / "V9.50");
  const auto before = Snapshot(host_);

  const CliRun inventory = Cli({"inventory", "--json"});
  ASSERT_EQ(inventory.exitCode, 0) << inventory.err;
  EXPECT_NE(inventory.out.find("V9.50"), std::string::npos) << inventory.out;

  const CliRun del = Cli({"delete", "--yes", "benz/V9.50/EN"});
  EXPECT_EQ(del.exitCode, 0) << del.out << del.err;
  const fs::path real = medium_.VersionFolder("Benz", "V9.50");
  EXPECT_FALSE(fs::exists(real / "cfg_en.ini"));
  EXPECT_TRUE(fs::exists(real / "cfg_de.ini"));
  EXPECT_EQ(Snapshot(host_), before);
  EXPECT_TRUE(fs::is_symlink(medium_.VehiclesFolder() / "benz" / "V9.50"));
}

}  // namespace
}  // namespace zantor::test
