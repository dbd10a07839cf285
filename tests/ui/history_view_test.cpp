// The history view, reached through the chooser's button as a user reaches
// it, over a real register database; its CSV export against the
// command-line program's.
#include "ui/history_view.h"

#include <QComboBox>
#include <QFileDialog>
#include <QPointer>
#include <QTest>
#include <QTreeWidget>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/service_register.h"
#include "core/string_ids.h"
#include "install/run_outcome.h"
#include "support/exfat_medium.h"
#include "test_register.h"
#include "ui/bitmap_button.h"
#include "ui/check_type_view.h"
#include "ui/dialogs.h"
#include "ui/function_views.h"
#include "ui_fixture.h"

namespace zantor::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kShown = "ZT0000000815";
constexpr const char* kOther = "ZT0000000816";

ServiceRecord Record(const std::string& when, const std::string& serial, const std::string& package,
                     const char* action, const char* result, const std::string& cause = {},
                     const std::string& readBack = "card") {
  ServiceRecord r;
  r.when = when;
  r.host = "bench-pc";
  r.user = "anna";
  r.serial = serial;
  r.versionBefore = "V10.00";
  r.versionAfter = "V10.00";
  r.action = action;
  r.package = package;
  r.packageVersion = "V2.00";
  r.language = "EN";
  r.size = 123456;
  r.sha256 = std::string(64, 'a');
  r.source = "/home/anna/packages";
  r.result = result;
  r.cause = cause;
  r.readBack = readBack;
  return r;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class HistoryViewTest : public ::testing::Test {
 protected:
  explicit HistoryViewTest(Language language = Language::English)
      : env_(language), register_(env_.folder().path() / "data") {
    env_.AddMedium(kShown);
    ServiceRegister reg(register_.path(), std::string());
    // Written out of order: the list sorts by time, newest first.
    for (const ServiceRecord& r :
         {Record("2026-12-30T09:00:00Z", kShown, "audi", record_action::kInstall,
                 record_result::kInstalled),
          Record("2026-12-31T10:15:00Z", kShown, "benz", record_action::kReinstall,
                 record_result::kFailed, "the card is full, \"4 MB\" short", "none"),
          Record("2026-12-31T08:00:00Z", kOther, "citroen", record_action::kInstall,
                 record_result::kInstalled, {}, "cache"),
          Record("2026-12-31T11:30:00Z", kShown, "dacia", record_action::kDelete,
                 record_result::kDeleted, {}, "none")}) {
      EXPECT_TRUE(reg.Add(r)) << reg.error();
    }
  }

  void Open() {
    env_.data().ScanDevices();
    program_ = std::make_unique<ProgramWindow>(env_, ProgramFunctionViews());
    program_->frame->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(program_->frame.get()));
    ClickControl(program_->chooser, kHistoryButtonId);
    ProcessEvents();
    view_ = qobject_cast<CHistoryView*>(program_->chooser->historyView);
    ASSERT_NE(view_, nullptr);
    ASSERT_EQ(program_->frame->GetActiveView(), view_);
    // The view's focus timer ends the swallowing of a press.
    ASSERT_TRUE(WaitUntil([&] { return env_.data().skipNextClick == 0; }));
    list_ = FindControl<QTreeWidget>(view_, kHistoryListId);
    filter_ = FindControl<QComboBox>(view_, kHistoryFilterId);
    ASSERT_TRUE(list_ && filter_);
  }

  // Each row's cells, joined by "|".
  std::vector<std::string> Rows() const {
    std::vector<std::string> rows;
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
      std::string row;
      for (int c = 0; c < list_->columnCount(); ++c) {
        if (c != 0) row += "|";
        row += list_->topLevelItem(i)->text(c).toStdString();
      }
      rows.push_back(row);
    }
    return rows;
  }

  // Chooses the filter entry as a user does: the box's list, then a click.
  void Choose(int index) {
    filter_->setFocus();
    filter_->setCurrentIndex(index);
    ProcessEvents();
  }

  std::string Str(unsigned id) { return env_.data().LoadString(id); }

  // `updatezantor-cli history --csv` over the same register.
  std::string CliCsv(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {std::string(ZANTOR_BIN_DIR) + "/updatezantor-cli", "history",
                                     "--csv"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string out;
    EXPECT_EQ(RunProgram(argv, &out), 0);
    return out;
  }

  UiEnvironment env_;
  TestRegister register_;
  std::unique_ptr<ProgramWindow> program_;
  CHistoryView* view_ = nullptr;
  QTreeWidget* list_ = nullptr;
  QComboBox* filter_ = nullptr;
};

