// The keyboard in the frame: where the focus starts, the order Tab follows,
// that the focus shows, that Escape takes the close path, and that every
// control has a name a screen reader can say.
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QTest>

#include "ui/bitmap_button.h"
#include "ui/car_file_del_view.h"
#include "ui/local_update_view.h"
#include "ui/net_update_view.h"
#include "ui_fixture.h"

namespace zantor::test {
namespace {

std::string Id(int controlId) { return std::to_string(controlId); }

// The frame has the focus; without a window manager nobody gives it.
void Activate(ProgramWindow& program) {
  program.frame->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(program.frame.get()));
  ProcessEvents();
}

// Control id of each stop when Tab is pressed `count` times.
std::vector<std::string> TabStops(int count, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  std::vector<std::string> stops;
  for (int i = 0; i < count; ++i) {
    PressKey(Qt::Key_Tab, modifiers);
    stops.push_back(FocusedControl());
  }
  return stops;
}

TEST(Keyboard, ChooserStartsOnTheFirstFunctionAndTabEndsOnExit) {
  UiEnvironment env;
  env.AddMedium("ZT0000000001");
  ProgramWindow program(env);
  Activate(program);

  EXPECT_EQ(FocusedControl(), Id(kOnlineButtonId));
  // History sits left of Eject in the bottom row, and comes before it.
  EXPECT_EQ(TabStops(6), (std::vector<std::string>{Id(kLocalButtonId), Id(kDeleteButtonId),
                                                   Id(kHistoryButtonId), Id(kChooserEjectButtonId),
                                                   Id(kCloseButtonId), Id(kOnlineButtonId)}));
  EXPECT_EQ(TabStops(2, Qt::ShiftModifier),
            (std::vector<std::string>{Id(kCloseButtonId), Id(kChooserEjectButtonId)}));
}

// The focus is not on Exit, and Space where it is leaves the window open.
void SpaceLeavesTheWindowOpen(ProgramWindow& program) {
  EXPECT_NE(FocusedControl(), Id(kCloseButtonId));
  QWidget* focused = QApplication::focusWidget();
  QTest::keyClick(focused != nullptr ? focused : program.frame.get(), Qt::Key_Space);
  ProcessEvents();
  EXPECT_TRUE(program.frame->isVisible());
}

TEST(Keyboard, WithoutAMediumSpaceRightAfterTheStartLeavesTheWindowOpen) {
  UiEnvironment env;
  ProgramWindow program(env);
  Activate(program);

  SpaceLeavesTheWindowOpen(program);

  // A card plugged in later takes the focus to the first function; pulled
  // out again, the focus does not fall onto Exit.
  env.AddMedium("ZT0000000001");
  program.frame->DeviceChanged();
  ProcessEvents();
  EXPECT_EQ(FocusedControl(), Id(kOnlineButtonId));
  env.RemoveMedium("ZT0000000001");
  program.frame->DeviceChanged();
  ProcessEvents();
  SpaceLeavesTheWindowOpen(program);
}

TEST(Keyboard, TheFocusedBitmapButtonAloneShowsAFrame) {
  UiEnvironment env;
  env.AddMedium("ZT0000000001");
  ProgramWindow program(env);
  Activate(program);
  auto* online = FindControl<CBitmapButton>(program.chooser, kOnlineButtonId);
  auto* local = FindControl<CBitmapButton>(program.chooser, kLocalButtonId);
  ASSERT_TRUE(online->hasFocus());
  const QColor frame = online->palette().color(QPalette::Highlight);
  // The frame runs two pixels inside the edge, two pixels wide.
  const QRect edgeBand(2, 2, online->width() - 4, 2);

  EXPECT_TRUE(ImageHasColor(online->grab().toImage(), edgeBand, frame));
  EXPECT_FALSE(ImageHasColor(local->grab().toImage(), edgeBand, frame));
  SaveScreenshot(program.frame.get(), "chooser", "focus", env.language());

  PressKey(Qt::Key_Tab);
  EXPECT_FALSE(ImageHasColor(online->grab().toImage(), edgeBand, frame));
  EXPECT_TRUE(ImageHasColor(local->grab().toImage(), edgeBand, frame));
}

TEST(Keyboard, EscapeInTheChooserClosesTheFrame) {
  UiEnvironment env;
  env.AddMedium("ZT0000000001");
  ProgramWindow program(env);
  Activate(program);
  PressKey(Qt::Key_Escape);
  EXPECT_TRUE(WaitUntil([&] { return !program.frame->isVisible(); }, 2000));
}

TEST(Keyboard, EscapeInABoxOfTheOnlineViewTakesItsClosePath) {
  UiEnvironment env;
  env.AddMedium("ZT0000000001");
  ProgramWindow program(env);
  auto* view = new CNetUpdateView(env.context(), program.frame.get());
  program.chooser->hide();
  program.frame->SetActiveView(view);
  view->show();
  view->setFocus();
  Activate(program);
  ASSERT_EQ(FocusedControl(), Id(kNetAccountEditId));

  QPointer<CParentView> gone = view;
  PressKey(Qt::Key_Escape);
  // Idle, Escape takes Back: the chooser again, and the program goes on.
  EXPECT_TRUE(WaitUntil([&] { return gone.isNull(); }, 2000));
  EXPECT_EQ(program.frame->GetActiveView(), program.chooser);
  EXPECT_TRUE(program.chooser->isVisible());
  EXPECT_EQ(env.exitCalls, 0);
  EXPECT_TRUE(program.frame->isVisible());
}

// ---- Accessible names --------------------------------------------------------

// Every control of `view` (the children named by a control id) and what a
// screen reader says of it: its name, and for a combo box, whose name is its
// current entry on Linux, its description.
std::map<int, QString> AccessibleNames(QWidget* view) {
  std::map<int, QString> names;
  for (QWidget* child : view->findChildren<QWidget*>()) {
    bool isId = false;
    const int id = child->objectName().toInt(&isId);
    if (!isId) continue;
    // A line that says nothing now (and so is hidden) is not read.
    if (auto* label = qobject_cast<QLabel*>(child); label != nullptr && label->isHidden()) continue;
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(child);
    const QAccessible::Text text =
        qobject_cast<QComboBox*>(child) != nullptr ? QAccessible::Description : QAccessible::Name;
    names[id] = accessible == nullptr ? QString() : accessible->text(text);
  }
  return names;
}

void ExpectNamed(QWidget* view, const std::map<int, unsigned>& labels, const CGlobalData& data) {
  const std::map<int, QString> names = AccessibleNames(view);
  EXPECT_GE(names.size(), labels.size());
  for (const auto& [id, name] : names) EXPECT_FALSE(name.trimmed().isEmpty()) << "control " << id;
  for (const auto& [id, label] : labels) {
    ASSERT_EQ(names.count(id), 1u) << "control " << id;
    QString expected = QString::fromStdString(data.LoadString(label)).trimmed();
    if (expected.endsWith(u':') || expected.endsWith(QChar(0xFF1A))) expected.chop(1);
    EXPECT_EQ(names.at(id), expected.trimmed()) << "control " << id;
  }
}

class AccessibleNameTest : public ::testing::TestWithParam<Language> {};

TEST_P(AccessibleNameTest, EveryControlOfEveryViewIsNamedByItsCaptionOrLabel) {
  UiEnvironment env(GetParam());
  env.AddMedium("ZT0000000001").AddVehicle("Audi", "V1.00", {"en"});
  ProgramWindow program(env);
  const CGlobalData& data = env.data();

  ExpectNamed(program.chooser,
              {{kOnlineButtonId, 168},
               {kLocalButtonId, 169},
               {kDeleteButtonId, 206},
               {kChooserEjectButtonId, 1500},
               {kCloseButtonId, 131},
               {kLeftLinkId, 158},
               {kRightLinkId, 159}},
              data);

  auto* online = new CNetUpdateView(env.context(), program.frame.get());
  ExpectNamed(online,
              {{kNetAccountEditId, 174},
               {kNetPasswordEditId, 175},
               {kNetRememberBoxId, 186},
               {kSerialBoxId, 142},
               {kNetStatusFrameId, 228},
               {kNetSoftwareTableId, 1600},
               {kNetLoginButtonId, 184},
               {kNetUpdateButtonId, 185},
               {kProgressBarId, 139}},
              data);

  auto* local = new CLocalUpdateView(env.context(), kLocalViewId, program.frame.get());
  ExpectNamed(local,
              {{kLocalOpenButtonId, 140},
               {kLocalFolderEditId, 133},
               {kSerialBoxId, 142},
               {kLocalSelectAllId, 132},
               {kLocalPackageListId, 134},
               {kLocalInstallButtonId, 130},
               {kProgressBarId, 139}},
              data);

  auto* deletion = new CCarFileDelView(env.context(), program.frame.get());
  deletion->PrepareView();
  ExpectNamed(deletion, {{kSerialBoxId, 147}, {kSoftwareListId, 1601}, {kDeleteRunButtonId, 206}},
              data);
}

INSTANTIATE_TEST_SUITE_P(Languages, AccessibleNameTest,
                         ::testing::Values(Language::English, Language::Chinese),
                         [](const auto& info) { return std::string(LanguageTag(info.param)); });

}  // namespace
}  // namespace zantor::test
