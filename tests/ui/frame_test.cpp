// The main frame and what every view gets from the base: placement, links,
// dragging, the skipped click, device changes for the active view only.
#include <QDesktopServices>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include "core/string_ids.h"
#include "ui/bitmap_button.h"
#include "ui/hyper_link.h"
#include "ui/parent_view.h"
#include "ui_fixture.h"

namespace zantor::test {
namespace {

struct PlacementCase {
  const char* name;
  QSize screen;
  QPoint expected;
};

class FramePlacement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(FramePlacement, CentresTheFixedSizeOnTheScreen) {
  EXPECT_EQ(CMainFrame::FramePosition(GetParam().screen), GetParam().expected);
}

// Each coordinate is half of screen size minus frame size (760 x 536). For 1367 x 769 that is 607
// / 2 = 303 and 233 / 2 = 116, with the half pixel dropped. A screen smaller than the frame gives
// negative values, (640 - 760) / 2 = -60, so the position is not clamped to 0.
INSTANTIATE_TEST_SUITE_P(Screens, FramePlacement,
                         ::testing::Values(PlacementCase{"FullHd", {1920, 1080}, {580, 272}},
                                           PlacementCase{"Xga", {1024, 768}, {132, 116}},
                                           PlacementCase{"OddSize", {1367, 769}, {303, 116}},
                                           PlacementCase{
                                               "SmallerThanFrame", {640, 480}, {-60, -28}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Frame, IsFramelessFixedAndPlacedOnThePrimaryScreen) {
  UiEnvironment env;
  ProgramWindow program(env);
  CMainFrame& frame = *program.frame;
  EXPECT_EQ(frame.size(), QSize(760, 536));
  // Equal minimum and maximum sizes are what keep the window from being resized.
  EXPECT_EQ(frame.minimumSize(), frame.maximumSize());
  EXPECT_TRUE(frame.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(frame.pos(), CMainFrame::FramePosition(QGuiApplication::primaryScreen()->size()));
  // The icon follows the first paint.
  frame.show();
  // The icon is set some time after show returns, so it is waited for instead of being checked at
  // once.
  EXPECT_TRUE(WaitUntil([&] { return !frame.windowIcon().isNull(); })) << "icon 128";
  EXPECT_EQ(program.chooser->geometry(), QRect(0, 0, 760, 536));
}

// A view that counts what reaches it and can refuse to close. The tests below use the counters to
// tell which view the frame addressed and how often.
class TrivialView : public CParentView {
 public:
  TrivialView(ViewContext& context, QWidget* frame) : CParentView(context, 2129, frame) {}
  int deviceChanges = 0;
  int presses = 0;
  int closes = 0;
  bool approve = true;  // OnClose lets the program end
  void SetRightLink(const QString& text) { SetRightLinkText(text); }
  // This goes straight to CloseFrame without passing OnClose, so an approval given this way does
  // not raise closes.
  void Approve() { CloseFrame(); }

 protected:
  void OnDeviceChanged() override { ++deviceChanges; }
  // The request is counted whether or not it is granted. Leaving out the call of the base class is
  // what refuses it and keeps the frame open.
  void OnClose() override {
    ++closes;
    if (approve) CParentView::OnClose();
  }
  // A press swallowed by skipNextClick does not get here, so presses counts what the view really
  // received. The base class still gets the event.
  void mousePressEvent(QMouseEvent* event) override {
    ++presses;
    CParentView::mousePressEvent(event);
  }
};

class FrameLanguages : public ::testing::TestWithParam<Language> {};

TEST_P(FrameLanguages, LinksSitAlongTheBottomAndTheRightOneEndsAt754) {
  UiEnvironment env(GetParam());
  ProgramWindow program(env);
  auto* left = FindControl<CHyperLink>(program.chooser, kLeftLinkId);
  auto* right = FindControl<CHyperLink>(program.chooser, kRightLinkId);
  ASSERT_NE(left, nullptr);
  ASSERT_NE(right, nullptr);
  EXPECT_EQ(left->pos(), QPoint(20, 516));
  EXPECT_EQ(left->Text(), QString::fromStdString(env.data().LoadString(kStringLeftLink)));
  EXPECT_EQ(right->Text(), QString::fromStdString(env.data().LoadString(kStringRightLink)));
  EXPECT_EQ(right->y(), 516);
  EXPECT_EQ(right->x() + right->width(), 754);
  EXPECT_GT(right->width(), 0);

  // Whatever the length of the text.
  TrivialView view(env.context(), program.frame.get());
  for (const QString& text : {QString(), QStringLiteral("x"),
                              QStringLiteral("https://a.much.longer.help.address.example/zantor"),
                              QStringLiteral("帮助中心 help")}) {
    view.SetRightLink(text);
    auto* link = FindControl<CHyperLink>(&view, kRightLinkId);
    EXPECT_EQ(link->x() + link->width(), 754) << text.toStdString();
    EXPECT_EQ(link->toolTip(), text);
  }
}

TEST_P(FrameLanguages, CloseButtonHasItsBitmapCaptionAndPlace) {
  UiEnvironment env(GetParam());
  ProgramWindow program(env);
  auto* close = FindControl<CBitmapButton>(program.chooser, kCloseButtonId);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->geometry(), QRect(521, 435, 130, 40));
  EXPECT_EQ(close->text(), QString::fromStdString(env.data().LoadString(kStringExit)));
  EXPECT_FALSE(close->bitmap().isNull()) << "bitmap 332";
  for (auto state : {CBitmapButton::ColorState::In, CBitmapButton::ColorState::Focus,
                     CBitmapButton::ColorState::Out}) {
    EXPECT_EQ(close->color(state), QColor(237, 240, 245));
  }
  EXPECT_TRUE(close->isVisible());
}

INSTANTIATE_TEST_SUITE_P(Languages, FrameLanguages,
                         ::testing::Values(Language::English, Language::Chinese),
                         [](const auto& info) { return std::string(LanguageTag(info.param)); });

// QDesktopServices calls the handler by the name of its slot. That needs Q_OBJECT, the slots
// section and, as the class lives in a source file, the include of the generated moc file at the
// end.
class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public slots:
  void Open(const QUrl& url) { opened.push_back(url); }
};

TEST(Frame, LinkOpensItsAddressWithAHandPointer) {
  UiEnvironment env;
  ProgramWindow program(env);
  UrlRecorder recorder;
  // While the handler is set, https addresses go to the recorder and no browser is started. A link
  // with another scheme would not be recorded.
  QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "Open");
  auto* left = FindControl<CHyperLink>(program.chooser, kLeftLinkId);
  EXPECT_EQ(left->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(left->toolTip(), left->LinkAddress());
  EXPECT_EQ(left->CurrentColor(), QColor(Qt::black));
  ClickControl(program.chooser, kLeftLinkId);
  // The handler is removed before the first ASSERT after the click, which could leave the test
  // early. Otherwise Qt would keep pointing at a recorder that no longer exists.
  QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
  ASSERT_EQ(recorder.opened.size(), 1);
  EXPECT_EQ(recorder.opened[0], QUrl(left->LinkAddress()));
  EXPECT_EQ(program.frame->pos(),
            CMainFrame::FramePosition(QGuiApplication::primaryScreen()->size()))
      << "a press on a link is no drag";
}

TEST(Frame, PressOnTheFreeAreaDragsTheFrameAndOnAControlItDoesNot) {
  UiEnvironment env;
  ProgramWindow program(env);
  CParentView* view = program.chooser;
  const QPoint start = program.frame->pos();

  // A control: the close button takes the press; releasing outside it is no click.
  auto* close = FindControl(view, kCloseButtonId);
  PressAt(close, QPoint(10, 10));
  QTest::mouseMove(close, QPoint(40, 30));
  // The first move stays inside the 130 x 40 button and this one leaves it. Neither may move the
  // frame, because the button took the press.
  QTest::mouseMove(close, QPoint(-60, -50));
  ReleaseAt(close, QPoint(-60, -50));
  ProcessEvents();
  EXPECT_EQ(program.frame->pos(), start);
  EXPECT_TRUE(program.frame->isVisible());

  // The free area: the frame follows the pointer.
  PressAt(view, QPoint(300, 100));
  QTest::mouseMove(view, QPoint(320, 130));
  ReleaseAt(view, QPoint(320, 130));
  ProcessEvents();
  // The pointer went from (300, 100) to (320, 130), so the frame must have moved by the
  // difference, (20, 30).
  EXPECT_EQ(program.frame->pos(), start + QPoint(20, 30));
}

TEST(Frame, DeviceChangesReachTheActiveViewOnly) {
  UiEnvironment env;
  ProgramWindow program(env);
  auto* first = new TrivialView(env.context(), program.frame.get());
  auto* second = new TrivialView(env.context(), program.frame.get());
  program.frame->SetActiveView(first);
  program.frame->DeviceChanged();
  // Events are processed before the active view changes, so the first change is delivered while
  // the first view is still active.
  ProcessEvents();
  program.frame->SetActiveView(second);
  program.frame->DeviceChanged();
  program.frame->DeviceChanged();
  ProcessEvents();
  EXPECT_EQ(first->deviceChanges, 1);
  // The two changes sent without processing events in between both arrive; they are not merged
  // into one.
  EXPECT_EQ(second->deviceChanges, 2);
}

// Every close request (the window manager's, the Exit button) asks the active
// view once; only its approval closes the frame, and that close does not ask again.
TEST(Frame, CloseRequestsGoThroughTheActiveViewsClosePath) {
  UiEnvironment env;
  ProgramWindow program(env);
  auto* view = new TrivialView(env.context(), program.frame.get());
  view->show();
  program.frame->SetActiveView(view);
  ProcessEvents();

  view->approve = false;
  // close returns false because the view refused. This is request one, and the click on the Exit
  // button is request two.
  EXPECT_FALSE(program.frame->close());
  ProcessEvents();
  ClickControl(view, kCloseButtonId);
  ProcessEvents();
  EXPECT_EQ(view->closes, 2);
  EXPECT_TRUE(program.frame->isVisible());

  // Approved later (as a view does once its worker has ended).
  view->Approve();
  ASSERT_TRUE(WaitUntil([&] { return !program.frame->isVisible(); }));
  EXPECT_EQ(view->closes, 2);

  // The base path approves at once.
  ProgramWindow second(env);
  // approve keeps its default of true here, so OnClose passes the request to the base class, which
  // closes the frame without a further step.
  auto* other = new TrivialView(env.context(), second.frame.get());
  second.frame->SetActiveView(other);
  second.frame->close();
  ASSERT_TRUE(WaitUntil([&] { return !second.frame->isVisible(); }));
  EXPECT_EQ(other->closes, 1);
}

TEST(Frame, SkipNextClickSwallowsOneLeftPressAnywhereInTheWindow) {
  UiEnvironment env;
  ProgramWindow program(env);
  auto* view = new TrivialView(env.context(), program.frame.get());
  view->show();
  view->raise();
  program.frame->SetActiveView(view);
  ProcessEvents();

  // The right click reaches the view (presses 1) and leaves the flag at 1. The first left click is
  // swallowed: presses stays 1 and the flag drops to 0. The next left click arrives normally and
  // makes presses 2.
  env.data().skipNextClick = 1;
  QTest::mouseClick(view, Qt::RightButton, Qt::NoModifier, QPoint(300, 100));
  EXPECT_EQ(view->presses, 1) << "only a left press is swallowed";
  EXPECT_EQ(env.data().skipNextClick, 1);
  QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, QPoint(300, 100));
  EXPECT_EQ(view->presses, 1);
  EXPECT_EQ(env.data().skipNextClick, 0);
  QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, QPoint(300, 300));
  EXPECT_EQ(view->presses, 2);
}

}  // namespace
}  // namespace zantor::test

#include "frame_test.moc"