TEST_F(HistoryViewTest, TheChooserPlacesHistoryBesideEjectAndKeepsItsButtons) {
  env_.data().ScanDevices();
  ProgramWindow program(env_, ProgramFunctionViews());
  const std::pair<int, QRect> places[] = {{kOnlineButtonId, QRect(100, 220, 179, 40)},
                                          {kLocalButtonId, QRect(300, 220, 176, 40)},
                                          {kDeleteButtonId, QRect(500, 220, 176, 40)},
                                          {kHistoryButtonId, QRect(241, 435, 130, 40)},
                                          {kChooserEjectButtonId, QRect(381, 435, 130, 40)},
                                          {kCloseButtonId, QRect(521, 435, 130, 40)}};
  for (const auto& [id, rect] : places) {
    QWidget* control = FindControl(program.chooser, id);
    ASSERT_NE(control, nullptr) << id;
    EXPECT_EQ(control->geometry(), rect) << id;
    EXPECT_TRUE(control->isVisible()) << id;
  }
  EXPECT_EQ(FindControl<CBitmapButton>(program.chooser, kHistoryButtonId)->text(),
            QString::fromStdString(Str(kStringHistory)));
  // Without a card the register is still there to read.
  env_.RemoveMedium(kShown);
  program.frame->DeviceChanged();
  ProcessEvents();
  EXPECT_FALSE(FindControl(program.chooser, kOnlineButtonId)->isVisible());
  EXPECT_TRUE(FindControl(program.chooser, kHistoryButtonId)->isVisible());
}

TEST_F(HistoryViewTest, ListsTheShownCardsRecordsNewestFirstOrEveryCards) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_EQ(filter_->count(), 2);
  EXPECT_EQ(filter_->itemText(0).toStdString(), FormatText(Str(kStringHistoryThisCard), {kShown}));
  EXPECT_EQ(filter_->itemText(1).toStdString(), Str(kStringHistoryAllCards));
  EXPECT_FALSE(view_->allCards());
  const std::string benzCause = "the card is full, \"4 MB\" short";
  // Time to the minute, card, action, package, result, check, cause.
  const std::vector<std::string> shown = {
      "2026-12-31 11:30|ZT0000000815|" + Str(kStringActionDelete) + "|dacia V2.00 EN|" +
          Str(kStringOutcomeDeleted) + "||",
      "2026-12-31 10:15|ZT0000000815|" + Str(kStringActionReinstall) + "|benz V2.00 EN|" +
          Str(kStringOutcomeFailed) + "||" + benzCause,
      "2026-12-30 09:00|ZT0000000815|" + Str(kStringActionInstall) + "|audi V2.00 EN|" +
          Str(kStringOutcomeInstalled) + "|" + Str(kStringCheckedOnCard) + "|"};
  EXPECT_EQ(Rows(), shown);
  EXPECT_EQ(view_->shownRecords().size(), 3u);
  // A cut cell shows its whole text when pointed at; the package where it came from.
  EXPECT_EQ(list_->topLevelItem(1)->toolTip(6).toStdString(), benzCause);
  EXPECT_EQ(list_->topLevelItem(1)->toolTip(3).toStdString(),
            "benz V2.00 EN\n" + FormatText(Str(kStringHistorySource), {"/home/anna/packages"}));

  Choose(1);
  EXPECT_TRUE(view_->allCards());
  std::vector<std::string> all = Rows();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], shown[0]);
  EXPECT_EQ(all[1], shown[1]);
  EXPECT_EQ(all[2], "2026-12-31 08:00|ZT0000000816|" + Str(kStringActionInstall) +
                        "|citroen V2.00 EN|" + Str(kStringOutcomeInstalled) + "|" +
                        Str(kStringCheckedInCache) + "|");
  EXPECT_EQ(all[3], shown[2]);
  Choose(0);
  EXPECT_EQ(Rows(), shown);
}

