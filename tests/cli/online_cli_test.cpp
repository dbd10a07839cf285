// `online check` and `online update` of the real updatezantor-cli against the
// real updatezantor-server on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "support/medium.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace zantor::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "pass-word-7";
constexpr const char* kSerial = "ZT0000000042";

class OnlineCliTest : public ::testing::Test {
 protected:
  OnlineCliTest() : medium_(dir_.path() / "card") {
    medium_.WriteConfig(kSerial, "en", "V02.10");
    medium_.AddVehicle("Audi", "V1.00", {"en"});
    medium_.AddVehicle("Benz", "V9.00", {"en"});
    fs::create_directories(dir_.path() / "packages");
    WriteFile(dir_.path() / "accounts", std::string("anna:") + kPassword + ":" + kSerial + "\n");
  }

  // A package file built by the real updatezantor-pack.
  void AddPackage(const std::string& name, const std::string& version,
                  const std::string& language) {
    const fs::path content = dir_.path() / "content" / (name + version + language);
    WriteFile(content / "Vehicles" / name / version / "diag.bin", "diag " + name + " " + version);
    const fs::path config = dir_.path() / "content" / (name + version + language + ".ini");
    WriteFile(config, "[VER_INFO]\r\ntitle=" + name + "\r\n");
    CliOptions pack;
    pack.program = std::string(ZANTOR_BIN_DIR) + "/updatezantor-pack";
    const fs::path out =
        dir_.path() / "packages" / (name + "_" + version + "_" + language + ".zip");
    CliRun run = RunCli({"--lang", language, "--info", name.substr(0, 10), "--config",
                         config.string(), content.string(), out.string()},
                        {}, pack);
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }

  void StartServer(std::vector<std::string> faults = {}) {
    std::vector<std::string> args = {"--packages", (dir_.path() / "packages").string(),
                                     "--accounts", (dir_.path() / "accounts").string()};
    args.insert(args.end(), faults.begin(), faults.end());
    server_ = std::make_unique<ServerProcess>(args);
    ASSERT_TRUE(server_->ok()) << server_->error();
  }

  // A private copy of the program with its language modules, so that its
  // DownLoad folder (beside the program) belongs to this test alone.
  std::string PrivateProgram() {
    const fs::path folder = dir_.path() / "program";
    if (!fs::exists(folder)) {
      fs::create_directories(folder);
      for (const auto& entry : fs::directory_iterator(ZANTOR_BIN_DIR)) {
        const std::string name = entry.path().filename().string();
        if (name != "updatezantor-cli" && entry.path().extension() != ".plx") continue;
        std::error_code ec;
        fs::create_hard_link(entry.path(), folder / name, ec);
        if (ec) fs::copy_file(entry.path(), folder / name);
      }
    }
    return (folder / "updatezantor-cli").string();
  }

  // Runs the CLI with `password` as the first line of its stdin.
  CliRun Online(const std::vector<std::string>& args, const std::string& password = kPassword) {
    CliOptions options;
    options.program = "/bin/sh";
    options.workingDirectory = dir_.str();
    options.environment = {{"UPDATEZANTOR_SERVER", server_ ? server_->address() : "127.0.0.1:9"},
                           {"ZT_CLI", PrivateProgram()},
                           {"ZT_PASSWORD", password},
                           {"XDG_DATA_HOME", (dir_.path() / "data").string()}};
    std::vector<std::string> full = {
        "-c", "printf '%s\\n' \"$ZT_PASSWORD\" | exec \"$ZT_CLI\" \"$@\"", "sh"};
    full.insert(full.end(), args.begin(), args.end());
    CliRun run = RunCli(full, {medium_.rootString()}, options);
    // The password is never shown, whatever happened.
    EXPECT_EQ(run.out.find(password), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(password), std::string::npos) << run.err;
    if (server_) {
      EXPECT_EQ(server_->log().find(password), std::string::npos);
    }
    return run;
  }

