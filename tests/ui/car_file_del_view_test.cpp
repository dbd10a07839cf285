// The deletion view, reached through the chooser's button as a user reaches
// it, over real medium folders; the deletion worker runs for real on them.
#include "ui/car_file_del_view.h"

#include <sys/mount.h>

#include <QComboBox>
#include <QImage>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollBar>
#include <QTest>
#include <QTreeWidget>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/messages.h"
#include "core/string_ids.h"
#include "install/run_outcome.h"
#include "support/delete_event_code.h"
#include "support/tmpfs_mount.h"
#include "test_register.h"
#include "ui/bitmap_button.h"
#include "ui/hyper_link.h"
#include "ui/module_resources.h"
#include "ui_fixture.h"

namespace zantor::test {
namespace {

namespace fs = std::filesystem;

// Serials of the two media. The fixture makes the first one, and tests that need a choice or a
// change of medium add the second.
constexpr const char* kFirst = "ZT0001";
constexpr const char* kSecond = "ZT0002";

// Passes every post of the worker on to the view; can hold the worker inside
// the post of one code until released, so a test knows where the run stands.
class HoldingTarget : public DeleteEventSink {
 public:
  void Forward(std::shared_ptr<DeleteEventSink> view) {
    std::lock_guard lock(mutex_);
    view_ = std::move(view);
  }
  void HoldOn(int64_t code) {
    std::lock_guard lock(mutex_);
    holdCode_ = code;
  }
  void Deliver(DeleteEvent event) override {
    const int64_t code = CodeOf(event.kind);
    std::unique_lock lock(mutex_);
    if (view_) view_->Deliver(std::move(event));
    if (holdCode_ && *holdCode_ == code && !releasedForGood_) {
      holdCode_.reset();
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return !held_ || releasedForGood_; });
    }
  }
  bool WaitHeld() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [this] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    cv_.notify_all();
  }
  // No more holding: a test that ends early must not leave the worker waiting.
  void ReleaseForGood() {
    std::lock_guard lock(mutex_);
    releasedForGood_ = true;
    held_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::shared_ptr<DeleteEventSink> view_;
  // Empty means that no hold is armed. The optional leaves every code usable, 0 included.
  std::optional<int64_t> holdCode_;
  bool held_ = false;
  bool releasedForGood_ = false;
};

// One line of the list as the user sees it. The view shows vehicles in lower case and languages in
// upper case, so a medium's "Audi", "V02.00", "en" is expected as audi, V02.00, EN.
struct Row {
  std::string vehicle;
  std::string version;
  std::string language;
  bool checked;
  // Compares the tick too, so one comparison of Rows() checks content, order and marks together.
  bool operator==(const Row&) const = default;
};

// GoogleTest finds this by its name and prints a differing row as, for example, "audi/V02.00/EN
// [x]" instead of its raw bytes.
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.vehicle << "/" << row.version << "/" << row.language << (row.checked ? " [x]" : "");
}

class DeleteViewTest : public ::testing::Test {
 protected:
  explicit DeleteViewTest(Language language = Language::English) : env_(language) {
    // Rows of the first medium, in the inventory's order: 0 audi, 1 and 2
    // benz, 3 the display program.
    env_.AddMedium(kFirst)
        .AddVehicle("Audi", "V02.00", {"en"})
        .AddVehicle("Benz", "V10.00", {"en"})
        .AddVehicle("Benz", "V11.00", {"de"})
        .AddVehicle("TarnisDisplay", "V03.00", {"en"});
  }
  ~DeleteViewTest() override {
    // A test that ended early may have left the worker waiting inside Post. It is let go before
    // the window is taken down.
    hold_->ReleaseForGood();
    program_.reset();
  }