// The file is the command-line program's export of the same records, for
// either choice; the dialog suggests a name that says which.
TEST_F(HistoryViewTest, ExportWritesTheCsvOfTheCommandLine) {
  ASSERT_NO_FATAL_FAILURE(Open());
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "all cards" : "this card");
    Choose(all ? 1 : 0);
    const fs::path file = env_.folder().path() / (all ? "all.csv" : "card.csv");
    env_.dialogs.saveAs.push_back(file.string());
    ClickControl(view_, kHistoryExportButtonId);
    ProcessEvents();
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(ReadAll(file), all ? CliCsv({}) : CliCsv({"--serial", kShown}));
    EXPECT_EQ(
        fs::path(env_.dialogs.saveSuggested).filename().string(),
        all ? "updatezantor-history.csv" : std::string("updatezantor-history-") + kShown + ".csv");
    EXPECT_EQ(env_.dialogs.saveFilter, Str(kStringCsvFiles));
    EXPECT_EQ(view_->statusText.toStdString(),
              FormatText(Str(kStringHistoryExported), {all ? "4" : "3", file.filename().string()}));
    // The register names people and cards: only its owner reads the export.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_TRUE(env_.dialogs.messages.empty());
  // A cancelled dialog writes nothing and says nothing.
  const std::string status = view_->statusText.toStdString();
  ClickControl(view_, kHistoryExportButtonId);
  EXPECT_EQ(view_->statusText.toStdString(), status);
  EXPECT_TRUE(env_.dialogs.messages.empty());
}

// The save dialog counts as an open question, as the boxes do: what waits
// for one waits for it, until it is answered.
TEST_F(HistoryViewTest, TheSaveDialogIsAQuestionUntilItIsAnswered) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const fs::path file = env_.folder().path() / "held.csv";
  env_.dialogs.saveAs.push_back(file.string());
  env_.dialogs.holdOpen = true;
  ClickControl(view_, kHistoryExportButtonId);
  ProcessEvents();
  EXPECT_TRUE(view_->QuestionOpen());
  bool ran = false;
  view_->Deliver([&ran] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_FALSE(fs::exists(file));
  env_.dialogs.holdOpen = false;
  env_.dialogs.AnswerOpen();
  ProcessEvents();
  EXPECT_FALSE(view_->QuestionOpen());
  EXPECT_TRUE(ran);
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(HistoryViewTest, AnExportThatCannotBeWrittenSaysWhereAndWhy) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const fs::path file = env_.folder().path() / "missing" / "out.csv";
  env_.dialogs.saveAs.push_back(file.string());
  ClickControl(view_, kHistoryExportButtonId);
  ASSERT_EQ(env_.dialogs.messages.size(), 1u);
  EXPECT_EQ(env_.dialogs.messages[0].icon, MessageIcon::Error);
  const std::string head = FormatText(Str(kStringHistoryNotExported), {file.string(), ""});
  EXPECT_EQ(env_.dialogs.messages[0].text.substr(0, head.size()), head);
  EXPECT_GT(env_.dialogs.messages[0].text.size(), head.size());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(view_->statusText.isEmpty());
}

// The program's save dialog is window-modal and returns at once, as its
// boxes do: the path comes to the handler once the dialog is closed, and a
// cancelled one gives none.
TEST_F(HistoryViewTest, TheSaveDialogAnswersItsHandlerOnceClosed) {
  QWidget owner;
  owner.show();
  QtDialogs dialogs;
  const fs::path file = env_.folder().path() / "chosen.csv";
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "saved" : "cancelled");
    std::optional<std::string> chosen;
    dialogs.SaveFileAs(&owner, "Export", file.string(), "CSV files (*.csv)",
                       [&](const std::string& path) { chosen = path; });
    EXPECT_FALSE(chosen) << "answered before it was closed";
    QFileDialog* dialog = owner.findChild<QFileDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    if (accept) {
      dialog->selectFile(QString::fromStdString(file.string()));
      static_cast<QDialog*>(dialog)->accept();  // as its Save button does
    } else {
      dialog->reject();
    }
    ASSERT_TRUE(WaitUntil([&] { return chosen.has_value(); }));
    EXPECT_EQ(*chosen, accept ? file.string() : std::string());
    // Deleted once closed, so the next one is found alone.
    ASSERT_TRUE(WaitUntil([&] { return owner.findChild<QFileDialog*>() == nullptr; }));
  }
}

