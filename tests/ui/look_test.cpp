// How the four views look, in every state a user meets them in, in both
// languages: no text is cut or elided, and nothing stands across an edge of
// the background picture. The tests also run at 1.5x and 2x (QT_SCALE_FACTOR,
// see CMakeLists.txt), where the screenshots get a scale suffix.
#include <QCheckBox>
#include <QLineEdit>
#include <QTest>
#include <chrono>
#include <filesystem>

#include "core/string_ids.h"
#include "online/net_progress_text.h"
#include "painted_texts.h"
#include "support/online_package.h"
#include "support/server_process.h"
#include "ui/car_file_del_view.h"
#include "ui/function_views.h"
#include "ui/local_update_view.h"
#include "ui/net_update_view.h"
#include "ui_fixture.h"

namespace zantor::test {
namespace {

class LookTest : public ::testing::TestWithParam<Language> {
 protected:
  LookTest() : env_(GetParam()) {}

  QString Text(unsigned id) { return QString::fromStdString(env_.data().LoadString(id)); }

  QImage Art() { return ModuleBitmap(env_.data(), 331).toImage(); }

  void AddMediumWithVehicles() {
    env_.AddMedium("ZT2024000815")
        .AddVehicle("Audi", "V10.00", {"en", "zh"})
        .AddVehicle("Mercedes-Benz", "V21.30", {"en"})
        .AddVehicle("Volvo", "V3.05", {"en"});
  }

  // Both checks on the view as shown, and its screenshot.
  void Check(CParentView* view, QWidget* frame, const std::string& name, const std::string& state) {
    SCOPED_TRACE(name + " " + state);
    view->update();
    ProcessEvents();
    ExpectTextsFit(view);
    ExpectOnFlatArt(view, Art());
    SaveScreenshot(frame, name, state, GetParam());
  }

  // The view with each of `statusIds` as its status line in turn.
  void CheckStatuses(CParentView* view, QWidget* frame, const std::string& name,
                     std::initializer_list<unsigned> statusIds) {
    for (unsigned id : statusIds) {
      view->statusText = Text(id);
      Check(view, frame, name, "status" + std::to_string(id));
    }
  }

  template <class View>
  View* Open(ProgramWindow& program, int buttonId, CParentView* const& slot) {
    ClickControl(program.chooser, buttonId);
    program.frame->activateWindow();
    ProcessEvents();
    return qobject_cast<View*>(slot);
  }