  // The chooser's delete button switches to the view, as a user does.
  // By a click on the chooser's button, or with the keyboard alone.
  void Open(bool byKeyboard = false) {
    FunctionViews views;
    views.deletion = [hold = hold_](ViewContext& context, QWidget* frame) -> CParentView* {
      return new CCarFileDelView(context, frame, hold);
    };
    env_.data().ScanDevices();  // the media found at start-up
    program_ = std::make_unique<ProgramWindow>(env_, views);
    program_->frame->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(program_->frame.get()));
    if (byKeyboard) {
      ProcessEvents();
      ASSERT_EQ(FocusedControl(), std::to_string(kOnlineButtonId));
      PressKey(Qt::Key_Tab);
      PressKey(Qt::Key_Tab);
      ASSERT_EQ(FocusedControl(), std::to_string(kDeleteButtonId));
      PressKey(Qt::Key_Space);
      // No window manager gives the frame the activation back after the splash.
      program_->frame->activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(program_->frame.get()));
    } else {
      ClickControl(program_->chooser, kDeleteButtonId);
    }
    ProcessEvents();
    view_ = qobject_cast<CCarFileDelView*>(program_->chooser->deleteView);
    ASSERT_NE(view_, nullptr);
    hold_->Forward(view_->deleteEvents());
    ASSERT_EQ(program_->frame->GetActiveView(), view_);
    // The view's focus timer ends the swallowing of a press.
    ASSERT_TRUE(WaitUntil([&] { return env_.data().skipNextClick == 0; }));
    box_ = FindControl<QComboBox>(view_, kSerialBoxId);
    list_ = FindControl<QTreeWidget>(view_, kSoftwareListId);
    button_ = FindControl<CBitmapButton>(view_, kDeleteRunButtonId);
    ASSERT_TRUE(box_ && list_ && button_);
  }

  std::vector<Row> Rows() const {
    std::vector<Row> rows;
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
      const QTreeWidgetItem* item = list_->topLevelItem(i);
      // Column 0 carries only the check box; the texts are in columns 1 to 3.
      rows.push_back({item->text(1).toStdString(), item->text(2).toStdString(),
                      item->text(3).toStdString(), item->checkState(0) == Qt::Checked});
    }
    return rows;
  }
  std::vector<std::string> Serials() const {
    std::vector<std::string> serials;
    for (int i = 0; i < box_->count(); ++i) serials.push_back(box_->itemText(i).toStdString());
    return serials;
  }

  // visualRect answers in viewport coordinates, so the point is only right for events sent to
  // list_->viewport(), not to list_ itself.
  QPoint CellCentre(int row, int column) const {
    return list_->visualRect(list_->model()->index(row, column)).center();
  }
  void ClickCell(int row, int column) {
    QTest::mouseClick(list_->viewport(), Qt::LeftButton, Qt::NoModifier, CellCentre(row, column));
  }
  // Ticks a row as a user does: a click on its name.
  void Tick(int row) { ClickCell(row, 1); }

  // The question is asked and answered before this returns, so the answer must be queued first.
  // The deletion itself runs on the worker and may still be going on afterwards; tests wait for
  // its status or its message.
  void PressDelete() {
    ClickControl(view_, kDeleteRunButtonId);
    ProcessEvents();
  }
  // Polls while events are processed, since the status changes only when the view handles the
  // worker's posts. Gives false when the time runs out.
  bool WaitForStatus(unsigned id) {
    return WaitUntil([&] { return view_->statusText == ModuleText(env_.data(), id); });
  }
  // Changing a medium's folder alone does not reach the view; this call reports the change. Tests
  // make the change first and then call it, in some cases from inside an open question.
  void DeviceChanged() {
    program_->frame->DeviceChanged();
    ProcessEvents();
  }

  fs::path LanguageFile(const std::string& serial, const std::string& vehicle,
                        const std::string& version, const std::string& code) {
    return env_.medium(serial).VersionFolder(vehicle, version) / ("cfg_" + code + ".ini");
  }
  // Every file the first medium was made with is still there.
  void ExpectFirstMediumUntouched() {
    for (const auto& [vehicle, version, code] :
         {std::tuple{"Audi", "V02.00", "en"}, std::tuple{"Benz", "V10.00", "en"},
          std::tuple{"Benz", "V11.00", "de"}, std::tuple{"TarnisDisplay", "V03.00", "en"}}) {
      EXPECT_TRUE(fs::exists(LanguageFile(kFirst, vehicle, version, code))) << vehicle << version;
    }
  }
  std::string Str(unsigned id) { return env_.data().LoadString(id); }
  // The short end of a run that did not remove everything.
  std::string SummaryStatus(size_t done, size_t total) {
    return FormatText(Str(kStringDeletedCounts),
                      {std::to_string(done), std::to_string(total), std::to_string(total - done)});
  }
  bool ControlsEnabled() const {
    return box_->isEnabled() && list_->isEnabled() && button_->isEnabled();
  }
  bool ControlsDisabled() const {
    return !box_->isEnabled() && !list_->isEnabled() && !button_->isEnabled();
  }

  // The state right after opening, nothing ticked. Tests copy it and set the marks they expect, so
  // the row numbers given to Tick are indexes into this vector as well.
  const std::vector<Row> kFirstRows = {{"audi", "V02.00", "EN", false},
                                       {"benz", "V10.00", "EN", false},
                                       {"benz", "V11.00", "DE", false},
                                       {"tarnisdisplay", "V03.00", "EN", false}};

  // Declared first and so destroyed last, because the program window is built on it.
  UiEnvironment env_;
  std::shared_ptr<HoldingTarget> hold_ = std::make_shared<HoldingTarget>();
  std::unique_ptr<ProgramWindow> program_;
  // This pointer and the three below own nothing. They point into the window's widgets and are
  // valid from Open until program_ is reset.
  CCarFileDelView* view_ = nullptr;
  QComboBox* box_ = nullptr;
  QTreeWidget* list_ = nullptr;
  CBitmapButton* button_ = nullptr;
};

TEST_F(DeleteViewTest, PreparedWithTheFirstMediumsSoftware) {
  // Added before Open, whose scan then finds both media.
  env_.AddMedium(kSecond).AddVehicle("Ford", "V01.00", {"fr"});
  ASSERT_NO_FATAL_FAILURE(Open());

  EXPECT_EQ(view_->objectName(), "2129");
  EXPECT_EQ(Serials(), (std::vector<std::string>{kFirst, kSecond}));
  EXPECT_EQ(box_->currentText(), kFirst);
  EXPECT_EQ(view_->selectedSerial, kFirst);
  EXPECT_EQ(view_->shownSerial, kFirst);
  EXPECT_EQ(Rows(), kFirstRows);
  EXPECT_TRUE(view_->statusText.isEmpty());
  EXPECT_TRUE(ControlsEnabled());
  EXPECT_TRUE(button_->isVisible());

  // Every control at its place.
  struct Place {
    // Geometry is relative to the parent widget: x, y, width, height.
    int id;
    QRect rect;
  } places[] = {{kSerialBoxId, {100, 210, 150, 20}},
                {kSoftwareListId, {335, 50, 400, 365}},
                {kDeleteRunButtonId, {130, 432, 130, 40}},
                {kCloseButtonId, {521, 435, 130, 40}}};
  for (const Place& place : places) {
    QWidget* control = FindControl(view_, place.id);
    ASSERT_NE(control, nullptr) << place.id;
    EXPECT_EQ(control->geometry(), place.rect) << place.id;
  }
  EXPECT_EQ(button_->text(), ModuleText(env_.data(), 206));
  EXPECT_FALSE(button_->bitmap().isNull());
  const QTreeWidgetItem* header = list_->headerItem();
  // String ids and widths by column, from the check box to the language. The widths add up to 50 +
  // 150 + 100 + 100 = 400, the whole width of the list, so a vertical bar has to take its room
  // from them.
  const unsigned headers[] = {177, 178, 179, 207};
  const int widths[] = {50, 150, 100, 100};
  for (int column = 0; column < 4; ++column) {
    EXPECT_EQ(header->text(column), ModuleText(env_.data(), headers[column])) << column;
    EXPECT_EQ(list_->columnWidth(column), widths[column]) << column;
  }

  // Choosing the other medium shows its software; choosing back, the first's.
  box_->setCurrentIndex(1);
  ProcessEvents();
  EXPECT_EQ(view_->selectedSerial, kSecond);
  EXPECT_EQ(Rows(), (std::vector<Row>{{"ford", "V01.00", "FR", false}}));
  // Going back must give the first medium's rows again, without leftovers of the second.
  box_->setCurrentIndex(0);
  ProcessEvents();
  EXPECT_EQ(Rows(), kFirstRows);
}

TEST_F(DeleteViewTest, ALongListShowsNoEmptyHorizontalBar) {
  // Thirty more vehicles with one language each give 34 rows with the four of the fixture, more
  // than the list can show at once.
  for (int i = 0; i < 30; ++i) {
    env_.medium(kFirst).AddVehicle("Car" + std::to_string(i), "V01.00", {"en"});
  }
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_GT(list_->topLevelItemCount(), 30);
  ProcessEvents();
  // The vertical bar takes room from the columns; they still fit.
  EXPECT_TRUE(list_->verticalScrollBar()->isVisible());
  EXPECT_FALSE(list_->horizontalScrollBar()->isVisible());
}

