// Hostile packages, each installed by the real updatezantor-cli from the real
// updatezantor-server on 127.0.0.1 and from a local folder: the card is
// compared byte for byte afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "package_fixture.h"
#include "support/exfat_medium.h"
#include "support/medium.h"
#include "support/mount.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/tmpfs_mount.h"

namespace zantor {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::WriteBytes;
using test::ZipEntry;

constexpr const char* kSerial = "ZT0000000042";
constexpr const char* kPassword = "pass-word-7";
constexpr const char* kPackageName = "Benz_V9.60_EN.zip";
constexpr const char* kDiag = "Vehicles/Benz/V9.60/diag.bin";

struct CliResult {
  int exitCode = -1;
  std::string output;  // stdout and stderr
};

class HostilePackageTest : public ::testing::Test {
 protected:
  HostilePackageTest() : medium_(dir_.path() / "card") {
    medium_.WriteConfig(kSerial, "en", "V02.10");
    medium_.AddVehicle("Benz", "V9.50", {"en"});
    medium_.AddVehicle("Audi", "V1.00", {"en"});
    fs::create_directories(dir_.path() / "packages");
    fs::create_directories(dir_.path() / "local");
    WriteBytes(dir_.path() / "accounts", std::string("anna:") + kPassword + ":" + kSerial + "\n");
    // A private copy of the program: its download folder is this test's own.
    const fs::path program = dir_.path() / "program";
    fs::create_directories(program);
    for (const auto& entry : fs::directory_iterator(ZANTOR_BIN_DIR)) {
      const std::string name = entry.path().filename().string();
      if (name != "updatezantor-cli" && entry.path().extension() != ".plx") continue;
      std::error_code ec;
      fs::create_hard_link(entry.path(), program / name, ec);
      if (ec) fs::copy_file(entry.path(), program / name);
    }
  }

  // The package file: a header and `entries` (or `zip`, when given).
  std::string PackageBytes(const std::vector<ZipEntry>& entries) {
    test::HeaderFields header;
    header.configBlock = "[VER_INFO]\r\ntitle=Benz\r\n";
    return test::HeaderBytes(header) + test::PythonZip(entries);
  }

