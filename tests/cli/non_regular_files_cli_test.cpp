// A FIFO or a device where the programs expect a plain file (the medium's
// cfg.ini, cookie.dat, a package file, a file given to updatezantor-pack) is
// refused: every command ends instead of waiting on it forever. The programs
// run as real processes; one that has not ended after the time-out is killed
// and counts as hung.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "support/medium.h"
#include "support/temp_dir.h"

namespace zantor::test {
namespace {

namespace fs = std::filesystem;

enum class Special { kFifo, kDevice };

struct SpecialFileCase {
  const char* name;
  // Where the special file goes: "card/Velmora/cfg.ini", "cwd/cookie.dat",
  // "packages/broken.zip" or "file.zip", below the case's folder.
  std::string place;
  std::vector<std::string> args;  // "{card}", "{packages}", "{file}" are filled in
  bool pack = false;              // updatezantor-pack instead of updatezantor-cli
  int exitCode;
  std::string outHas;  // the part of the output that still works
};

const SpecialFileCase kCases[] = {
    {"MediaWithSpecialConfig", "card/Velmora/cfg.ini", {"--json", "media"}, false, 0, "[]"},
    {"InventoryWithSpecialConfig", "card/Velmora/cfg.ini", {"inventory"}, false, 1, ""},
    {"MediaWithSpecialCookie", "cwd/cookie.dat", {"media"}, false, 0, "ZT0000000001"},
    {"OnlineCheckWithSpecialCookie",
     "cwd/cookie.dat",
     {"online", "check", "--user", "anna", "--password-stdin"},
     false,
     1,
     ""},
    {"LocalScanWithSpecialPackage",
     "packages/broken.zip",
     {"local", "scan", "{packages}"},
     false,
     0,
     "Mercedes"},
    {"LocalInstallWithSpecialPackage",
     "packages/broken.zip",
     {"local", "install", "{packages}"},
     false,
     0,
     "The update has finished."},
    {"PackVerifySpecialFile", "file.zip", {"--verify", "{file}"}, true, 1, ""},
    {"PackWithSpecialConfig",
     "file.ini",
     {"--lang", "en", "--info", "V1", "--config", "{file}", "{tree}", "{packages}/new.zip"},
     true,
     1,
     ""},
};

// Test listings show the case name, not the bytes of the case.
void PrintTo(const SpecialFileCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(Special kind, std::ostream* os) {
  *os << (kind == Special::kFifo ? "FIFO" : "device");
}

class SpecialFileTest : public ::testing::TestWithParam<std::tuple<SpecialFileCase, Special>> {
 protected:
  std::string Pack() const { return std::string(ZANTOR_BIN_DIR) + "/updatezantor-pack"; }

  // A valid package beside the special one, so the scan has work to show.
  void PackGoodPackage() {
    const fs::path version = dir_.path() / "tree" / "Vehicles" / "BENZ" / "V10.00";
    WriteFile(version / "diag.bin", std::string(1000, 'd'));
    WriteFile(version / "cfg_en.ini", "[VER_INFO]\r\ntitle=Mercedes\r\n");
    fs::create_directories(dir_.path() / "packages");
    CliOptions options;
    options.program = Pack();
    const CliRun run = RunCli({"--lang", "en", "--info", "V10.00", (dir_.path() / "tree").string(),
                               (dir_.path() / "packages" / "benz.zip").string()},
                              {}, options);
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }

  void MakeSpecial(const fs::path& path, Special kind) {
    fs::create_directories(path.parent_path());
    fs::remove(path);
    if (kind == Special::kFifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
    } else {
      // A device that never runs dry.
      fs::create_symlink("/dev/zero", path);
    }
  }

  // The argument with the case's folders filled in.
  std::string Fill(std::string arg, const std::string& special) const {
    const std::pair<std::string, std::string> names[] = {
        {"{card}", (dir_.path() / "card").string()},
        {"{packages}", (dir_.path() / "packages").string()},
        {"{tree}", (dir_.path() / "tree").string()},
        {"{file}", special}};
    for (const auto& [name, value] : names) {
      if (const size_t at = arg.find(name); at != std::string::npos) {
        arg.replace(at, name.size(), value);
      }
    }
    return arg;
  }

  TempDir dir_;
};

TEST_P(SpecialFileTest, CommandEnds) {
  const auto& [c, kind] = GetParam();
  Medium card(dir_.path() / "card");
  card.WriteConfig("ZT0000000001", "en", "V01.00");
  fs::create_directories(dir_.path() / "cwd");
  ASSERT_NO_FATAL_FAILURE(PackGoodPackage());
  const fs::path special = dir_.path() / c.place;
  ASSERT_NO_FATAL_FAILURE(MakeSpecial(special, kind));

  std::vector<std::string> args;
  for (const std::string& arg : c.args) args.push_back(Fill(arg, special.string()));
  CliOptions options;
  options.workingDirectory = (dir_.path() / "cwd").string();
  options.program = c.pack ? Pack() : "";
  // Nothing may wait for the network either.
  options.environment = {{"UPDATEZANTOR_SERVER", "127.0.0.1:9"}};
  options.timeoutSeconds = 10;
  const CliRun run = RunCli(args, {card.rootString()}, options);

  ASSERT_FALSE(run.timedOut) << "hung on " << special;
  EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
  EXPECT_NE(run.out.find(c.outHas), std::string::npos) << run.out << run.err;
  // The special file is left as it was.
  EXPECT_FALSE(fs::is_regular_file(special));
}

INSTANTIATE_TEST_SUITE_P(Paths, SpecialFileTest,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Special::kFifo, Special::kDevice)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == Special::kFifo ? "Fifo" : "Device");
                         });

}  // namespace
}  // namespace zantor::test