TEST_F(DeleteViewTest, AClickOnARowInvertsItsBoxOnce) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ClickCell(1, 1);  // the name
  EXPECT_TRUE(Rows()[1].checked);
  // Another column of the same row, so this second click takes the mark off again.
  ClickCell(1, 3);  // the language
  EXPECT_FALSE(Rows()[1].checked);
  // On the box itself: inverted once, not by the box and the row both.
  const QRect box = list_->visualRect(list_->model()->index(2, 0));
  QTest::mouseClick(list_->viewport(), Qt::LeftButton, Qt::NoModifier,
                    QPoint(box.left() + 10, box.center().y()));
  EXPECT_TRUE(Rows()[2].checked);
  // Below the last row: nothing changes.
  const QRect last = list_->visualRect(list_->model()->index(3, 1));
  QTest::mouseClick(list_->viewport(), Qt::LeftButton, Qt::NoModifier,
                    QPoint(last.center().x(), last.bottom() + 40));
  // The space bar ticks the current row.
  list_->setFocus();
  list_->setCurrentItem(list_->topLevelItem(0));
  QTest::keyClick(list_, Qt::Key_Space);
  // Row 1 was clicked twice and is clear again, row 2 was clicked once on its box, and row 0 was
  // ticked by the space bar.
  std::vector<Row> expected = kFirstRows;
  expected[0].checked = true;
  expected[2].checked = true;
  EXPECT_EQ(Rows(), expected);
}

// The display program is listed and can be ticked, but it does not count as something to delete.
// Ticking it alone must end like ticking nothing: no question, no run, no status.
TEST_F(DeleteViewTest, NothingDeletableTickedAsksNothing) {
  struct Case {
    const char* label;
    std::vector<int> ticked;
  } cases[] = {{"nothing ticked", {}}, {"only the display program", {3}}};
  ASSERT_NO_FATAL_FAILURE(Open());
  for (const Case& c : cases) {
    // Both cases share one window, so each must leave the list as it found it.
    for (int row : c.ticked) Tick(row);
    PressDelete();
    EXPECT_TRUE(env_.dialogs.messages.empty()) << c.label;
    EXPECT_FALSE(view_->deleting) << c.label;
    EXPECT_TRUE(ControlsEnabled()) << c.label;
    EXPECT_TRUE(view_->statusText.isEmpty()) << c.label;
    for (int row : c.ticked) Tick(row);  // untick for the next case
  }
  ExpectFirstMediumUntouched();
}

TEST_F(DeleteViewTest, AnsweringNoChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(Open());
  Tick(0);
  Tick(2);
  env_.dialogs.answers.push_back(MessageAnswer::No);
  PressDelete();

  ASSERT_EQ(env_.dialogs.messages.size(), 1u);
  const AskedMessage& asked = env_.dialogs.messages[0];
  // What goes, as the list shows it, and that it cannot be undone.
  EXPECT_EQ(asked.text, FormatText(Str(kStringDeleteQuestion), {"2", kFirst}) +
                            "\n\naudi V02.00, EN\nbenz V11.00, DE\n\n" +
                            Str(kStringCannotBeRestored));
  EXPECT_EQ(asked.caption, Str(kStringAppTitle));
  EXPECT_EQ(asked.buttons, MessageButtons::YesNoDefaultNo);
  EXPECT_EQ(asked.owner, view_);
  // Give a worker every chance to have run.
  QTest::qWait(100);
  ProcessEvents();
  ExpectFirstMediumUntouched();
  std::vector<Row> expected = kFirstRows;
  expected[0].checked = true;
  expected[2].checked = true;
  EXPECT_EQ(Rows(), expected);
  EXPECT_TRUE(view_->statusText.isEmpty());
  EXPECT_TRUE(ControlsEnabled());
}

TEST_F(DeleteViewTest, SuccessDeletesTheTickedRowsAndRebuildsTheListUnticked) {
  env_.AddMedium(kSecond).AddVehicle("Ford", "V01.00", {"fr"});
  ASSERT_NO_FATAL_FAILURE(Open());
  env_.data().deviceSerial = kSecond;  // the view sets it to the medium it deletes on
  Tick(0);
  Tick(2);
  Tick(3);  // the display program: never deleted
  env_.dialogs.answers.push_back(MessageAnswer::Yes);
  PressDelete();
  ASSERT_TRUE(WaitForStatus(210));

  EXPECT_EQ(env_.data().deviceSerial, kFirst);
  EXPECT_FALSE(fs::exists(LanguageFile(kFirst, "Audi", "V02.00", "en")));
  EXPECT_FALSE(fs::exists(LanguageFile(kFirst, "Benz", "V11.00", "de")));
  EXPECT_TRUE(fs::exists(LanguageFile(kFirst, "Benz", "V10.00", "en")));
  EXPECT_TRUE(fs::exists(LanguageFile(kFirst, "TarnisDisplay", "V03.00", "en")));
  // The version whose last language went goes whole, and the vehicle without
  // a version with it; the rest stays.
  EXPECT_FALSE(fs::exists(env_.medium(kFirst).VersionFolder("Audi", "V02.00")));
  EXPECT_TRUE(fs::exists(env_.medium(kFirst).VersionFolder("Benz", "V10.00") / "diag.bin"));
  EXPECT_TRUE(fs::exists(LanguageFile(kSecond, "Ford", "V01.00", "fr")));

  EXPECT_EQ(Rows(), (std::vector<Row>{{"benz", "V10.00", "EN", false},
                                      {"tarnisdisplay", "V03.00", "EN", false}}));
  EXPECT_FALSE(view_->deleting);
  EXPECT_TRUE(ControlsEnabled());
}

TEST_F(DeleteViewTest, KeyboardOnlyDeleteFromTheChooserToTheEndMessage) {
  ASSERT_NO_FATAL_FAILURE(Open(/*byKeyboard=*/true));
  EXPECT_EQ(FocusedControl(), std::to_string(kSoftwareListId));
  ASSERT_EQ(list_->currentIndex().row(), 0);
  PressKey(Qt::Key_Space);
  EXPECT_TRUE(Rows()[0].checked);
  PressKey(Qt::Key_Tab);
  EXPECT_EQ(FocusedControl(), std::to_string(kDeleteRunButtonId));

  env_.dialogs.answers.push_back(MessageAnswer::Yes);
  PressKey(Qt::Key_Space);
  ASSERT_TRUE(WaitForStatus(210));
  ASSERT_TRUE(WaitUntil([&] { return env_.dialogs.messages.size() == 2; }));
  EXPECT_EQ(env_.dialogs.messages[0].buttons, MessageButtons::YesNoDefaultNo);
  const AskedMessage& end = env_.dialogs.messages[1];
  EXPECT_EQ(end.text, FormatText(env_.data().LoadString(kStringDeletedFromCard), {kFirst}) +
                          "\naudi V02.00, EN");
  EXPECT_EQ(end.buttons, MessageButtons::OkEject);
  EXPECT_FALSE(fs::exists(LanguageFile(kFirst, "Audi", "V02.00", "en")));

  // Shift+Tab runs backwards through the list and the box; Back and Exit
  // are last.
  PressKey(Qt::Key_Tab);
  EXPECT_EQ(FocusedControl(), std::to_string(kBackButtonId));
  PressKey(Qt::Key_Tab);
  EXPECT_EQ(FocusedControl(), std::to_string(kCloseButtonId));
  PressKey(Qt::Key_Tab, Qt::ShiftModifier);
  PressKey(Qt::Key_Tab, Qt::ShiftModifier);
  PressKey(Qt::Key_Tab, Qt::ShiftModifier);
  EXPECT_EQ(FocusedControl(), std::to_string(kSoftwareListId));
  PressKey(Qt::Key_Tab, Qt::ShiftModifier);
  EXPECT_EQ(FocusedControl(), std::to_string(kSerialBoxId));
}