  TempDir dir_;
  Medium medium_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(OnlineCliTest, CheckPrintsTheMergedTable) {
  AddPackage("Audi", "V1.10", "EN");
  AddPackage("Benz", "V10.00", "EN");
  AddPackage("Citroen", "V1.00", "EN");
  StartServer();
  CliRun run = Online({"--json", "online", "check", "--user", "anna", "--password-stdin"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto json = nlohmann::json::parse(run.out);
  const nlohmann::json expected = {{"rows",
                                    {{{"name", "zuvuvodora"},
                                      {"language", "EN"},
                                      {"installed", "V02.10"},
                                      {"available", ""},
                                      {"checked", false}},
                                     {{"name", "audi"},
                                      {"language", "EN"},
                                      {"installed", "V1.00"},
                                      {"available", "V1.10"},
                                      {"checked", true}},
                                     {{"name", "benz"},
                                      {"language", "EN"},
                                      {"installed", "V9.00"},
                                      {"available", ""},
                                      {"checked", false}},
                                     {{"name", "citroen"},
                                      {"language", "EN"},
                                      {"installed", ""},
                                      {"available", "V1.00"},
                                      {"checked", true}}}}};
  EXPECT_EQ(json, expected);

  CliRun text = Online({"online", "check", "--user", "anna", "--password-stdin"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("[x] audi"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("[ ] benz"), std::string::npos) << text.out;
}

TEST_F(OnlineCliTest, InputChecksComeBeforeAnyLogin) {
  StartServer();
  CliRun shortPassword = Online({"online", "check", "--user", "anna", "--password-stdin"}, "12345");
  EXPECT_EQ(shortPassword.exitCode, 1);
  EXPECT_NE(shortPassword.err.find("The password must be at least 6 characters long."),
            std::string::npos)
      << shortPassword.err;
  CliRun emptyUser = Online({"online", "check", "--user", "", "--password-stdin"});
  EXPECT_EQ(emptyUser.exitCode, 1);
  EXPECT_NE(emptyUser.err.find("Please enter your user name."), std::string::npos) << emptyUser.err;
  EXPECT_EQ(server_->log().find("200 login"), std::string::npos) << server_->log();
  // Six characters are enough to try (and be refused by the server).
  CliRun six = Online({"online", "check", "--user", "anna", "--password-stdin"}, "123456");
  EXPECT_EQ(six.exitCode, 1);
  EXPECT_NE(six.err.find("Login refused."), std::string::npos) << six.err;
}

TEST_F(OnlineCliTest, LoginStatusBecomesTheModuleText) {
  StartServer({"--fault", "html-list"});
  CliRun run = Online({"online", "check", "--user", "anna", "--password-stdin"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("Cannot get the software list."), std::string::npos) << run.err;
  server_.reset();
  CliRun noServer = Online({"online", "check", "--user", "anna", "--password-stdin"});
  EXPECT_EQ(noServer.exitCode, 1);
  EXPECT_NE(noServer.err.find("Cannot reach the update server."), std::string::npos)
      << noServer.err;
}

TEST_F(OnlineCliTest, UpdateInstallsTheChosenSoftware) {
  AddPackage("Audi", "V1.10", "EN");
  AddPackage("Citroen", "V1.00", "EN");
  StartServer();
  CliRun run =
      Online({"--json", "online", "update", "--user", "anna", "--password-stdin", "citroen:en"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto json = nlohmann::json::parse(run.out);
  EXPECT_EQ(json["queued"], 1);
  EXPECT_EQ(json["installed"], nlohmann::json::array({"citroen_V1.00_EN"}));
  EXPECT_TRUE(fs::exists(medium_.VelmoraFolder() / "Vehicles" / "Citroen" / "V1.00" / "diag.bin"));
  EXPECT_FALSE(fs::exists(medium_.VelmoraFolder() / "Vehicles" / "Audi" / "V1.10"));

  CliRun all = Online({"online", "update", "--user", "anna", "--password-stdin", "--all"});
  ASSERT_EQ(all.exitCode, 0) << all.err;
  EXPECT_NE(all.out.find("audi_V1.10_EN"), std::string::npos) << all.out;
  EXPECT_TRUE(fs::exists(medium_.VelmoraFolder() / "Vehicles" / "Audi" / "V1.10" / "diag.bin"));

  CliRun unknown = Online({"online", "update", "--user", "anna", "--password-stdin", "nosuch"});
  EXPECT_EQ(unknown.exitCode, 1);
}

TEST_F(OnlineCliTest, FailedDownloadsAreRetriedThenReported) {
  AddPackage("Audi", "V1.10", "EN");
  StartServer({"--fault", "wrong-magic"});
  CliRun run = Online({"--json", "online", "update", "--user", "anna", "--password-stdin", "--all",
                       "--retry", "1"});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  const auto json = nlohmann::json::parse(run.out);
  EXPECT_EQ(json["installed"], nlohmann::json::array());
  EXPECT_EQ(json["failed"], nlohmann::json::array({"audi_V1.10_EN"}));
  // Three attempts, then three more in the retry.
  size_t requests = 0;
  for (size_t at = 0;
       (at = server_->log().find("download audi_V1.10_EN.Zip", at)) != std::string::npos; ++at)
    ++requests;
  EXPECT_EQ(requests, 6u) << server_->log();
}

TEST_F(OnlineCliTest, RememberStoresTheUserName) {
  AddPackage("Audi", "V1.10", "EN");
  StartServer();
  CliRun run = Online({"online", "check", "--user", "anna", "--password-stdin", "--remember"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string cookie = ReadFile(dir_.path() / "cookie.dat");
  EXPECT_NE(cookie.find("anna"), std::string::npos);
  EXPECT_EQ(cookie.find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace zantor::test
