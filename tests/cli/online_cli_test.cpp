// `online check` and `online update` of the real updatezantor-cli against the
// real updatezantor-server on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_fixture.h"
#include "core/size_text.h"
#include "support/exfat_medium.h"
#include "support/flip_medium.h"
#include "support/medium.h"
#include "support/mount.h"
#include "support/online_package.h"
#include "support/secret_service.h"
#include "support/server_process.h"
#include "support/squid_proxy.h"
#include "support/temp_dir.h"
#include "support/tls_terminator.h"
#include "support/tmpfs_mount.h"

namespace zantor::test {
namespace {

namespace fs = std::filesystem;

// The one password the accounts files of these tests accept. Online searches all output for it, so
// it must be a text that cannot turn up there by chance.
constexpr const char* kPassword = "pass-word-7";
// Serial of the fixture's card. The server ties an account to a serial, so the same user with
// another serial is refused unless a test adds a line for it.
constexpr const char* kSerial = "ZT0000000042";

// Counts occurrences that do not overlap: "aa" is found twice in "aaaa". part must not be empty,
// as the search would then never move forward.
size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++count;
  return count;
}

// How the server logs the question for a package's size before a run: a
// range past any end, answered with the total and nothing of the package.
const std::string kSizeQuestion = "range bytes=4611686018427387904- past the end, sent 0 bytes";

// "Audi_V1.10_EN.zip" -> "audi_V1.10_EN.Zip": the name the download gets.
std::string AsciiLowerFirst(const std::string& packageName) {
  std::string name = packageName;
  // Stops at the first underscore, so the capitals in the version and the language code are kept.
  for (size_t i = 0; i < name.size() && name[i] != '_'; ++i) {
    if (name[i] >= 'A' && name[i] <= 'Z') name[i] = static_cast<char>(name[i] - 'A' + 'a');
  }
  // Swaps the last three characters for "Zip", so the name has to end in a three-letter extension.
  // "Benz_V9.10_EN.zip" has 17 characters, of which 14 are kept.
  return name.substr(0, name.size() - 3) + "Zip";
}

class OnlineCliTest : public ::testing::Test {
 protected:
  // Audi V1.00 and Benz V9.00 are the installed versions that the packages of the tests are
  // compared with.
  OnlineCliTest() : medium_(dir_.path() / "card") {
    medium_.WriteConfig(kSerial, "en", "V02.10");
    medium_.AddVehicle("Audi", "V1.00", {"en"});
    medium_.AddVehicle("Benz", "V9.00", {"en"});
    fs::create_directories(dir_.path() / "packages");
    // One account per line, as user, password and card serial with colons between them. Tests that
    // need other accounts overwrite the file before they start the server.
    WriteFile(dir_.path() / "accounts", std::string("anna:") + kPassword + ":" + kSerial + "\n");
  }

  // A package file built by the real updatezantor-pack.
  void AddPackage(const std::string& name, const std::string& version,
                  const std::string& language) {
    // Each package gets a content folder of its own, such as "AudiV1.10EN", so that files of one
    // never end up in another.
    const fs::path content = dir_.path() / "content" / (name + version + language);
    // The text names the vehicle and the version, which lets a test tell from the installed file
    // which package it came from.
    WriteFile(content / "Vehicles" / name / version / "diag.bin", "diag " + name + " " + version);
    const fs::path config = dir_.path() / "content" / (name + version + language + ".ini");
    WriteFile(config, "[VER_INFO]\r\ntitle=" + name + "\r\n");
    CliOptions pack;
    pack.program = std::string(ZANTOR_BIN_DIR) + "/updatezantor-pack";
    // The package keeps the capital of the vehicle name, as in "Audi_V1.10_EN.zip"; the download
    // is stored under the name AsciiLowerFirst gives.
    const fs::path out =
        dir_.path() / "packages" / (name + "_" + version + "_" + language + ".zip");
    // The --info text is cut to ten characters; substr leaves shorter names as they are.
    CliRun run = RunCli({"--lang", language, "--info", name.substr(0, 10), "--config",
                         config.string(), content.string(), out.string()},
                        {}, pack);
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }

  // faults are extra server arguments, such as --fault with the name of a fault.
  void StartServer(std::vector<std::string> faults = {}) {
    std::vector<std::string> args = {"--packages", (dir_.path() / "packages").string(),
                                     "--accounts", (dir_.path() / "accounts").string()};
    args.insert(args.end(), faults.begin(), faults.end());
    // On a second call the new server is constructed before the old one is destroyed, so a test
    // has to ask for address() again after each start.
    server_ = std::make_unique<ServerProcess>(args);
    ASSERT_TRUE(server_->ok()) << server_->error();
  }

  // A private copy of the program with its language modules.
  std::string PrivateProgram() {
    const fs::path folder = dir_.path() / "program";
    // The folder is filled on the first call only. Later calls return the same path, so tests can
    // also use this to find the DownLoad folder before or after a run.
    if (!fs::exists(folder)) {
      fs::create_directories(folder);
      for (const auto& entry : fs::directory_iterator(ZANTOR_BIN_DIR)) {
        const std::string name = entry.path().filename().string();
        if (name != "updatezantor-cli" && entry.path().extension() != ".plx") continue;
        std::error_code ec;
        // A hard link saves copying but cannot cross file systems. The error code keeps the
        // failure from throwing, so that the copy below can take over.
        fs::create_hard_link(entry.path(), folder / name, ec);
        if (ec) fs::copy_file(entry.path(), folder / name);
      }
    }
    return (folder / "updatezantor-cli").string();
  }

  // The program's DownLoad folder, below the test's XDG_CACHE_HOME.
  fs::path Downloads() const { return dir_.path() / ".cache" / "updatezantor" / "DownLoad"; }
  fs::path CookieFile() const { return dir_.path() / ".config" / "updatezantor" / "cookie.dat"; }