  CliResult Cli(const std::vector<std::string>& args, const std::string& tmpdir) {
    std::vector<std::string> argv = {
        "env",
        "LC_ALL=C",
        "UPDATEZANTOR_MEDIA=" + medium_.rootString(),
        "UPDATEZANTOR_SERVER=" + (server_ ? server_->address() : std::string("127.0.0.1:9")),
        "TMPDIR=" + tmpdir,
        "HOME=" + (dir_.path() / "home").string(),
        "XDG_DATA_HOME=" + (dir_.path() / "data").string(),
        "XDG_CACHE_HOME=" + (dir_.path() / "cache").string(),
        "ZT_CLI=" + (dir_.path() / "program" / "updatezantor-cli").string(),
        "ZT_PASSWORD=" + std::string(kPassword),
        "sh",
        "-c",
        "cd \"$HOME\" && printf '%s\\n' \"$ZT_PASSWORD\" | \"$ZT_CLI\" \"$@\" 2>&1",
        "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    fs::create_directories(dir_.path() / "home");
    CliResult run;
    run.exitCode = test::RunProgram(argv, &run.output);
    return run;
  }

  CliResult FromServer(const std::string& bytes, const std::string& tmpdir) {
    WriteBytes(dir_.path() / "packages" / kPackageName, bytes);
    server_ = std::make_unique<test::ServerProcess>(
        std::vector<std::string>{"--packages", (dir_.path() / "packages").string(), "--accounts",
                                 (dir_.path() / "accounts").string()});
    if (!server_->ok()) return CliResult{-1, server_->error()};
    CliResult run =
        Cli({"online", "update", "--user", "anna", "--password-stdin", "benz:en"}, tmpdir);
    server_.reset();
    return run;
  }

  CliResult FromFolder(const std::string& bytes, const std::string& tmpdir) {
    fs::remove_all(dir_.path() / "local");
    WriteBytes(dir_.path() / "local" / kPackageName, bytes);
    return Cli({"local", "install", (dir_.path() / "local").string()}, tmpdir);
  }

  TempDir dir_;
  test::Medium medium_;
  std::unique_ptr<test::ServerProcess> server_;
};

TEST_F(HostilePackageTest, EachIsRefusedBeforeTheCardChanges) {
  std::string why;
  if (!test::EnterPrivateMountNamespace(&why)) GTEST_SKIP() << why;
  // A small temporary folder: a package that would fill it must not start.
  test::TmpfsMount tmp(1 << 20);
  if (!tmp.ok()) GTEST_SKIP() << tmp.skipReason();

  std::string overlapping =
      PackageBytes({{kDiag, "diag"}, {"Vehicles/Benz/V9.60/data.bin", test::TextBytes(20000, 3)}});
  ASSERT_TRUE(test::ShareData(overlapping, "Vehicles/Benz/V9.60/data.bin", kDiag));
  ZipEntry bomb("Vehicles/Benz/V9.60/bomb.bin", "");
  bomb.zeros = 256ull << 20;

  struct Case {
    const char* what;
    std::string bytes;
    bool refusedFromServer;
    bool refusedFromFolder;
    std::vector<std::string> said;  // in the output of a refusal
  };
  const std::vector<Case> cases = {
      {"an entry in the device program's folder",
       PackageBytes({{kDiag, "d"}, {"ZuvuvoDora/main.bin", "not the device's program"}}),
       true,
       true,
       {"\"ZuvuvoDora/main.bin\" lies outside Vehicles/"}},
      {"an entry at the card's root",
       PackageBytes({{kDiag, "d"}, {"cfg.ini", "[SN]\r\nSN=X\r\n"}}),
       true,
       true,
       {"\"cfg.ini\" lies outside Vehicles/"}},
      {"an entry in another vehicle's folder",
       PackageBytes({{kDiag, "d"}, {"Vehicles/Audi/V1.00/diag.bin", "not Audi's"}}),
       true,
       false,
       {"\"Vehicles/Audi/V1.00/diag.bin\" lies outside Vehicles/"}},
      {"overlapping entries", overlapping, true, true, {"share bytes of the archive"}},
      {"a 1000:1 bomb",
       PackageBytes({{kDiag, "d"}, bomb}),
       true,
       true,
       {"\"Vehicles/Benz/V9.60/bomb.bin\" declares 268435456 bytes", "over 1000:1"}},
      {"more than the temporary folder holds",
       PackageBytes({{kDiag, "d"},
                     {"Vehicles/Benz/V9.60/a.bin", test::RandomBytes(700 << 10, 1)},
                     {"Vehicles/Benz/V9.60/b.bin", test::RandomBytes(700 << 10, 2)}}),
       true,
       true,
       {"not enough space in the temporary folder"}},
  };
  for (const Case& c : cases) {
    for (const bool online : {true, false}) {
      const std::string label = std::string(c.what) + (online ? ", from the server" : ", local");
      const auto before = test::TreeFiles(medium_.root());
      const CliResult run = online ? FromServer(c.bytes, tmp.path().string())
                                   : FromFolder(c.bytes, tmp.path().string());
      const bool refused = online ? c.refusedFromServer : c.refusedFromFolder;
      if (!refused) {
        EXPECT_EQ(run.exitCode, 0) << label << "\n" << run.output;
        EXPECT_EQ(test::ReadBytes(medium_.VersionFolder("Audi", "V1.00") / "diag.bin"),
                  "not Audi's")
            << label;
        // Back to the card as it was, for the next case.
        fs::remove_all(medium_.root());
        medium_.WriteConfig(kSerial, "en", "V02.10");
        medium_.AddVehicle("Benz", "V9.50", {"en"});
        medium_.AddVehicle("Audi", "V1.00", {"en"});
        EXPECT_EQ(test::TreeFiles(medium_.root()), before) << label;
        continue;
      }
      EXPECT_EQ(run.exitCode, 1) << label << "\n" << run.output;
      EXPECT_NE(run.output.find("_V9.60_EN"), std::string::npos) << label << "\n" << run.output;
      for (const std::string& part : c.said) {
        EXPECT_NE(run.output.find(part), std::string::npos) << label << "\n" << run.output;
      }
      EXPECT_EQ(test::TreeFiles(medium_.root()), before) << label;
      EXPECT_TRUE(test::Names(tmp.path()).empty()) << label;
    }
  }
}

}  // namespace
}  // namespace zantor
