// `updatezantor-cli eject`, run as a user runs it, against a UDisks2 stand-in
// on a private bus that the program reaches as its system bus.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli_fixture.h"
#include "core/language_modules.h"
#include "install/eject_message.h"
#include "support/medium.h"
#include "support/temp_dir.h"
#include "support/udisks_stand_in.h"

namespace zantor::test {
namespace {

using Json = nlohmann::json;
using Calls = std::vector<std::string>;

// Runs the eject command as a child process against two cards in temporary folders and a fake disk
// service on a private bus. SetUp starts the bus and then the service on it; a test registers
// drives and file systems, calls Eject, and checks the exit code, the output and the calls that
// the service recorded. The parameterised fixture reuses this setup to make the service fail in
// chosen ways. The last test needs no bus: it builds the messages directly from the language
// modules.
class EjectCliTest : public ::testing::Test {
 protected:
  EjectCliTest() : first(media.path() / "first"), second(media.path() / "second") {
    first.WriteConfig("ZT0000000001");
    second.WriteConfig("ZT0000000002");
  }

  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests need no check of their
    // own.
    if (!UDisksStandIn::Installed()) GTEST_SKIP() << "python3-dbusmock is not installed";
    std::string error;
    ASSERT_TRUE(bus.Start(&error)) << error;
    ASSERT_TRUE(udisks.Start(bus, &error)) << error;
  }

  CliRun Eject(const std::vector<std::string>& args) {
    CliOptions options;
    // Only the child gets this address, which is what keeps it off the real system bus of the
    // machine running the tests.
    options.environment = {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}};
    options.timeoutSeconds = 60;
    std::vector<std::string> all = {"eject"};
    all.insert(all.end(), args.begin(), args.end());
    // Both cards are passed in whatever the arguments are, and the first one is the default when
    // no --serial is given.
    return RunCli(all, {first.rootString(), second.rootString()}, options);
  }

  // The order of these members matters. The folder must exist before the cards inside it, and the
  // bus before the service; destruction runs in reverse, so the service goes before its bus and
  // the cards before their folder.
  TempDir media;
  Medium first;
  Medium second;
  PrivateBus bus;
  UDisksStandIn udisks;
};

// Both cards are registered and the second is asked for, so a program that ignored --serial and
// took the first would be caught by the calls counted on each block and drive.
TEST_F(EjectCliTest, EjectsTheCardWithTheSerialNumber) {
  const std::string drive1 = udisks.AddDrive("reader1", {});
  const std::string block1 = udisks.AddFileSystem("sdb1", drive1, first.root());
  const std::string drive2 = udisks.AddDrive("reader2", {});
  const std::string block2 = udisks.AddFileSystem("sdc1", drive2, second.root());

  CliRun run = Eject({"--serial", "ZT0000000002"});

  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "You can now remove the card ZT0000000002.\n");
  EXPECT_EQ(run.err, "");
  // The exact list pins the order as well as the number of calls: one lookup, then the unmount,
  // and the power-off only after it.
  EXPECT_EQ(udisks.Calls(), (Calls{"GetManagedObjects", "Unmount", "PowerOff"}));
  EXPECT_EQ(udisks.CallCount(block2, "Unmount"), 1u);
  EXPECT_EQ(udisks.CallCount(drive2, "PowerOff"), 1u);
  EXPECT_EQ(udisks.CallCount(block1, "Unmount"), 0u);
}

TEST_F(EjectCliTest, JsonOfAnEjectedCard) {
  udisks.AddFileSystem("sdb1", udisks.AddDrive("reader", {}), first.root());

  CliRun run = Eject({"--json"});  // the first card

  ASSERT_EQ(run.exitCode, 0) << run.err;
  Json expected = {{"schemaVersion", 1},
                   {"serial", "ZT0000000001"},
                   {"root", first.rootString()},
                   {"result", "ejected"},
                   {"removable", true},
                   {"readerStaysOn", false},
                   {"device", "/dev/sdb1"},
                   {"error", ""},
                   {"detail", ""},
                   {"message", "You can now remove the card ZT0000000001."}};
  EXPECT_EQ(Json::parse(run.out), expected);
}