TEST_F(DeleteViewTest, AFaultKeepsTheRowsAndTheirMarks) {
  ASSERT_NO_FATAL_FAILURE(Open());
  Tick(0);
  Tick(1);
  // The first item's folder went away behind the view's back.
  fs::remove_all(env_.medium(kFirst).VersionFolder("Audi", "V02.00"));
  env_.dialogs.answers.push_back(MessageAnswer::Yes);
  PressDelete();
  ASSERT_TRUE(WaitUntil([&] { return view_->statusText.toStdString() == SummaryStatus(0, 2); }));

  // The run ended at the fault: the next item was not removed. Both are named.
  ASSERT_EQ(env_.dialogs.messages.size(), 2u);
  EXPECT_EQ(env_.dialogs.messages[1].text,
            FormatText(Str(kStringSomeNotDeleted), {"0", "2"}) +
                "\naudi V02.00, EN: " + Str(kStringCauseFolderUnreadable) +
                "\nbenz V10.00, EN: " + Str(kStringCauseDeletionStopped));
  EXPECT_EQ(env_.dialogs.messages[1].icon, MessageIcon::Error);
  EXPECT_TRUE(fs::exists(LanguageFile(kFirst, "Benz", "V10.00", "en")));
  std::vector<Row> expected = kFirstRows;
  expected[0].checked = true;
  expected[1].checked = true;
  EXPECT_EQ(Rows(), expected);
  EXPECT_FALSE(view_->deleting);
  EXPECT_TRUE(ControlsEnabled());
}

TEST_F(DeleteViewTest, AnotherCardInTheSameSlotMidRunStopsAfterTheCurrentItem) {
  ASSERT_NO_FATAL_FAILURE(Open());
  Tick(0);
  Tick(1);
  Tick(2);
  hold_->HoldOn(DELETE_ITEM_DONE);
  env_.dialogs.answers.push_back(MessageAnswer::Yes);
  PressDelete();
  ASSERT_TRUE(hold_->WaitHeld());
  ProcessEvents();
  EXPECT_TRUE(view_->deleting);
  EXPECT_TRUE(ControlsDisabled());
  EXPECT_EQ(view_->statusText.toStdString(),
            "audi V02.00, EN" + ModuleText(env_.data(), 219).toStdString());

  // The card is swapped for another one in the same reader.
  env_.medium(kFirst).WriteConfig("ZT0009");
  DeviceChanged();
  EXPECT_FALSE(view_->deleting);
  EXPECT_TRUE(ControlsEnabled());
  EXPECT_EQ(view_->shownSerial, "ZT0009");
  hold_->Release();
  // The entries the stop left are named as not tried.
  ASSERT_TRUE(WaitUntil([&] { return view_->statusText.toStdString() == SummaryStatus(1, 3); }));
  ASSERT_EQ(env_.dialogs.messages.size(), 2u);
  EXPECT_EQ(env_.dialogs.messages[1].text,
            FormatText(Str(kStringSomeNotDeleted), {"1", "3"}) +
                "\nbenz V10.00, EN: " + Str(kStringCauseDeletionStopped) +
                "\nbenz V11.00, DE: " + Str(kStringCauseDeletionStopped));

  EXPECT_FALSE(fs::exists(LanguageFile(kFirst, "Audi", "V02.00", "en")));
  EXPECT_TRUE(fs::exists(LanguageFile(kFirst, "Benz", "V10.00", "en")));
  EXPECT_TRUE(fs::exists(LanguageFile(kFirst, "Benz", "V11.00", "de")));
  EXPECT_EQ(Rows(), (std::vector<Row>{kFirstRows[1], kFirstRows[2], kFirstRows[3]}));
  EXPECT_TRUE(ControlsEnabled());
}

TEST_F(DeleteViewTest, PullingTheShownMediumMidRunShowsTheRemainingOne) {
  env_.AddMedium(kSecond).AddVehicle("Ford", "V01.00", {"fr"});
  ASSERT_NO_FATAL_FAILURE(Open());
  Tick(0);
  Tick(1);
  hold_->HoldOn(DELETE_ITEM_DONE);
  env_.dialogs.answers.push_back(MessageAnswer::Yes);
  PressDelete();
  ASSERT_TRUE(hold_->WaitHeld());

  env_.RemoveMedium(kFirst);
  DeviceChanged();
  EXPECT_EQ(Serials(), std::vector<std::string>{kSecond});
  EXPECT_EQ(view_->selectedSerial, kSecond);
  EXPECT_EQ(Rows(), (std::vector<Row>{{"ford", "V01.00", "FR", false}}));
  EXPECT_FALSE(view_->deleting);
  EXPECT_TRUE(ControlsEnabled());
  EXPECT_TRUE(button_->isVisible());
  // The ticks were made on the card that went: the status line says so.
  EXPECT_EQ(view_->statusText.toStdString(),
            FormatText(Str(kStringCardNowTicksCleared), {kSecond}));

  hold_->Release();
  // The run ends on its own (the pulled card's removals cannot be flushed).
  ASSERT_TRUE(WaitUntil([&] { return !view_->deleting && env_.dialogs.messages.size() == 2u; }));
  EXPECT_EQ(view_->statusText.toStdString(), SummaryStatus(1, 2));
  EXPECT_TRUE(fs::exists(LanguageFile(kSecond, "Ford", "V01.00", "fr")));
  EXPECT_EQ(Rows(), (std::vector<Row>{{"ford", "V01.00", "FR", false}}));
  EXPECT_TRUE(ControlsEnabled());
}

