// Eject from the views, against a UDisks2 stand-in on a private bus that the
// program reaches as its system bus: the chooser's button and the deletion
// view's end message, a card taken out, and a refusal.
// clang-format off
// GLib's headers before Qt's: Qt's `signals` keyword would break them.
#include "support/udisks_stand_in.h"
// clang-format on

#include <stdlib.h>

#include <QTest>
#include <QTreeWidget>

#include "core/string_ids.h"
#include "install/eject_message.h"
#include "ui/bitmap_button.h"
#include "ui/car_file_del_view.h"
#include "ui/card_ejector.h"
#include "ui_fixture.h"

namespace zantor::test {
namespace {

using Calls = std::vector<std::string>;

constexpr const char* kSerial = "ZT0000000001";
// D-Bus clients take the system bus address from this environment variable. Pointing it at the
// private bus keeps the real UDisks2, and real drives, out of the test.
constexpr const char* kSystemBus = "DBUS_SYSTEM_BUS_ADDRESS";

class EjectViewTest : public ::testing::TestWithParam<Language> {
 protected:
  EjectViewTest() : env(GetParam()) {}

  void SetUp() override {
    if (!UDisksStandIn::Installed()) GTEST_SKIP() << "python3-dbusmock is not installed";
    std::string error;
    ASSERT_TRUE(bus.Start(&error)) << error;
    ASSERT_TRUE(udisks.Start(bus, &error)) << error;
    // The value is copied into a string because setenv may invalidate the pointer that getenv
    // returned. An unset variable leaves oldBus_ without a value, which stays distinct from one
    // set to an empty text.
    if (const char* old = getenv(kSystemBus)) oldBus_ = old;
    // Before any eject thread reads it.
    setenv(kSystemBus, bus.address().c_str(), 1);
    env.AddMedium(kSerial).AddVehicle("Audi", "V1.00", {"en"}).AddVehicle("Benz", "V2.00", {"en"});
    drive = udisks.AddDrive("reader", {});
    // The mount point is the medium's own root. The returned names in drive and block are what the
    // tests later pass to Fail and CallCount.
    block = udisks.AddFileSystem("sdb1", drive, env.medium(kSerial).root());
  }

  void TearDown() override {
    if (oldBus_) {
      setenv(kSystemBus, oldBus_->c_str(), 1);
    } else {
      unsetenv(kSystemBus);
    }
  }

  std::string Text(unsigned id) { return env.data().LoadString(id); }
  std::string Removable() { return FormatText(Text(kStringCardEjected), {kSerial}); }

  // The watcher's part: the card is gone from the list, and the view hears of it.
  void TakeCardOut(ProgramWindow& program) {
    env.RemoveMedium(kSerial);
    program.frame->DeviceChanged();
    ProcessEvents();
  }

  UiEnvironment env;
  PrivateBus bus;
  UDisksStandIn udisks;
  std::string drive;
  std::string block;