// Back and Escape return to the chooser; History chosen again reads the
// register anew.
TEST_F(HistoryViewTest, BackAndEscapeReturnToTheChooser) {
  ASSERT_NO_FATAL_FAILURE(Open());
  for (bool escape : {false, true}) {
    SCOPED_TRACE(escape ? "Escape" : "Back");
    QPointer<CParentView> view = program_->chooser->historyView;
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
    EXPECT_EQ(program_->chooser->historyView, nullptr);
    EXPECT_EQ(env_.exitCalls, 0);
    ServiceRegister reg(register_.path(), std::string());
    ASSERT_TRUE(reg.Add(Record("2027-01-01T00:0" + std::string(escape ? "2" : "1") + ":00Z", kShown,
                               "ford", record_action::kInstall, record_result::kInstalled)));
    ClickControl(program_->chooser, kHistoryButtonId);
    ProcessEvents();
    view_ = qobject_cast<CHistoryView*>(program_->chooser->historyView);
    ASSERT_NE(view_, nullptr);
    list_ = FindControl<QTreeWidget>(view_, kHistoryListId);
    EXPECT_EQ(list_->topLevelItemCount(), escape ? 5 : 4);
    EXPECT_EQ(list_->topLevelItem(0)->text(3).toStdString(), "ford V2.00 EN");
  }
}

// A shared register that cannot be reached: this PC's records, and the count
// says whose they are.
TEST_F(HistoryViewTest, AnUnreachableSharedRegisterShowsThisPcsRecordsAndSaysSo) {
  FunctionViews views;
  views.history = [this](ViewContext& context, QWidget* frame) -> CParentView* {
    return new CHistoryView(
        context, frame, kShown, register_.path(),
        "postgresql:///register?host=" + (env_.folder().path() / "no-server").string());
  };
  env_.data().ScanDevices();
  ProgramWindow program(env_, views);
  ClickControl(program.chooser, kHistoryButtonId);
  ProcessEvents();
  auto* view = qobject_cast<CHistoryView*>(program.chooser->historyView);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->shownRecords().size(), 3u);
  EXPECT_EQ(FindControl<QTreeWidget>(view, kHistoryListId)->topLevelItemCount(), 3);
  EXPECT_EQ(view->countText().toStdString(), FormatText(Str(kStringHistoryLocalOnly), {"3"}));
  SaveScreenshot(program.frame.get(), "history", "shared_offline", env_.language());
}

class HistoryLookTest : public HistoryViewTest, public ::testing::WithParamInterface<Language> {
 protected:
  HistoryLookTest() : HistoryViewTest(GetParam()) {}
};

TEST_P(HistoryLookTest, Screenshots) {
  {
    env_.data().ScanDevices();
    ProgramWindow program(env_, ProgramFunctionViews());
    SaveScreenshot(program.frame.get(), "chooser", "with_history", GetParam());
    env_.RemoveMedium(kShown);
    program.frame->DeviceChanged();
    ProcessEvents();
    SaveScreenshot(program.frame.get(), "chooser", "history_without_card", GetParam());
  }
  ASSERT_NO_FATAL_FAILURE(Open());
  // Without a card only "All cards" is offered.
  ASSERT_EQ(filter_->count(), 1);
  EXPECT_TRUE(view_->allCards());
  EXPECT_EQ(view_->shownRecords().size(), 4u);
  SaveScreenshot(program_->frame.get(), "history", "without_card", GetParam());
  ClickControl(view_, kBackButtonId);
  ASSERT_TRUE(WaitUntil([&] { return program_->chooser->historyView == nullptr; }));
  env_.AddMedium(kShown);
  program_->frame->DeviceChanged();
  ProcessEvents();
  ClickControl(program_->chooser, kHistoryButtonId);
  ProcessEvents();
  view_ = qobject_cast<CHistoryView*>(program_->chooser->historyView);
  ASSERT_NE(view_, nullptr);
  filter_ = FindControl<QComboBox>(view_, kHistoryFilterId);
  SaveScreenshot(program_->frame.get(), "history", "card", GetParam());
  Choose(1);
  const fs::path file = env_.folder().path() / "records.csv";
  env_.dialogs.saveAs.push_back(file.string());
  ClickControl(view_, kHistoryExportButtonId);
  SaveScreenshot(program_->frame.get(), "history", "exported", GetParam());
}

INSTANTIATE_TEST_SUITE_P(Languages, HistoryLookTest,
                         ::testing::Values(Language::English, Language::Chinese),
                         [](const auto& info) { return std::string(LanguageTag(info.param)); });

}  // namespace
}  // namespace zantor::test
