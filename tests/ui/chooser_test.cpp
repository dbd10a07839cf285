// The function chooser: its buttons follow the media, the first medium's
// serial is current, and it switches to a function view.
#include <QLabel>
#include <QTest>

#include "core/string_ids.h"
#include "ui/bitmap_button.h"
#include "ui_fixture.h"

namespace zantor::test {
namespace {

// This area spans x 200 to 599 and y 220 to 239, which overlaps the row of the three function
// buttons. The notice is thus looked for where the buttons stand when a medium is present.
const QRect kStatusBox(200, 220, 400, 20);

// Besides returning the state, this checks that the three buttons agree: with one hidden and two
// visible, all is false and any is true, which fails the test. It uses EXPECT because ASSERT needs
// a function returning void, and a missing button returns false before it is dereferenced.
bool ButtonsVisible(QWidget* chooser) {
  bool all = true;
  bool any = false;
  for (int id : {kOnlineButtonId, kLocalButtonId, kDeleteButtonId}) {
    QWidget* button = FindControl(chooser, id);
    EXPECT_NE(button, nullptr) << id;
    if (button == nullptr) return false;
    all = all && button->isVisible();
    any = any || button->isVisible();
  }
  EXPECT_EQ(all, any) << "the three buttons show together";
  return all;
}

class ChooserLanguages : public ::testing::TestWithParam<Language> {};

QString Text(UiEnvironment& env, unsigned id) {
  return QString::fromStdString(env.data().LoadString(id));
}

TEST_P(ChooserLanguages, WithoutMediumShowsTheNoticeInRedAndNoButtons) {
  UiEnvironment env(GetParam());
  ProgramWindow program(env);
  EXPECT_FALSE(ButtonsVisible(program.chooser));
  EXPECT_EQ(program.chooser->statusText,
            QString::fromStdString(env.data().LoadString(kStringNoMedium)));
  EXPECT_FALSE(program.chooser->statusText.isEmpty());
  const QImage image = program.chooser->grab().toImage();
  EXPECT_TRUE(ImageHasColor(image, kStatusBox, QColor(255, 0, 0)));
  // In place of the buttons: what to do, in three steps.
  auto* steps = FindControl<QLabel>(program.chooser, kNoCardStepsId);
  ASSERT_NE(steps, nullptr);
  EXPECT_TRUE(steps->isVisible());
  const QString expected = QStringLiteral("1. ") + Text(env, 1641) + QStringLiteral("\n2. ") +
                           Text(env, 1642) + QStringLiteral("\n3. ") + Text(env, 1643);
  EXPECT_EQ(steps->text(), expected);
  EXPECT_TRUE(Text(env, 1643).contains(QStringLiteral("Velmora/cfg.ini")));
  // All of it shows: the label is as tall as its wrapped text needs.
  EXPECT_GE(steps->height(), steps->heightForWidth(steps->width()));
  SaveScreenshot(program.frame.get(), "chooser", "nomedium", GetParam());

  // A card comes: the buttons take the steps' place.
  env.AddMedium("ZT0000000001");
  program.frame->DeviceChanged();
  ProcessEvents();
  EXPECT_TRUE(ButtonsVisible(program.chooser));
  EXPECT_FALSE(steps->isVisible());
}

TEST_P(ChooserLanguages, AMediumShowsTheButtonsAndRemovingItHidesThem) {
  UiEnvironment env(GetParam());
  ProgramWindow program(env);
  ASSERT_FALSE(ButtonsVisible(program.chooser));

  env.AddMedium("ZT0000000001");
  program.frame->DeviceChanged();
  ProcessEvents();
  EXPECT_TRUE(ButtonsVisible(program.chooser));
  EXPECT_EQ(env.data().deviceSerial, "ZT0000000001");
  EXPECT_TRUE(program.chooser->statusText.isEmpty());
  const QImage image = program.chooser->grab().toImage();
  EXPECT_FALSE(ImageHasColor(image, kStatusBox, QColor(255, 0, 0)));
  SaveScreenshot(program.frame.get(), "chooser", "medium", GetParam());

  env.RemoveMedium("ZT0000000001");
  program.frame->DeviceChanged();
  ProcessEvents();
  EXPECT_FALSE(ButtonsVisible(program.chooser));
  EXPECT_EQ(program.chooser->statusText,
            QString::fromStdString(env.data().LoadString(kStringNoMedium)));
}

INSTANTIATE_TEST_SUITE_P(Languages, ChooserLanguages,
                         ::testing::Values(Language::English, Language::Chinese),
                         [](const auto& info) { return std::string(LanguageTag(info.param)); });

TEST(Chooser, WithTwoMediaTheFirstEntryIsTheSerialAfterEveryChange) {
  UiEnvironment env;
  env.AddMedium("FIRST0000001");
  env.AddMedium("SECOND000002");
  ProgramWindow program(env);
  EXPECT_TRUE(ButtonsVisible(program.chooser));
  EXPECT_EQ(env.data().deviceSerial, "FIRST0000001");

  // The serial is moved to the second medium by hand. The next device change must set it back to
  // the first entry, even though the second medium is still present and the list has not changed.
  env.data().deviceSerial = "SECOND000002";
  program.frame->DeviceChanged();
  ProcessEvents();
  EXPECT_EQ(env.data().deviceSerial, "FIRST0000001");

  env.RemoveMedium("FIRST0000001");
  program.frame->DeviceChanged();
  ProcessEvents();
  // With the first entry gone, the second moves to the front and becomes current without the
  // buttons disappearing.
  EXPECT_EQ(env.data().deviceSerial, "SECOND000002");
  EXPECT_TRUE(ButtonsVisible(program.chooser));
}

// One expected button: its control id, the string id of its caption, and its place relative to the
// parent widget.
struct ButtonCase {
  int id;
  unsigned caption;
  QRect geometry;
};

TEST(Chooser, ButtonsHaveTheirBitmapsCaptionsAndPlaces) {
  UiEnvironment env;
  env.AddMedium("ZT0000000001");
  ProgramWindow program(env);
  for (const ButtonCase& c : {ButtonCase{kOnlineButtonId, 168, {100, 220, 179, 40}},
                              ButtonCase{kLocalButtonId, 169, {300, 220, 176, 40}},
                              ButtonCase{kDeleteButtonId, 206, {500, 220, 176, 40}}}) {
    auto* button = FindControl<CBitmapButton>(program.chooser, c.id);
    // ASSERT ends the test here because the lines below dereference the pointer. The id is printed
    // to show which pass of the loop failed.
    ASSERT_NE(button, nullptr) << c.id;
    EXPECT_EQ(button->geometry(), c.geometry) << c.id;
    EXPECT_EQ(button->text(), QString::fromStdString(env.data().LoadString(c.caption))) << c.id;
    EXPECT_FALSE(button->bitmap().isNull()) << c.id;
    EXPECT_EQ(button->color(CBitmapButton::ColorState::Out), QColor(237, 240, 245));
  }
}

TEST(Chooser, AButtonWithoutAViewDoesNothing) {
  UiEnvironment env;
  env.AddMedium("ZT0000000001");
  ProgramWindow program(env);  // no function views
  for (int id : {kOnlineButtonId, kLocalButtonId, kDeleteButtonId}) {
    ClickControl(program.chooser, id);
    ProcessEvents();
    EXPECT_EQ(program.frame->GetActiveView(), program.chooser) << id;
    EXPECT_TRUE(program.chooser->isVisible()) << id;
    EXPECT_TRUE(program.chooser->isEnabled()) << id;
    // A set skipNextClick makes the window swallow the next left press. A click that leads nowhere
    // must leave it at 0, or the user's following click would be lost.
    EXPECT_EQ(env.data().skipNextClick, 0) << id;
  }
}

TEST(Chooser, CloseButtonEndsTheProgramThroughTheFrame) {
  UiEnvironment env;
  ProgramWindow program(env);
  ClickControl(program.chooser, kCloseButtonId);
  // The test waits for the frame to disappear, so a close that finishes in a later turn of the
  // event loop passes too. exitCalls stays 0 because this way does not end the process directly.
  ASSERT_TRUE(WaitUntil([&] { return !program.frame->isVisible(); }));
  EXPECT_EQ(env.exitCalls, 0) << "a normal end, not the process ended at once";
}

}  // namespace
}  // namespace zantor::test
