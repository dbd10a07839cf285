// `online update --all-media` with the cards at once, against the real
// updatezantor-server on 127.0.0.1, onto cards held at a card's write speed
// by updatezantor-flipfs: one download per package, the installs under way
// together, every line naming its card, and Ctrl+C ending every card.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "support/flip_medium.h"
#include "support/medium.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace zantor::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "pass-word-9";
const std::vector<std::string> kSerials = {"EXA000000001", "EXB000000002"};

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++count;
  return count;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class AllMediaCliTest : public ::testing::Test {
 protected:
  // Two cards at `writeRate` bytes a second, each with its own serial and an
  // account for it; one package of about `bytes` that neither card has.
  void SetUpCards(uint64_t writeRate, size_t bytes) {
    std::string accounts;
    for (const std::string& serial : kSerials) {
      FlipOptions options;
      options.writeRate = writeRate;
      auto card = std::make_unique<FlipMedium>(options);
      if (!card->ok()) GTEST_SKIP() << card->skipReason();
      Medium(card->mountPoint()).WriteConfig(serial, "en", "V02.10");
      cards_.push_back(std::move(card));
      accounts += std::string("anna:") + kPassword + ":" + serial + "\n";
    }
    WriteFile(dir_.path() / "accounts", accounts);
    // Filler that does not compress, so the card gets about `bytes`.
    const fs::path content = dir_.path() / "content";
    WriteFile(content / "Vehicles" / "Citroen" / "V1.00" / "diag.bin", "diag Citroen V1.00");
    std::mt19937 random(7);
    std::string filler(bytes, '\0');
    for (char& c : filler) c = static_cast<char>(random());
    WriteFile(content / "Vehicles" / "Citroen" / "V1.00" / "filler.bin", filler);
    WriteFile(dir_.path() / "cfg.ini", "[VER_INFO]\r\ntitle=Citroen\r\n");
    fs::create_directories(dir_.path() / "packages");
    CliOptions pack;
    pack.program = std::string(ZANTOR_BIN_DIR) + "/updatezantor-pack";
    const CliRun packed =
        RunCli({"--lang", "EN", "--info", "Citroen", "--config", (dir_.path() / "cfg.ini").string(),
                content.string(), (dir_.path() / "packages" / "Citroen_V1.00_EN.zip").string()},
               {}, pack);
    ASSERT_EQ(packed.exitCode, 0) << packed.err;
    server_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--packages", (dir_.path() / "packages").string(), "--accounts",
                                 (dir_.path() / "accounts").string()});
    ASSERT_TRUE(server_->ok()) << server_->error();
  }

  std::unique_ptr<CliProcess> StartUpdate() {
    // The shell becomes the program, so Ctrl+C reaches it alone.
    const fs::path passwordFile = dir_.path() / "password";
    WriteFile(passwordFile, std::string(kPassword) + "\n");
    CliOptions options;
    options.program = "/bin/sh";
    options.workingDirectory = dir_.str();
    options.environment = {{"UPDATEZANTOR_SERVER", server_->address()},
                           {"ZT_CLI", CliProgram()},
                           {"ZT_PASSWORD_FILE", passwordFile.string()},
                           {"XDG_DATA_HOME", (dir_.path() / "data").string()}};
    std::vector<std::string> media;
    for (const auto& card : cards_) media.push_back(card->root());
    return std::make_unique<CliProcess>(
        std::vector<std::string>{"-c", "exec \"$ZT_CLI\" \"$@\" < \"$ZT_PASSWORD_FILE\"", "sh",
                                 "online", "update", "--user", "anna", "--password-stdin",
                                 "citroen", "--all-media"},
        media, options);
  }

  // True when every card's journal names an installation under way. Read
  // where the card keeps it: a read through the throttled mount would queue
  // behind that card's writes and could miss the moment.
  bool AllInstalling() const {
    for (const auto& card : cards_) {
      if (ReadText(card->backing() / "UpdateZantor.journal").find("entry\t") ==
          std::string::npos) {
        return false;
      }
    }
    return true;
  }

  // Watches the cards until all of them install at once (true), or the
  // summary is out, or a minute has passed (false).
  bool SeenAllInstallingAtOnce(CliProcess& cli) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < end) {
      if (AllInstalling()) return true;
      if (cli.ReadUntil(
              [](const std::string& out) { return out.find("CARD ") != std::string::npos; }, 20)) {
        return false;
      }
    }
    return false;
  }

  TempDir dir_;
  std::vector<std::unique_ptr<FlipMedium>> cards_;
  std::unique_ptr<ServerProcess> server_;
};