 private:
  std::optional<std::string> oldBus_;
};

TEST_P(EjectViewTest, TheChooserEjectsTheCardSaysSoAndShowsItGoneWithoutAnError) {
  ProgramWindow program(env);
  auto* eject = FindControl<CBitmapButton>(program.chooser, kChooserEjectButtonId);
  ASSERT_NE(eject, nullptr);
  EXPECT_TRUE(eject->isVisible());
  EXPECT_EQ(eject->text().toStdString(), Text(kEjectButtonString));
  SaveScreenshot(program.frame.get(), "chooser", "eject", GetParam());

  // While UDisks2 is asked, the chooser says what it does.
  std::optional<QPixmap> during;
  env.dialogs.onMessage = [&](const AskedMessage&) {
    if (!during) during = program.frame->grab();
  };
  ClickControl(program.chooser, kChooserEjectButtonId);
  EXPECT_EQ(program.chooser->ejectStatus().toStdString(),
            FormatText(Text(kEjectingString), {kSerial}));
  EXPECT_FALSE(eject->isEnabled()) << "one eject at a time";
  // Nothing starts on a card that is being unmounted.
  for (int id : {kOnlineButtonId, kLocalButtonId, kDeleteButtonId}) {
    EXPECT_FALSE(FindControl(program.chooser, id)->isEnabled()) << id;
  }
  EXPECT_NE(FocusedControl(), std::to_string(kCloseButtonId));
  SaveScreenshot(program.frame.get(), "chooser", "ejecting", GetParam());
  ASSERT_TRUE(WaitUntil([&] { return !env.dialogs.messages.empty(); }, 30000));

  const AskedMessage& told = env.dialogs.messages[0];
  EXPECT_EQ(told.text, Removable());
  EXPECT_EQ(told.icon, MessageIcon::Information);
  EXPECT_EQ(told.buttons, MessageButtons::Ok);
  EXPECT_EQ(udisks.Calls(), (Calls{"GetManagedObjects", "Unmount", "PowerOff"}));
  EXPECT_EQ(udisks.CallCount(block, "Unmount"), 1u);
  EXPECT_EQ(udisks.CallCount(drive, "PowerOff"), 1u);
  SaveMessageScreenshot(told, "chooser", "ejected", GetParam());

  TakeCardOut(program);
  EXPECT_EQ(env.dialogs.messages.size(), 1u) << "a card taken out is no error";
  EXPECT_EQ(program.chooser->statusText.toStdString(), Text(kStringNoMedium));
  EXPECT_FALSE(eject->isVisible());
}

TEST_P(EjectViewTest, ARefusalSaysHowToEjectByHandAndKeepsTheCard) {
  // The failure is set up before the click, so the first Unmount already meets it. The last
  // argument is the error's message, which must come back as the detail of the result.
  udisks.Fail(block, "org.freedesktop.UDisks2.Filesystem", "Unmount",
              "org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain", "Not authorized");
  ProgramWindow program(env);
  ClickControl(program.chooser, kChooserEjectButtonId);
  ASSERT_TRUE(WaitUntil([&] { return !env.dialogs.messages.empty(); }, 30000));

  const AskedMessage& told = env.dialogs.messages[0];
  EjectResult refused;
  refused.outcome = EjectOutcome::kRefused;
  refused.detail = "Not authorized";
  // The expected text comes from the same function the program has for such messages. This checks
  // that the outcome, detail, serial and folder arrived correctly, not the wording itself.
  EXPECT_EQ(told.text, EjectMessageText(refused, kSerial, env.medium(kSerial).rootString(),
                                        [&](unsigned id) { return Text(id); }));
  EXPECT_EQ(told.icon, MessageIcon::Warning);
  // A drive whose file system could not be unmounted must not lose its power.
  EXPECT_EQ(udisks.CallCount(drive, "PowerOff"), 0u);
  SaveMessageScreenshot(told, "chooser", "eject_refused", GetParam());

  // The card stays usable, and the button offers a second try.
  EXPECT_TRUE(program.chooser->ejectStatus().isEmpty());
  for (int id : {kChooserEjectButtonId, kOnlineButtonId, kLocalButtonId, kDeleteButtonId}) {
    EXPECT_TRUE(FindControl(program.chooser, id)->isEnabled()) << id;
  }
  EXPECT_TRUE(FindControl(program.chooser, kOnlineButtonId)->isVisible());
  EXPECT_TRUE(std::filesystem::exists(env.medium(kSerial).root()));
}

TEST_P(EjectViewTest, TheDeletionEndMessageOffersEjectAndTheViewLetsTheCardGo) {
  ProgramWindow program(env);
  auto* view = new CCarFileDelView(env.context(), program.frame.get());
  view->PrepareView();
  program.chooser->hide();
  program.frame->SetActiveView(view);
  view->show();
  ProcessEvents();
  auto* list = FindControl<QTreeWidget>(view, kSoftwareListId);
  ASSERT_NE(list, nullptr);
  ASSERT_GE(list->topLevelItemCount(), 1);
  list->topLevelItem(0)->setCheckState(0, Qt::Checked);

  env.dialogs.answers = {MessageAnswer::Yes, MessageAnswer::Eject};
  ClickControl(view, kDeleteRunButtonId);
  ASSERT_TRUE(WaitUntil([&] { return env.dialogs.messages.size() >= 3; }, 30000));

  const AskedMessage& end = env.dialogs.messages[1];
  EXPECT_EQ(end.text, FormatText(Text(kStringDeletedFromCard), {kSerial}) + "\naudi V1.00, EN");
  EXPECT_EQ(end.buttons, MessageButtons::OkEject);
  EXPECT_EQ(end.ejectCaption, Text(kEjectButtonString));
  SaveMessageScreenshot(end, "delete", "end_eject", GetParam());
  EXPECT_EQ(env.dialogs.messages[2].text, Removable());
  EXPECT_EQ(view->statusText.toStdString(), Removable());
  EXPECT_EQ(udisks.Calls(), (Calls{"GetManagedObjects", "Unmount", "PowerOff"}));

  TakeCardOut(program);
  EXPECT_EQ(env.dialogs.messages.size(), 3u) << "a card taken out is no error";
  EXPECT_EQ(view->statusText.toStdString(), Text(kStringNoMedium));
  EXPECT_EQ(list->topLevelItemCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Languages, EjectViewTest,
                         ::testing::Values(Language::English, Language::Chinese),
                         [](const auto& info) { return std::string(LanguageTag(info.param)); });

}  // namespace
}  // namespace zantor::test
