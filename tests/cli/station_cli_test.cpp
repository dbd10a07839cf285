// `updatezantor-cli local install FOLDER --watch`, the station mode: real
// exFAT cards mounted one after another onto the folders the program
// watches, each installed, recorded and ejected against a UDisks2 stand-in
// on a private bus, until Ctrl+C prints the summary.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cli_fixture.h"
#include "support/exfat_medium.h"
#include "support/medium.h"
#include "support/temp_dir.h"
#include "support/udisks_stand_in.h"

namespace zantor::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr int kPatienceMs = 60000;

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class StationCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!UDisksStandIn::Installed()) GTEST_SKIP() << "python3-dbusmock is not installed";
    std::string error;
    ASSERT_TRUE(bus_.Start(&error)) << error;
    ASSERT_TRUE(udisks_.Start(bus_, &error)) << error;
    fs::create_directories(packages_);
    options_.environment = {{"DBUS_SYSTEM_BUS_ADDRESS", bus_.address()},
                            {"XDG_DATA_HOME", (dir_.path() / "data").string()},
                            {"UPDATEZANTOR_REGISTER", ""}};
    options_.timeoutSeconds = 240;
  }

  void Pack(const std::string& file, const std::string& vehicle, size_t bytes) {
    const fs::path tree = dir_.path() / ("tree-" + file);
    const fs::path version = tree / "Vehicles" / vehicle / "V10.00";
    std::string diag(bytes, 'd');
    for (size_t at = 0; at < bytes; at += 4096) diag[at] = static_cast<char>(at / 4096 * 37 + 11);
    WriteFile(version / "diag.bin", diag);
    WriteFile(version / "cfg_en.ini", "[VER_INFO]\r\ntitle=" + vehicle + "\r\n");
    WriteFile(dir_.path() / "header.ini", "[VER_INFO]\r\ntitle=" + vehicle + "\r\n");
    CliOptions pack;
    pack.program = std::string(ZANTOR_BIN_DIR) + "/updatezantor-pack";
    const CliRun run =
        RunCli({"--lang", "en", "--info", "V10.00", "--config",
                (dir_.path() / "header.ini").string(), tree.string(), (packages_ / file).string()},
               {}, pack);
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }

  TempDir dir_;
  fs::path packages_ = dir_.path() / "packages";
  PrivateBus bus_;
  UDisksStandIn udisks_;
  CliOptions options_;
};