  // Runs the CLI with `password` as the first line of its stdin (not a
  // terminal), with `environment` added.
  CliRun Online(const std::vector<std::string>& args, const std::string& password = kPassword,
                const std::vector<std::pair<std::string, std::string>>& environment = {},
                std::vector<std::string> media = {}) {
    // The program runs below a shell that feeds it the password through a pipe. A pipeline's
    // status is that of its last command, so exitCode is the program's own.
    CliOptions options;
    options.program = "/bin/sh";
    options.workingDirectory = dir_.str();
    // With no server started, or after server_.reset(), the program is pointed at a fixed local
    // address, which the test of an unreachable server expects in the message.
    options.environment = {{"UPDATEZANTOR_SERVER", server_ ? server_->address() : "127.0.0.1:9"},
                           {"ZT_CLI", PrivateProgram()},
                           {"ZT_PASSWORD", password},
                           {"XDG_DATA_HOME", (dir_.path() / "data").string()}};
    options.environment.insert(options.environment.end(), environment.begin(), environment.end());
    // The "sh" after the script becomes $0 and the program's arguments become "$@", so even an
    // empty user name arrives as an argument. The password travels in a variable and is not pasted
    // into the script, so the shell does not interpret its characters.
    std::vector<std::string> full = {
        "-c", "printf '%s\\n' \"$ZT_PASSWORD\" | exec \"$ZT_CLI\" \"$@\"", "sh"};
    full.insert(full.end(), args.begin(), args.end());
    // No media given means the fixture's own card.
    if (media.empty()) media = {medium_.rootString()};
    CliRun run = RunCli(full, media, options);
    // The password is never shown, whatever happened.
    for (const std::string& secret : {password, std::string(kPassword)}) {
      // An empty string is found at position 0 of any text, so without this skip a run with no
      // password would fail the checks below.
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
    // Needs a running server. Refused logins are logged with other words and are not counted, so
    // tests compare this number before and after a run or expect an exact total.
    size_t count = 0;
    const std::string log = server_->log();
    for (size_t at = 0; (at = log.find("200 login accepted", at)) != std::string::npos; ++at) {
      ++count;
    }
    return count;
  }

  // Comes first so that it is destroyed last, after the server that serves files from it.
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
  // Benz V10.00 is older than V9.00 in the table's order: shown, not ticked.
  const nlohmann::json expected = {{"schemaVersion", 1},
                                   {"rows",
                                    {{{"name", "zuvuvodora"},
                                      {"language", "EN"},
                                      {"installed", "V02.10"},
                                      {"available", ""},
                                      {"checked", false},
                                      {"offer", "none"}},
                                     {{"name", "audi"},
                                      {"language", "EN"},
                                      {"installed", "V1.00"},
                                      {"available", "V1.10"},
                                      {"checked", true},
                                      {"offer", "newer"}},
                                     {{"name", "benz"},
                                      {"language", "EN"},
                                      {"installed", "V9.00"},
                                      {"available", "V10.00"},
                                      {"checked", false},
                                      {"offer", "older"}},
                                     {{"name", "citroen"},
                                      {"language", "EN"},
                                      {"installed", ""},
                                      {"available", "V1.00"},
                                      {"checked", true},
                                      {"offer", "newer"}}}}};
  EXPECT_EQ(json, expected);

  CliRun text = Online({"online", "check", "--user", "anna", "--password-stdin"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("[x] audi"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("[ ] benz"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("(older: --allow-downgrade)"), std::string::npos) << text.out;
}

// The device program offered older, equal and newer than the installed
// V02.10: only the newer one is ticked and taken by --all; the others need
// their flag when named, and are refused without it before any download.
TEST_F(OnlineCliTest, NoSilentDowngradeOrReinstall) {
  struct Case {
    const char* version;
    const char* offer;
    const char* flag;  // the one that allows it; null: none needed
  };
  const Case cases[] = {{"V01.00", "older", "--allow-downgrade"},
                        {"V02.10", "same", "--reinstall"},
                        {"V02.20", "newer", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    fs::remove_all(dir_.path() / "packages");
    fs::create_directories(dir_.path() / "packages");
    fs::remove_all(dir_.path() / "program" / "DownLoad");
    medium_.WriteConfig(kSerial, "en", "V02.10");
    MakePackage(dir_.path() / "packages", "ZuvuvoDora", c.version, "EN");
    StartServer();
    const std::string cfg = (medium_.VelmoraFolder() / "cfg.ini").string();
    const std::string before = ReadFile(cfg);

    CliRun check = Online({"--json", "online", "check", "--user", "anna", "--password-stdin"});
    ASSERT_EQ(check.exitCode, 0) << check.err;
    const auto rows = nlohmann::json::parse(check.out)["rows"];
    EXPECT_EQ(rows[0]["name"], "zuvuvodora");
    EXPECT_EQ(rows[0]["available"], c.version);
    EXPECT_EQ(rows[0]["offer"], c.offer);
    EXPECT_EQ(rows[0]["checked"], c.flag == nullptr);

    CliRun all =
        Online({"--json", "online", "update", "--user", "anna", "--password-stdin", "--all"});
    ASSERT_EQ(all.exitCode, 0) << all.err;
    const auto allJson = nlohmann::json::parse(all.out);
    if (c.flag != nullptr) {
      EXPECT_EQ(allJson["queued"], 0) << all.out;
      EXPECT_EQ(ReadFile(cfg), before);
      // Run twice: still nothing.
      CliRun again = Online({"online", "update", "--user", "anna", "--password-stdin", "--all"});
      EXPECT_EQ(again.exitCode, 0) << again.err;
      EXPECT_NE(again.out.find("Nothing to update."), std::string::npos) << again.out;

      CliRun named =
          Online({"online", "update", "--user", "anna", "--password-stdin", "zuvuvodora"});
      EXPECT_EQ(named.exitCode, 1);
      EXPECT_NE(named.err.find(std::string("give ") + c.flag + " to install it"), std::string::npos)
          << named.err;
      // The other flag does not allow it either.
      const char* other =
          std::string(c.flag) == "--reinstall" ? "--allow-downgrade" : "--reinstall";
      CliRun wrongFlag =
          Online({"online", "update", "--user", "anna", "--password-stdin", other, "zuvuvodora"});
      EXPECT_EQ(wrongFlag.exitCode, 1);
      EXPECT_EQ(server_->log().find("download"), std::string::npos) << server_->log();
      EXPECT_EQ(ReadFile(cfg), before);

      CliRun allowed = Online({"--json", "online", "update", "--user", "anna", "--password-stdin",
                               c.flag, "zuvuvodora"});
      ASSERT_EQ(allowed.exitCode, 0) << allowed.err;
      EXPECT_EQ(nlohmann::json::parse(allowed.out)["installed"],
                nlohmann::json::array({std::string("zuvuvodora_") + c.version + "_EN"}));
    } else {
      EXPECT_EQ(allJson["installed"],
                nlohmann::json::array({std::string("zuvuvodora_") + c.version + "_EN"}));
      // Now installed: a second --all does not reinstall it.
      CliRun again = Online({"online", "update", "--user", "anna", "--password-stdin", "--all"});
      EXPECT_EQ(again.exitCode, 0) << again.err;
      EXPECT_NE(again.out.find("Nothing to update."), std::string::npos) << again.out;
    }
    server_.reset();
  }
}

// A read-only card is refused before anything is downloaded, with the
// reason and exit 1.
TEST_F(OnlineCliTest, AReadOnlyCardIsRefusedBeforeAnyDownload) {
  TmpfsMount card(4 << 20);
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  Medium locked(card.path());
  locked.WriteConfig(kSerial, "en", "V02.10");
  locked.AddVehicle("Audi", "V1.00", {"en"});
  ASSERT_TRUE(card.RemountReadOnly());
  AddPackage("Audi", "V1.10", "EN");
  StartServer();
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--all-media"}}) {
    std::vector<std::string> args = {"online", "update",           "--user",
                                     "anna",   "--password-stdin", "--all"};
    args.insert(args.end(), extra.begin(), extra.end());
    CliRun run = Online(args, kPassword, {}, {card.path().string()});
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_NE(run.err.find("The card is read-only, so nothing can be installed."),
              std::string::npos)
        << run.err;
  }
  EXPECT_EQ(server_->log().find("download"), std::string::npos) << server_->log();
}

// A card with less free space than the chosen packages' size is refused
// before any download, with the reason and exit 1. With --all-media every
// card is checked: the small one is refused, the other is updated.
TEST_F(OnlineCliTest, ACardTooSmallIsRefusedBeforeAnyDownload) {
  TmpfsMount card(1 << 20);
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  Medium small(card.path());
  small.WriteConfig(kSerial, "en", "V02.10");
  small.AddVehicle("Audi", "V1.00", {"en"});
  const fs::path audi = MakePackage(dir_.path() / "packages", "Audi", "V1.10", "EN", 1'500'000);
  const uint64_t packageBytes = fs::file_size(audi);
  Medium roomy(dir_.path() / "card2");
  roomy.WriteConfig("ZT0000000043", "en", "V02.10").AddVehicle("Audi", "V1.00", {"en"});
  WriteFile(dir_.path() / "accounts", std::string("anna:") + kPassword + ":*\n");
  StartServer();
  const std::string reason = "Not enough space on the card: the ticked packages need ";
  const std::vector<std::string> update = {"online", "update",           "--user",
                                           "anna",   "--password-stdin", "--all"};

  CliRun alone = Online(update, kPassword, {}, {small.rootString()});
  EXPECT_EQ(alone.exitCode, 1) << alone.out << alone.err;
  EXPECT_NE(alone.err.find(reason), std::string::npos) << alone.err;
  // Its figures: what the package needs, and what the card has.
  EXPECT_NE(alone.err.find(SizeText(packageBytes)), std::string::npos) << alone.err;
  EXPECT_EQ(Count(server_->log(), "200 download"), 0u) << server_->log();
  EXPECT_EQ(Count(server_->log(), kSizeQuestion), 1u) << server_->log();
  EXPECT_FALSE(fs::exists(Downloads() / "audi_V1.10_EN.Zip.part"));
  EXPECT_FALSE(fs::exists(Downloads() / "audi_V1.10_EN.Zip"));
  EXPECT_FALSE(fs::exists(small.VelmoraFolder() / "Vehicles" / "Audi" / "V1.10"));

  std::vector<std::string> all = update;
  all.push_back("--all-media");
  CliRun both = Online(all, kPassword, {}, {small.rootString(), roomy.rootString()});
  EXPECT_EQ(both.exitCode, 1) << both.out << both.err;
  EXPECT_NE(both.err.find(kSerial + std::string(": ") + reason), std::string::npos) << both.err;
  EXPECT_FALSE(fs::exists(small.VelmoraFolder() / "Vehicles" / "Audi" / "V1.10"));
  EXPECT_TRUE(fs::exists(roomy.VelmoraFolder() / "Vehicles" / "Audi" / "V1.10" / "diag.bin"));
  // Only the card that could take it made the package come.
  EXPECT_EQ(Count(server_->log(), "200 download audi_V1.10_EN.Zip"), 1u) << server_->log();
}

// No byte for five seconds: the progress line says it waits for the server,
// and goes on counting.
TEST_F(OnlineCliTest, AStalledDownloadSaysItWaitsForTheServer) {
  MakePackage(dir_.path() / "packages", "Audi", "V1.10", "EN", 400'000);
  StartServer({"--fault", "stall-after=200000"});
  const fs::path passwordFile = dir_.path() / "password";
  WriteFile(passwordFile, std::string(kPassword) + "\n");
  CliOptions options;
  options.program = "/bin/sh";
  options.workingDirectory = dir_.str();
  options.environment = {{"UPDATEZANTOR_SERVER", server_->address()},
                         {"ZT_CLI", PrivateProgram()},
                         {"ZT_PASSWORD_FILE", passwordFile.string()},
                         {"XDG_DATA_HOME", (dir_.path() / "data").string()}};
  CliProcess cli({"-c", "exec \"$ZT_CLI\" \"$@\" < \"$ZT_PASSWORD_FILE\"", "sh", "online", "update",
                  "--user", "anna", "--password-stdin", "--all"},
                 {medium_.rootString()}, options);
  ASSERT_TRUE(cli.started());
  const auto seen = [&](const std::string& text) {
    return cli.err().find(text) != std::string::npos;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (!seen("Waiting for the server (1") && std::chrono::steady_clock::now() < until) {
    cli.ReadUntil([](const std::string&) { return false; }, 100);
  }
  // Plain output (not a terminal): once as the wait begins, then every ten seconds.
  EXPECT_TRUE(seen("Waiting for the server (5 s)…")) << cli.err();
  EXPECT_TRUE(seen("Waiting for the server (1")) << cli.err();
  EXPECT_FALSE(seen("Waiting for the server (6 s)")) << cli.err();
  cli.Signal(SIGINT);
  EXPECT_EQ(cli.Wait(30000), 130);
}

TEST_F(OnlineCliTest, InputChecksComeBeforeAnyLogin) {
  StartServer();
  // Five characters, one short of the minimum.
  CliRun shortPassword = Online({"online", "check", "--user", "anna", "--password-stdin"}, "12345");
  EXPECT_EQ(shortPassword.exitCode, 1);
  EXPECT_NE(shortPassword.err.find("The password must be at least 6 characters long."),
            std::string::npos)
      << shortPassword.err;
  CliRun emptyUser = Online({"online", "check", "--user", "", "--password-stdin"});
  EXPECT_EQ(emptyUser.exitCode, 1);
  EXPECT_NE(emptyUser.err.find("Please enter your user name."), std::string::npos) << emptyUser.err;
  // "200 login" covers accepted and refused logins alike, so this proves that neither run got as
  // far as logging in. It has to stand before the next run, which does reach the server.
  EXPECT_EQ(server_->log().find("200 login"), std::string::npos) << server_->log();
  // Six characters are enough to try (and be refused by the server).
  CliRun six = Online({"online", "check", "--user", "anna", "--password-stdin"}, "123456");
  EXPECT_EQ(six.exitCode, 1);
  EXPECT_NE(six.err.find("Login refused."), std::string::npos) << six.err;
}

TEST_F(OnlineCliTest, LoginStatusBecomesTheModuleText) {
  // Here the login itself succeeds and the list that follows is at fault, so the message must be
  // about the list.
  StartServer({"--fault", "html-list"});
  CliRun run = Online({"online", "check", "--user", "anna", "--password-stdin"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("Cannot get the software list."), std::string::npos) << run.err;
  // From here on Online falls back to the address where no server was started.
  server_.reset();
  CliRun noServer = Online({"online", "check", "--user", "anna", "--password-stdin"});
  EXPECT_EQ(noServer.exitCode, 1);
  // The connection is named.
  EXPECT_NE(noServer.err.find("cannot reach the server 127.0.0.1:9"), std::string::npos)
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
  // Audi has an update as well, so a count of 1 shows that only the chosen package was queued.
  EXPECT_EQ(json["queued"], 1);
  EXPECT_EQ(json["installed"], nlohmann::json::array({"citroen_V1.00_EN"}));
  // The folder on the card keeps the package's capital, while the report above uses the lower-case
  // name.
  EXPECT_TRUE(fs::exists(medium_.VelmoraFolder() / "Vehicles" / "Citroen" / "V1.00" / "diag.bin"));
  EXPECT_FALSE(fs::exists(medium_.VelmoraFolder() / "Vehicles" / "Audi" / "V1.10"));

  CliRun all = Online({"online", "update", "--user", "anna", "--password-stdin", "--all"});
  ASSERT_EQ(all.exitCode, 0) << all.err;
  EXPECT_NE(all.out.find("audi_V1.10_EN"), std::string::npos) << all.out;
  EXPECT_TRUE(fs::exists(medium_.VelmoraFolder() / "Vehicles" / "Audi" / "V1.10" / "diag.bin"));

  // A name that matches nothing fails with 1, not with the usage code 2, as it takes the list to
  // find that out.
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
  // Three attempts, then three more in the retry, after the one question
  // for its size.
  EXPECT_EQ(Count(server_->log(), "200 download audi_V1.10_EN.Zip"), 6u) << server_->log();
  EXPECT_EQ(Count(server_->log(), "download audi_V1.10_EN.Zip"), 7u) << server_->log();
  EXPECT_EQ(Count(server_->log(), kSizeQuestion), 1u) << server_->log();
}

// One package comes and another is given up after a retry in which the rows
// are numbered afresh: each is listed once, and the one installed in the
// first pass stays installed.
TEST_F(OnlineCliTest, ARetryKeepsWhatTheFirstPassInstalled) {
  AddPackage("Audi", "V1.10", "EN");
  WriteFile(dir_.path() / "packages" / "Benz_V9.10_EN.zip", "not a package at all");
  StartServer();
  CliRun run = Online({"--json", "online", "update", "--user", "anna", "--password-stdin", "--all",
                       "--retry", "1"});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  const auto json = nlohmann::json::parse(run.out);
  EXPECT_EQ(json["queued"], 2);
  EXPECT_EQ(json["installed"], nlohmann::json::array({"audi_V1.10_EN"}));
  EXPECT_EQ(json["failed"], nlohmann::json::array({"benz_V9.10_EN"}));
  EXPECT_EQ(json["alreadyDownloaded"], nlohmann::json::array());
  EXPECT_EQ(Count(server_->log(), "200 download audi_V1.10_EN.Zip"), 1u) << server_->log();
  EXPECT_EQ(Count(server_->log(), "200 download benz_V9.10_EN.Zip"), 6u) << server_->log();
}

// What an earlier run left of a package is continued, not fetched again.
TEST_F(OnlineCliTest, UpdateContinuesThePartialPackageOfAnEarlierRun) {
  AddPackage("Audi", "V1.10", "EN");
  StartServer();
  const std::string package = ReadFile(dir_.path() / "packages" / "Audi_V1.10_EN.zip");
  ASSERT_GT(package.size(), 100u);
  const size_t kept = package.size() / 2;
  const fs::path downloads = Downloads();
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
  // The card's content moves aside and an empty folder takes its old path, so that FlipMedium can
  // serve the content there and the paths in medium_ stay valid.
  fs::rename(medium_.root(), kept);
  fs::create_directories(medium_.root());
  // The pattern limits the changed bytes to the new version folder, so the card's configuration
  // and older software still read correctly.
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
  // Shows that a byte really was changed; otherwise the failure above could have had another
  // cause.
  ASSERT_FALSE(card.Flipped().empty());

  // Taken before the second run, so that the comparison at the end counts only what that run adds.
  const size_t flipped = card.Flipped().size();
  CliRun unchecked =
      Online({"online", "update", "--user", "anna", "--password-stdin", "--no-verify", "audi:en"});
  EXPECT_EQ(unchecked.exitCode, 0) << unchecked.err;
  EXPECT_NE(unchecked.out.find("audi_V1.10_EN: Installed"), std::string::npos) << unchecked.out;
  // More changed bytes than before: the second run met the same damage and reported success only
  // because it did not check.
  EXPECT_GT(card.Flipped().size(), flipped);
}

// Every card logs in with its own serial; a package two cards need comes
// from the server once, and the other card waits for it and gets it from the
// DownLoad folder. Which card fetches which package is up to the race.
TEST_F(OnlineCliTest, AllMediaUpdatesEachCardWithItsOwnLoginAndFetchesAPackageOnce) {
  AddPackage("Audi", "V1.10", "EN");
  AddPackage("Citroen", "V1.00", "EN");
  Medium second(dir_.path() / "card2");
  second.WriteConfig("ZT0000000043", "en", "V02.10").AddVehicle("Audi", "V1.00", {"en"});
  // The server knows no account for this card's serial: only it fails.
  Medium stranger(dir_.path() / "card3");
  stranger.WriteConfig("ZT0000000099", "en", "V02.10");
  WriteFile(dir_.path() / "accounts", std::string("anna:") + kPassword + ":" + kSerial +
                                          "\nanna:" + kPassword + ":ZT0000000043\n");
  StartServer();
  CliRun run = Online(
      {"--json", "online", "update", "--user", "anna", "--password-stdin", "--all", "--all-media"},
      kPassword, {}, {medium_.rootString(), second.rootString(), stranger.rootString()});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  // Three logins in the clear to a host of the user's choice: said once.
  EXPECT_EQ(
      Count(run.err, "The password goes unencrypted (plain HTTP) to " + server_->address() + "."),
      1u)
      << run.err;
  const auto json = nlohmann::json::parse(run.out);
  ASSERT_EQ(json["cards"].size(), 3u) << run.out;
  std::map<std::string, nlohmann::json> cards;
  for (const auto& card : json["cards"]) cards[card["serial"]] = card;
  const auto both = nlohmann::json::array({"audi_V1.10_EN", "citroen_V1.00_EN"});
  const auto sorted = [](nlohmann::json list) {
    std::sort(list.begin(), list.end());
    return list;
  };
  ASSERT_EQ(cards.size(), 3u);
  const nlohmann::json& first = cards[kSerial];
  const nlohmann::json& other = cards["ZT0000000043"];
  EXPECT_TRUE(first["ok"]);
  EXPECT_EQ(sorted(first["installed"]), both);
  EXPECT_TRUE(other["ok"]);
  EXPECT_EQ(sorted(other["installed"]), both);
  // For each package one of the two cards fetched it, the other used that download.
  nlohmann::json reused = first["alreadyDownloaded"];
  for (const auto& name : other["alreadyDownloaded"]) reused.push_back(name);
  EXPECT_EQ(sorted(reused), both) << run.out;
  EXPECT_FALSE(cards["ZT0000000099"]["ok"]);
  EXPECT_FALSE(cards["ZT0000000099"]["error"].get<std::string>().empty());
  EXPECT_EQ(cards["ZT0000000099"]["installed"], nlohmann::json::array());

  for (const Medium* card : {&medium_, &second}) {
    EXPECT_TRUE(fs::exists(card->VelmoraFolder() / "Vehicles" / "Audi" / "V1.10" / "diag.bin"));
    EXPECT_TRUE(fs::exists(card->VelmoraFolder() / "Vehicles" / "Citroen" / "V1.00" / "diag.bin"));
  }
  EXPECT_FALSE(fs::exists(stranger.VelmoraFolder() / "Vehicles"));
  // Each package's body went out once. Every other request for it got no
  // byte: the cards' questions for its size before the run (one each, or
  // none once the package is here), and one card's question whether the
  // copy it waited for is whole.
  const std::string log = server_->log();
  for (const char* package : {"audi_V1.10_EN.Zip", "citroen_V1.00_EN.Zip"}) {
    EXPECT_EQ(Count(log, "200 download " + std::string(package)), 1u) << log;
    EXPECT_EQ(Count(log, "download " + std::string(package)),
              1 + Count(log, "416 download " + std::string(package)))
        << log;
  }
  EXPECT_EQ(Count(log, " download "), 2 + Count(log, "past the end, sent 0 bytes")) << log;
  EXPECT_EQ(Count(log, "past the end, sent 0 bytes") - Count(log, kSizeQuestion), 2u) << log;
  EXPECT_LE(Count(log, kSizeQuestion), 4u) << log;
  EXPECT_EQ(CountLogins(), 2u) << log;
  EXPECT_EQ(Count(log, "200 login refused"), 1u) << log;
}

// Two cards with one serial number: the first is updated, the second is
// left alone, as its software list and inventory could not be told apart.
TEST_F(OnlineCliTest, AllMediaLeavesASecondCardWithTheSameSerialAlone) {
  AddPackage("Citroen", "V1.00", "EN");
  Medium twin(dir_.path() / "twin");
  // The same serial as the fixture's card in another folder, so only the root tells the two apart.
  twin.WriteConfig(kSerial, "en", "V02.10");
  StartServer();
  CliRun run = Online(
      {"--json", "online", "update", "--user", "anna", "--password-stdin", "--all", "--all-media"},
      kPassword, {}, {medium_.rootString(), twin.rootString()});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  const auto json = nlohmann::json::parse(run.out);
  ASSERT_EQ(json["cards"].size(), 2u) << run.out;
  // The order matters here: the card that comes first in the scan is the one updated.
  EXPECT_TRUE(json["cards"][0]["ok"]);
  EXPECT_EQ(json["cards"][0]["root"], medium_.rootString());
  EXPECT_FALSE(json["cards"][1]["ok"]);
  EXPECT_NE(json["cards"][1]["error"].get<std::string>().find("same serial number"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(medium_.VelmoraFolder() / "Vehicles" / "Citroen" / "V1.00"));
  EXPECT_FALSE(fs::exists(twin.VelmoraFolder() / "Vehicles"));
  // The twin is turned away before any login, not after one.
  EXPECT_EQ(CountLogins(), 1u);
}

// Two exFAT cards: one line per card and package, a summary naming each card,
// and exit 0 once both got everything.
TEST_F(OnlineCliTest, AllMediaOntoExfatCardsSaysWhatEachCardGot) {
  ExfatMedium cardA(64ull << 20, "CARDA");
  if (!cardA.ok()) GTEST_SKIP() << cardA.skipReason();
  ExfatMedium cardB(64ull << 20, "CARDB");
  if (!cardB.ok()) GTEST_SKIP() << cardB.skipReason();
  Medium(cardA.mountPoint()).WriteConfig("EXA000000001", "en", "V02.10");
  Medium(cardB.mountPoint()).WriteConfig("EXB000000002", "en", "V02.10");
  WriteFile(dir_.path() / "accounts", std::string("anna:") + kPassword +
                                          ":EXA000000001\nanna:" + kPassword + ":EXB000000002\n");
  AddPackage("Citroen", "V1.00", "EN");
  StartServer();
  CliRun run =
      Online({"online", "update", "--user", "anna", "--password-stdin", "citroen", "--all-media"},
             kPassword, {}, {cardA.root(), cardB.root()});
  ASSERT_EQ(run.exitCode, 0) << run.err << run.out;
  EXPECT_NE(run.out.find("EXA000000001: citroen_V1.00_EN: Installed"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("EXB000000002: citroen_V1.00_EN: Installed"), std::string::npos)
      << run.out;
  // The card that waited for the other's download says so.
  EXPECT_EQ(Count(run.err, "EXA000000001: citroen_V1.00_EN: Already downloaded") +
                Count(run.err, "EXB000000002: citroen_V1.00_EN: Already downloaded"),
            1u)
      << run.err;
  EXPECT_EQ(Count(run.err, "Already downloaded"), 1u) << run.err;
  // The summary: a row per card with its count.
  std::istringstream summary(run.out.substr(run.out.find("CARD")));
  std::vector<std::string> rows;
  for (std::string line; std::getline(summary, line);) rows.push_back(line);
  ASSERT_EQ(rows.size(), 3u) << run.out;
  EXPECT_NE(rows[1].find("EXA000000001"), std::string::npos);
  EXPECT_NE(rows[1].find(cardA.root()), std::string::npos) << rows[1];
  EXPECT_NE(rows[1].find("1/1"), std::string::npos);
  EXPECT_NE(rows[2].find("EXB000000002"), std::string::npos);
  EXPECT_NE(rows[2].find(cardB.root()), std::string::npos) << rows[2];
  EXPECT_NE(rows[2].find("1/1"), std::string::npos);
  for (const ExfatMedium* card : {&cardA, &cardB}) {
    EXPECT_TRUE(fs::exists(Medium(card->mountPoint()).VelmoraFolder() / "Vehicles" / "Citroen" /
                           "V1.00" / "diag.bin"));
  }
  EXPECT_EQ(Count(server_->log(), "200 download citroen_V1.00_EN.Zip"), 1u) << server_->log();
  // --serial names one card: it cannot go with every card.
  CliRun both = Online({"online", "update", "--user", "anna", "--password-stdin", "--all",
                        "--all-media", "--serial", "EXA000000001"},
                       kPassword, {}, {cardA.root(), cardB.root()});
  EXPECT_EQ(both.exitCode, 2) << both.err;
}

// The cap comes from --download-cap, else from the environment; packages of
// earlier runs go, the run's own stays.
TEST_F(OnlineCliTest, TheDownloadCapComesFromTheOptionOrTheEnvironment) {
  AddPackage("Audi", "V1.10", "EN");
  StartServer();
  const fs::path downloads = Downloads();
  const auto stale = [&](const std::string& name) {
    WriteFile(downloads / name, std::string(20000, 's'));
    const timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (downloads / name).c_str(), old, 0), 0);
  };
  const std::vector<std::string> update = {"online", "update",           "--user",
                                           "anna",   "--password-stdin", "audi"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = update;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };

  CliRun bad = Online(with({"--download-cap", "4X"}));
  EXPECT_EQ(bad.exitCode, 2) << bad.err;

  // Within the default cap nothing goes.
  stale("old_V1.00_EN.Zip");
  CliRun kept = Online(update);
  ASSERT_EQ(kept.exitCode, 0) << kept.err;
  EXPECT_TRUE(fs::exists(downloads / "old_V1.00_EN.Zip"));

  // The environment's cap: smaller than the package, which stays as the run needs it.
  fs::remove_all(medium_.VelmoraFolder() / "Vehicles" / "Audi" / "V1.10");
  CliRun byEnvironment = Online(update, kPassword, {{"UPDATEZANTOR_DOWNLOAD_CAP", "1K"}});
  ASSERT_EQ(byEnvironment.exitCode, 0) << byEnvironment.err;
  EXPECT_NE(byEnvironment.err.find("Already downloaded"), std::string::npos) << byEnvironment.err;
  EXPECT_FALSE(fs::exists(downloads / "old_V1.00_EN.Zip"));
  EXPECT_TRUE(fs::exists(downloads / "audi_V1.10_EN.Zip"));

  // The option wins over the environment.
  fs::remove_all(medium_.VelmoraFolder() / "Vehicles" / "Audi" / "V1.10");
  stale("older_V1.00_EN.Zip");
  CliRun byOption =
      Online(with({"--download-cap", "10G"}), kPassword, {{"UPDATEZANTOR_DOWNLOAD_CAP", "1K"}});
  ASSERT_EQ(byOption.exitCode, 0) << byOption.err;
  EXPECT_TRUE(fs::exists(downloads / "older_V1.00_EN.Zip"));
  fs::remove_all(medium_.VelmoraFolder() / "Vehicles" / "Audi" / "V1.10");
  CliRun small = Online(with({"--download-cap", "1k"}));
  ASSERT_EQ(small.exitCode, 0) << small.err;
  EXPECT_FALSE(fs::exists(downloads / "older_V1.00_EN.Zip"));
  EXPECT_TRUE(fs::exists(downloads / "audi_V1.10_EN.Zip"));
}

// UPDATEZANTOR_SERVER=https://... goes through a TLS terminator whose
// certificate UPDATEZANTOR_CA_FILE's CA signed; another CA fails naming the
// certificate problem.
TEST_F(OnlineCliTest, HttpsWithTheCaFileUpdatesAndAnotherCaIsRefusedByName) {
  AddPackage("Citroen", "V1.00", "EN");
  StartServer();
  TlsTerminator tls(server_->port());
  if (!tls.ok()) GTEST_SKIP() << tls.skipReason();
  const std::string https = "https://" + tls.address();
  const std::vector<std::string> update = {"online", "update",           "--user",
                                           "anna",   "--password-stdin", "citroen"};
  CliRun refused =
      Online(update, kPassword,
             {{"UPDATEZANTOR_SERVER", https}, {"UPDATEZANTOR_CA_FILE", tls.otherCaFile()}});
  EXPECT_EQ(refused.exitCode, 1) << refused.err;
  EXPECT_NE(refused.err.find("the certificate of the server " + tls.address() +
                             " is not accepted: SSL certificate problem"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(CountLogins(), 0u);

  CliRun run = Online(update, kPassword,
                      {{"UPDATEZANTOR_SERVER", https}, {"UPDATEZANTOR_CA_FILE", tls.caFile()}});
  ASSERT_EQ(run.exitCode, 0) << run.err << tls.log();
  EXPECT_NE(run.out.find("citroen_V1.00_EN: Installed"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("unencrypted"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::exists(medium_.VelmoraFolder() / "Vehicles" / "Citroen" / "V1.00" / "diag.bin"));
  EXPECT_EQ(CountLogins(), 1u);
  EXPECT_EQ(Count(server_->log(), "200 download citroen_V1.00_EN.Zip"), 1u) << server_->log();
}

TEST_F(OnlineCliTest, RememberStoresTheUserName) {
  AddPackage("Audi", "V1.10", "EN");
  StartServer();
  CliRun run = Online({"online", "check", "--user", "anna", "--password-stdin", "--remember"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string cookie = ReadFile(CookieFile());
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
  EXPECT_EQ(ReadFile(CookieFile()), "anna\r\n");
}

TEST_F(OnlineCliTest, EachFailedAttemptAndTheGivingUpIsOneLine) {
  AddPackage("Audi", "V1.10", "EN");
  StartServer({"--fault", "wrong-magic"});
  // Without --retry there is a single round of three attempts.
  CliRun run = Online({"online", "update", "--user", "anna", "--password-stdin", "--all"});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  std::vector<std::string> failures;
  std::istringstream lines(run.err);
  for (std::string line; std::getline(lines, line);) {
    // Other progress lines on stderr are passed over, so the test pins only the failure lines.
    if (line.find("Download failed") != std::string::npos) failures.push_back(line);
  }
  const std::string why = ": the server sent something that is not a package";
  const std::vector<std::string> expected = {
      "audi_V1.10_EN: Download failed (attempt 1 of 3)" + why,
      "audi_V1.10_EN: Download failed (attempt 2 of 3)" + why,
      "audi_V1.10_EN: Download failed (attempt 3 of 3)" + why,
      "audi_V1.10_EN: Download failed, given up after 3 attempts" + why};
  // Comparing whole lists checks the wording, the order and the number of lines, so a repeated or
  // extra message fails as well.
  EXPECT_EQ(failures, expected) << run.err;
}

// After --remember, the commands run without --user, as the desktop program
// fills its login boxes: the name from cookie.dat, the password from the
// secret store. An account file of the older form loses its password.
TEST_F(OnlineCliTest, RememberedAccountLogsInWithoutUser) {
  AddPackage("Audi", "V1.10", "EN");
  StartServer();
  const fs::path cookie = CookieFile();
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
      {"older account file, no keyring",
       false,
       std::string("anna\r\n") + kPassword,
       {"online", "check"},
       1,
       "Type the password again at the next login."},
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

// Replies the server gets wrong are told apart from a server out of reach.
TEST_F(OnlineCliTest, ServerFaultsAreNamedForWhatTheyAre) {
  AddPackage("Audi", "V1.10", "EN");
  struct Case {
    std::vector<std::string> faults;
    std::string message;
  };
  // A list cut short, headers that are too long and an error status: in all three the server does
  // answer, so the message has to name the reply and not the connection.
  const std::vector<Case> cases = {
      {{"--fault", "cut-list"}, "the server's reply was cut"},
      {{"--fault", "long-headers"}, "the server's headers are too long"},
      {{"--fault", "login-status=503"}, "answered 503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    // Replaces the server of the previous case, so each fault is tested alone.
    StartServer(c.faults);
    CliRun run = Online({"online", "check", "--user", "anna", "--password-stdin"});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("the server " + server_->address()), std::string::npos) << run.err;
    // Leaves out the first letter to match both "Cannot" and "cannot".
    EXPECT_EQ(run.err.find("annot reach"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Login refused"), std::string::npos) << run.err;
  }
}

// The server sent the list, but the DownLoad folder cannot keep it: the
// message names the folder and why, not the software list.
TEST_F(OnlineCliTest, AnUnusableDownloadFolderIsNamedWithItsCause) {
  AddPackage("Audi", "V1.10", "EN");
  StartServer();
  const fs::path downloads = Downloads();
  std::string why;
  if (!EnterPrivateMountNamespace(&why)) GTEST_SKIP() << why;
  struct Case {
    const char* what;
    std::function<bool()> make;  // false: cannot be set up here
    std::function<void()> undo;
    const char* cause;
  };
  std::optional<Mount> full;
  const std::vector<Case> cases = {
      {"a file in its place",
       [&] {
         WriteFile(downloads, "not a folder");
         return true;
       },
       [&] { fs::remove(downloads); }, "Not a directory"},
      {"an immutable folder",
       [&] {
         fs::create_directories(downloads);
         return RunProgram({"chattr", "+i", downloads.string()}) == 0;
       },
       [&] {
         RunProgram({"chattr", "-i", downloads.string()});
         fs::remove_all(downloads);
       },
       "Operation not permitted"},
      {"a full tmpfs",
       [&] {
         fs::create_directories(downloads);
         full.emplace(Mount::Tmpfs(downloads));
         if (!full->mounted()) return false;
         // Every block taken; a file can still be made, not written.
         const int fd = ::open((downloads / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
         const std::string block(4096, 'f');
         while (::write(fd, block.data(), block.size()) > 0) {
         }
         ::close(fd);
         return true;
       },
       [&] {
         full.reset();
         fs::remove_all(downloads);
       },
       "No space left on device"},
  };
  for (const Case& c : cases) {
    if (!c.make()) {
      c.undo();
      ADD_FAILURE() << c.what << ": cannot be set up";
      continue;
    }
    CliRun run = Online({"online", "check", "--user", "anna", "--password-stdin"});
    c.undo();
    EXPECT_EQ(run.exitCode, 1) << c.what << ": " << run.err;
    EXPECT_NE(run.err.find("the download folder " + downloads.string() +
                           " cannot be written: " + c.cause),
              std::string::npos)
        << c.what << ": " << run.err;
    EXPECT_EQ(run.err.find("Cannot get the software list"), std::string::npos) << c.what;
  }
  // Usable again, the same check gets the list.
  CliRun run = Online({"online", "check", "--user", "anna", "--password-stdin"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
}

TEST_F(OnlineCliTest, AnotherPackageThanTheOneAskedForIsRefused) {
  AddPackage("Audi", "V1.10", "EN");
  // Citroen is there so that the server has another package to send in place of Audi.
  AddPackage("Citroen", "V1.00", "EN");
  StartServer({"--fault", "wrong-package"});
  CliRun run = Online({"online", "update", "--user", "anna", "--password-stdin", "audi:en"});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  // The message sets what was asked for against what came. Its last part shows the capital of the
  // package's own name, not the lower-case name of the download.
  EXPECT_NE(run.err.find("audi_V1.10_EN: Download failed, given up after 3 attempts: the server "
                         "sent another package: asked for audi V1.10 (EN), got Citroen V1.00"),
            std::string::npos)
      << run.err;
  // The received package is refused before installation, so neither the requested nor the
  // delivered software may appear on the card.
  EXPECT_FALSE(fs::exists(medium_.VelmoraFolder() / "Vehicles" / "Audi" / "V1.10"));
  EXPECT_FALSE(fs::exists(medium_.VelmoraFolder() / "Vehicles" / "Citroen"));
}

// Through a caching proxy that lets GET requests carry a body, every
// exchange reaches the server and every package lands under its own name.
TEST_F(OnlineCliTest, ThroughACachingProxyEveryReplyIsItsOwn) {
  SquidProxy proxy(SquidProxy::Mode::kBodiesAndCaching);
  if (!proxy.ok()) GTEST_SKIP() << proxy.skipReason();
  AddPackage("Audi", "V1.10", "EN");
  AddPackage("Benz", "V9.10", "EN");
  WriteFile(dir_.path() / "accounts", std::string("anna:") + kPassword + ":*\n");
  StartServer();
  Medium second(dir_.path() / "card2");
  second.WriteConfig("ZT0000000043", "en", "V02.10");
  second.AddVehicle("Audi", "V1.00", {"en"});
  second.AddVehicle("Benz", "V9.00", {"en"});
  const std::vector<std::pair<std::string, std::string>> environment = {
      {"http_proxy", "http://" + proxy.address()}, {"no_proxy", ""}, {"NO_PROXY", ""}};
  const fs::path downloads = Downloads();
  int card = 0;
  for (const std::string& serial : {std::string(kSerial), std::string("ZT0000000043")}) {
    ++card;
    CliRun run = Online(
        {"online", "update", "--user", "anna", "--password-stdin", "--serial", serial, "--all"},
        kPassword, environment, {medium_.rootString(), second.rootString()});
    ASSERT_EQ(run.exitCode, 0) << run.err << proxy.accessLog();
    for (const std::string name : {"Audi_V1.10_EN.zip", "Benz_V9.10_EN.zip"}) {
      const std::string file = AsciiLowerFirst(name);
      EXPECT_TRUE(ReadFile(downloads / file) == ReadFile(dir_.path() / "packages" / name))
          << file << " of card " << card;
    }
    const Medium& medium = card == 1 ? medium_ : second;
    EXPECT_EQ(ReadFile(medium.VelmoraFolder() / "Vehicles" / "Audi" / "V1.10" / "diag.bin"),
              "diag Audi V1.10");
    EXPECT_EQ(ReadFile(medium.VelmoraFolder() / "Vehicles" / "Benz" / "V9.10" / "diag.bin"),
              "diag Benz V9.10");
  }
  // The server saw every request: two logins, two lists, the first card's
  // questions for the sizes, two downloads, and the second card's two
  // questions whether the downloaded copies are whole.
  const std::string log = server_->log();
  EXPECT_EQ(CountLogins(), 2u) << log;
  EXPECT_EQ(Count(log, " list "), 2u) << log;
  for (const std::string file : {"audi_V1.10_EN.Zip", "benz_V9.10_EN.Zip"}) {
    EXPECT_EQ(Count(log, "200 download " + file), 1u) << log;
    EXPECT_EQ(Count(log, "416 download " + file), 2u) << log;
  }
  EXPECT_EQ(Count(log, kSizeQuestion), 2u) << log;
  EXPECT_EQ(proxy.accessLog().find("HIT/"), std::string::npos) << proxy.accessLog();
}

TEST_F(OnlineCliTest, AProxyThatRefusesBodiesIsNamed) {
  // In its default mode this proxy rejects a GET request that carries a body, answering 411 before
  // the server is involved.
  SquidProxy proxy(SquidProxy::Mode::kDefaults);
  if (!proxy.ok()) GTEST_SKIP() << proxy.skipReason();
  AddPackage("Audi", "V1.10", "EN");
  StartServer();
  CliRun run =
      Online({"online", "update", "--user", "anna", "--password-stdin", "--all"}, kPassword,
             {{"http_proxy", "http://" + proxy.address()}, {"no_proxy", ""}, {"NO_PROXY", ""}});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  // The proxy's address is expected here, not the server's, so that the user knows which of the
  // two to look at.
  EXPECT_NE(run.err.find("the proxy " + proxy.address() +
                         " answered 411 Length Required; it must let GET requests carry a body"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("Login refused"), std::string::npos) << run.err;
  // Confirms that the request ended at the proxy; the server saw no login of any kind.
  EXPECT_EQ(server_->log().find("login"), std::string::npos) << server_->log();
}

TEST_F(OnlineCliTest, CtrlCDuringAnUpdateSaysInterrupted) {
  AddPackage("Audi", "V1.10", "EN");
  // About four seconds for the package.
  StartServer({"--fault", "trickle=200"});
  // The shell becomes the program, so the signal reaches it.
  const fs::path passwordFile = dir_.path() / "password";
  WriteFile(passwordFile, std::string(kPassword) + "\n");
  CliOptions options;
  options.program = "/bin/sh";
  options.workingDirectory = dir_.str();
  options.environment = {{"UPDATEZANTOR_SERVER", server_->address()},
                         {"ZT_CLI", PrivateProgram()},
                         {"ZT_PASSWORD_FILE", passwordFile.string()},
                         {"XDG_DATA_HOME", (dir_.path() / "data").string()}};
  CliProcess cli({"-c", "exec \"$ZT_CLI\" \"$@\" < \"$ZT_PASSWORD_FILE\"", "sh", "online", "update",
                  "--user", "anna", "--password-stdin", "--all"},
                 {medium_.rootString()}, options);
  ASSERT_TRUE(cli.started());
  const fs::path part = Downloads() / "audi_V1.10_EN.Zip.part";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(part) && std::chrono::steady_clock::now() < until) {
    cli.ReadUntil([](const std::string&) { return false; }, 20);
  }
  ASSERT_TRUE(fs::exists(part)) << cli.err();
  cli.Signal(SIGINT);
  EXPECT_EQ(cli.Wait(30000), 130);
  EXPECT_NE(cli.err().find("interrupted"), std::string::npos) << cli.err();
}

// Ctrl+C at the password prompt ends the program with the terminal's echo
// back on.
TEST_F(OnlineCliTest, CtrlCAtThePasswordPromptRestoresTheTerminal) {
  StartServer();
  const std::string program = PrivateProgram();
  // Everything the child needs, made before the fork.
  const std::vector<std::pair<std::string, std::string>> environment = {
      {"UPDATEZANTOR_SERVER", server_->address()},
      {"UPDATEZANTOR_MEDIA", medium_.rootString()},
      {"XDG_DATA_HOME", (dir_.path() / "data").string()},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
      {"LC_ALL", "C"}};
  const std::string folder = dir_.str();
  int master = -1;
  // The child gets a pseudo-terminal as its stdin, stdout and controlling terminal, so it can
  // prompt for a password and the test can type into it through master.
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  // In the child only setting up and starting the program is done. _exit leaves without running
  // the test program's exit handlers a second time, and 127 marks a start that failed.
  if (pid == 0) {
    for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
    if (::chdir(folder.c_str()) != 0) _exit(127);
    ::execl(program.c_str(), program.c_str(), "online", "check", "--user", "nobody-known",
            static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string seen;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen.find("Password for") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    // Waits in slices of 100 milliseconds so that the time limit of the loop is looked at even
    // when nothing is printed.
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got <= 0) break;
    seen.append(buffer, static_cast<size_t>(got));
  }
  ASSERT_NE(seen.find("Password for nobody-known"), std::string::npos) << seen;
  // Echo goes off just after the prompt is shown.
  termios during{};
  // Asks repeatedly, as a single look right after the prompt could come before the program has
  // switched echo off. The settings read through master are those of the child's terminal.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < end;) {
    ASSERT_EQ(tcgetattr(master, &during), 0);
    if ((during.c_lflag & ECHO) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Without this the test would prove nothing: echo that was never off is also on at the end.
  ASSERT_EQ(during.c_lflag & ECHO, 0u);
  // Typed into the terminal and not sent with kill, so the key takes the same way as one pressed
  // by a user.
  const char interrupt = 3;  // Ctrl+C, as the terminal sends it
  ASSERT_EQ(::write(master, &interrupt, 1), 1);
  int status = 0;
  // waitpid with WNOHANG returns 0 for as long as the child runs. It ends the loop once the child
  // has been collected, and status then holds its result.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       ::waitpid(pid, &status, WNOHANG) == 0;) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // The child has been killed and collected by now, so a failing test leaves no process
      // behind.
      FAIL() << "still running after Ctrl+C";
    }
    char buffer[256];
    pollfd p{master, POLLIN, 0};
    // Reading goes on while the child ends, so that it cannot get stuck writing to a terminal
    // nobody empties.
    if (::poll(&p, 1, 50) > 0 && ::read(master, buffer, sizeof buffer) > 0) {
      seen.append(buffer, static_cast<size_t>(1));
    }
  }
  termios after{};
  // Has to come after the child's end and before master is closed, so that it shows the state the
  // program left the terminal in.
  ASSERT_EQ(tcgetattr(master, &after), 0);
  ::close(master);
  EXPECT_NE(after.c_lflag & ECHO, 0u) << "echo stays off";
  ASSERT_TRUE(WIFEXITED(status));
  // The same code as for an interrupted update: 128 plus the number of SIGINT.
  EXPECT_EQ(WEXITSTATUS(status), 130);
}

}  // namespace
}  // namespace zantor::test
