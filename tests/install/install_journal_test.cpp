// The installer's journal entry: written before the first file reaches the
// medium, named as the inventory lists the package, removed only after
// success, and never touched by failures before the copy.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "core/medium_journal.h"
#include "core/message_target.h"
#include "install/installer.h"
#include "package_fixture.h"
#include "support/exfat_medium.h"
#include "support/flip_medium.h"
#include "support/medium.h"
#include "support/temp_dir.h"

namespace zantor {
namespace {

namespace fs = std::filesystem;
using test::ReadBytes;
using test::TempDir;
using test::WriteBytes;

using Files = std::vector<std::pair<std::string, std::string>>;

// The online variant needs a target to post to. These tests look at the journal and the medium, so
// the messages are dropped.
class NoTarget : public MessageTarget {
 public:
  void Post(uint32_t, int64_t, int64_t) override {}
};

// Each test gets a medium in a plain folder, whose configuration carries the same serial, J1, that
// Install passes on. dir_ has to be declared before medium_, which is built from its path.
class InstallJournalTest : public ::testing::Test {
 protected:
  InstallJournalTest() : medium_(dir_.path() / "card") { medium_.WriteConfig("J1", "en"); }

  // The name may contain folders, as in "zuvuvodora/ZuvuvoDora_V03.zip", because the installer
  // also looks at the path to recognise a device program.
  fs::path Pack(const Files& files, const std::string& name, const std::string& lang = "en") {
    return test::PackFiles(files, dir_.path() / "packages" / name, lang, "T",
                           "[VER_INFO]\r\ntitle=T\r\n");
  }

  bool Install(const fs::path& package, const InstallVariant& variant,
               InstallFailure* failure = nullptr) {
    return InstallPackage(package, medium_.rootString() + "Velmora", "J1", variant, failure);
  }

  Journal ReadIt() const { return ReadJournal(medium_.root()); }