// Idle, the card shown goes: the other one's list comes unticked, and the
// status line names the card now shown (and that ticks went, if any).
TEST_F(DeleteViewTest, TheCardChangingUnderTheListIsSaid) {
  env_.AddMedium(kSecond).AddVehicle("Ford", "V01.00", {"fr"});
  env_.AddMedium("ZT0003").AddVehicle("Kia", "V01.00", {"en"});
  ASSERT_NO_FATAL_FAILURE(Open());
  Tick(0);
  env_.RemoveMedium(kFirst);
  DeviceChanged();
  EXPECT_EQ(view_->selectedSerial, kSecond);
  EXPECT_EQ(Rows(), (std::vector<Row>{{"ford", "V01.00", "FR", false}}));
  EXPECT_EQ(view_->statusText.toStdString(),
            FormatText(Str(kStringCardNowTicksCleared), {kSecond}));
  SaveScreenshot(program_->frame.get(), "delete", "card_changed_ticks", env_.language());
  // Nothing ticked: only the card is named.
  env_.RemoveMedium(kSecond);
  DeviceChanged();
  EXPECT_EQ(view_->statusText.toStdString(), FormatText(Str(kStringCardNow), {"ZT0003"}));
}

TEST_F(DeleteViewTest, ASecondMediumPluggedWhileIdleKeepsTheSelection) {
  ASSERT_NO_FATAL_FAILURE(Open());
  Tick(1);
  env_.AddMedium(kSecond).AddVehicle("Ford", "V01.00", {"fr"});
  // The shown medium is still there with the same serial, so the view keeps both the selection and
  // the tick on row 1.
  DeviceChanged();

  EXPECT_EQ(Serials(), (std::vector<std::string>{kFirst, kSecond}));
  EXPECT_EQ(box_->currentText(), kFirst);
  EXPECT_EQ(view_->selectedSerial, kFirst);
  std::vector<Row> expected = kFirstRows;
  expected[1].checked = true;
  EXPECT_EQ(Rows(), expected);
  EXPECT_TRUE(ControlsEnabled());
  EXPECT_TRUE(button_->isVisible());
}

TEST_F(DeleteViewTest, WithoutAMediumTheViewShowsTheNoticeAndOffersNothing) {
  ASSERT_NO_FATAL_FAILURE(Open());
  Tick(0);
  env_.RemoveMedium(kFirst);
  DeviceChanged();

  EXPECT_EQ(box_->count(), 0);
  EXPECT_FALSE(box_->isEnabled());
  EXPECT_EQ(list_->topLevelItemCount(), 0);
  EXPECT_FALSE(list_->isEnabled());
  EXPECT_FALSE(button_->isVisible());
  EXPECT_EQ(view_->selectedSerial, "");
  EXPECT_EQ(view_->statusText, ModuleText(env_.data(), 170));
  // Reads the pixels of the drawn window, because statusText alone would not show that the notice
  // is painted.
  const QImage image = program_->frame->grab().toImage();
  EXPECT_TRUE(ImageHasColor(image, QRect(180, 496, 400, 20), kStatusTextColor));

  // A medium comes back: everything is offered again.
  env_.AddMedium(kSecond).AddVehicle("Ford", "V01.00", {"fr"});
  DeviceChanged();
  EXPECT_EQ(Serials(), std::vector<std::string>{kSecond});
  EXPECT_EQ(Rows(), (std::vector<Row>{{"ford", "V01.00", "FR", false}}));
  EXPECT_TRUE(ControlsEnabled());
  EXPECT_TRUE(button_->isVisible());
  EXPECT_TRUE(view_->statusText.isEmpty());
}

TEST_F(DeleteViewTest, CloseDuringARunWaitsForTheDeletionToEnd) {
  ASSERT_NO_FATAL_FAILURE(Open());
  Tick(0);
  Tick(1);
  hold_->HoldOn(DELETE_ITEM_DONE);
  env_.dialogs.answers.push_back(MessageAnswer::Yes);
  PressDelete();
  ASSERT_TRUE(hold_->WaitHeld());
  // The window manager's close and the Exit button take the same path.
  EXPECT_FALSE(program_->frame->close());
  ProcessEvents();
  ClickControl(view_, kCloseButtonId);
  ProcessEvents();
  EXPECT_TRUE(program_->frame->isVisible());
  EXPECT_TRUE(view_->quitting);
  EXPECT_EQ(view_->statusText.toStdString(), Str(kStringQuittingAfterDeletion));
  hold_->Release();
  ASSERT_TRUE(WaitUntil([&] { return !program_->frame->isVisible(); }, 20000))
      << view_->statusText.toStdString() << " deleting " << view_->deleting;
  // The whole run went, and the process ends without a further box.
  EXPECT_FALSE(fs::exists(LanguageFile(kFirst, "Audi", "V02.00", "en")));
  EXPECT_FALSE(fs::exists(LanguageFile(kFirst, "Benz", "V10.00", "en")));
  EXPECT_EQ(env_.dialogs.messages.size(), 1u);
}

// Back and Escape while idle go to the chooser, and the program goes on; a
// function chosen again gets a fresh view.
TEST_F(DeleteViewTest, BackAndEscapeWhileIdleReturnToTheChooser) {
  ASSERT_NO_FATAL_FAILURE(Open());
  SaveScreenshot(program_->frame.get(), "delete", "back", env_.language());
  for (bool escape : {false, true}) {
    SCOPED_TRACE(escape ? "Escape" : "Back");
    QPointer<CParentView> view = program_->chooser->deleteView;
    ASSERT_FALSE(view.isNull());
    if (escape) {
      EscapeInFrame(program_->frame.get());
    } else {
      ClickControl(view, kBackButtonId);
    }
    ASSERT_TRUE(WaitUntil([&] { return view.isNull(); }));
    EXPECT_EQ(program_->frame->GetActiveView(), program_->chooser);
    EXPECT_TRUE(program_->chooser->isVisible());
    EXPECT_TRUE(program_->chooser->isEnabled());
    EXPECT_TRUE(FindControl(program_->chooser, kCloseButtonId)->isVisible());
    EXPECT_EQ(program_->chooser->deleteView, nullptr);
    EXPECT_TRUE(program_->frame->isVisible());
    // Chosen again: a new view with the card's software.
    ClickControl(program_->chooser, kDeleteButtonId);
    ProcessEvents();
    view_ = qobject_cast<CCarFileDelView*>(program_->chooser->deleteView);
    ASSERT_NE(view_, nullptr);
    hold_->Forward(view_->deleteEvents());
    EXPECT_EQ(program_->frame->GetActiveView(), view_);
    list_ = FindControl<QTreeWidget>(view_, kSoftwareListId);
    EXPECT_EQ(Rows(), kFirstRows);
  }
}