// Two cards need one package: the server sends it once, both cards are
// under way at the same moment, both get it, and every line of the run
// names its card.
TEST_F(AllMediaCliTest, TwoCardsInstallTogetherFromOneDownload) {
  SetUpCards(1'000'000, 1'500'000);
  if (cards_.size() < kSerials.size()) return;
  std::unique_ptr<CliProcess> cli = StartUpdate();
  ASSERT_TRUE(cli->started());
  EXPECT_TRUE(SeenAllInstallingAtOnce(*cli)) << cli->out() << cli->err();
  ASSERT_EQ(cli->Wait(120000), 0) << cli->out() << cli->err();
  const std::string out = cli->out();
  const std::string err = cli->err();

  const std::string log = server_->log();
  EXPECT_EQ(Count(log, "200 download citroen_V1.00_EN.Zip"), 1u) << log;
  EXPECT_EQ(Count(log, " download "), 1 + Count(log, "past the end, sent 0 bytes")) << log;
  for (size_t i = 0; i < cards_.size(); ++i) {
    EXPECT_EQ(Count(out, kSerials[i] + ": citroen_V1.00_EN: Installed"), 1u) << out;
    const fs::path folder =
        Medium(cards_[i]->mountPoint()).VelmoraFolder() / "Vehicles" / "Citroen" / "V1.00";
    EXPECT_EQ(ReadText(folder / "diag.bin"), "diag Citroen V1.00");
    EXPECT_EQ(fs::file_size(folder / "filler.bin"), 1'500'000u);
  }
  // The card that waited for the other's download says so.
  EXPECT_EQ(Count(err, "Already downloaded"), 1u) << err;
  // Each line about the package names one card, and only one: no card's
  // words run into another's.
  std::istringstream lines(out + err);
  for (std::string line; std::getline(lines, line);) {
    const size_t named = Count(line, kSerials[0]) + Count(line, kSerials[1]);
    if (line.find("citroen_V1.00_EN") != std::string::npos) {
      EXPECT_EQ(named, 1u) << line;
    }
    EXPECT_LE(named, 1u) << line;
  }
  // The summary, as before: a row per card.
  const size_t summary = out.find("CARD ");
  ASSERT_NE(summary, std::string::npos) << out;
  for (const std::string& serial : kSerials) {
    EXPECT_NE(out.find(serial, summary), std::string::npos) << out;
  }
}

// Ctrl+C while both cards install: every card's run stops, and the program
// ends as the signal asks, without a summary.
TEST_F(AllMediaCliTest, CtrlCStopsEveryCard) {
  SetUpCards(1'000'000, 4'000'000);
  if (cards_.size() < kSerials.size()) return;
  std::unique_ptr<CliProcess> cli = StartUpdate();
  ASSERT_TRUE(cli->started());
  ASSERT_TRUE(SeenAllInstallingAtOnce(*cli)) << cli->out() << cli->err();
  cli->Signal(SIGINT);
  EXPECT_EQ(cli->Wait(60000), 130) << cli->out() << cli->err();
  EXPECT_EQ(cli->out().find("Installed"), std::string::npos) << cli->out();
  EXPECT_EQ(cli->out().find("CARD "), std::string::npos) << cli->out();
  EXPECT_NE(cli->err().find("interrupted"), std::string::npos) << cli->err();
}

}  // namespace
}  // namespace zantor::test