  TempDir dir_;
  test::Medium medium_;
};

// One package and the entry it must produce. The fields of `expected` are, in order, name,
// version, language, `since` and the device program flag.
struct IdentityCase {
  const char* name;
  Files files;
  std::string package;
  std::string lang;
  JournalEntry expected;  // `since` is not compared
};

class InstallIdentityTest : public InstallJournalTest,
                            public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(InstallIdentityTest, TheEntryNamesWhatTheInventoryListsAndGoesAfterSuccess) {
  const IdentityCase& c = GetParam();
  const fs::path package = Pack(c.files, c.package, c.lang);
  std::optional<Journal> during;
  for (bool online : {false, true}) {
    // Clears what the local round installed, so that the check in onTotal means the same in the
    // online round. cfg.ini stays because it belongs to the medium.
    for (const std::string& name : test::Names(medium_.VelmoraFolder())) {
      if (name != "cfg.ini") fs::remove_all(medium_.VelmoraFolder() / name);
    }
    NoTarget target;
    InstallVariant variant = online ? OnlineInstallVariant(target) : LocalInstallVariant(nullptr);
    // The total is announced right after the entry was written, before the copy.
    variant.onTotal = [&](int64_t) {
      during = ReadIt();
      EXPECT_EQ(test::Names(medium_.VelmoraFolder()), std::vector<std::string>{"cfg.ini"})
          << "nothing of the package is on the medium yet";
    };
    ASSERT_TRUE(Install(package, variant)) << online;
    ASSERT_TRUE(during.has_value());
    ASSERT_EQ(during->state, JournalState::kRead);
    ASSERT_EQ(during->entries.size(), 1u);
    JournalEntry entry = during->entries[0];
    // Checks the form of a UTC time such as 2026-01-01T00:00:00Z. The value differs on each run,
    // so it is cleared before the entries are compared.
    EXPECT_TRUE(std::regex_match(entry.since, std::regex("[0-9-]{10}T[0-9:]{8}Z"))) << entry.since;
    entry.since.clear();
    EXPECT_EQ(entry, c.expected) << online;
    // With its last entry gone the journal file itself is removed, not left behind empty.
    EXPECT_FALSE(fs::exists(JournalPath(medium_.root()))) << online;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Packages, InstallIdentityTest,
    ::testing::Values(IdentityCase{"Vehicle",
                                   {{"Vehicles/BENZ/V10.00/diag.bin", "d"},
                                    {"Vehicles/BENZ/ICON.BMP", "i"}},
                                   "BENZ_V10.00_EN.zip",
                                   "en",
                                   {"benz", "V10.00", "EN", ""}},
                      IdentityCase{"LowerCaseVersion",
                                   {{"Vehicles/Audi/v2.0a/DIAG.BIN", "d"}},
                                   "audi.zip",
                                   "de",
                                   {"audi", "v2.0a", "DE", ""}},
                      // "cfg_E.ini": the inventory reads "_E".
                      IdentityCase{"OneLetterCode",
                                   {{"Vehicles/BMW/V1/diag.bin", "d"}},
                                   "bmw.zip",
                                   "e",
                                   {"bmw", "V1", "_E", ""}},
                      IdentityCase{"DeviceProgram",
                                   {{"cfg.ini", "[SN]\r\nSN=\r\n"}, {"bin/app.bin", "a"}},
                                   // Both markers match: "ZuvuvoDora" and "/zuvuvodora".
                                   "zuvuvodora/ZuvuvoDora_V03.zip",
                                   "en",
                                   {"ZuvuvoDora_V03", "", "EN", "", true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallJournalTest, ACutInstallationKeepsItsEntryUntilItIsInstalledAgain) {
  const fs::path package = Pack({{"Vehicles/BENZ/V10.00/diag.bin", "d"},
                                 {"Vehicles/BENZ/V10.00/a.bin", "a"},
                                 {"Vehicles/BENZ/V10.00/b.bin", "b"},
                                 {"Vehicles/BENZ/ICON.BMP", "i"}},
                                "BENZ.zip");
  // Another package's entry, left by an earlier cut, stays through all this.
  const JournalEntry other{"audi", "V1", "DE", "2026-01-01T00:00:00Z"};
  ASSERT_TRUE(AddJournalEntry(medium_.root(), other));

  // Cut during the first copy phase, then during the second.
  for (int cutAfter : {1, 4}) {
    std::atomic<int> copied{0};  // counted by the copier, read by the unpacker
    InstallVariant variant = LocalInstallVariant([&](int64_t) { ++copied; });
    variant.cancelled = [&] { return copied >= cutAfter; };
    InstallFailure failure;
    EXPECT_FALSE(Install(package, variant, &failure)) << cutAfter;
    EXPECT_EQ(failure.error, InstallError::kCancelled) << cutAfter;
    const Journal journal = ReadIt();
    ASSERT_EQ(journal.entries.size(), 2u) << cutAfter;
    EXPECT_EQ(journal.entries[0], other);
    EXPECT_EQ(journal.entries[1].name, "benz");
    EXPECT_EQ(journal.entries[1].version, "V10.00");
    EXPECT_EQ(journal.entries[1].language, "EN");
  }

  // Installed again, from another file of the same package, online.
  const fs::path again =
      Pack({{"Vehicles/BENZ/V10.00/diag.bin", "d"}, {"Vehicles/BENZ/V10.00/a.bin", "a"}},
           "DownLoad/benz_download.zip");
  NoTarget target;
  ASSERT_TRUE(Install(again, OnlineInstallVariant(target)));
  EXPECT_EQ(ReadIt().entries, std::vector<JournalEntry>{other});
}

TEST_F(InstallJournalTest, FailuresBeforeTheCopyLeaveTheJournalAlone) {
  const JournalEntry other{"audi", "V1", "DE", "2026-01-01T00:00:00Z"};
  ASSERT_TRUE(AddJournalEntry(medium_.root(), other));
  // The raw bytes are compared, so rewriting the same entries in another form would be noticed
  // too.
  const std::string before = ReadBytes(JournalPath(medium_.root()));

  const fs::path broken = dir_.path() / "packages" / "BROKEN.zip";
  fs::create_directories(broken.parent_path());
  WriteBytes(broken, "QK no archive here");
  // A vehicle package with a cfg.ini at its root is refused, since just the device program may
  // replace the device's configuration.
  const fs::path foreignConfig =
      Pack({{"cfg.ini", "[SN]\r\nSN=X\r\n"}, {"Vehicles/BENZ/V1/diag.bin", "d"}}, "BENZ.zip");
  for (const fs::path& package : {broken, foreignConfig}) {
    InstallFailure failure;
    EXPECT_FALSE(Install(package, LocalInstallVariant(nullptr), &failure)) << package;
    // The two packages fail for different reasons, so the check is that the journal was not the
    // cause.
    EXPECT_NE(failure.error, InstallError::kJournalNotWritten);
    EXPECT_EQ(ReadBytes(JournalPath(medium_.root())), before) << package;
  }
}

TEST_F(InstallJournalTest, AJournalThatCannotBeWrittenStopsThePackageBeforeItsFirstFile) {
  const fs::path package = Pack({{"Vehicles/BENZ/V10.00/diag.bin", "d"}}, "BENZ.zip");
  const fs::path path = JournalPath(medium_.root());
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* error;
  };
  // `error` is a piece of text that must occur in journalError. The first journal cannot be opened
  // as a file; the second can be read, but its header is not accepted, and a journal in that state
  // must not be overwritten.
  const std::vector<Case> cases = {
      {"a folder in its place", [&] { fs::create_directory(path); }, kJournalFileName},
      {"an unreadable journal",
       [&] { WriteBytes(path, "UpdateZantor journal 9\nfrom a later program\n"); }, "bad header"},
  };
  for (const Case& c : cases) {
    // Works for the folder of the first case as well as for a file, and does nothing when the path
    // is missing.
    fs::remove_all(path);
    c.make();
    const auto before = test::TreeFiles(medium_.VelmoraFolder());
    bool announced = false;
    InstallVariant variant = LocalInstallVariant(nullptr);
    variant.onTotal = [&](int64_t) { announced = true; };
    InstallFailure failure;
    EXPECT_FALSE(Install(package, variant, &failure)) << c.what;
    EXPECT_EQ(failure.error, InstallError::kJournalNotWritten) << c.what;
    EXPECT_NE(failure.journalError.find(c.error), std::string::npos)
        << c.what << ": " << failure.journalError;
    // onTotal comes after the journal entry is written, so a failed write must end the install
    // before the total is announced.
    EXPECT_FALSE(announced) << c.what;
    EXPECT_EQ(test::TreeFiles(medium_.VelmoraFolder()), before) << c.what;
  }
  // The last case leaves its journal in place, and the refused install has not changed a byte of
  // it.
  EXPECT_EQ(ReadBytes(path), "UpdateZantor journal 9\nfrom a later program\n");
}

// A card pulled exactly between unpacking and the journal write: nothing is
// written on the computer's own disk, not even where a Velmora folder stands
// in the bare mount point.
TEST(InstallPulledCard, NothingIsWrittenOnceTheCardIsGone) {
  TempDir dir;
  test::ExfatMedium card;
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  test::Medium(card.mountPoint()).WriteConfig("J1", "en");
  const fs::path package = test::PackFiles({{"Vehicles/BENZ/V10.00/diag.bin", "d"}},
                                           dir.path() / "BENZ.zip", "en", "T", "");
  InstallVariant variant = LocalInstallVariant(nullptr);
  // Runs after unpacking and right before the journal is written. After the unmount the mount
  // point is a plain folder on the computer's disk, and the new Velmora folder makes the path
  // valid again. A check that the folder exists would therefore not be enough to stop the install.
  variant.beforeJournal = [&] {
    // Inside a lambda a failed ASSERT leaves just the lambda, so the install would still go on and
    // the checks below would run.
    ASSERT_TRUE(card.Unmount());
    fs::create_directory(card.mountPoint() / "Velmora");
  };
  InstallFailure failure;
  EXPECT_FALSE(InstallPackage(package, card.root() + "Velmora", "J1", variant, &failure));
  EXPECT_EQ(failure.error, InstallError::kNoDeviceFolder);
  // The folder made by the hook is the sole thing here: no journal was put beside it and no
  // package file inside it.
  EXPECT_EQ(test::Names(card.mountPoint()), std::vector<std::string>{"Velmora"});
  EXPECT_TRUE(test::Names(card.mountPoint() / "Velmora").empty());
}

TEST_F(InstallJournalTest, AVanishedDeviceFolderStopsThePackageBeforeTheJournal) {
  const fs::path package = Pack({{"Vehicles/BENZ/V10.00/diag.bin", "d"}}, "BENZ.zip");
  InstallVariant variant = LocalInstallVariant(nullptr);
  // The medium is still there, but the folder is gone under its expected name. The installer must
  // not create a new one, which the final listing of the root confirms.
  variant.beforeJournal = [&] { fs::rename(medium_.VelmoraFolder(), medium_.root() / "moved"); };
  InstallFailure failure;
  EXPECT_FALSE(Install(package, variant, &failure));
  EXPECT_EQ(failure.error, InstallError::kNoDeviceFolder);
  EXPECT_EQ(test::Names(medium_.root()), std::vector<std::string>{"moved"});
}

// The card keeps another byte of the journal than it was given: the install
// stops before its first file, naming the card.
TEST_F(InstallJournalTest, AJournalThatReadsBackWrongStopsThePackageBeforeItsFirstFile) {
  test::FlipMedium card({"*UpdateZantor.journal*", 30, {}, {}, {}});
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  test::Medium(card.mountPoint()).WriteConfig("J1", "en");
  const fs::path package = Pack({{"Vehicles/BENZ/V10.00/diag.bin", "d"}}, "BENZ.zip");
  InstallFailure failure;
  EXPECT_FALSE(InstallPackage(package, card.root() + "Velmora", "J1", LocalInstallVariant(nullptr),
                              &failure));
  EXPECT_EQ(failure.error, InstallError::kJournalNotWritten);
  EXPECT_NE(failure.journalError.find(card.mountPoint().string()), std::string::npos)
      << failure.journalError;
  EXPECT_EQ(test::Names(card.mountPoint() / "Velmora"), std::vector<std::string>{"cfg.ini"});
  EXPECT_FALSE(card.Flipped().empty());
  // The card damaged one copy of the entry: it is mended from the other,
  // and names the package as cut (as it is, before its first file).
  const Journal journal = ReadJournal(card.mountPoint());
  EXPECT_EQ(journal.state, JournalState::kRead);
  EXPECT_EQ(journal.entries.size(), 1u);
  EXPECT_TRUE(journal.damaged.empty());
}

TEST_F(InstallJournalTest, AnInstallOfAnyLanguageClearsTheVersionsEntriesAndDamagedLines) {
  Journal left;
  left.state = JournalState::kRead;
  left.entries = {{"benz", "V10.00", "DE", "2026-01-01T00:00:00Z"},
                  {"audi", "V1", "DE", "2026-01-01T00:00:00Z"}};
  std::string text = FormatJournal(left);
  // A third entry, damaged in its language field.
  JournalEntry damaged{"benz", "v10.00", "FR", "2026-01-01T00:00:00Z"};
  Journal one;
  one.state = JournalState::kRead;
  one.entries = {damaged};
  std::string line = FormatJournal(one).substr(text.find('\n') + 1);
  // Both of its copies: nothing left to mend it from.
  line[line.find("\tFR\t") + 1] = 'X';
  line[line.find("\tFR\t") + 1] = 'X';
  WriteBytes(JournalPath(medium_.root()), text + line);
  ASSERT_EQ(ReadIt().damaged.size(), 2u);

  const fs::path package = Pack({{"Vehicles/BENZ/V10.00/diag.bin", "d"}}, "BENZ.zip", "en");
  ASSERT_TRUE(Install(package, LocalInstallVariant(nullptr)));
  const Journal after = ReadIt();
  EXPECT_EQ(after.entries, std::vector<JournalEntry>{left.entries[1]});
  EXPECT_TRUE(after.damaged.empty());
}

// The device program's cfg.ini carries the version the device shows: it
// comes only after the rest of the program read back intact.
TEST_F(InstallJournalTest, TheDeviceConfigurationWaitsForTheProgramToReadBack) {
  // The card alters prog.bin, so reading it back fails before cfg.ini has had its turn.
  test::FlipMedium card({"*/prog.bin", 3, {}, {}, {}});
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  test::Medium medium(card.mountPoint());
  medium.WriteConfig("J1", "en", "V01.00");
  const std::string before = ReadBytes(medium.ConfigFile());
  const fs::path package =
      Pack({{"cfg.ini", "[SN]\r\nSN=\r\n[VERSION]\r\nSW=V02.00\r\n"}, {"prog.bin", "program"}},
           "ZuvuvoDora/ZuvuvoDora_V02.zip");
  InstallFailure failure;
  EXPECT_FALSE(InstallPackage(package, card.root() + "Velmora", "J1", LocalInstallVariant(nullptr),
                              &failure));
  EXPECT_EQ(failure.error, InstallError::kVerifyFailed);
  EXPECT_EQ(failure.badFile, "prog.bin");
  // The configuration still says V01.00. Had V02.00 arrived with a damaged program, the device
  // would show a version it does not properly have.
  EXPECT_EQ(ReadBytes(medium.ConfigFile()), before);
  const Journal journal = ReadJournal(card.mountPoint());
  // The program was partly copied, so the entry has to stay until a later install succeeds.
  ASSERT_EQ(journal.entries.size(), 1u);
  EXPECT_TRUE(journal.NamesDeviceProgram());
}

}  // namespace
}  // namespace zantor