TEST_F(StationCliTest, CardsPutInOneAfterAnotherAreEachInstalledEjectedAndSummedUp) {
  const std::vector<std::string> serials{"ZT0000000001", "ZT0000000002", "ZT0000000003"};
  std::vector<std::unique_ptr<ExfatMedium>> cards;
  std::vector<std::string> drives;
  std::vector<std::string> blocks;
  for (size_t i = 0; i < serials.size(); ++i) {
    cards.push_back(std::make_unique<ExfatMedium>(24ull << 20));
    if (!cards.back()->ok()) GTEST_SKIP() << cards.back()->skipReason();
    Medium(cards.back()->mountPoint()).WriteConfig(serials[i]);
    // Each in a reader of its own: each eject powers its reader off.
    drives.push_back(udisks_.AddDrive("reader" + std::to_string(i), {}));
    blocks.push_back(udisks_.AddFileSystem("sd" + std::string(1, static_cast<char>('b' + i)) + "1",
                                           drives.back(), cards.back()->mountPoint()));
  }
  // The first card is in at the start; the others come later.
  ASSERT_TRUE(cards[1]->Unmount());
  ASSERT_TRUE(cards[2]->Unmount());
  Pack("audi.zip", "AUDI", 40000);
  Pack("benz.zip", "BENZ", 30000);

  std::vector<std::string> media;
  for (const auto& card : cards) media.push_back(card->root());
  CliProcess station({"local", "install", packages_.string(), "--watch"}, media, options_);
  ASSERT_TRUE(station.started());
  const auto lineFor = [&](size_t i) {
    return
        [&, i](const std::string& out) { return out.find(serials[i] + "  ") != std::string::npos; };
  };
  ASSERT_TRUE(station.ReadUntil(lineFor(0), kPatienceMs)) << station.out() << station.err();
  for (size_t i : {1u, 2u}) {
    ASSERT_TRUE(cards[i]->Remount()) << cards[i]->skipReason();
    ASSERT_TRUE(station.ReadUntil(lineFor(i), kPatienceMs)) << station.out() << station.err();
  }
  // One line per card, in the order they came, each updated and ejected.
  const std::string lines = station.out();
  for (size_t i = 0; i < serials.size(); ++i) {
    const std::string head = serials[i] + "  " + cards[i]->root() + "  updated, packages 2/2, ";
    EXPECT_EQ(CountOf(lines, head), 1u) << lines;
    EXPECT_NE(lines.find("You can now remove the card " + serials[i] + "."), std::string::npos)
        << lines;
    if (i > 0) {
      EXPECT_LT(lines.find(serials[i - 1] + "  "), lines.find(serials[i] + "  "));
    }
  }

  station.Signal(SIGINT);
  EXPECT_EQ(station.Wait(kPatienceMs), 0) << station.err();
  const std::string out = station.out();
  const size_t table = out.find("\nCARD ");
  ASSERT_NE(table, std::string::npos) << out;
  for (const std::string& serial : serials) {
    const size_t row = out.find("\n" + serial + " ", table);
    ASSERT_NE(row, std::string::npos) << out;
    const std::string line = out.substr(row + 1, out.find('\n', row + 1) - row - 1);
    EXPECT_NE(line.find(" 2/2 "), std::string::npos) << line;
    EXPECT_NE(line.find("updated, ejected"), std::string::npos) << line;
  }
  EXPECT_NE(out.find("Cards done: 3, failed: 0, packages installed: 6, bytes: "), std::string::npos)
      << out;

  for (size_t i = 0; i < serials.size(); ++i) {
    for (const char* vehicle : {"AUDI", "BENZ"}) {
      EXPECT_TRUE(
          fs::exists(Medium(cards[i]->mountPoint()).VersionFolder(vehicle, "V10.00") / "diag.bin"))
          << serials[i] << " " << vehicle;
    }
    EXPECT_EQ(udisks_.CallCount(blocks[i], "Unmount"), 1u) << serials[i];
    EXPECT_EQ(udisks_.CallCount(drives[i], "PowerOff"), 1u) << serials[i];
  }

  // Each card has its records in the register.
  for (const std::string& serial : serials) {
    const CliRun history = RunCli({"--json", "history", "--serial", serial}, {}, options_);
    ASSERT_EQ(history.exitCode, 0) << history.err;
    const Json records = Json::parse(history.out)["records"];
    ASSERT_EQ(records.size(), 2u) << records.dump(1);
    for (const Json& record : records) {
      EXPECT_EQ(record["result"], "installed") << record.dump();
      EXPECT_EQ(record["serial"], serial);
    }
  }
}

// A card that cannot take the packages is refused, recorded and ejected like
// the others; the station goes on, and its status says that a card failed.
TEST_F(StationCliTest, ACardWithoutRoomFailsAloneAndTheStatusSaysSo) {
  ExfatMedium small(4ull << 20);
  if (!small.ok()) GTEST_SKIP() << small.skipReason();
  Medium(small.mountPoint()).WriteConfig("ZT0000000009");
  const std::string block =
      udisks_.AddFileSystem("sdb1", udisks_.AddDrive("reader", {}), small.mountPoint());
  Pack("audi.zip", "AUDI", 8u << 20);

  CliProcess station({"--json", "local", "install", packages_.string(), "--watch"}, {small.root()},
                     options_);
  ASSERT_TRUE(station.started());
  // Nothing is printed before the end with --json: the card's eject comes
  // after its refusal.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (udisks_.CallCount(block, "Unmount") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(udisks_.CallCount(block, "Unmount"), 1u) << station.err();
  station.Signal(SIGINT);
  EXPECT_EQ(station.Wait(kPatienceMs), 1) << station.err();
  const Json summary = Json::parse(station.out());
  EXPECT_EQ(summary["ok"], false);
  EXPECT_EQ(summary["cardsDone"], 0);
  EXPECT_EQ(summary["cardsFailed"], 1);
  ASSERT_EQ(summary["cards"].size(), 1u);
  EXPECT_EQ(summary["cards"][0]["serial"], "ZT0000000009");
  EXPECT_EQ(summary["cards"][0]["eject"], "ejected");
  EXPECT_NE(summary["cards"][0]["reason"].get<std::string>().find("ZT0000000009"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(Medium(small.mountPoint()).VehicleFolder("AUDI")));
  const CliRun history = RunCli({"--json", "history", "--serial", "ZT0000000009"}, {}, options_);
  ASSERT_EQ(history.exitCode, 0) << history.err;
  const Json records = Json::parse(history.out)["records"];
  ASSERT_EQ(records.size(), 1u) << records.dump(1);
  EXPECT_EQ(records[0]["result"], "failed");
}

}  // namespace
}  // namespace zantor::test