TEST_F(EjectCliTest, AMultiSlotReaderStaysOnForItsOtherCard) {
  const std::string slot1 = udisks.AddDrive("slot1", {.siblingId = "reader-1"});
  udisks.AddFileSystem("sdb1", slot1, first.root());
  const std::string slot2 = udisks.AddDrive("slot2", {.siblingId = "reader-1"});
  const std::string block2 = udisks.AddFileSystem("sdc1", slot2, second.root());

  CliRun run = Eject({"--serial", "ZT0000000002"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out,
            "You can remove the card ZT0000000002; the reader stays on for its other cards.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(udisks.CallCount(block2, "Unmount"), 1u);
  EXPECT_EQ(udisks.CallCount(slot1, "PowerOff"), 0u);
  EXPECT_EQ(udisks.CallCount(slot2, "PowerOff"), 0u);

  run = Eject({"--json", "--serial", "ZT0000000002"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const Json out = Json::parse(run.out);
  EXPECT_EQ(out["result"], "unmounted");
  EXPECT_EQ(out["readerStaysOn"], true);
  EXPECT_EQ(out["removable"], true);
  EXPECT_EQ(udisks.Calls(),
            (Calls{"GetManagedObjects", "Unmount", "GetManagedObjects", "Unmount"}));
}

TEST_F(EjectCliTest, AnUnknownSerialNumberEjectsNothing) {
  udisks.AddFileSystem("sdb1", udisks.AddDrive("reader", {}), first.root());
  CliRun run = Eject({"--serial", "ZT0000000009"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("no medium has the serial number \"ZT0000000009\""), std::string::npos)
      << run.err;
  // Not even GetManagedObjects is expected: the serial number is rejected before the disk service
  // is asked anything.
  EXPECT_EQ(udisks.Calls(), Calls{});
}

// What the service does in a case: it is stopped, it runs but has no entry for the chosen card, or
// it rejects one of the two steps of an eject.
enum class Service { kAbsent, kCardUnknown, kUnmountRefused, kPowerOffRefused };

struct AnswerCase {
  const char* name;
  Service service;
  int exitCode;
  const char* result;
  // Both in the text and in the JSON's message; "{root}" stands for the
  // card's folder without its trailing slash.
  std::vector<std::string> says;
};

// Takes the parameter through WithParamInterface because EjectCliTest already derives from
// ::testing::Test; TestWithParam would bring in that base a second time.
class EjectCliAnswerTest : public EjectCliTest, public ::testing::WithParamInterface<AnswerCase> {};

// Every failure says what happened, that nothing is lost and how to eject by
// hand, and exits 1; a card left powered but unmounted may go.
TEST_P(EjectCliAnswerTest, ExitCodeAndMessage) {
  const AnswerCase& c = GetParam();
  // SetUp has already started the service, so absence is made by stopping it while the bus itself
  // stays up.
  if (c.service == Service::kAbsent) udisks.Stop();
  if (c.service == Service::kCardUnknown) {
    // Registers the second card only. Eject without a serial number picks the first, so the
    // service answers but cannot match it.
    udisks.AddFileSystem("sdc1", udisks.AddDrive("reader", {}), second.root());
  }
  if (c.service == Service::kUnmountRefused || c.service == Service::kPowerOffRefused) {
    const std::string drive = udisks.AddDrive("reader", {});
    const std::string block = udisks.AddFileSystem("sdb1", drive, first.root());
    const bool unmount = c.service == Service::kUnmountRefused;
    // The error has to be set on the object that owns the method: Unmount belongs to the file
    // system on the block device, PowerOff to the drive.
    udisks.Fail(unmount ? block : drive,
                unmount ? "org.freedesktop.UDisks2.Filesystem" : "org.freedesktop.UDisks2.Drive",
                unmount ? "Unmount" : "PowerOff",
                "org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain",
                "Not authorized to perform operation");
  }
  std::string root = first.rootString();
  // rootString ends in a slash, which the messages leave out, so it is removed before the texts
  // are compared.
  root.pop_back();

  CliRun text = Eject({});
  CliRun json = Eject({"--json"});

  EXPECT_EQ(text.exitCode, c.exitCode) << text.err;
  EXPECT_EQ(json.exitCode, c.exitCode) << json.err;
  const Json out = Json::parse(json.out);
  EXPECT_EQ(out["result"], c.result);
  EXPECT_EQ(out["removable"], c.exitCode == 0);
  // A card that may be removed is announced on standard output, a failure on standard error. The
  // JSON document is read from standard output in both cases.
  const std::string& shown = c.exitCode == 0 ? text.out : text.err;
  // Copied rather than referenced, since the placeholder is replaced in place and the parameter
  // must stay as it is.
  for (std::string said : c.says) {
    if (const size_t at = said.find("{root}"); at != std::string::npos) {
      // The 6 is the length of \"{root}\". One replacement per text is enough, as no expected text
      // holds the placeholder twice.
      said.replace(at, 6, root);
    }
    EXPECT_NE(shown.find(said), std::string::npos) << said << "\n" << shown;
    EXPECT_NE(out["message"].get<std::string>().find(said), std::string::npos) << said;
  }
}

// UnmountedOnly is the one case with exit code 0: the unmount went through and only the power-off
// was refused. The names become part of the gtest test names, so they must be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Answers, EjectCliAnswerTest,
    ::testing::Values(
        AnswerCase{"NotRunning",
                   Service::kAbsent,
                   1,
                   "noUDisks",
                   {"The card ZT0000000001 was not ejected", "(UDisks2) does not answer",
                    "All files are written to the card.", "sudo umount \"{root}\""}},
        AnswerCase{"UnknownCard",
                   Service::kCardUnknown,
                   1,
                   "unknownCard",
                   {"The card ZT0000000001 was not ejected", "does not know it",
                    "All files are written to it.", "Eject the disk that holds {root}"}},
        AnswerCase{"NotAuthorised",
                   Service::kUnmountRefused,
                   1,
                   "refused",
                   {"The system refused to eject the card ZT0000000001",
                    "(Not authorized to perform operation)", "All files are written to the card.",
                    "sudo umount \"{root}\""}},
        AnswerCase{"UnmountedOnly",
                   Service::kPowerOffRefused,
                   0,
                   "unmounted",
                   {"You can now remove the card ZT0000000001."}}),
    [](const auto& info) { return std::string(info.param.name); });

// The views word an eject through the same strings in either language.
TEST(EjectMessageTest, BothLanguagesWordEveryOutcome) {
  for (uint16_t language : {uint16_t{1033}, uint16_t{2052}}) {
    CLanguageModules modules;
    modules.ScanModules(ZANTOR_BIN_DIR, [](uint16_t) { return true; });
    ASSERT_TRUE(modules.SelectModule({language}));
    // A string missing from the module turns into an empty one, so the checks below fail on it
    // instead of the lookup stopping the test.
    const StringLookup lookup = [&](unsigned id) { return modules.LoadString(id).value_or(""); };
    EXPECT_NE(lookup(kEjectButtonString), "") << language;
    EXPECT_NE(lookup(kEjectingString).find("%1"), std::string::npos) << language;
    for (EjectOutcome outcome :
         {EjectOutcome::kEjected, EjectOutcome::kUnmounted, EjectOutcome::kFlushFailed,
          EjectOutcome::kNoUDisks, EjectOutcome::kUnknownCard, EjectOutcome::kBusy,
          EjectOutcome::kRefused}) {
      // \"WHY\" is a marker for the detail text, chosen so that finding it in the message proves
      // the detail was passed through.
      const EjectResult result{outcome, "/dev/sdb1", "", "WHY"};
      const std::string text = EjectMessageText(result, "ZT1", "/media/u/CARD/", lookup);
      SCOPED_TRACE(std::string(EjectOutcomeName(outcome)) + " " + std::to_string(language));
      EXPECT_NE(text.find("ZT1"), std::string::npos) << text;
      // A percent sign left in the text would mean a placeholder such as %1 was not filled in.
      EXPECT_EQ(text.find('%'), std::string::npos) << text;
      // A failure says why, and how to eject by hand (at the card's folder).
      if (!result.removable() && outcome != EjectOutcome::kUnknownCard) {
        EXPECT_NE(text.find("WHY"), std::string::npos) << text;
      }
      if (outcome == EjectOutcome::kNoUDisks || outcome == EjectOutcome::kUnknownCard ||
          outcome == EjectOutcome::kRefused) {
        EXPECT_NE(text.find("/media/u/CARD"), std::string::npos) << text;
        // The root is passed with a trailing slash, and the message must show it without one.
        EXPECT_EQ(text.find("CARD/"), std::string::npos) << text;
      }
    }
  }
}

}  // namespace
}  // namespace zantor::test
