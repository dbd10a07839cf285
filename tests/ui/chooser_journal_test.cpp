// The function chooser tells once per medium and run which installations its
// journal says were interrupted, or that the journal cannot be read.
#include <QTest>

#include "core/medium_journal.h"
#include "core/string_ids.h"
#include "ui_fixture.h"

namespace zantor::test {
namespace {

// An empty part counts as not found, although std::string::find reports it at position 0. An
// EXPECT_TRUE on a resource text that came back empty therefore fails instead of passing
// unnoticed.
bool Contains(const std::string& text, const std::string& part) {
  return !part.empty() && text.find(part) != std::string::npos;
}

class ChooserJournal : public ::testing::TestWithParam<Language> {};

TEST_P(ChooserJournal, NamesTheInterruptedPackagesOncePerMedium) {
  UiEnvironment env(GetParam());
  Medium& first = env.AddMedium("ZT0000000001");
  first.AddVehicle("Benz", "V10.00", {"en"});
  ASSERT_TRUE(AddJournalEntry(first.root(), {"benz", "V10.00", "DE", "2026-12-15T10:00:00Z"}));
  ASSERT_TRUE(AddJournalEntry(first.root(), {"ZuvuvoDora_V03", "", "EN", "2026-12-15T11:00:00Z"}));
  ProgramWindow program(env);
  ProcessEvents();

  ASSERT_EQ(env.dialogs.messages.size(), 1u);
  const AskedMessage& told = env.dialogs.messages[0];
  EXPECT_EQ(told.owner, program.chooser);
  EXPECT_EQ(told.icon, MessageIcon::Warning);
  EXPECT_EQ(told.buttons, MessageButtons::Ok);
  EXPECT_EQ(told.caption, env.data().LoadString(kStringAppTitle));
  EXPECT_EQ(told.text, env.data().LoadString(kStringInterruptedList) +
                           "\n\nbenz V10.00 DE\nZuvuvoDora_V03 EN\n\n" +
                           env.data().LoadString(kStringInstallAgain));
  SaveMessageScreenshot(told, "chooser", "interrupted", GetParam());

  // Device changes, the medium pulled and put back: told already.
  program.frame->DeviceChanged();
  ProcessEvents();
  env.RemoveMedium("ZT0000000001");
  program.frame->DeviceChanged();
  ProcessEvents();
  Medium& again = env.AddMedium("ZT0000000001");
  ASSERT_TRUE(AddJournalEntry(again.root(), {"benz", "V10.00", "DE", "2026-12-15T10:00:00Z"}));
  program.frame->DeviceChanged();
  ProcessEvents();
  EXPECT_EQ(env.dialogs.messages.size(), 1u);

  // Another medium is told about its own.
  Medium& second = env.AddMedium("ZT0000000002");
  ASSERT_TRUE(AddJournalEntry(second.root(), {"audi", "V2", "EN", "2026-12-15T12:00:00Z"}));
  program.frame->DeviceChanged();
  ProcessEvents();
  ASSERT_EQ(env.dialogs.messages.size(), 2u);
  EXPECT_TRUE(Contains(env.dialogs.messages[1].text, "\naudi V2 EN\n"))
      << env.dialogs.messages[1].text;
  EXPECT_FALSE(Contains(env.dialogs.messages[1].text, "benz"));
}

TEST_P(ChooserJournal, AnUnreadableJournalHasItsOwnMessage) {
  UiEnvironment env(GetParam());
  Medium& medium = env.AddMedium("ZT0000000001");
  WriteFile(JournalPath(medium.root()), "written by something else");
  ProgramWindow program(env);
  ProcessEvents();
  ASSERT_EQ(env.dialogs.messages.size(), 1u);
  const std::string& text = env.dialogs.messages[0].text;
  EXPECT_EQ(text.rfind(env.data().LoadString(kStringJournalUnreadable), 0), 0u) << text;
  EXPECT_TRUE(Contains(text, "bad header")) << text;
  EXPECT_FALSE(Contains(text, env.data().LoadString(kStringInterruptedList)));
  SaveMessageScreenshot(env.dialogs.messages[0], "chooser", "journal_unreadable", GetParam());
}

// Both copies of an entry damaged ("benz" read as "bdnz"): the chooser says
// the install record is damaged and shows the line as it stands.
TEST_P(ChooserJournal, ADamagedInstallRecordIsToldWithItsLine) {
  UiEnvironment env(GetParam());
  Medium& medium = env.AddMedium("ZT0000000001");
  medium.AddVehicle("Benz", "V10.00", {"en"});
  Journal cut;
  cut.state = JournalState::kRead;
  cut.entries = {{"benz", "V10.00", "EN", "2026-12-15T10:00:00Z"}};
  std::string text = FormatJournal(cut);
  for (int copy = 0; copy < 2; ++copy) text[text.find("benz") + 1] = 'd';
  WriteFile(JournalPath(medium.root()), text);
  ProgramWindow program(env);
  ProcessEvents();
  ASSERT_EQ(env.dialogs.messages.size(), 1u);
  const std::string& told = env.dialogs.messages[0].text;
  EXPECT_EQ(told.rfind(env.data().LoadString(kStringJournalDamaged), 0), 0u) << told;
  EXPECT_TRUE(Contains(told, "\nentry bdnz V10.00 EN 2026-12-15T10:00:00Z package ")) << told;
  EXPECT_FALSE(Contains(told, env.data().LoadString(kStringInterruptedList)));
  SaveMessageScreenshot(env.dialogs.messages[0], "chooser", "journal_damaged", GetParam());
}

INSTANTIATE_TEST_SUITE_P(Languages, ChooserJournal,
                         ::testing::Values(Language::English, Language::Chinese),
                         [](const auto& info) { return std::string(LanguageTag(info.param)); });

// This plain TEST does not use the fixture of the same name. The parameterized tests are
// registered as Languages/ChooserJournal, so the two suites do not clash.
TEST(ChooserJournal, NothingIsSaidWithoutInterruptedInstallations) {
  UiEnvironment env;
  Medium& medium = env.AddMedium("ZT0000000001");
  medium.AddVehicle("Benz", "V10.00", {"en"});
  // A journal whose entries are all gone says nothing either.
  ASSERT_TRUE(AddJournalEntry(medium.root(), {"benz", "V10.00", "EN", "x"}));
  ASSERT_TRUE(RemoveJournalEntry(medium.root(), {"benz", "V10.00", "EN", "x"}));
  ProgramWindow program(env);
  ProcessEvents();
  EXPECT_TRUE(env.dialogs.messages.empty());

  // An installation cut later in the run is told when the medium comes back.
  env.RemoveMedium("ZT0000000001");
  program.frame->DeviceChanged();
  ProcessEvents();
  Medium& back = env.AddMedium("ZT0000000001");
  ASSERT_TRUE(AddJournalEntry(back.root(), {"benz", "V10.00", "EN", "x"}));
  program.frame->DeviceChanged();
  ProcessEvents();
  // The same serial was looked at before without a message. Going from 0 to 1 shows that a silent
  // look does not count as told.
  EXPECT_EQ(env.dialogs.messages.size(), 1u);
}

}  // namespace
}  // namespace zantor::test