// While a deletion runs, Back and Escape take Exit's path: the program ends
// once the run has.
class DeleteViewBusyTest : public DeleteViewTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DeleteViewBusyTest, BackOrEscapeDuringARunTakeTheClosePath) {
  const bool escape = GetParam();
  ASSERT_NO_FATAL_FAILURE(Open());
  Tick(0);
  Tick(1);
  hold_->HoldOn(DELETE_ITEM_DONE);
  env_.dialogs.answers.push_back(MessageAnswer::Yes);
  PressDelete();
  ASSERT_TRUE(hold_->WaitHeld());
  EXPECT_TRUE(view_->WorkRunning());
  if (escape) {
    EscapeInFrame(program_->frame.get());
  } else {
    ClickControl(view_, kBackButtonId);
  }
  ProcessEvents();
  EXPECT_EQ(program_->frame->GetActiveView(), view_) << "no way back while it runs";
  EXPECT_TRUE(view_->quitting);
  EXPECT_EQ(view_->statusText.toStdString(), Str(kStringQuittingAfterDeletion));
  EXPECT_TRUE(program_->frame->isVisible());
  hold_->Release();
  ASSERT_TRUE(WaitUntil([&] { return !program_->frame->isVisible(); }, 20000));
  EXPECT_FALSE(fs::exists(LanguageFile(kFirst, "Benz", "V10.00", "en")));
}

INSTANTIATE_TEST_SUITE_P(Keys, DeleteViewBusyTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Escape" : "Back"; });

// Keyboard only: Tab runs through every control and out of the list, each
// stop shows that it has the focus, and Space on Delete presses Delete.
TEST_F(DeleteViewTest, EveryTabStopIsAControlThatShowsItsFocus) {
  ASSERT_NO_FATAL_FAILURE(Open(/*byKeyboard=*/true));
  std::vector<std::string> stops{FocusedControl()};
  for (int i = 0; i < 10; ++i) {
    PressKey(Qt::Key_Tab);
    if (FocusedControl() == stops.front()) break;
    stops.push_back(FocusedControl());
  }
  const std::vector<std::string> expected = {
      std::to_string(kSoftwareListId), std::to_string(kDeleteRunButtonId),
      std::to_string(kBackButtonId), std::to_string(kCloseButtonId), std::to_string(kSerialBoxId)};
  EXPECT_EQ(stops, expected);
  // Backwards the same stops, and no other.
  std::vector<std::string> back{FocusedControl()};
  for (int i = 0; i < 10; ++i) {
    PressKey(Qt::Key_Tab, Qt::ShiftModifier);
    if (FocusedControl() == back.front()) break;
    back.push_back(FocusedControl());
  }
  EXPECT_EQ(back.size(), expected.size());
  for (const std::string& stop : back)
    EXPECT_NE(std::find(expected.begin(), expected.end(), stop), expected.end()) << stop;

  // Each stop looks different with the focus than without it.
  for (const std::string& id : expected) {
    SCOPED_TRACE(id);
    QWidget* control = FindControl(view_, std::stoi(id));
    ASSERT_NE(control, nullptr);
    control->setFocus(Qt::TabFocusReason);
    ProcessEvents();
    const QImage focused = control->grab().toImage();
    FindControl(view_, id == std::to_string(kSerialBoxId) ? kSoftwareListId : kSerialBoxId)
        ->setFocus(Qt::TabFocusReason);
    ProcessEvents();
    EXPECT_NE(control->grab().toImage(), focused) << "no visible focus";
  }

  // The list, Space ticks; Tab to Delete, Space presses it.
  FindControl(view_, kSoftwareListId)->setFocus(Qt::TabFocusReason);
  PressKey(Qt::Key_Space);
  ASSERT_TRUE(Rows()[list_->currentIndex().row()].checked);
  PressKey(Qt::Key_Tab);
  ASSERT_EQ(FocusedControl(), std::to_string(kDeleteRunButtonId));
  env_.dialogs.answers.push_back(MessageAnswer::No);
  PressKey(Qt::Key_Space);
  ASSERT_EQ(env_.dialogs.messages.size(), 1u);
  EXPECT_TRUE(Rows()[list_->currentIndex().row()].checked) << "Space went to the list";
}

// The question names at most ten entries, then how many more.
TEST_F(DeleteViewTest, ALongQuestionNamesTenEntriesAndCountsTheRest) {
  Medium& medium = env_.AddMedium("ZT0009");
  for (int i = 0; i < 12; ++i) {
    medium.AddVehicle("Car" + std::string(i < 10 ? "0" : "") + std::to_string(i), "V01.00", {"en"});
  }
  ASSERT_NO_FATAL_FAILURE(Open());
  box_->setCurrentIndex(box_->findText("ZT0009"));
  ProcessEvents();
  ASSERT_EQ(list_->topLevelItemCount(), 12);
  for (int row = 0; row < 12; ++row) Tick(row);
  env_.dialogs.answers.push_back(MessageAnswer::No);
  PressDelete();
  ASSERT_EQ(env_.dialogs.messages.size(), 1u);
  std::string expected = FormatText(Str(kStringDeleteQuestion), {"12", "ZT0009"}) + "\n";
  for (int i = 0; i < 10; ++i) expected += "\ncar0" + std::to_string(i) + " V01.00, EN";
  expected += "\n" + FormatText(Str(kStringAndMore), {"2"}) + "\n\n" + Str(kStringCannotBeRestored);
  EXPECT_EQ(env_.dialogs.messages[0].text, expected);
  EXPECT_EQ(env_.dialogs.messages[0].buttons, MessageButtons::YesNoDefaultNo);
  EXPECT_EQ(env_.dialogs.messages[0].actionCaption, Str(kStringDelete));
  EXPECT_EQ(env_.dialogs.messages[0].cancelCaption, Str(kStringCancel));
  SaveMessageScreenshot(env_.dialogs.messages[0], "delete", "question_long", env_.language());
}

TEST_F(DeleteViewTest, IdleCloseEndsTheProcessAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Open());
  program_->frame->close();
  ProcessEvents();
  EXPECT_FALSE(program_->frame->isVisible());
  EXPECT_TRUE(env_.dialogs.messages.empty());
}

