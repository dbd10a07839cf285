// `online check` and `online update` of the real updatezantor-cli against the
// real updatezantor-server on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "support/flip_medium.h"
#include "support/medium.h"
#include "support/secret_service.h"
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

  // Runs the CLI with `password` as the first line of its stdin (not a
  // terminal), with `environment` added.
  CliRun Online(const std::vector<std::string>& args, const std::string& password = kPassword,
                const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    CliOptions options;
    options.program = "/bin/sh";
    options.workingDirectory = dir_.str();
    options.environment = {{"UPDATEZANTOR_SERVER", server_ ? server_->address() : "127.0.0.1:9"},
                           {"ZT_CLI", PrivateProgram()},
                           {"ZT_PASSWORD", password},
                           {"XDG_DATA_HOME", (dir_.path() / "data").string()}};
    options.environment.insert(options.environment.end(), environment.begin(), environment.end());
    std::vector<std::string> full = {
        "-c", "printf '%s\\n' \"$ZT_PASSWORD\" | exec \"$ZT_CLI\" \"$@\"", "sh"};
    full.insert(full.end(), args.begin(), args.end());
    CliRun run = RunCli(full, {medium_.rootString()}, options);
    // The password is never shown, whatever happened.
    for (const std::string& secret : {password, std::string(kPassword)}) {
      if (secret.empty()) continue;
      EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
      EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
      if (server_) {
        EXPECT_EQ(server_->log().find(secret), std::string::npos);
      }
    }
    return run;
  }

  // Accepted logins in the server's log so far.
  size_t CountLogins() const {
    size_t count = 0;
    const std::string log = server_->log();
    for (size_t at = 0; (at = log.find("200 login accepted", at)) != std::string::npos; ++at) {
      ++count;
    }
    return count;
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

// What an earlier run left of a package is continued, not fetched again.
TEST_F(OnlineCliTest, UpdateContinuesThePartialPackageOfAnEarlierRun) {
  AddPackage("Audi", "V1.10", "EN");
  StartServer();
  const std::string package = ReadFile(dir_.path() / "packages" / "Audi_V1.10_EN.zip");
  ASSERT_GT(package.size(), 100u);
  const size_t kept = package.size() / 2;
  const fs::path downloads = fs::path(PrivateProgram()).parent_path() / "DownLoad";
  WriteFile(downloads / "audi_V1.10_EN.Zip.part", package.substr(0, kept));
  CliRun run = Online({"online", "update", "--user", "anna", "--password-stdin", "audi:en"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(fs::exists(medium_.VelmoraFolder() / "Vehicles" / "Audi" / "V1.10" / "diag.bin"));
  EXPECT_TRUE(ReadFile(downloads / "audi_V1.10_EN.Zip") == package);
  EXPECT_FALSE(fs::exists(downloads / "audi_V1.10_EN.Zip.part"));
  EXPECT_NE(server_->log().find("206 download audi_V1.10_EN.Zip " + std::to_string(package.size()) +
                                " bytes, range " + std::to_string(kept) + "-"),
            std::string::npos)
      << server_->log();
}

// The card turns into one that keeps other bytes than it is given: the
// update fails naming the file, and reports success only with --no-verify.
TEST_F(OnlineCliTest, UpdateOntoAMediumThatChangesWrittenBytesFailsUnlessVerifyIsOff) {
  AddPackage("Audi", "V1.10", "EN");
  StartServer();
  const fs::path kept = dir_.path() / "kept";
  fs::rename(medium_.root(), kept);
  fs::create_directories(medium_.root());
  FlipMedium card({"*/V1.10/*", 2, {}, kept, medium_.root()});
  if (!card.ok()) GTEST_SKIP() << card.skipReason();

  CliRun run = Online({"online", "update", "--user", "anna", "--password-stdin", "audi:en"});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.out.find("audi_V1.10_EN: Installation failed"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("audi_V1.10_EN: Installed"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("audi_V1.10_EN: the medium gave back other data than was written to "
                         "Vehicles/Audi/V1.10/diag.bin"),
            std::string::npos)
      << run.err;
  ASSERT_FALSE(card.Flipped().empty());

  const size_t flipped = card.Flipped().size();
  CliRun unchecked =
      Online({"online", "update", "--user", "anna", "--password-stdin", "--no-verify", "audi:en"});
  EXPECT_EQ(unchecked.exitCode, 0) << unchecked.err;
  EXPECT_NE(unchecked.out.find("audi_V1.10_EN: Installed"), std::string::npos) << unchecked.out;
  EXPECT_GT(card.Flipped().size(), flipped);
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

TEST_F(OnlineCliTest, RememberWithoutAKeyringSaysThePasswordWasNotRemembered) {
  AddPackage("Audi", "V1.10", "EN");
  StartServer();
  CliRun run = Online({"online", "check", "--user", "anna", "--password-stdin", "--remember"},
                      kPassword, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("warning: The password was not remembered: no keyring service"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.out.find("[x] audi"), std::string::npos) << "the login went on: " << run.out;
  EXPECT_EQ(ReadFile(dir_.path() / "cookie.dat"), "anna\r\n");
}

TEST_F(OnlineCliTest, EachFailedAttemptAndTheGivingUpIsOneLine) {
  AddPackage("Audi", "V1.10", "EN");
  StartServer({"--fault", "wrong-magic"});
  CliRun run = Online({"online", "update", "--user", "anna", "--password-stdin", "--all"});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  std::vector<std::string> failures;
  std::istringstream lines(run.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Download failed") != std::string::npos) failures.push_back(line);
  }
  const std::vector<std::string> expected = {
      "audi_V1.10_EN: Download failed (attempt 1 of 3)",
      "audi_V1.10_EN: Download failed (attempt 2 of 3)",
      "audi_V1.10_EN: Download failed (attempt 3 of 3)",
      "audi_V1.10_EN: Download failed, given up after 3 attempts"};
  EXPECT_EQ(failures, expected) << run.err;
}

// After --remember, the commands run without --user, as the desktop program
// fills its login boxes: the name from cookie.dat, the password from the
// secret store or from an account file of the older form.
TEST_F(OnlineCliTest, RememberedAccountLogsInWithoutUser) {
  AddPackage("Audi", "V1.10", "EN");
  StartServer();
  const fs::path cookie = dir_.path() / "cookie.dat";
  // A bus nobody listens on: no secret store at all.
  const std::pair<std::string, std::string> noStore = {"DBUS_SESSION_BUS_ADDRESS",
                                                       "unix:path=/nonexistent/bus"};
  const bool haveStore = PrivateSecretService::Installed();
  std::string why;
  if (haveStore) {
    ASSERT_NE(SharedSecretService(&why), nullptr) << why;
  }

  struct Case {
    const char* label;
    bool needsStore;
    std::string cookieText;  // empty: made by a run with --remember
    std::vector<std::string> args;
    int exitCode;
    const char* expect;  // in stdout (success) or stderr (failure)
  };
  const std::vector<Case> cases = {
      {"check, remembered", true, "", {"online", "check"}, 0, "[x] audi"},
      {"update, remembered", true, "", {"online", "update", "--all"}, 0, "audi_V1.10_EN"},
      {"older account file",
       false,
       std::string("anna\r\n") + kPassword,
       {"online", "check"},
       0,
       "[x] audi"},
      {"older file, another user",
       false,
       std::string("anna\r\n") + kPassword,
       {"online", "check", "--user", "bob"},
       1,
       "no password"},
      {"nothing remembered", false, "", {"online", "check"}, 1, "Please enter your user name."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.needsStore && !haveStore) {
      ADD_FAILURE() << "gnome-keyring-daemon is not installed";
      continue;
    }
    fs::remove(cookie);
    fs::remove_all(medium_.VehiclesFolder() / "Audi" / "V1.10");
    std::vector<std::pair<std::string, std::string>> environment;
    if (!c.needsStore) environment.push_back(noStore);
    if (!c.cookieText.empty()) {
      WriteFile(cookie, c.cookieText);
    } else if (c.needsStore) {
      CliRun remember =
          Online({"online", "check", "--user", "anna", "--password-stdin", "--remember"});
      ASSERT_EQ(remember.exitCode, 0) << remember.err;
    }
    const size_t loginsBefore = CountLogins();
    // Nothing on stdin: a password must come from what was remembered.
    CliRun run = Online(c.args, "", environment);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_NE((c.exitCode == 0 ? run.out : run.err).find(c.expect), std::string::npos)
        << run.out << run.err;
    EXPECT_EQ(CountLogins() - loginsBefore, c.exitCode == 0 ? 1u : 0u) << server_->log();
  }
}

}  // namespace
}  // namespace zantor::test