  UiEnvironment env_;
};

TEST_P(LookTest, Chooser) {
  ProgramWindow program(env_);
  Check(program.chooser, program.frame.get(), "look_chooser", "nomedium");

  AddMediumWithVehicles();
  program.frame->DeviceChanged();
  ProcessEvents();
  Check(program.chooser, program.frame.get(), "look_chooser", "medium");

  // The three function buttons stand on one surface.
  const QImage art = Art();
  std::vector<QColor> under;
  for (int id : {kOnlineButtonId, kLocalButtonId, kDeleteButtonId}) {
    const std::optional<QColor> color =
        FlatColor(art, FindControl(program.chooser, id)->geometry());
    ASSERT_TRUE(color.has_value()) << id;
    under.push_back(*color);
  }
  EXPECT_EQ(under[0], under[1]);
  EXPECT_EQ(under[1], under[2]);
}

TEST_P(LookTest, LocalView) {
  AddMediumWithVehicles();
  ProgramWindow program(env_, ProgramFunctionViews());
  auto* view = Open<CLocalUpdateView>(program, kLocalButtonId, program.chooser->localView);
  ASSERT_NE(view, nullptr);
  FindControl<QCheckBox>(view, kLocalSelectAllId)->setChecked(true);
  Check(view, program.frame.get(), "look_local", "idle");
  // The longest figures a card of a few terabytes gives.
  view->requiredText = QLocale().toString(qlonglong{4294967295}) + " KB";
  view->freeText = QLocale().toString(qlonglong{-4294967295}) + " KB";
  view->selectedInfo = "V121.30";
  Check(view, program.frame.get(), "look_local", "figures");
  CheckStatuses(view, program.frame.get(), "look_local", {170, 157, 1402});
}

TEST_P(LookTest, DeleteView) {
  AddMediumWithVehicles();
  ProgramWindow program(env_, ProgramFunctionViews());
  auto* view = Open<CCarFileDelView>(program, kDeleteButtonId, program.chooser->deleteView);
  ASSERT_NE(view, nullptr);
  Check(view, program.frame.get(), "look_delete", "list");
  CheckStatuses(view, program.frame.get(), "look_delete", {170, 209, 210, 211, 1403});
}

TEST_P(LookTest, OnlineView) {
  AddMediumWithVehicles();
  FunctionViews views;
  views.online = [](ViewContext& context, QWidget* frame) -> CParentView* {
    EngineSettings settings;
    settings.host = "127.0.0.1";
    settings.port = 9;  // nothing is asked of the server here
    return new CNetUpdateView(context, frame, settings);
  };
  ProgramWindow program(env_, views);
  auto* view = Open<CNetUpdateView>(program, kOnlineButtonId, program.chooser->onlineView);
  ASSERT_NE(view, nullptr);
  FindControl<QLineEdit>(view, kNetAccountEditId)->setText("anna.lindqvist");
  FindControl<QLineEdit>(view, kNetPasswordEditId)->setText("secret-4711");
  FindControl<QCheckBox>(view, kNetRememberBoxId)->setChecked(true);
  Check(view, program.frame.get(), "look_online", "idle");
  CheckStatuses(view, program.frame.get(), "look_online",
                {170, 189, 193, 194, 198, 203, 212, 1354, 1356});
}

// During a run the status box holds the whole download line, the time left
// included (the waiting words of a stalled server: AStalledServerIsWaitedForInWords).
TEST_P(LookTest, OnlineTransfer) {
  AddMediumWithVehicles();
  const std::filesystem::path packages = env_.folder().path() / "packages";
  std::filesystem::create_directories(packages);
  std::filesystem::create_directories(env_.folder().path() / "program");
  MakePackage(packages, "Audi", "V10.10", "EN", 600'000);
  const std::filesystem::path accounts = env_.folder().path() / "accounts.txt";
  WriteFile(accounts, "anna.lindqvist:secret-4711:*\n");
  ServerProcess server({"--packages", packages.string(), "--accounts", accounts.string(), "--fault",
                        "trickle=100000"});
  ASSERT_TRUE(server.ok()) << server.error();
  FunctionViews views;
  views.online = [&](ViewContext& context, QWidget* frame) -> CParentView* {
    EngineSettings settings;
    settings.host = "127.0.0.1";
    settings.port = static_cast<uint16_t>(server.port());
    settings.baseFolder = (env_.folder().path() / "program").string() + "/";
    settings.attemptPause = std::chrono::milliseconds(10);
    return new CNetUpdateView(context, frame, settings);
  };
  ProgramWindow program(env_, views);
  auto* view = Open<CNetUpdateView>(program, kOnlineButtonId, program.chooser->onlineView);
  ASSERT_NE(view, nullptr);
  FindControl<QLineEdit>(view, kNetAccountEditId)->setText("anna.lindqvist");
  FindControl<QLineEdit>(view, kNetPasswordEditId)->setText("secret-4711");
  // The click that opened the view is swallowed until the view has the focus.
  program.frame->activateWindow();
  ASSERT_TRUE(WaitUntil([&] { return env_.data().skipNextClick == 0; }, 2000));
  ClickControl(view, kNetLoginButtonId);
  ASSERT_TRUE(WaitUntil([&] { return view->state() == ViewState::ListShown; }, 15000))
      << view->statusText.toStdString();
  Check(view, program.frame.get(), "look_online", "list");
  ClickControl(view, kNetUpdateButtonId);
  // The time left, once the rate is steady.
  const QString left = Text(kStringSpaceLeft);
  const QString tail = left.mid(left.indexOf("%1") + 2);
  const QString head = left.left(left.indexOf("%1"));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return tail.isEmpty() ? view->statusText.contains(head) : view->statusText.contains(tail);
      },
      15000))
      << view->statusText.toStdString();
  Check(view, program.frame.get(), "look_online", "transfer");
}

INSTANTIATE_TEST_SUITE_P(Languages, LookTest,
                         ::testing::Values(Language::English, Language::Chinese),
                         [](const auto& info) { return std::string(LanguageTag(info.param)); });

}  // namespace
}  // namespace zantor::test