// The question was asked about one card; while it was open that card was
// swapped for another one in the same reader.
TEST_F(DeleteViewTest, ACardSwitchWhileTheQuestionIsOpenDeletesNothing) {
  ASSERT_NO_FATAL_FAILURE(Open());
  Tick(0);
  Tick(1);
  env_.dialogs.onMessage = [this](const AskedMessage&) {
    env_.dialogs.onMessage = nullptr;
    env_.medium(kFirst).WriteConfig("ZT0009");
    DeviceChanged();
  };
  env_.dialogs.answers.push_back(MessageAnswer::Yes);
  PressDelete();
  QTest::qWait(100);
  ProcessEvents();
  ExpectFirstMediumUntouched();
  EXPECT_FALSE(view_->deleting);
  ASSERT_EQ(env_.dialogs.messages.size(), 2u);
  EXPECT_EQ(env_.dialogs.messages[0].text.substr(
                0, FormatText(Str(kStringDeleteQuestion), {"2", kFirst}).size()),
            FormatText(Str(kStringDeleteQuestion), {"2", kFirst}));
  EXPECT_EQ(env_.dialogs.messages[1].text, FormatText(Str(kStringDeleteCardChanged), {kFirst}));
  EXPECT_EQ(env_.dialogs.messages[1].caption, "Error");
  EXPECT_EQ(view_->shownSerial, "ZT0009");
  EXPECT_TRUE(ControlsEnabled());

  // The pulled card: the same.
  env_.dialogs.messages.clear();
  Tick(0);
  env_.dialogs.onMessage = [this](const AskedMessage&) {
    env_.dialogs.onMessage = nullptr;
    env_.RemoveMedium(kFirst);
    DeviceChanged();
  };
  env_.dialogs.answers.push_back(MessageAnswer::Yes);
  PressDelete();
  ProcessEvents();
  ASSERT_EQ(env_.dialogs.messages.size(), 2u);
  EXPECT_EQ(env_.dialogs.messages[1].text, FormatText(Str(kStringDeleteCardChanged), {"ZT0009"}));
  EXPECT_FALSE(view_->deleting);
}

TEST_F(DeleteViewTest, AReadOnlyCardIsRefusedBeforeTheQuestion) {
  TmpfsMount card(4 << 20);
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  const fs::path folder = env_.medium(kFirst).root();
  fs::copy(folder, card.path(), fs::copy_options::recursive);
  fs::remove_all(folder);
  fs::create_directory_symlink(card.path(), folder);
  ASSERT_TRUE(card.RemountReadOnly());
  ASSERT_NO_FATAL_FAILURE(Open());
  Tick(0);
  PressDelete();
  ASSERT_EQ(env_.dialogs.messages.size(), 1u);
  EXPECT_EQ(env_.dialogs.messages[0].text,
            FormatText(Str(kStringNothingDeletable), {kFirst, Str(kStringCauseReadOnly)}));
  EXPECT_EQ(env_.dialogs.messages[0].icon, MessageIcon::Error);
  EXPECT_FALSE(view_->deleting);
  ExpectFirstMediumUntouched();
}

