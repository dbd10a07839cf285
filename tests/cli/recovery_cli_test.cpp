// A way out of a cut install on a real exFAT card too small to take the
// package twice: `local install` killed (SIGKILL) at each of its phases, as
// its progress lines name them. Afterwards `delete` of the cut version
// succeeds and gives the card's space back, and so does a reinstall after a
// second cut, which must count the cut version's own files as free.
//
// The moment is the progress line of the phase; once it is printed the
// program is stopped (SIGSTOP) at once, and it is killed only when the last
// phase it printed is still that one, so the row cuts the phase it names.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "cli_fixture.h"
#include "core/medium_journal.h"
#include "support/exfat_medium.h"
#include "support/medium.h"
#include "support/mount.h"
#include "support/temp_dir.h"

namespace zantor::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr int kDataFiles = 160;
constexpr size_t kDataBytes = 256 << 10;  // 40 MB in all, on a 64 MB card
// The package's folders on the card: Vehicles (there before), BENZ, V10.00.
constexpr uint64_t kPackageFolders = 3;

// The phases as the English module words them in the progress lines.
constexpr const char* kPhaseTexts[] = {"Unpacking", "Copying", "Writing to the card",
                                       "Checking the card"};

struct Phase {
  const char* name;
  const char* text;  // one of kPhaseTexts
  int lines;         // progress lines of the phase printed before the cut (1: its start)
  // Whether the journal names the version afterwards. In Unpacking it may:
  // the card's copier writes the entry once the package's directory is read,
  // while the rest still unpacks.
  enum class Entry { kNone, kNamed, kEither } entry;
};

void PrintTo(const Phase& phase, std::ostream* out) { *out << phase.name; }

// How many progress lines of the phase `text` were printed.
int PhaseLines(const std::string& err, const std::string& text) {
  int lines = 0;
  for (size_t at = err.find("% " + text); at != std::string::npos;
       at = err.find("% " + text, at + 1)) {
    ++lines;
  }
  return lines;
}

// The phase the program printed last ("" before the first).
std::string LastPhase(const std::string& err) {
  std::string last;
  size_t at = 0;
  for (const char* text : kPhaseTexts) {
    const size_t found = err.rfind(std::string("% ") + text);
    if (found != std::string::npos && (last.empty() || found > at)) {
      last = text;
      at = found;
    }
  }
  return last;
}

// Bytes that deflate cannot shrink, so the package is as large as the card
// will take once and its unpacking lasts.
std::string Noise(size_t bytes, uint64_t seed) {
  std::string out(bytes, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 32);
  }
  return out;
}

class RecoveryTest : public ::testing::TestWithParam<Phase> {
 protected:
  void SetUp() override {
    std::string why;
    if (!EnterPrivateMountNamespace(&why)) GTEST_SKIP() << "needs root: " << why;
    card_ = std::make_unique<ExfatMedium>(64ull << 20);
    if (!card_->ok()) GTEST_SKIP() << card_->skipReason();
    fs::create_directories(tmp_);
    PackPackage();
  }

  void PackPackage() {
    const fs::path tree = dir_.path() / "tree";
    WriteFile(tree / "Vehicles/BENZ/ICON.BMP", "icon");
    WriteFile(tree / "Vehicles/BENZ/V10.00/diag.bin", Noise(64 << 10, 0));
    for (int i = 0; i < kDataFiles; ++i) {
      WriteFile(tree / ("Vehicles/BENZ/V10.00/data" + std::to_string(i) + ".bin"),
                Noise(kDataBytes, i + 1));
    }
    WriteFile(dir_.path() / "header.ini", "[VER_INFO]\r\ntitle=Benz\r\n");
    fs::create_directories(packages_);
    CliOptions pack;
    pack.program = std::string(ZANTOR_BIN_DIR) + "/updatezantor-pack";
    const CliRun run = RunCli(
        {"--lang", "en", "--info", "V10.00", "--config", (dir_.path() / "header.ini").string(),
         tree.string(), (packages_ / "BENZ_V10.00_EN.zip").string()},
        {}, pack);
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }

  // The card as the device leaves it, with another vehicle that must stay.
  void PrepareMedium() {
    fs::remove_all(card_->mountPoint() / "Velmora");
    fs::remove(JournalPath(card_->mountPoint()));
    Medium(card_->mountPoint()).WriteConfig("RECOVER00001").AddVehicle("Audi", "V2.00", {"de"});
  }

  uint64_t FreeBytes() const {
    struct statvfs st {};
    EXPECT_EQ(statvfs(card_->mountPoint().c_str(), &st), 0);
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  }
  uint64_t ClusterBytes() const {
    struct statvfs st {};
    EXPECT_EQ(statvfs(card_->mountPoint().c_str(), &st), 0);
    return st.f_bsize;
  }

  CliOptions Options() const {
    CliOptions options;
    options.environment = {{"TMPDIR", tmp_.string()}};
    options.timeoutSeconds = 120;
    return options;
  }

  CliRun Run(const std::vector<std::string>& args) {
    return RunCli(args, {card_->root()}, Options());
  }

  Json Inventory() {
    const CliRun run = Run({"--json", "inventory"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return run.exitCode == 0 ? Json::parse(run.out) : Json();
  }

  static bool ListsBenz(const Json& inventory) {
    for (const Json& v : inventory["vehicles"]) {
      if (v["name"] == "benz") return true;
    }
    return false;
  }

  // Starts the install and kills it in the phase; false when the install got
  // past the phase before it was stopped (the card is then as that left it).
  bool CutIn(const Phase& phase, std::string& what) {
    CliProcess cli({"local", "install", packages_.string()}, {card_->root()}, Options());
    if (!cli.started()) {
      what = "did not start";
      return false;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    const auto reached = [&](const std::string& err) {
      return LastPhase(err) == phase.text && PhaseLines(err, phase.text) >= phase.lines;
    };
    while (!reached(cli.err())) {
      if (std::chrono::steady_clock::now() > until) {
        what = "the phase never came: " + cli.err();
        cli.Signal(SIGKILL);
        cli.Wait(30000);
        return false;
      }
      // Keeps the output pipe drained; waits a millisecond at most.
      cli.ReadUntil([](const std::string&) { return false; }, 1);
    }
    cli.Signal(SIGSTOP);
    const std::string err = cli.err();
    cli.Signal(SIGKILL);
    const int exit = cli.Wait(60000);
    if (LastPhase(err) != phase.text || exit != -1) {
      what = "passed the phase (exit " + std::to_string(exit) + "): " + err;
      return false;
    }
    return true;
  }

  // A cut in the phase, tried again on a fresh card when the install got
  // past it; the card's free space before the install that was cut.
  uint64_t Cut(const Phase& phase) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      PrepareMedium();
      const uint64_t before = FreeBytes();
      std::string what;
      if (CutIn(phase, what)) return before;
      std::cerr << phase.name << ", attempt " << attempt << ": " << what << "\n";
    }
    ADD_FAILURE() << "the phase was never caught";
    return 0;
  }

  // The card's free space is back where it was, but for the folders'
  // clusters, which an exFAT folder keeps once it has grown.
  void ExpectSpaceBack(uint64_t before) {
    // The card goes out and in again: its figure is the one on the card.
    ASSERT_TRUE(card_->Remount()) << card_->skipReason();
    const uint64_t after = FreeBytes();
    const uint64_t slack = kPackageFolders * ClusterBytes();
    EXPECT_LE(after, before) << "more free than before the install";
    EXPECT_GE(after + slack, before) << (before - after) << " bytes stayed taken";
    const Json inventory = Inventory();
    EXPECT_FALSE(ListsBenz(inventory)) << inventory.dump(1);
    EXPECT_EQ(inventory["interrupted"], Json::array()) << inventory.dump(1);
  }

  // True when the journal names the cut version.
  bool ExpectInterrupted(const Phase& phase) {
    const Json inventory = Inventory();
    EXPECT_FALSE(ListsBenz(inventory)) << inventory.dump(1);
    const size_t named = inventory["interrupted"].size();
    if (phase.entry == Phase::Entry::kEither) {
      EXPECT_LE(named, 1u) << inventory.dump(1);
    } else {
      EXPECT_EQ(named, phase.entry == Phase::Entry::kNamed ? 1u : 0u) << inventory.dump(1);
    }
    return named == 1;
  }

  void ExpectDeleted(bool named) {
    const CliRun deleted = Run({"delete", "--yes", "benz/V10.00/EN"});
    if (named) {
      EXPECT_EQ(deleted.exitCode, 0) << deleted.out << deleted.err;
    } else {
      // Nothing of it reached the card: nothing to delete.
      EXPECT_EQ(deleted.exitCode, 1) << deleted.out << deleted.err;
      EXPECT_NE(deleted.err.find("not installed"), std::string::npos) << deleted.err;
    }
  }

  std::unique_ptr<ExfatMedium> card_;
  TempDir dir_;
  fs::path packages_ = dir_.path() / "packages";
  fs::path tmp_ = dir_.path() / "tmp";
};

TEST_P(RecoveryTest, DeleteAndReinstallAfterAKillGiveTheCardItsSpaceBack) {
  const Phase& phase = GetParam();
  PrepareMedium();
  const uint64_t firstFree = FreeBytes();
  const uint64_t packageBytes = kDataFiles * kDataBytes;
  ASSERT_LT(packageBytes, firstFree);
  ASSERT_GT(2 * packageBytes, firstFree) << "the card would take the package twice";

  // Cut, then delete.
  uint64_t before = Cut(phase);
  ASSERT_FALSE(HasFailure());
  ExpectDeleted(ExpectInterrupted(phase));
  ExpectSpaceBack(before);

  // Cut again, then install again over what the cut left.
  before = Cut(phase);
  ASSERT_FALSE(HasFailure());
  ExpectInterrupted(phase);
  const CliRun again = Run({"local", "install", packages_.string()});
  ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
  Json inventory = Inventory();
  EXPECT_TRUE(ListsBenz(inventory)) << inventory.dump(1);
  EXPECT_EQ(inventory["interrupted"], Json::array()) << inventory.dump(1);
  EXPECT_EQ(ReadFile(card_->mountPoint() / "Velmora/Vehicles/BENZ/V10.00/data7.bin"),
            Noise(kDataBytes, 8));
  EXPECT_TRUE(fs::is_empty(tmp_)) << fs::directory_iterator(tmp_)->path();

  const CliRun deleted = Run({"delete", "--yes", "benz/V10.00/EN"});
  EXPECT_EQ(deleted.exitCode, 0) << deleted.out << deleted.err;
  ExpectSpaceBack(before);
  EXPECT_FALSE(fs::exists(card_->mountPoint() / "Velmora/Vehicles/BENZ"));
}

INSTANTIATE_TEST_SUITE_P(
    Phases, RecoveryTest,
    ::testing::Values(Phase{"Unpacking", kPhaseTexts[0], 1, Phase::Entry::kEither},
                      // At its first line: mostly before its folders are made.
                      Phase{"CopyingStart", kPhaseTexts[1], 1, Phase::Entry::kNamed},
                      // With a part of the files on it.
                      Phase{"Copying", kPhaseTexts[1], 2, Phase::Entry::kNamed},
                      Phase{"Writing", kPhaseTexts[2], 1, Phase::Entry::kNamed},
                      Phase{"Checking", kPhaseTexts[3], 1, Phase::Entry::kNamed}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zantor::test