// A file that stays (here a mount point, which not even root can unlink):
// its entry is not deleted, the view names it, the others go.
TEST_F(DeleteViewTest, AnEntryWhoseFilesStayIsNamed) {
  const fs::path busy = LanguageFile(kFirst, "Audi", "V02.00", "en");
  if (mount(busy.c_str(), busy.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount a file (needs root)";
  }
  struct Unmount {
    fs::path path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{busy};
  TestRegister reg(env_.folder().path() / "data");
  ASSERT_NO_FATAL_FAILURE(Open());
  Tick(0);
  Tick(1);
  env_.dialogs.answers.push_back(MessageAnswer::Yes);
  PressDelete();
  ASSERT_TRUE(WaitUntil([&] { return !view_->deleting && env_.dialogs.messages.size() == 2u; }));
  EXPECT_EQ(env_.dialogs.messages[1].text, FormatText(Str(kStringSomeNotDeleted), {"1", "2"}) +
                                               "\naudi V02.00, EN: " + Str(kStringCauseFilesLeft));
  EXPECT_EQ(view_->statusText.toStdString(), SummaryStatus(1, 2));
  EXPECT_TRUE(fs::exists(busy));
  EXPECT_FALSE(fs::exists(LanguageFile(kFirst, "Benz", "V10.00", "en")));
  // The list shows what is on the card: the entry that stayed is still there.
  EXPECT_EQ(Rows().size(), 3u);

  // The service register has both: one deleted, one failed with the same words.
  const std::vector<ServiceRecord> records = reg.Records();
  ASSERT_EQ(records.size(), 2u);
  std::map<std::string, ServiceRecord> byPackage;
  for (const ServiceRecord& r : records) byPackage[r.package] = r;
  const ServiceRecord& deleted = byPackage.at("benz");
  EXPECT_EQ(deleted.result, record_result::kDeleted);
  EXPECT_EQ(deleted.action, record_action::kDelete);
  EXPECT_EQ(deleted.packageVersion, "V10.00");
  EXPECT_EQ(deleted.language, "EN");
  EXPECT_EQ(deleted.serial, kFirst);
  EXPECT_EQ(deleted.cause, "");
  const ServiceRecord& stayed = byPackage.at("audi");
  EXPECT_EQ(stayed.result, record_result::kFailed);
  EXPECT_EQ(stayed.action, record_action::kDelete);
  EXPECT_EQ(stayed.cause, Str(kStringCauseFilesLeft));
}

// The press a user made while the view was being prepared (queued behind the
// preparation) is swallowed; the next one works.
class PressingDuringPreparation : public CCarFileDelView {
 public:
  using CCarFileDelView::CCarFileDelView;
  // The base class prepares first, since the press needs a filled list to aim at. The events are
  // posted, not sent, so they stay in the queue until control returns to the event loop.
  void PrepareView() override {
    CCarFileDelView::PrepareView();
    auto* list = FindControl<QTreeWidget>(this, kSoftwareListId);
    const QPoint at = list->visualRect(list->model()->index(0, 1)).center();
    QWidget* target = list->viewport();
    const QPointF global = target->mapToGlobal(QPointF(at));
    // postEvent takes ownership of the event, so nothing is deleted here. The buttons argument is
    // the state after the event: left is down for the press and no button for the release.
    QCoreApplication::postEvent(
        target, new QMouseEvent(QEvent::MouseButtonPress, QPointF(at), global, Qt::LeftButton,
                                Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(
        target, new QMouseEvent(QEvent::MouseButtonRelease, QPointF(at), global, Qt::LeftButton,
                                Qt::NoButton, Qt::NoModifier));
  }
};

TEST(DeleteViewSwitchTest, APressQueuedWhileThePreparationRanIsSwallowedOnce) {
  UiEnvironment env;
  env.AddMedium(kFirst).AddVehicle("Audi", "V02.00", {"en"});
  FunctionViews views;
  views.deletion = [](ViewContext& context, QWidget* frame) -> CParentView* {
    return new PressingDuringPreparation(context, frame);
  };
  env.data().ScanDevices();
  ProgramWindow program(env, views);
  ClickControl(program.chooser, kDeleteButtonId);
  // Delivers the press and release that were queued during the preparation.
  ProcessEvents();
  auto* list = FindControl<QTreeWidget>(program.chooser->deleteView, kSoftwareListId);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->topLevelItemCount(), 1);
  EXPECT_EQ(list->topLevelItem(0)->checkState(0), Qt::Unchecked) << "the queued press arrived";
  // The count is back at 0, so the swallowing cannot reach the clicks below.
  EXPECT_EQ(env.data().skipNextClick, 0);

  // Presses work again, each one of them.
  const QPoint at = list->visualRect(list->model()->index(0, 1)).center();
  // Two clicks, because a single one would not show whether the following press is swallowed too.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  EXPECT_EQ(list->topLevelItem(0)->checkState(0), Qt::Checked);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  EXPECT_EQ(list->topLevelItem(0)->checkState(0), Qt::Unchecked);
}

TEST(DeleteViewSwitchTest, WithoutAPressTheFocusTimerEndsTheSwallowing) {
  UiEnvironment env;
  env.AddMedium(kFirst).AddVehicle("Audi", "V02.00", {"en"});
  env.data().ScanDevices();
  // Uses the program's own set of views, so the deletion view here has no holding target.
  ProgramWindow program(env, ProgramFunctionViews());
  ClickControl(program.chooser, kDeleteButtonId);
  ASSERT_NE(qobject_cast<CCarFileDelView*>(program.chooser->deleteView), nullptr);
  // Checked before WaitUntil handles more events, because the focus timer then sets it back to 0.
  EXPECT_EQ(env.data().skipNextClick, 1);
  ASSERT_TRUE(WaitUntil([&] { return env.data().skipNextClick == 0; }, 2000));
  auto* list = FindControl<QTreeWidget>(program.chooser->deleteView, kSoftwareListId);
  // The first click after the timer must count, though no press was ever swallowed.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                    list->visualRect(list->model()->index(0, 1)).center());
  EXPECT_EQ(list->topLevelItem(0)->checkState(0), Qt::Checked);
}

// Screenshots in both languages: with a medium, its list and a status line,
// and without a medium.
class DeleteViewLookTest : public DeleteViewTest, public ::testing::WithParamInterface<Language> {
 protected:
  // GetParam is static and its value is set before the fixture is built, so it can already be
  // handed to the base class here.
  DeleteViewLookTest() : DeleteViewTest(GetParam()) {}
};

TEST_P(DeleteViewLookTest, Screenshots) {
  env_.AddMedium(kSecond).AddVehicle("Ford", "V01.00", {"fr"});
  // Thirty vehicles with two languages each add 60 rows. The versions repeat after ten: Vehicle13
  // gets V03.00.
  for (int i = 0; i < 30; ++i) {
    env_.medium(kFirst).AddVehicle("Vehicle" + std::to_string(i),
                                   "V0" + std::to_string(i % 10) + ".00", {"en", "cn"});
  }
  ASSERT_NO_FATAL_FAILURE(Open());
  Tick(0);
  env_.dialogs.answers.push_back(MessageAnswer::Yes);
  PressDelete();
  ASSERT_TRUE(WaitForStatus(210));
  // Marks set after the run, so the picture shows ticked rows together with the status line of the
  // finished deletion.
  Tick(1);
  Tick(3);
  SaveScreenshot(program_->frame.get(), "delete", "list", GetParam());

  // The status line is drawn in the status colour inside its rectangle; the label above
  // the box in black.
  const QImage image = program_->frame->grab().toImage();
  EXPECT_TRUE(ImageHasColor(image, QRect(180, 496, 400, 20), kStatusTextColor));
  EXPECT_TRUE(ImageHasColor(image, QRect(60, 180, 160, 16), Qt::black));

  // Both media have to go; with one left the view would show that one instead of the notice.
  env_.RemoveMedium(kFirst);
  env_.RemoveMedium(kSecond);
  DeviceChanged();
  SaveScreenshot(program_->frame.get(), "delete", "nomedium", GetParam());
}

// Every box the view's own runs may show, with a long serial and long names.
TEST_P(DeleteViewLookTest, MessageScreenshots) {
  env_.AddMedium("ZT2024000815").AddVehicle("Mercedes-Benz", "V10.00", {"en", "cn"});
  env_.RemoveMedium(kFirst);
  ASSERT_NO_FATAL_FAILURE(Open());
  Tick(0);
  Tick(1);
  env_.dialogs.answers.push_back(MessageAnswer::No);
  PressDelete();
  ASSERT_EQ(env_.dialogs.messages.size(), 1u);
  SaveMessageScreenshot(env_.dialogs.messages[0], "delete", "question", GetParam());

  env_.dialogs.onMessage = [this](const AskedMessage&) {
    env_.dialogs.onMessage = nullptr;
    env_.medium("ZT2024000815").WriteConfig("ZT2024000999");
    DeviceChanged();
  };
  env_.dialogs.answers.push_back(MessageAnswer::Yes);
  PressDelete();
  ASSERT_EQ(env_.dialogs.messages.size(), 3u);
  SaveMessageScreenshot(env_.dialogs.messages[2], "delete", "card_changed", GetParam());

  // A run that removes nothing: the entries' folders went behind its back.
  Tick(0);
  Tick(1);
  fs::remove_all(env_.medium("ZT2024000815").VersionFolder("Mercedes-Benz", "V10.00"));
  env_.dialogs.answers.push_back(MessageAnswer::Yes);
  PressDelete();
  ASSERT_TRUE(WaitUntil([&] { return env_.dialogs.messages.size() == 5u; }));
  SaveMessageScreenshot(env_.dialogs.messages[4], "delete", "not_deleted", GetParam());
  SaveScreenshot(program_->frame.get(), "delete", "not_deleted_status", GetParam());
  const AskedMessage readOnly{
      nullptr,
      FormatText(Str(kStringNothingDeletable), {"ZT2024000815", Str(kStringCauseReadOnly)}),
      "Error",
      MessageIcon::Error,
      MessageButtons::Ok,
      MessageAnswer::Ok,
      {}};
  SaveMessageScreenshot(readOnly, "delete", "read_only", GetParam());
}

// Runs each of the two screenshot tests once per language, four runs in all, and puts the
// language's tag into the test name.
INSTANTIATE_TEST_SUITE_P(Languages, DeleteViewLookTest,
                         ::testing::Values(Language::English, Language::Chinese),
                         [](const auto& info) { return std::string(LanguageTag(info.param)); });

}  // namespace
}  // namespace zantor::test
