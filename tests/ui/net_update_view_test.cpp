// The online update view against the real updatezantor-server on 127.0.0.1,
// with media in temporary folders and packages built by the package writer.
#include "ui/net_update_view.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>
#include <QToolTip>
#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "core/medium_journal.h"
#include "core/messages.h"
#include "core/size_text.h"
#include "core/string_ids.h"
#include "install/run_outcome.h"
#include "online/download_cache_record.h"
#include "online/failure_reason.h"
#include "online/net_progress_text.h"
#include "painted_texts.h"
#include "platform/volume.h"
#include "support/exfat_medium.h"
#include "support/mount.h"
#include "support/online_package.h"
#include "support/server_process.h"
#include "support/squid_proxy.h"
#include "support/tmpfs_mount.h"
#include "test_register.h"
#include "ui/bitmap_button.h"
#include "ui/function_views.h"
#include "ui_fixture.h"

namespace zantor::test {
namespace {

constexpr const char* kUser = "anna";

// The status line keeps a figure and its unit together with a no-break
// space, and a rate's "/s" with a word joiner.
QString Plain(QString text) {
  return text.replace(QChar(0x00A0), QLatin1Char(' ')).remove(QChar(0x2060));
}
constexpr const char* kPassword = "secret-1";
constexpr const char* kSerialA = "ZT0000000001";
constexpr const char* kSerialB = "ZT0000000002";

class NetUpdateViewTest : public ::testing::Test {
 protected:
  explicit NetUpdateViewTest(Language language = Language::English) : env(language) {}

  void SetUp() override {
    packages = env.folder().path() / "packages";
    program = env.folder().path() / "program";
    std::filesystem::create_directories(packages);
    std::filesystem::create_directories(program);
    accounts = env.folder().path() / "accounts.txt";
    WriteFile(accounts, std::string(kUser) + ":" + kPassword + ":*\n");
    env.AddMedium(kSerialA).AddVehicle("Audi", "V1.00", {"en"}).AddVehicle("Benz", "V9.00", {"en"});
  }

  void StartServer(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--packages", packages.string(), "--accounts",
                                     accounts.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    server = std::make_unique<ServerProcess>(args);
    ASSERT_TRUE(server->ok()) << server->error();
  }

  EngineSettings Settings() const {
    EngineSettings settings;
    settings.host = "127.0.0.1";
    settings.port = server ? static_cast<uint16_t>(server->port()) : 9;
    if (portOverride != 0) settings.port = portOverride;
    settings.baseFolder = program.string() + "/";
    settings.codePage = 1252;
    settings.stallTime = stallTime;
    settings.attemptPause = std::chrono::milliseconds(10);
    return settings;
  }

  // Delivered straight to the view, as a worker would.
  void Send(OnlineEvent event) { view_->events()->Deliver(std::move(event)); }
  // The event of a row's status (ITEM_*).
  static OnlineEvent ItemEvent(int64_t code, int64_t row) {
    switch (code) {
      case ITEM_INSTALLING:
        return InstallEvent{InstallEvent::Kind::kStarted, row};
      case ITEM_INSTALLED:
        return InstallEvent{InstallEvent::Kind::kInstalled, row};
      case ITEM_INSTALL_FAILED:
        return InstallEvent{InstallEvent::Kind::kFailed, row};
      case ITEM_DOWNLOAD_FAILED:
        return DownloadEvent{DownloadEvent::Kind::kFailed, row};
      case ITEM_ALREADY_DOWNLOADED:
        return DownloadEvent{DownloadEvent::Kind::kAlreadyDownloaded, row};
      case ITEM_DOWNLOADED:
        return DownloadEvent{DownloadEvent::Kind::kDownloaded, row};
      default:
        return DownloadEvent{DownloadEvent::Kind::kStarted, row};
    }
  }

  // The frame and chooser; button 2226 switches to the view.
  CNetUpdateView* OpenView() {
    FunctionViews views;
    views.online = [this](ViewContext& context, QWidget* frame) -> CParentView* {
      return new CNetUpdateView(context, frame, Settings());
    };
    window = std::make_unique<ProgramWindow>(env, views);
    ClickControl(window->chooser, kOnlineButtonId);
    // The offscreen platform has no window manager to give the frame the
    // activation back once the splash window is gone.
    window->frame->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window->frame.get()));
    ProcessEvents();
    auto* view = qobject_cast<CNetUpdateView*>(window->chooser->onlineView);
    EXPECT_NE(view, nullptr);
    // The view took the focus: its timer lets clicks through again.
    EXPECT_TRUE(WaitUntil([&] { return env.data().skipNextClick == 0; }, 2000));
    return view;
  }

  template <class T = QWidget>
  T* Control(int id) {
    T* control = FindControl<T>(view_, id);
    EXPECT_NE(control, nullptr) << id;
    return control;
  }

  void TypeAccount(const std::string& user, const std::string& password) {
    auto* account = Control<QLineEdit>(kNetAccountEditId);
    auto* secret = Control<QLineEdit>(kNetPasswordEditId);
    account->clear();
    secret->clear();
    QTest::keyClicks(account, QString::fromStdString(user));
    QTest::keyClicks(secret, QString::fromStdString(password));
  }

  // Types the test account and clicks Log In.
  void LogIn() {
    TypeAccount(kUser, kPassword);
    ClickControl(view_, kNetLoginButtonId);
  }

  // Logs in and waits for the merged list and the sizes of its packages.
  void LoginToList() {
    LogIn();
    ASSERT_TRUE(WaitUntil([&] { return view_->state() == ViewState::ListShown; }, 15000))
        << view_->statusText.toStdString();
    ASSERT_TRUE(WaitUntil([&] { return !view_->AskingSizes(); }, 15000));
  }

  bool WaitState(ViewState state, int timeoutMs = 20000) {
    return WaitUntil([&] { return view_->state() == state; }, timeoutMs);
  }

  QString Text(unsigned id) { return QString::fromStdString(env.data().LoadString(id)); }

  // The retry question naming each failed package ("audi V1.10 EN") with its
  // cause and the attempts made.
  std::string RetryQuestion(const std::vector<std::array<std::string, 3>>& failed) {
    std::string lines;
    for (const auto& [package, cause, attempts] : failed) {
      if (!lines.empty()) lines += "\n";
      lines +=
          FormatText(env.data().LoadString(kStringDownloadFailedAfter), {package, cause, attempts});
    }
    return FormatText(env.data().LoadString(kStringRetryDownloads), {lines});
  }
  std::string NotAPackageRetry() {
    return RetryQuestion({{"audi V1.10 EN", env.data().LoadString(kStringNotAPackage), "3"}});
  }

  // Each new status text that row `row` shows, in order.
  // Records the row's status steps; "45% Installing" counts as the step
  // "Installing", and its percentages go to percents if given.
  void RecordStatusSteps(int row, std::vector<QString>& steps,
                         std::vector<QString>* percents = nullptr) {
    QObject::connect(List(), &QTreeWidget::itemChanged, view_,
                     [this, row, &steps, percents](QTreeWidgetItem* item, int column) {
                       if (column != 5 || List()->indexOfTopLevelItem(item) != row) return;
                       QString step = item->text(5);
                       static const QRegularExpression percent("^[0-9]{1,3}% ");
                       if (percent.match(step).hasMatch()) {
                         if (percents != nullptr) percents->push_back(step);
                         step.remove(percent);
                       }
                       if (!step.isEmpty() && (steps.empty() || steps.back() != step))
                         steps.push_back(step);
                     });
  }

  int RowOf(const std::string& name, const std::string& language) const {
    const auto& rows = view_->table().rows();
    for (size_t r = 0; r < rows.size(); ++r) {
      if (rows[r].name == name && rows[r].language == language) return static_cast<int>(r);
    }
    return -1;
  }

  QTreeWidget* List() { return Control<QTreeWidget>(kNetSoftwareTableId); }

  // Ticks exactly the rows named.
  void TickOnly(const std::vector<int>& rows) {
    auto* list = List();
    for (int r = 0; r < list->topLevelItemCount(); ++r) {
      const bool want = std::find(rows.begin(), rows.end(), r) != rows.end();
      if ((list->topLevelItem(r)->checkState(0) == Qt::Checked) != want) ClickRow(r, 2);
    }
  }

  void ClickRow(int row, int column) {
    auto* list = List();
    QTreeWidgetItem* item = list->topLevelItem(row);
    ASSERT_NE(item, nullptr);
    list->scrollToItem(item);
    const QRect cell = list->visualItemRect(item);
    const int x = list->header()->sectionViewportPosition(column) +
                  (column == 0 ? 12 : list->columnWidth(column) / 2);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(x, cell.center().y()));
  }

  bool Visible(int id) { return Control(id)->isVisible(); }
  bool Enabled(int id) { return Control(id)->isEnabled(); }

  UiEnvironment env;
  uint16_t portOverride = 0;  // another server than `server`
  std::chrono::seconds stallTime{2};
  std::filesystem::path packages;
  std::filesystem::path program;
  std::filesystem::path accounts;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<ProgramWindow> window;
  CNetUpdateView* view_ = nullptr;
};

// ---- Before login ---------------------------------------------------------

TEST_F(NetUpdateViewTest, ControlsSitWhereTheyBelongWithTheirLimits) {
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  struct Place {
    int id;
    QRect rect;
  };
  const Place places[] = {
      {kNetAccountEditId, {550, 80, 150, 25}},   {kNetPasswordEditId, {550, 120, 150, 25}},
      {kSerialBoxId, {550, 210, 150, 20}},       {kNetStatusFrameId, {460, 250, 270, 165}},
      {kNetSoftwareTableId, {27, 50, 430, 365}}, {kNetLoginButtonId, {130, 432, 130, 40}},
      {kNetUpdateButtonId, {130, 432, 130, 40}}, {kProgressBarId, {100, 490, 580, 20}},
  };
  for (const Place& place : places)
    EXPECT_EQ(Control(place.id)->geometry(), place.rect) << place.id;
  // The check box is as large as the style draws it and ends with the edits.
  const QRect remember = Control(kNetRememberBoxId)->geometry();
  EXPECT_EQ(remember.top(), 150);
  EXPECT_EQ(remember.right(), 699);
  EXPECT_GE(remember.width(), 13);

  auto* account = Control<QLineEdit>(kNetAccountEditId);
  auto* password = Control<QLineEdit>(kNetPasswordEditId);
  EXPECT_EQ(account->maxLength(), 64);
  EXPECT_EQ(password->maxLength(), 48);
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(account->alignment() & Qt::AlignHCenter);

  auto* list = List();
  const unsigned headers[] = {177, 178, 207, 179, 180, 181};
  ASSERT_EQ(list->columnCount(), 6);
  // Every heading fits its column, and the columns fit the list (beside its
  // vertical scroll bar when the rows need one): no horizontal one.
  int total = 0;
  for (int c = 0; c < 6; ++c) {
    EXPECT_EQ(list->headerItem()->text(c), Text(headers[c])) << c;
    EXPECT_GE(list->columnWidth(c), list->header()->sectionSizeHint(c)) << c;
    total += list->columnWidth(c);
  }
  EXPECT_LE(total, list->width() - 2 * list->frameWidth());
  EXPECT_LE(total, list->viewport()->width());

  // Idle: login shown, update and progress hidden; row 0 is the device software.
  EXPECT_EQ(view_->state(), ViewState::Idle);
  EXPECT_TRUE(Visible(kNetLoginButtonId));
  EXPECT_FALSE(Visible(kNetUpdateButtonId));
  EXPECT_FALSE(Visible(kProgressBarId));
  ASSERT_GE(view_->table().size(), 3u);
  EXPECT_EQ(view_->table().rows()[0].name, "zuvuvodora");
  EXPECT_EQ(Control<QComboBox>(kSerialBoxId)->currentText(), kSerialA);
  EXPECT_EQ(env.data().deviceSerial, kSerialA);
}

TEST_F(NetUpdateViewTest, FocusClearsTheSwallowedClickSoon) {
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  view_->setFocus();
  env.data().skipNextClick = 1;
  QFocusEvent focus(QEvent::FocusIn);
  QCoreApplication::sendEvent(view_, &focus);
  EXPECT_TRUE(WaitUntil([&] { return env.data().skipNextClick == 0; }, 1000));
}

struct InputCase {
  const char* name;
  const char* user;
  const char* password;
  unsigned message;  // 0: accepted
  int focused;
};

class NetUpdateInputTest : public NetUpdateViewTest,
                           public ::testing::WithParamInterface<InputCase> {};

TEST_P(NetUpdateInputTest, RefusesBadInputWithoutARequest) {
  const InputCase& c = GetParam();
  StartServer();
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  TypeAccount(c.user, c.password);
  ClickControl(view_, kNetLoginButtonId);
  ProcessEvents();
  if (c.message == 0) {
    EXPECT_TRUE(env.dialogs.messages.empty());
    ASSERT_TRUE(WaitUntil([&] { return server->log().find("login") != std::string::npos; }))
        << server->log();
    return;
  }
  ASSERT_EQ(env.dialogs.messages.size(), 1u);
  EXPECT_EQ(env.dialogs.messages[0].text, env.data().LoadString(c.message));
  EXPECT_EQ(env.dialogs.messages[0].caption, "Error");
  EXPECT_EQ(env.dialogs.messages[0].icon, MessageIcon::Error);
  EXPECT_EQ(QApplication::focusWidget(), Control(c.focused));
  EXPECT_EQ(view_->state(), ViewState::Idle);
  // No worker was started, so nothing can reach the server later.
  EXPECT_TRUE(view_->engine().AllWorkersEnded());
  EXPECT_EQ(server->log().find("login"), std::string::npos) << server->log();
}

const InputCase kInputCases[] = {
    {"EmptyUser", "", "secret-1", 172, kNetAccountEditId},
    {"FiveCharacterPassword", "anna", "12345", 173, kNetPasswordEditId},
    {"SixCharacterPassword", "anna", "123456", 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Input, NetUpdateInputTest, ::testing::ValuesIn(kInputCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Login ------------------------------------------------------------------

// "Remember me" shows whether a password is kept for the name shown; an
// account file of the older form loses its password (this environment has no
// keyring) and the view says so once; ticked without a keyring, the user is
// told that only the name was kept.
TEST_F(NetUpdateViewTest, RememberMeShowsWhatIsKeptAndSaysWhatItDid) {
  const std::filesystem::path cookie = env.folder().path() / "account" / "cookie.dat";
  WriteFile(cookie, std::string(kUser) + "\r\n" + kPassword);  // the older form
  env.data().LoadAccount();
  EXPECT_EQ(ReadFile(cookie), std::string(kUser) + "\r\n") << "the password left the file";
  MakePackage(packages, "Audi", "V1.10", "EN");
  StartServer();
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  auto* remember = Control<QCheckBox>(kNetRememberBoxId);
  EXPECT_FALSE(remember->isChecked()) << "no password is kept for the name shown";
  EXPECT_EQ(Control<QLineEdit>(kNetAccountEditId)->text(), kUser);
  EXPECT_EQ(Control<QLineEdit>(kNetPasswordEditId)->text(), "");
  ASSERT_EQ(env.dialogs.messages.size(), 1u);
  EXPECT_EQ(env.dialogs.messages[0].text, env.data().LoadString(kStringCookiePasswordRemoved));
  EXPECT_EQ(env.dialogs.messages[0].icon, MessageIcon::Warning);
  SaveMessageScreenshot(env.dialogs.messages[0], "online", "clear_password_removed",
                        env.language());
  env.dialogs.messages.clear();

  TypeAccount(kUser, kPassword);
  remember->setChecked(false);
  ClickControl(view_, kNetLoginButtonId);
  ASSERT_TRUE(WaitState(ViewState::ListShown)) << view_->statusText.toStdString();
  EXPECT_EQ(ReadFile(cookie), std::string(kUser) + "\r\n");
  EXPECT_TRUE(env.dialogs.messages.empty()) << "told once";

  // The next start shows the box unticked; ticked, the login says the password
  // was not remembered, once.
  window.reset();
  env.data().password.clear();
  env.data().LoadAccount();
  EXPECT_EQ(env.data().password, "");
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  remember = Control<QCheckBox>(kNetRememberBoxId);
  EXPECT_FALSE(remember->isChecked());
  TypeAccount(kUser, kPassword);
  remember->setChecked(true);
  ClickControl(view_, kNetLoginButtonId);
  ASSERT_TRUE(WaitState(ViewState::ListShown)) << view_->statusText.toStdString();
  ASSERT_EQ(env.dialogs.messages.size(), 1u);
  EXPECT_EQ(env.dialogs.messages[0].text, env.data().LoadString(kStringPasswordNotRemembered));
  EXPECT_EQ(env.dialogs.messages[0].caption, env.data().LoadString(kStringRememberMe));
  EXPECT_EQ(env.dialogs.messages[0].icon, MessageIcon::Warning);
  SaveMessageScreenshot(env.dialogs.messages[0], "online", "password_not_remembered",
                        env.language());
  EXPECT_EQ(ReadFile(cookie), std::string(kUser) + "\r\n");
  EXPECT_EQ(ReadFile(cookie).find(kPassword), std::string::npos);
}

TEST_F(NetUpdateViewTest, RefusedLoginShowsItsStatusAndReturnsToIdle) {
  StartServer({"--fault", "refuse-login"});
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  LogIn();
  EXPECT_EQ(view_->state(), ViewState::LoggingIn);
  EXPECT_FALSE(Enabled(kNetLoginButtonId));
  EXPECT_FALSE(Enabled(kNetAccountEditId));
  EXPECT_FALSE(Enabled(kSerialBoxId));
  ASSERT_TRUE(WaitState(ViewState::Idle));
  EXPECT_EQ(view_->statusText, Text(kStringLoginRefused));
  for (int id :
       {kNetAccountEditId, kNetPasswordEditId, kNetRememberBoxId, kSerialBoxId, kNetLoginButtonId})
    EXPECT_TRUE(Enabled(id)) << id;
  EXPECT_TRUE(Visible(kNetLoginButtonId));
  // Ready to type the password again, not on Exit.
  ProcessEvents();
  auto* password = Control<QLineEdit>(kNetPasswordEditId);
  EXPECT_EQ(view_->window()->focusWidget(), password);
  EXPECT_TRUE(password->hasSelectedText());
  EXPECT_EQ(password->selectedText(), password->text());
}

// The process's proxy variables for one test; the old values come back after.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name : {"http_proxy", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("http_proxy", ("http://" + proxy).c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class NetUpdateFailureWords : public NetUpdateViewTest,
                              public ::testing::WithParamInterface<Language> {
 protected:
  NetUpdateFailureWords() : NetUpdateViewTest(GetParam()) {}
  std::string Load(unsigned id) { return env.data().LoadString(id); }
};

// A login in the clear to a server the user chose says so in the status
// line while it runs, once; the next login says only that it logs in.
TEST_P(NetUpdateFailureWords, APlainHttpLoginToAChosenServerSaysSoOnce) {
  StartServer();
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  const std::string notice =
      FormatText(Load(kStringPlainHttpPassword), {"127.0.0.1:" + std::to_string(server->port())});
  LogIn();
  EXPECT_EQ(view_->statusText.toStdString(), notice);
  if (GetParam() == Language::English) {
    EXPECT_EQ(notice, "The password goes unencrypted (plain HTTP) to 127.0.0.1:" +
                          std::to_string(server->port()) + ".");
  }
  SaveScreenshot(window->frame.get(), "online", "clear_login", GetParam());
  // The empty list ends the login with its own text.
  ASSERT_TRUE(WaitUntil([&] { return view_->statusText == Text(kStringListReceived); }, 15000))
      << view_->statusText.toStdString();
  ASSERT_EQ(view_->state(), ViewState::Idle);
  LogIn();
  EXPECT_EQ(view_->statusText, Text(kStringLoggingIn));
  ASSERT_TRUE(WaitUntil([&] { return view_->statusText == Text(kStringListReceived); }, 15000))
      << view_->statusText.toStdString();
}

// A proxy that refuses a GET with a body is named with its status, in the
// module's words; "Login refused" is not said, and the server saw nothing.
TEST_P(NetUpdateFailureWords, AProxyThatRefusesBodiesIsNamedWithItsStatus) {
  SquidProxy proxy(SquidProxy::Mode::kDefaults);
  if (!proxy.ok()) GTEST_SKIP() << proxy.skipReason();
  StartServer();
  ProxyEnvironment through(proxy.address());
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  LogIn();
  ASSERT_TRUE(WaitState(ViewState::Idle));
  const std::string proxyWords = FormatText(Load(kStringTheProxy), {proxy.address()});
  const std::string expected =
      FormatText(Load(kStringCannotLogIn),
                 {FormatText(Load(kStringGetWithoutBody), {proxyWords, "411 Length Required"})});
  EXPECT_EQ(view_->statusText.toStdString(), expected);
  EXPECT_EQ(view_->statusText.indexOf(Text(kStringLoginRefused)), -1);
  if (GetParam() == Language::English) {
    EXPECT_EQ(expected, "Cannot log in: the proxy " + proxy.address() +
                            " answered 411 Length Required; it must let GET requests carry a "
                            "body.");
  }
  EXPECT_EQ(server->log().find("login"), std::string::npos) << server->log();
  EXPECT_TRUE(Enabled(kNetLoginButtonId));
  SaveScreenshot(window->frame.get(), "online", "proxy_411", GetParam());
}

// A server that answers a download with another package: the package is
// refused on every attempt, and the end message says why in the module's words.
TEST_P(NetUpdateFailureWords, AnotherPackageThanTheOneAskedForIsRefusedAndNamed) {
  MakePackage(packages, "Audi", "V1.10", "EN");
  MakePackage(packages, "Citroen", "V1.00", "EN");
  StartServer({"--fault", "wrong-package"});
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  LoginToList();
  TickOnly({RowOf("audi", "EN")});
  env.dialogs.answers = {MessageAnswer::No};  // no retry
  ClickControl(view_, kNetUpdateButtonId);
  ASSERT_TRUE(WaitUntil([&] { return env.dialogs.messages.size() >= 2; }, 30000));
  const std::string why =
      FormatText(Load(kStringWrongPackage), {"audi V1.10 (EN)", "Citroen V1.00"});
  // The question names the package with its cause.
  EXPECT_EQ(env.dialogs.messages[0].text, RetryQuestion({{"audi V1.10 EN", why, "3"}}));
  SaveMessageScreenshot(env.dialogs.messages[0], "online", "retry_question", GetParam());
  const std::string expected = FormatText(Load(kStringSomeNotInstalled), {"0", "1"}) +
                               "\naudi V1.10 EN: " + Load(kStringCauseDownloadFailed) + " (" + why +
                               ")";
  EXPECT_EQ(env.dialogs.messages[1].text, expected);
  EXPECT_FALSE(
      std::filesystem::exists(env.medium(kSerialA).VelmoraFolder() / "Vehicles" / "Citroen"));
  EXPECT_FALSE(std::filesystem::exists(env.medium(kSerialA).VelmoraFolder() / "Vehicles" / "Audi" /
                                       "V1.10"));
  SaveMessageScreenshot(env.dialogs.messages[1], "online", "another_package", GetParam());
}

// A list cut short names the server and what went wrong, as a list failure.
TEST_P(NetUpdateFailureWords, ACutListNamesTheServer) {
  StartServer({"--fault", "cut-list"});
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  LogIn();
  ASSERT_TRUE(WaitState(ViewState::Idle));
  const std::string named =
      FormatText(Load(kStringTheServer), {"127.0.0.1:" + std::to_string(server->port())});
  EXPECT_EQ(view_->statusText.toStdString(),
            FormatText(Load(kStringCannotGetList), {FormatText(Load(kStringReplyCut), {named})}));
  SaveScreenshot(window->frame.get(), "online", "list_cut", GetParam());
}

// The download worker's unexpected end ends the run with a cause for every
// package it had not finished, not with a bare "cannot reach the server".
TEST_P(NetUpdateFailureWords, AFaultOfTheDownloadWorkerEndsTheRunWithItsCause) {
  MakePackage(packages, "Audi", "V1.10", "EN", 400'000);
  StartServer({"--fault", "trickle=100000"});
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  LoginToList();
  TickOnly({RowOf("audi", "EN")});
  ClickControl(view_, kNetUpdateButtonId);
  ASSERT_TRUE(WaitState(ViewState::Transferring));
  Send(DownloadEvent{DownloadEvent::Kind::kFault});
  ASSERT_TRUE(WaitUntil([&] { return !env.dialogs.messages.empty(); }, 10000));
  EXPECT_EQ(env.dialogs.messages[0].text, FormatText(Load(kStringSomeNotInstalled), {"0", "1"}) +
                                              "\naudi V1.10 EN: " + Load(kStringCauseNotReached) +
                                              " (" + Load(kStringCauseUnexpected) + ")");
  EXPECT_EQ(view_->statusText.toStdString(),
            FormatText(Load(kStringInstalledCounts), {"0", "1", "1"}));
  EXPECT_EQ(view_->state(), ViewState::Idle);
  EXPECT_FALSE(view_->engine().IsDownloadRunning());
}

// The reasons the engine words in English are the English module's texts.
TEST(NetUpdateReasonTexts, TheEngineSpeaksAsTheEnglishModule) {
  UiEnvironment env(Language::English);
  for (unsigned id = reason_text::kFirst; id <= reason_text::kLast; ++id) {
    EXPECT_EQ(env.data().LoadString(id), EnglishReasonText(id)) << id;
  }
  for (unsigned id : {reason_text::kDownloadFolder, reason_text::kCardTooSmall}) {
    EXPECT_EQ(env.data().LoadString(id), EnglishReasonText(id)) << id;
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, NetUpdateFailureWords,
                         ::testing::Values(Language::English, Language::Chinese),
                         [](const auto& info) { return std::string(LanguageTag(info.param)); });

TEST_F(NetUpdateViewTest, EmptyListEndsInIdle) {
  StartServer();
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  LogIn();
  ASSERT_TRUE(WaitUntil([&] { return view_->statusText == Text(kStringListReceived); }, 15000));
  EXPECT_EQ(view_->state(), ViewState::Idle);
  EXPECT_TRUE(Enabled(kNetLoginButtonId));
  EXPECT_TRUE(Enabled(kNetAccountEditId));
  EXPECT_FALSE(Visible(kNetUpdateButtonId));
}

// A row whose available version is empty never stays ticked, whether the
// click lands on the row or on its box; an offered row toggles either way.
TEST_F(NetUpdateViewTest, AcceptedLoginMergesTheListAndOnlyOfferedRowsTakeTicks) {
  MakePackage(packages, "Audi", "V1.10", "EN");
  MakePackage(packages, "Citroen", "V1.00", "EN");
  StartServer();
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  LoginToList();
  EXPECT_EQ(view_->statusText, Text(kStringListReceived));
  EXPECT_TRUE(Visible(kNetUpdateButtonId));
  EXPECT_TRUE(Enabled(kNetUpdateButtonId));
  EXPECT_FALSE(Visible(kNetLoginButtonId));
  EXPECT_FALSE(Enabled(kNetAccountEditId));
  EXPECT_TRUE(Enabled(kSerialBoxId));

  auto* list = List();
  ASSERT_EQ(list->topLevelItemCount(), 4);
  EXPECT_EQ(list->topLevelItem(0)->text(1), "zuvuvodora");
  const int audi = RowOf("audi", "EN");
  const int benz = RowOf("benz", "EN");
  const int citroen = RowOf("citroen", "EN");
  ASSERT_GE(audi, 0);
  EXPECT_EQ(list->topLevelItem(audi)->text(3), "V1.00");
  EXPECT_EQ(list->topLevelItem(audi)->text(4), "V1.10");
  EXPECT_EQ(list->topLevelItem(audi)->checkState(0), Qt::Checked);
  EXPECT_EQ(list->topLevelItem(citroen)->checkState(0), Qt::Checked);
  EXPECT_EQ(list->topLevelItem(benz)->checkState(0), Qt::Unchecked);
  SaveScreenshot(window->frame.get(), "online", "list", env.language());

  for (int column : {0, 1, 4}) {
    ClickRow(benz, column);
    EXPECT_EQ(list->topLevelItem(benz)->checkState(0), Qt::Unchecked) << column;
    ClickRow(audi, column);
    EXPECT_EQ(list->topLevelItem(audi)->checkState(0), Qt::Unchecked) << column;
    ClickRow(audi, column);
    EXPECT_EQ(list->topLevelItem(audi)->checkState(0), Qt::Checked) << column;
  }
}

// ---- Update ---------------------------------------------------------------

// A cell whose text is cut shows the whole text as a tooltip; one that fits
// shows none.
// The status and name columns are as wide as their cells: a row's
// percentage and a name are seen whole while there is room; only what is
// still cut shows as a tooltip.
TEST_F(NetUpdateViewTest, CutCellsShowTheirTextAsTooltip) {
  MakePackage(packages, "MercedesSprinter", "V10.25", "EN");
  MakePackage(packages, "MercedesSprinterCargoVanSeries", "V10.25", "EN");
  StartServer();
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  LoginToList();
  auto* list = List();
  const auto tipAt = [&](int row) {
    QToolTip::hideText();
    const QRect cell = list->visualRect(list->model()->index(row, 1));
    QHelpEvent help(QEvent::ToolTip, cell.center(), list->viewport()->mapToGlobal(cell.center()));
    QCoreApplication::sendEvent(list->viewport(), &help);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
  };
  // The fitting cell first: a hidden tooltip fades out only later.
  EXPECT_EQ(tipAt(RowOf("audi", "EN")), "");
  EXPECT_EQ(tipAt(RowOf("mercedessprintercargovanseries", "EN")), "mercedessprintercargovanseries");
  const QFontMetrics metrics(list->font());
  // The style's text margin on either side of a cell's text.
  const int margin =
      2 * (list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 2);
  // Beside empty statuses the name column has the room they leave.
  EXPECT_GE(list->columnWidth(1), metrics.horizontalAdvance("zuvuvodora"));
  // The longest status words of a run fit their column whole.
  const int row = RowOf("audi", "EN");
  Send(DownloadEvent{DownloadEvent::Kind::kSized, row, 1000, 0});
  Send(DownloadEvent{DownloadEvent::Kind::kProgress, row, 0, 1000});
  // -1: the progress alone ("Downloading 100%").
  for (int64_t code : std::initializer_list<int64_t>{-1, ITEM_DOWNLOAD_FAILED, ITEM_INSTALL_FAILED,
                                                     ITEM_ALREADY_DOWNLOADED}) {
    if (code >= 0) Send(ItemEvent(code, row));
    ProcessEvents();
    const QString status = list->topLevelItem(row)->text(5);
    // Whole, percentage and words, beside a name that gave way.
    EXPECT_GE(list->columnWidth(5), metrics.horizontalAdvance(status) + margin)
        << status.toStdString();
    // No horizontal scroll bar: the name column gave way first.
    EXPECT_LE(list->header()->length(), list->viewport()->width());
  }
}

TEST_F(NetUpdateViewTest, UpdateShowsEachStepCountsAndEndsWithTheRebuiltTable) {
  MakePackage(packages, "Audi", "V1.10", "EN");
  MakePackage(packages, "Citroen", "V1.00", "EN");
  StartServer();
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  LoginToList();
  const int audi = RowOf("audi", "EN");
  std::vector<QString> audiSteps;
  std::vector<QString> audiPercents;
  RecordStatusSteps(audi, audiSteps, &audiPercents);
  int progressMax = -1;
  std::vector<int> progressValues;
  auto* progress = Control<QProgressBar>(kProgressBarId);
  QObject::connect(progress, &QProgressBar::valueChanged, view_, [&](int value) {
    progressMax = progress->maximum();
    progressValues.push_back(value);
  });

  ClickControl(view_, kNetUpdateButtonId);
  EXPECT_EQ(view_->state(), ViewState::Transferring);
  EXPECT_EQ(view_->queuedCount(), 2);
  EXPECT_TRUE(Visible(kProgressBarId));
  EXPECT_FALSE(Enabled(kNetUpdateButtonId));
  EXPECT_FALSE(Enabled(kSerialBoxId));

  ASSERT_TRUE(WaitUntil([&] { return !env.dialogs.messages.empty(); }, 30000));
  EXPECT_EQ(env.dialogs.messages[0].text, env.data().LoadString(kStringUpdateDone));
  EXPECT_EQ(env.dialogs.messages[0].caption, "");
  EXPECT_EQ(env.dialogs.messages[0].buttons, MessageButtons::OkEject);
  EXPECT_EQ(audiSteps,
            (std::vector<QString>{Text(kStringStatusDownloading), Text(kStringStatusDownloaded),
                                  Text(kStringStatusInstalling), Text(kStringStatusInstalled)}));
  // While it installs, the row shows how far it has got.
  ASSERT_FALSE(audiPercents.empty());
  EXPECT_EQ(audiPercents.back(), "100% " + Text(kStringStatusInstalling));
  EXPECT_EQ(view_->installedCount(), 2);
  EXPECT_EQ(progressMax, 2 * kBarUnitsPerPackage);
  EXPECT_EQ(progressValues.back(), 2 * kBarUnitsPerPackage);
  // The bar moves within each package, never back.
  EXPECT_TRUE(std::is_sorted(progressValues.begin(), progressValues.end()));
  EXPECT_GT(std::count_if(progressValues.begin(), progressValues.end(),
                          [](int v) { return v % kBarUnitsPerPackage != 0; }),
            0);
  EXPECT_EQ(view_->state(), ViewState::Idle);
  EXPECT_EQ(view_->statusText, Text(kStringUpdateFinished));
  EXPECT_TRUE(view_->currentPackage().empty());
  EXPECT_FALSE(Visible(kProgressBarId));
  EXPECT_FALSE(Visible(kNetUpdateButtonId));
  EXPECT_TRUE(Visible(kNetLoginButtonId));
  // Rebuilt from the medium: the new versions are installed, nothing offered.
  const int audiAfter = RowOf("audi", "EN");
  ASSERT_GE(audiAfter, 0);
  EXPECT_EQ(view_->table().rows()[audiAfter].installed, "V1.10");
  EXPECT_TRUE(view_->table().rows()[audiAfter].available.empty());
  EXPECT_TRUE(std::filesystem::exists(env.medium(kSerialA).VelmoraFolder() / "Vehicles" /
                                      "Citroen" / "V1.00" / "diag.bin"));
}

TEST_F(NetUpdateViewTest, KeyboardOnlyLoginAndUpdateFromTheChooser) {
  MakePackage(packages, "Audi", "V1.10", "EN");
  StartServer();
  FunctionViews views;
  views.online = [this](ViewContext& context, QWidget* frame) -> CParentView* {
    return new CNetUpdateView(context, frame, Settings());
  };
  window = std::make_unique<ProgramWindow>(env, views);
  window->frame->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window->frame.get()));
  ProcessEvents();
  ASSERT_EQ(FocusedControl(), std::to_string(kOnlineButtonId));
  PressKey(Qt::Key_Space);
  // No window manager gives the frame the activation back after the splash.
  window->frame->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window->frame.get()));
  ProcessEvents();
  view_ = qobject_cast<CNetUpdateView*>(window->chooser->onlineView);
  ASSERT_NE(view_, nullptr);

  EXPECT_EQ(FocusedControl(), std::to_string(kNetAccountEditId));
  QTest::keyClicks(QApplication::focusWidget(), kUser);
  PressKey(Qt::Key_Tab);
  EXPECT_EQ(FocusedControl(), std::to_string(kNetPasswordEditId));
  QTest::keyClicks(QApplication::focusWidget(), kPassword);
  // Enter in the password box logs in.
  PressKey(Qt::Key_Return);
  ASSERT_TRUE(WaitState(ViewState::ListShown)) << view_->statusText.toStdString();

  // The list has the focus; Tab leads on to Update and then to Exit.
  EXPECT_EQ(FocusedControl(), std::to_string(kNetSoftwareTableId));
  std::vector<std::string> stops;
  for (int i = 0; i < 8 && (stops.empty() || stops.back() != std::to_string(kNetSoftwareTableId));
       ++i) {
    PressKey(Qt::Key_Tab);
    stops.push_back(FocusedControl());
  }
  ASSERT_GE(stops.size(), 4u);
  EXPECT_EQ(stops.back(), std::to_string(kNetSoftwareTableId)) << "Tab goes round";
  EXPECT_EQ(stops[stops.size() - 2], std::to_string(kCloseButtonId)) << "Exit is last";
  EXPECT_EQ(stops[stops.size() - 3], std::to_string(kBackButtonId));
  EXPECT_EQ(stops[stops.size() - 4], std::to_string(kNetUpdateButtonId));

  // The space bar ticks the current row off and on again.
  const int audi = RowOf("audi", "EN");
  ASSERT_GE(audi, 0);
  for (int row = List()->indexOfTopLevelItem(List()->currentItem()); row < audi; ++row) {
    PressKey(Qt::Key_Down);
  }
  ASSERT_EQ(List()->indexOfTopLevelItem(List()->currentItem()), audi);
  const Qt::CheckState before = List()->topLevelItem(audi)->checkState(0);
  PressKey(Qt::Key_Space);
  EXPECT_NE(List()->topLevelItem(audi)->checkState(0), before);
  PressKey(Qt::Key_Space);
  ASSERT_EQ(List()->topLevelItem(audi)->checkState(0), Qt::Checked);

  while (FocusedControl() != std::to_string(kNetUpdateButtonId)) PressKey(Qt::Key_Tab);
  PressKey(Qt::Key_Space);
  ASSERT_TRUE(WaitUntil([&] { return !env.dialogs.messages.empty(); }, 30000));
  EXPECT_EQ(env.dialogs.messages[0].text, env.data().LoadString(kStringUpdateDone));
  EXPECT_EQ(env.dialogs.messages[0].buttons, MessageButtons::OkEject);
  EXPECT_EQ(view_->installedCount(), 1);
  EXPECT_TRUE(window->frame->isVisible());
}

TEST_F(NetUpdateViewTest, EnterInTheUserNameBoxLogsInAndAFilledNameStartsOnThePassword) {
  MakePackage(packages, "Audi", "V1.10", "EN");
  StartServer();
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  TypeAccount(kUser, kPassword);
  Control(kNetAccountEditId)->setFocus();
  PressKey(Qt::Key_Enter);
  ASSERT_TRUE(WaitState(ViewState::ListShown)) << view_->statusText.toStdString();

  // A second view with the name kept starts on the password.
  env.data().userName = kUser;
  auto* again = new CNetUpdateView(env.context(), window->frame.get(), Settings());
  FindControl<QLineEdit>(again, kNetAccountEditId)->setText(kUser);
  view_->hide();
  window->frame->SetActiveView(again);
  again->show();
  again->setFocus();
  ProcessEvents();
  EXPECT_EQ(FocusedControl(), std::to_string(kNetPasswordEditId));
}

// A complete copy from an earlier run is used: its row says so instead of
// downloading, and the package still reaches the card.
TEST_F(NetUpdateViewTest, AnAlreadyDownloadedPackageSaysSoInItsRow) {
  const auto package = MakePackage(packages, "Audi", "V1.10", "EN");
  std::filesystem::create_directories(program / "DownLoad");
  const auto copy = program / "DownLoad" / "audi_V1.10_EN.Zip";
  std::filesystem::copy_file(package, copy);
  ASSERT_TRUE(WriteDownloadRecord(copy, *HashFile(copy)));
  StartServer();
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  LoginToList();
  const int audi = RowOf("audi", "EN");
  std::vector<QString> audiSteps;
  RecordStatusSteps(audi, audiSteps);
  ClickControl(view_, kNetUpdateButtonId);
  ASSERT_TRUE(WaitUntil([&] { return !env.dialogs.messages.empty(); }, 30000));
  EXPECT_EQ(audiSteps,
            (std::vector<QString>{Text(kStringAlreadyDownloaded), Text(kStringStatusInstalling),
                                  Text(kStringStatusInstalled)}));
  EXPECT_FALSE(Text(kStringAlreadyDownloaded).isEmpty());
  EXPECT_EQ(view_->installedCount(), 1);
  EXPECT_TRUE(std::filesystem::exists(env.medium(kSerialA).VelmoraFolder() / "Vehicles" / "Audi" /
                                      "V1.10" / "diag.bin"));
}

TEST_F(NetUpdateViewTest, SlowDownloadShowsTheRateAndTheCounts) {
  MakePackage(packages, "Audi", "V1.10", "EN", 400'000);
  StartServer({"--fault", "trickle=100000"});
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  LoginToList();
  const int audi = RowOf("audi", "EN");
  ClickControl(view_, kNetUpdateButtonId);
  // "Downloading audi_V1.10_EN Package! 2 s left, 196 KB of 391 KB, 98 KB/s"
  const QString of = Text(kStringCountOf);
  const QRegularExpression rate(
      "^" +
      QRegularExpression::escape(Text(kStringDownloadingLabel) + " audi_V1.10_EN " +
                                 Text(kStringPackageHeader) + "! " + of.left(of.indexOf("%1"))) +
      "([0-9]+ s left, )?[0-9.,]+ (KB|MB) .+, [0-9.,]+ (KB|MB)/s$");
  // The row says how much of its package has come.
  const QRegularExpression percent(
      "^[0-9]{1,3}% " + QRegularExpression::escape(Text(kStringStatusDownloading)) + "$");
  ASSERT_TRUE(WaitUntil(
      [&] {
        return rate.match(Plain(view_->statusText)).hasMatch() &&
               percent.match(List()->topLevelItem(audi)->text(5)).hasMatch();
      },
      15000))
      << view_->statusText.toStdString();
  const QString status = List()->topLevelItem(audi)->text(5);
  EXPECT_TRUE(percent.match(status).hasMatch()) << status.toStdString();
  EXPECT_GT(Control<QProgressBar>(kProgressBarId)->value(), 0);
  const QImage image = view_->grab().toImage();
  // The queued count is drawn in the status colour above the progress bar,
  // the installed count is the bar's text; the links' row below the bar
  // stays theirs.
  EXPECT_TRUE(ImageHasColor(image, QRect(40, 470, 700, 20), kStatusTextColor));
  EXPECT_FALSE(ImageHasColor(image, QRect(200, 512, 360, 22), kStatusTextColor));
  auto* bar = Control<QProgressBar>(kProgressBarId);
  EXPECT_EQ(bar->text(),
            QString::fromStdString(CountText(env.data().LoadString(kStringPackagesInstalled), 0)));
  SaveScreenshot(window->frame.get(), "online", "transfer", env.language());
  // Once the rate is steady the time left is shown, and the status box
  // holds the whole line.
  const QString left = Text(kStringSpaceLeft).left(Text(kStringSpaceLeft).indexOf("%1"));
  const QString leftTail = Text(kStringSpaceLeft).mid(Text(kStringSpaceLeft).indexOf("%1") + 2);
  ASSERT_TRUE(WaitUntil([&] { return view_->statusText.contains(leftTail + ","); }, 15000))
      << view_->statusText.toStdString() << left.toStdString();
  ExpectTextsFit(view_);
  SaveScreenshot(window->frame.get(), "online", "time_left", env.language());
  ASSERT_TRUE(WaitUntil([&] { return !env.dialogs.messages.empty(); }, 30000));
  EXPECT_EQ(view_->installedCount(), 1);
  EXPECT_EQ(bar->text(),
            QString::fromStdString(CountText(env.data().LoadString(kStringPackagesInstalled), 1)));
}

// Posted straight to the view: forms the workers rarely or never produce.
TEST_F(NetUpdateViewTest, MessagesBeyondTheTableAndTheBytesForm) {
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  const size_t rows = view_->table().size();
  Send(ItemEvent(ITEM_INSTALLED, 999));
  Send(ItemEvent(ITEM_INSTALLED, -1));
  Send(ItemEvent(ITEM_INSTALLING, 1));
  ProcessEvents();
  EXPECT_EQ(view_->installedCount(), 1);
  EXPECT_EQ(Control<QProgressBar>(kProgressBarId)->value(), kBarUnitsPerPackage);
  EXPECT_EQ(view_->table().size(), rows);
  EXPECT_EQ(view_->table().rows()[1].status, env.data().LoadString(kStringStatusInstalling));
  const SoftwareRow& row = view_->table().rows()[1];
  EXPECT_EQ(view_->currentPackage(), row.name + "_" + row.available + "_" + row.language);

  Send(DownloadEvent{DownloadEvent::Kind::kSized, 1, 20000, 0});
  Send(DownloadEvent{DownloadEvent::Kind::kProgress, 1, 0, 4096});
  ProcessEvents();
  // Before a second has passed: the bytes only, in human units.
  EXPECT_EQ(Plain(view_->statusText),
            Text(kStringDownloadingLabel) + " " + QString::fromStdString(PackageLabel(row)) + " " +
                Text(kStringPackageHeader) + "! " +
                QString::fromStdString(
                    FormatText(env.data().LoadString(kStringCountOf), {"4 KB", "20 KB"})));
}

// ---- Failure and retry ----------------------------------------------------

// Declining the retry ends the run as failed: the end message names the
// package with the download's cause and the server's reason.
TEST_F(NetUpdateViewTest, FailedDownloadsAskForARetryThenRebuildOnNo) {
  TestRegister reg(env.folder().path() / "data");
  MakePackage(packages, "Audi", "V1.10", "EN");
  StartServer({"--fault", "html-download"});
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  LoginToList();
  env.dialogs.answers = {MessageAnswer::Yes, MessageAnswer::No};
  ClickControl(view_, kNetUpdateButtonId);
  // Yes: the retry table holds the failed package alone, and runs.
  ASSERT_TRUE(WaitUntil([&] { return env.dialogs.messages.size() >= 1; }, 30000));
  EXPECT_EQ(env.dialogs.messages[0].text, NotAPackageRetry());
  EXPECT_EQ(env.dialogs.messages[0].icon, MessageIcon::Warning);
  EXPECT_EQ(env.dialogs.messages[0].buttons, MessageButtons::YesNo);
  ProcessEvents();
  ASSERT_EQ(view_->table().size(), 1u);
  EXPECT_EQ(view_->table().rows()[0].name, "audi");
  EXPECT_EQ(view_->table().rows()[0].available, "V1.10");
  EXPECT_EQ(view_->queuedCount(), 1);
  // No: back to the medium's table, and the end message.
  ASSERT_TRUE(WaitUntil([&] { return env.dialogs.messages.size() >= 3; }, 30000));
  EXPECT_EQ(env.dialogs.messages[1].text, NotAPackageRetry());
  const std::string told = FormatText(env.data().LoadString(kStringSomeNotInstalled), {"0", "1"}) +
                           "\naudi V1.10 EN: " + env.data().LoadString(kStringCauseDownloadFailed) +
                           " (";
  EXPECT_EQ(env.dialogs.messages[2].text.substr(0, told.size()), told)
      << env.dialogs.messages[2].text;
  EXPECT_EQ(env.dialogs.messages[2].icon, MessageIcon::Warning);
  EXPECT_EQ(view_->state(), ViewState::Idle);
  EXPECT_EQ(view_->statusText.toStdString(),
            FormatText(env.data().LoadString(kStringInstalledCounts), {"0", "1", "1"}));
  EXPECT_EQ(view_->table().rows()[0].name, "zuvuvodora");
  const int audi = RowOf("audi", "EN");
  EXPECT_EQ(view_->table().rows()[audi].installed, "V1.00");
  EXPECT_EQ(view_->table().rows()[audi].status, env.data().LoadString(kStringStatusDownloadFailed));
  SaveMessageScreenshot(env.dialogs.messages[2], "online", "retry_declined", env.language());
  const size_t logged = server->log().find("download audi_V1.10_EN.Zip");
  EXPECT_NE(logged, std::string::npos);
  // One record for the package given up, with the end message's words; the
  // pass that was retried left none.
  ASSERT_TRUE(WaitUntil([&] { return !reg.Records().empty(); }));
  const std::vector<ServiceRecord> records = reg.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].package, "audi");
  EXPECT_EQ(records[0].result, record_result::kFailed);
  const std::string cause = env.data().LoadString(kStringCauseDownloadFailed) + " (";
  EXPECT_EQ(records[0].cause.substr(0, cause.size()), cause) << records[0].cause;
  EXPECT_NE(env.dialogs.messages[2].text.find(": " + records[0].cause), std::string::npos)
      << records[0].cause;
}

// ---- How a run ends --------------------------------------------------------

// Medium A moved onto a small tmpfs (its folder becomes a link to the mount).
std::unique_ptr<TmpfsMount> MoveOntoTmpfs(UiEnvironment& env, uint64_t size) {
  auto mount = std::make_unique<TmpfsMount>(size);
  if (!mount->ok()) return mount;
  const std::filesystem::path folder = env.medium(kSerialA).root();
  std::filesystem::copy(folder, mount->path(), std::filesystem::copy_options::recursive);
  std::filesystem::remove_all(folder);
  std::filesystem::create_directory_symlink(mount->path(), folder);
  return mount;
}

// The package file becomes unreadable past its header: its download passes,
// its install fails.
void DamagePackage(const std::filesystem::path& zip) {
  std::string bytes = ReadFile(zip);
  ASSERT_GT(bytes.size(), 300u);
  for (size_t i = bytes.size() - 200; i < bytes.size(); ++i) bytes[i] = 'x';
  WriteFile(zip, bytes);
}

struct EndCase {
  const char* name;
  enum Medium { kFolder, kFull } medium;
  size_t fillerBytes;
  bool damagedBenz;                 // benz V9.10 offered and damaged, citroen offered
  int installed;                    // of the selected packages
  std::vector<std::string> failed;  // "package: cause string number"
};

class NetUpdateEndTest : public NetUpdateViewTest, public ::testing::WithParamInterface<EndCase> {};

// Every run ends with a message saying what became of each package, the status
// line says it in short, and the failed rows keep their mark in the rebuilt table.
TEST_P(NetUpdateEndTest, EndMessageStatusAndRowsSayWhatHappened) {
  const EndCase& c = GetParam();
  std::unique_ptr<TmpfsMount> mount;
  if (c.medium != EndCase::kFolder) {
    mount = MoveOntoTmpfs(env, 1 << 20);
    if (!mount->ok()) {
      GTEST_SKIP() << mount->skipReason();
    }
  }
  // A full card: the package itself fits in the free space, so it is
  // fetched, but what it unpacks to does not.
  size_t filler = c.fillerBytes;
  if (c.medium == EndCase::kFull) {
    const std::optional<uint64_t> free = FreeBytes(mount->path());
    ASSERT_TRUE(free && *free > 16384);
    filler = static_cast<size_t>(*free - 8192);
  }
  MakePackage(packages, "Audi", "V1.10", "EN", filler);
  if (c.damagedBenz) {
    DamagePackage(MakePackage(packages, "Benz", "V9.10", "EN"));
    MakePackage(packages, "Citroen", "V1.00", "EN");
  }
  StartServer();
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  LoginToList();
  ClickControl(view_, kNetUpdateButtonId);
  ASSERT_TRUE(WaitUntil([&] { return !env.dialogs.messages.empty(); }, 30000));
  const int selected = c.installed + static_cast<int>(c.failed.size());
  std::string expected = FormatText(env.data().LoadString(kStringSomeNotInstalled),
                                    {std::to_string(c.installed), std::to_string(selected)});
  for (const std::string& line : c.failed) {
    const size_t colon = line.find(':');
    expected += "\n" + line.substr(0, colon + 2) +
                env.data().LoadString(static_cast<unsigned>(std::stoi(line.substr(colon + 2))));
  }
  ASSERT_EQ(env.dialogs.messages.size(), 1u);
  EXPECT_EQ(env.dialogs.messages[0].text, expected);
  EXPECT_EQ(env.dialogs.messages[0].icon, MessageIcon::Warning);
  EXPECT_EQ(view_->statusText.toStdString(),
            FormatText(env.data().LoadString(kStringInstalledCounts),
                       {std::to_string(c.installed), std::to_string(selected),
                        std::to_string(selected - c.installed)}));
  EXPECT_EQ(view_->state(), ViewState::Idle);
  // Rebuilt from the medium, the failed rows say so.
  for (const std::string& line : c.failed) {
    const std::string name = line.substr(0, line.find(' '));
    const int row = RowOf(name, "EN");
    ASSERT_GE(row, 0) << name;
    EXPECT_EQ(view_->table().rows()[row].status, env.data().LoadString(kStringNotInstalled))
        << name;
    EXPECT_EQ(List()->topLevelItem(row)->text(5), Text(kStringNotInstalled)) << name;
  }
  if (c.damagedBenz) {
    EXPECT_EQ(view_->table().rows()[RowOf("audi", "EN")].installed, "V1.10");
    EXPECT_TRUE(std::filesystem::exists(env.medium(kSerialA).VelmoraFolder() / "Vehicles" /
                                        "Citroen" / "V1.00" / "diag.bin"));
  }
  SaveMessageScreenshot(env.dialogs.messages[0], "online", c.name, env.language());
}

const EndCase kEndCases[] = {
    // A read-only card never gets this far: AReadOnlyCardDisablesUpdateBeforeAnyDownload.
    {"full", EndCase::kFull, 0, false, 0, {"audi V1.10 EN: 1214"}},
    {"damaged", EndCase::kFolder, 0, true, 2, {"benz V9.10 EN: 1216"}},
};

INSTANTIATE_TEST_SUITE_P(Media, NetUpdateEndTest, ::testing::ValuesIn(kEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each package of a run gets its record in the service register as it ends:
// installed, or failed with the cause the end message gives.
TEST_F(NetUpdateViewTest, EachPackageOfARunIsRecordedWithItsOutcome) {
  TestRegister reg(env.folder().path() / "data");
  const auto audi = MakePackage(packages, "Audi", "V1.10", "EN");
  DamagePackage(MakePackage(packages, "Benz", "V9.10", "EN"));
  MakePackage(packages, "Citroen", "V1.00", "EN");
  StartServer();
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  LoginToList();
  ClickControl(view_, kNetUpdateButtonId);
  ASSERT_TRUE(WaitUntil([&] { return !env.dialogs.messages.empty(); }, 30000));
  ASSERT_TRUE(WaitUntil([&] { return reg.Records().size() >= 3; }, 20000));

  std::vector<ServiceRecord> records = reg.Records();
  ASSERT_EQ(records.size(), 3u);
  std::map<std::string, ServiceRecord> byPackage;
  for (const ServiceRecord& r : records) byPackage[r.package] = r;
  ASSERT_EQ(byPackage.size(), 3u);
  const ServiceRecord& installed = byPackage.at("audi");
  EXPECT_EQ(installed.result, record_result::kInstalled);
  EXPECT_EQ(installed.action, record_action::kInstall);
  EXPECT_EQ(installed.packageVersion, "V1.10");
  EXPECT_EQ(installed.language, "EN");
  EXPECT_EQ(installed.serial, kSerialA);
  EXPECT_EQ(installed.source, "127.0.0.1");
  EXPECT_EQ(installed.cause, "");
  EXPECT_EQ(installed.readBack, "card");
  EXPECT_EQ(installed.sha256, FileSha256(audi.string()));
  EXPECT_EQ(installed.size, std::filesystem::file_size(audi));
  const ServiceRecord& failed = byPackage.at("benz");
  EXPECT_EQ(failed.result, record_result::kFailed);
  EXPECT_EQ(failed.cause.rfind(env.data().LoadString(kStringCauseDamagedPackage), 0), 0u)
      << failed.cause;
  EXPECT_EQ(failed.readBack, "none");
  EXPECT_EQ(byPackage.at("citroen").result, record_result::kInstalled);
}

// The install worker cannot open its log: it ends at once, while the
// download still runs. The run ends there, failed, with that cause.
TEST_F(NetUpdateViewTest, AnInstallWorkerThatEndsEarlyEndsTheRunAsFailed) {
  MakePackage(packages, "Audi", "V1.10", "EN", 300'000);
  StartServer({"--fault", "trickle=100000"});
  std::filesystem::create_directories(program / "DownLoad" / "UpdateInfo.txt");
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  LoginToList();
  ClickControl(view_, kNetUpdateButtonId);
  ASSERT_TRUE(WaitUntil([&] { return !env.dialogs.messages.empty(); }, 30000));
  const std::string expected =
      FormatText(env.data().LoadString(kStringSomeNotInstalled), {"0", "1"}) +
      "\naudi V1.10 EN: " + env.data().LoadString(kStringCauseNotReached) + " (" +
      env.data().LoadString(kStringCauseNoUpdateLog) + ")";
  EXPECT_EQ(env.dialogs.messages[0].text, expected);
  EXPECT_EQ(view_->state(), ViewState::Idle);
  EXPECT_FALSE(view_->engine().IsDownloadRunning());
  EXPECT_EQ(view_->statusText.toStdString(),
            FormatText(env.data().LoadString(kStringInstalledCounts), {"0", "1", "1"}));
  SaveMessageScreenshot(env.dialogs.messages[0], "online", "installer_ended", env.language());
  // Nothing of the stopped download arrives later: once every worker has
  // ended and what they posted is handled, the view stays where it is.
  ASSERT_TRUE(WaitUntil([&] { return view_->engine().AllWorkersEnded(); }, 30000));
  ProcessEvents();
  EXPECT_EQ(view_->state(), ViewState::Idle);
  EXPECT_EQ(env.dialogs.messages.size(), 1u);
  EXPECT_TRUE(Visible(kNetLoginButtonId));
}

// A card change while the retry question is open: Yes starts nothing, and the
// user is told why.
TEST_F(NetUpdateViewTest, CardChangeDuringTheRetryQuestionStartsNothing) {
  MakePackage(packages, "Audi", "V1.10", "EN");
  env.AddMedium(kSerialB).AddVehicle("Fiat", "V2.00", {"en"});
  StartServer({"--fault", "html-download"});
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  LoginToList();
  env.dialogs.onMessage = [&](const AskedMessage& asked) {
    if (asked.text != NotAPackageRetry()) return;
    env.RemoveMedium(kSerialA);
    window->frame->DeviceChanged();
    ProcessEvents();
  };
  env.dialogs.answers = {MessageAnswer::Yes};
  ClickControl(view_, kNetUpdateButtonId);
  ASSERT_TRUE(WaitUntil([&] { return env.dialogs.messages.size() >= 2; }, 30000));
  EXPECT_EQ(env.dialogs.messages[0].text, NotAPackageRetry());
  EXPECT_EQ(env.dialogs.messages[1].text, env.data().LoadString(kStringCardChangedDuringQuestion));
  env.dialogs.onMessage = nullptr;
  EXPECT_EQ(view_->state(), ViewState::Idle);
  EXPECT_EQ(view_->shownSerial(), kSerialB);
  EXPECT_FALSE(view_->engine().IsDownloadRunning());
  EXPECT_GE(RowOf("fiat", "EN"), 0);
  // Nothing more once every worker has ended and its posts are handled.
  ASSERT_TRUE(WaitUntil([&] { return view_->engine().AllWorkersEnded(); }, 30000));
  ProcessEvents();
  EXPECT_EQ(env.dialogs.messages.size(), 2u);
  SaveMessageScreenshot(env.dialogs.messages[1], "online", "card_changed", env.language());
}

// A device program update cut after cfg.ini already named the new version:
// row 0 says interrupted rather than the new version, the server's package is
// offered and ticked again, and installing it clears the journal's entry.
TEST_P(NetUpdateFailureWords, ACutDeviceProgramUpdateIsShownInterruptedAndOfferedAgain) {
  Medium& card = env.medium(kSerialA);
  card.WriteConfig(kSerialA, "en", "V02.20");
  ASSERT_TRUE(AddJournalEntry(card.root(),
                              {"zuvuvodora_V02.20_EN", "", "EN", "2026-12-15T11:00:00Z", true}));
  MakePackage(packages, "ZuvuvoDora", "V02.20", "EN");
  StartServer();
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  env.dialogs.messages.clear();  // the chooser's word about the interrupted install
  ASSERT_GE(view_->table().size(), 1u);
  EXPECT_EQ(view_->table().rows()[0].name, "zuvuvodora");
  EXPECT_EQ(view_->table().rows()[0].installed, env.data().LoadString(kStringInterrupted));
  EXPECT_EQ(List()->topLevelItem(0)->text(3), Text(kStringInterrupted));
  SaveScreenshot(window->frame.get(), "online", "device_interrupted", GetParam());

  LoginToList();
  const SoftwareRow& device = view_->table().rows()[0];
  EXPECT_EQ(device.name, "zuvuvodora");
  EXPECT_EQ(device.available, "V02.20");
  EXPECT_TRUE(device.checked);
  TickOnly({0});
  ClickControl(view_, kNetUpdateButtonId);
  ASSERT_TRUE(WaitUntil([&] { return !env.dialogs.messages.empty(); }, 30000));
  EXPECT_EQ(env.dialogs.messages[0].text, env.data().LoadString(kStringUpdateDone));
  EXPECT_FALSE(ReadJournal(card.root()).NamesDeviceProgram());
  EXPECT_EQ(view_->table().rows()[0].installed, "V02.20");
}

// ---- Offers that are not newer, waiting, retries, refused cards ------------

struct OfferCase {
  const char* name;
  const char* version;  // offered; V02.10 is installed
  unsigned question;    // 0: newer, ticked without a question
};

class NetUpdateOfferTest : public NetUpdateViewTest,
                           public ::testing::WithParamInterface<OfferCase> {};

// The device program offered older, equal or newer: only the newer one is
// ticked; ticking another asks (No is the default) and a No leaves it unticked.
TEST_P(NetUpdateOfferTest, OnlyANewerDeviceVersionIsTickedAndOthersAsk) {
  const OfferCase& c = GetParam();
  env.medium(kSerialA).WriteConfig(kSerialA, "en", "V02.10");
  MakePackage(packages, "ZuvuvoDora", c.version, "EN");
  StartServer();
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  LoginToList();
  const SoftwareRow& device = view_->table().rows()[0];
  ASSERT_EQ(device.name, "zuvuvodora");
  EXPECT_EQ(device.available, c.version);
  EXPECT_EQ(List()->topLevelItem(0)->text(4), c.version);
  const bool newer = c.question == 0;
  EXPECT_EQ(List()->topLevelItem(0)->checkState(0) == Qt::Checked, newer);
  if (newer) return;
  const std::string question = FormatText(env.data().LoadString(c.question), {c.version, "V02.10"});
  env.dialogs.answers = {MessageAnswer::No};
  ClickRow(0, 0);
  ProcessEvents();
  ASSERT_EQ(env.dialogs.messages.size(), 1u);
  EXPECT_EQ(env.dialogs.messages[0].text, question);
  EXPECT_EQ(env.dialogs.messages[0].buttons, MessageButtons::YesNoDefaultNo);
  EXPECT_EQ(List()->topLevelItem(0)->checkState(0), Qt::Unchecked);
  // Update takes only the rows ticked: the device program stays.
  env.dialogs.answers = {MessageAnswer::Yes};
  ClickRow(0, 0);
  ProcessEvents();
  ASSERT_EQ(env.dialogs.messages.size(), 2u);
  EXPECT_EQ(List()->topLevelItem(0)->checkState(0), Qt::Checked);
  SaveMessageScreenshot(env.dialogs.messages[0], "online", std::string("ask_") + c.name,
                        env.language());
  // Untick by a plain click, no question.
  ClickRow(0, 0);
  ProcessEvents();
  EXPECT_EQ(env.dialogs.messages.size(), 2u);
  EXPECT_EQ(List()->topLevelItem(0)->checkState(0), Qt::Unchecked);
}

const OfferCase kOfferCases[] = {
    {"older", "V01.00", 1800}, {"equal", "V02.10", 1801}, {"newer", "V02.20", 0}};

INSTANTIATE_TEST_SUITE_P(Versions, NetUpdateOfferTest, ::testing::ValuesIn(kOfferCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Hands every status the view shows to `seen`: looked at before each
// message of the workers is handled (the status the one before it left) and
// every 5 ms, so a status that the next message replaces at once is seen
// however busy the machine is.
class StatusWatch : public QObject {
 public:
  StatusWatch(CNetUpdateView* view, std::function<void(const QString&)> seen)
      : view_(view), seen_(std::move(seen)) {
    for (QObject* child : view->children()) {
      if (!child->isWidgetType()) child->installEventFilter(this);
    }
    connect(&timer_, &QTimer::timeout, this, [this] { Look(); });
    timer_.start(5);
    Look();
  }
  bool eventFilter(QObject*, QEvent*) override {
    Look();
    return false;
  }

 private:
  void Look() {
    if (seenAny_ && view_->statusText == last_) return;
    seenAny_ = true;
    last_ = view_->statusText;
    seen_(last_);
  }

  CNetUpdateView* view_;
  std::function<void(const QString&)> seen_;
  QTimer timer_;
  QString last_;
  bool seenAny_ = false;
};

// 503 on every attempt: the status never says "Downloaded", each failed
// attempt is named, and the question names the package with its cause.
TEST_P(NetUpdateFailureWords, A503RunSaysWhatFailedAtEachStep) {
  MakePackage(packages, "Audi", "V1.10", "EN");
  StartServer({"--fault", "download-status=503"});
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  LoginToList();
  TickOnly({RowOf("audi", "EN")});
  std::vector<QString> statuses;
  auto watch = std::make_unique<StatusWatch>(
      view_, [&](const QString& status) { statuses.push_back(status); });
  QString statusAtQuestion;
  env.dialogs.onMessage = [&](const AskedMessage&) {
    if (statusAtQuestion.isEmpty()) statusAtQuestion = view_->statusText;
  };
  env.dialogs.answers = {MessageAnswer::No};
  ClickControl(view_, kNetUpdateButtonId);
  ASSERT_TRUE(WaitUntil([&] { return env.dialogs.messages.size() >= 2; }, 30000));
  watch.reset();
  env.dialogs.onMessage = nullptr;
  for (const QString& status : statuses)
    EXPECT_NE(status, Text(kStringStatusDownloaded)) << status.toStdString();
  const std::string format = env.data().LoadString(kStringDownloadRetrying);
  const QString attempt = QString::fromStdString(
      FormatText(format.substr(0, format.find("%4")), {"audi_V1.10_EN", "1", "3"}));
  EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [&](const QString& s) {
    return s.startsWith(attempt) && s.contains("503");
  })) << statuses.back().toStdString();
  EXPECT_EQ(statusAtQuestion.toStdString(),
            FormatText(env.data().LoadString(kStringDownloadCounts), {"0", "1", "1"}));
  const std::string& question = env.dialogs.messages[0].text;
  const std::string head = FormatText(env.data().LoadString(kStringRetryDownloads), {""});
  EXPECT_EQ(question.substr(0, head.find('\n') + 1), head.substr(0, head.find('\n') + 1));
  const std::string line = env.data().LoadString(kStringDownloadFailedAfter);
  const std::string named = FormatText(line.substr(0, line.find("%2")), {"audi V1.10 EN"});
  const std::string attempts = FormatText(line.substr(line.find("%2") + 2), {"", "", "3"});
  EXPECT_NE(question.find(named), std::string::npos) << question;
  EXPECT_NE(question.find("503"), std::string::npos) << question;
  EXPECT_NE(question.find(attempts), std::string::npos) << question;
  SaveMessageScreenshot(env.dialogs.messages[0], "online", "retry_503", env.language());
}

// A server that stops sending: within six seconds the line says it waits,
// then the failed attempt in its own words, and the next attempt finishes.
TEST_P(NetUpdateFailureWords, AStalledServerIsWaitedForInWords) {
  MakePackage(packages, "Audi", "V1.10", "EN", 400'000);
  StartServer({"--fault", "stall-after=200000"});
  stallTime = std::chrono::seconds(9);
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  LoginToList();
  TickOnly({RowOf("audi", "EN")});
  ClickControl(view_, kNetUpdateButtonId);
  // The server's answer: the size is known, and then no byte comes.
  ASSERT_TRUE(WaitUntil([&] { return Plain(view_->statusText).contains(" KB"); }, 15000))
      << view_->statusText.toStdString();
  const auto answered = std::chrono::steady_clock::now();
  const QString waiting =
      Text(kStringWaitingForServer).left(Text(kStringWaitingForServer).indexOf("%1"));
  ASSERT_TRUE(WaitUntil([&] { return view_->statusText.contains(waiting); }, 6500))
      << view_->statusText.toStdString();
  EXPECT_LE(std::chrono::steady_clock::now() - answered, std::chrono::milliseconds(6500));
  // While it waits, the status box shows its whole text.
  // The waiting and retry words end in their own "…".
  const QString waitingEnd = Text(kStringWaitingForServer).right(2);
  const QString retryEnd = Text(kStringDownloadRetrying).right(3);
  AllowOwnEllipsis(waitingEnd);
  AllowOwnEllipsis(retryEnd);
  const QStringList ownEllipses = {waitingEnd, retryEnd};
  ExpectTextsFit(view_, ownEllipses);
  SaveScreenshot(window->frame.get(), "online", "waiting", env.language());
  const std::string format = env.data().LoadString(kStringDownloadRetrying);
  const QString retry = QString::fromStdString(
      FormatText(format.substr(0, format.find("%4")), {"audi_V1.10_EN", "1", "3"}));
  // The retry's words show until the next attempt's answer, which may come
  // at once: looked at as they are shown.
  bool retryShown = false;
  auto watch = std::make_unique<StatusWatch>(view_, [&](const QString& status) {
    if (retryShown || !status.startsWith(retry)) return;
    retryShown = true;
    ExpectTextsFit(view_, ownEllipses);
    SaveScreenshot(window->frame.get(), "online", "attempt_failed", env.language());
  });
  ASSERT_TRUE(WaitUntil([&] { return retryShown; }, 15000)) << view_->statusText.toStdString();
  watch.reset();
  ASSERT_TRUE(WaitUntil([&] { return !env.dialogs.messages.empty(); }, 30000));
  EXPECT_EQ(env.dialogs.messages[0].text, env.data().LoadString(kStringUpdateDone));
}

// The question for an older device program, in the module's words.
TEST_P(NetUpdateFailureWords, TickingAnOlderDeviceVersionAsksFirst) {
  env.medium(kSerialA).WriteConfig(kSerialA, "en", "V02.10");
  MakePackage(packages, "ZuvuvoDora", "V01.00", "EN");
  StartServer();
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  LoginToList();
  SaveScreenshot(window->frame.get(), "online", "older_offer", GetParam());
  env.dialogs.answers = {MessageAnswer::No};
  ClickRow(0, 0);
  ProcessEvents();
  ASSERT_EQ(env.dialogs.messages.size(), 1u);
  EXPECT_EQ(env.dialogs.messages[0].text,
            FormatText(Load(kStringOlderVersionQuestion), {"V01.00", "V02.10"}));
  EXPECT_EQ(List()->topLevelItem(0)->checkState(0), Qt::Unchecked);
  SaveMessageScreenshot(env.dialogs.messages[0], "online", "ask_older", GetParam());
}

// Some strong red, anti-aliased, in `box` of what `view` shows.
bool RedIn(QWidget* view, const QRect& box) {
  const QImage image = view->grab().toImage();
  // The picture has the screen's pixels, the box the view's.
  const qreal ratio = image.devicePixelRatio();
  const QRect pixels(QPoint(qRound(box.left() * ratio), qRound(box.top() * ratio)),
                     QSize(qRound(box.width() * ratio), qRound(box.height() * ratio)));
  for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
    for (int x = pixels.left(); x <= pixels.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.red() > 150 && c.green() < 80 && c.blue() < 80) return true;
    }
  }
  return false;
}

// A read-only card: Update is disabled with the reason in red before any
// download.
TEST_P(NetUpdateFailureWords, AReadOnlyCardDisablesUpdateBeforeAnyDownload) {
  std::unique_ptr<TmpfsMount> mount = MoveOntoTmpfs(env, 1 << 20);
  if (!mount->ok()) GTEST_SKIP() << mount->skipReason();
  ASSERT_TRUE(mount->RemountReadOnly());
  MakePackage(packages, "Audi", "V1.10", "EN");
  StartServer();
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  LoginToList();
  EXPECT_TRUE(Visible(kNetUpdateButtonId));
  EXPECT_FALSE(Enabled(kNetUpdateButtonId));
  ProcessEvents();
  EXPECT_TRUE(RedIn(view_, QRect(480, 320, 240, 90)));
  ExpectTextsFit(view_);
  SaveScreenshot(window->frame.get(), "online", "readonly_refused", env.language());
  // Not even a click that reaches the view starts anything.
  QMetaObject::invokeMethod(Control<QAbstractButton>(kNetUpdateButtonId), "click");
  ProcessEvents();
  EXPECT_EQ(view_->state(), ViewState::ListShown);
  EXPECT_EQ(server->log().find("download"), std::string::npos) << server->log();
}

// A card with less free space than the ticked packages' size: Update is
// disabled with both figures in red before any download (the sizes were
// asked, and nothing of a package came). Unticking the large one lets the
// rest go.
TEST_P(NetUpdateFailureWords, ACardTooSmallDisablesUpdateBeforeAnyDownload) {
  std::unique_ptr<TmpfsMount> mount = MoveOntoTmpfs(env, 1 << 20);
  if (!mount->ok()) GTEST_SKIP() << mount->skipReason();
  const uint64_t audiBytes =
      std::filesystem::file_size(MakePackage(packages, "Audi", "V1.10", "EN", 1'500'000));
  const uint64_t benzBytes =
      std::filesystem::file_size(MakePackage(packages, "Benz", "V9.10", "EN"));
  StartServer();
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  LoginToList();
  const std::optional<uint64_t> free = FreeBytes(mount->path());
  ASSERT_TRUE(free);
  EXPECT_EQ(
      Plain(view_->refusalText()).toStdString(),
      FormatText(Load(kStringTickedNeedMore), {SizeText(audiBytes + benzBytes), SizeText(*free)}));
  EXPECT_TRUE(Visible(kNetUpdateButtonId));
  EXPECT_FALSE(Enabled(kNetUpdateButtonId));
  ProcessEvents();
  EXPECT_TRUE(RedIn(view_, QRect(480, 320, 240, 90)));
  ExpectTextsFit(view_);
  SaveScreenshot(window->frame.get(), "online", "too_small_refused", env.language());
  QMetaObject::invokeMethod(Control<QAbstractButton>(kNetUpdateButtonId), "click");
  ProcessEvents();
  EXPECT_EQ(view_->state(), ViewState::ListShown);
  // The sizes' questions were answered without a byte of a package.
  const std::string log = server->log();
  EXPECT_EQ(log.find("200 download"), std::string::npos) << log;
  EXPECT_NE(log.find("416 download audi_V1.10_EN.Zip"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(program / "DownLoad" / "audi_V1.10_EN.Zip.part"));

  TickOnly({RowOf("benz", "EN")});
  EXPECT_TRUE(view_->refusalText().isEmpty()) << view_->refusalText().toStdString();
  EXPECT_TRUE(Enabled(kNetUpdateButtonId));
  ClickControl(view_, kNetUpdateButtonId);
  ASSERT_TRUE(WaitUntil([&] { return !env.dialogs.messages.empty(); }, 30000));
  EXPECT_EQ(env.dialogs.messages[0].text, Load(kStringUpdateDone));
  EXPECT_EQ(server->log().find("200 download audi"), std::string::npos) << server->log();
}

// Update pressed while the sizes are still being asked for (a long list):
// the status says that it checks, and once they are known the card that
// cannot take them is refused, before any download.
TEST_P(NetUpdateFailureWords, UpdateBeforeTheSizesAreKnownWaitsForThem) {
  std::unique_ptr<TmpfsMount> mount = MoveOntoTmpfs(env, 1 << 20);
  if (!mount->ok()) GTEST_SKIP() << mount->skipReason();
  MakePackage(packages, "Audi", "V1.10", "EN", 1'500'000);
  StartServer({"--fault", "pad-list=40000"});
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  LogIn();
  ASSERT_TRUE(WaitState(ViewState::ListShown));
  ASSERT_TRUE(view_->AskingSizes());
  // A thousand rows: the columns make room for the vertical scroll bar.
  ProcessEvents();
  EXPECT_TRUE(List()->verticalScrollBar()->isVisible());
  EXPECT_LE(List()->header()->length(), List()->viewport()->width());
  AllowOwnEllipsis(Text(kStringCheckingRoom).right(2));
  ClickControl(view_, kNetUpdateButtonId);
  EXPECT_EQ(view_->statusText, Text(kStringCheckingRoom));
  EXPECT_EQ(view_->state(), ViewState::ListShown);
  ExpectTextsFit(view_);
  SaveScreenshot(window->frame.get(), "online", "checking_room", env.language());
  ASSERT_TRUE(WaitUntil([&] { return !view_->AskingSizes(); }, 60000));
  ProcessEvents();
  EXPECT_EQ(view_->state(), ViewState::ListShown);
  EXPECT_FALSE(view_->refusalText().isEmpty());
  EXPECT_FALSE(Enabled(kNetUpdateButtonId));
  EXPECT_EQ(server->log().find("200 download"), std::string::npos);
}

// The shown card is pulled with another still in: the view shows the other
// card's software and says so in the status line, and that the ticks made
// for the first card went. A card added beside the shown one changes nothing.
TEST_P(NetUpdateFailureWords, ACardChangeUnderTheListIsSaid) {
  MakePackage(packages, "Audi", "V1.10", "EN");
  env.AddMedium(kSerialB).AddVehicle("Fiat", "V2.00", {"en"});
  StartServer();
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  for (const bool ticked : {true, false}) {
    SCOPED_TRACE(ticked ? "ticked" : "nothing ticked");
    if (!ticked) {
      env.AddMedium(kSerialA).AddVehicle("Audi", "V1.00", {"en"});
      window->frame->DeviceChanged();
      ProcessEvents();
      auto* serials = Control<QComboBox>(kSerialBoxId);
      serials->setCurrentIndex(serials->findText(kSerialA));
      ProcessEvents();
      ASSERT_EQ(view_->shownSerial(), kSerialA);
    }
    LoginToList();
    const int audi = RowOf("audi", "EN");
    ASSERT_GE(audi, 0);
    if (!ticked) TickOnly({});
    ASSERT_EQ(view_->table().rows()[audi].checked, ticked);
    // Another card comes: the shown one stays, and so do the ticks.
    env.AddMedium("ZT0000000003");
    window->frame->DeviceChanged();
    ProcessEvents();
    EXPECT_EQ(view_->shownSerial(), kSerialA);
    EXPECT_EQ(view_->statusText, Text(kStringListReceived));
    EXPECT_EQ(view_->state(), ViewState::ListShown);
    env.RemoveMedium("ZT0000000003");
    window->frame->DeviceChanged();
    ProcessEvents();

    env.RemoveMedium(kSerialA);
    window->frame->DeviceChanged();
    ProcessEvents();
    EXPECT_EQ(view_->shownSerial(), kSerialB);
    EXPECT_EQ(view_->statusText, Text(ticked ? 1639 : 1640).replace("%1", kSerialB));
    EXPECT_EQ(view_->state(), ViewState::Idle);
    EXPECT_LT(RowOf("audi", "EN"), 0);
    EXPECT_GE(RowOf("fiat", "EN"), 0);
    for (const SoftwareRow& row : view_->table().rows()) EXPECT_FALSE(row.checked) << row.name;
    EXPECT_TRUE(Visible(kNetLoginButtonId));
    ExpectTextsFit(view_);
    SaveScreenshot(window->frame.get(), "online", ticked ? "card_changed_ticks" : "card_changed",
                   env.language());
  }
}

// ---- Escape and the close path during a login ----------------------------

// A server that takes the connection and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // A client has connected (its connection waits to be accepted).
  bool Called() const {
    pollfd waiting{fd_, POLLIN, 0};
    return fd_ >= 0 && ::poll(&waiting, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class NetUpdateSilentLoginTest : public NetUpdateViewTest {
 protected:
  // Logs in against the silent server; the view waits in LoggingIn.
  void StartSilentLogin() {
    ASSERT_NE(silent.port(), 0);
    portOverride = silent.port();
    stallTime = std::chrono::seconds(60);
    view_ = OpenView();
    ASSERT_NE(view_, nullptr);
    TypeAccount(kUser, kPassword);
    ClickControl(view_, kNetLoginButtonId);
    ASSERT_EQ(view_->state(), ViewState::LoggingIn);
    // The login has reached the server, which never answers.
    ASSERT_TRUE(WaitUntil([&] { return silent.Called(); }, 20000));
    ASSERT_EQ(view_->state(), ViewState::LoggingIn);
  }

  SilentServer silent;
};

TEST_F(NetUpdateSilentLoginTest, EscapeStopsTheLoginAndEnablesTheControls) {
  ASSERT_NO_FATAL_FAILURE(StartSilentLogin());
  QTest::keyClick(view_, Qt::Key_Escape);
  EXPECT_EQ(view_->state(), ViewState::Idle);
  EXPECT_EQ(view_->statusText, Text(kStringLoginStopped));
  EXPECT_FALSE(view_->engine().IsListRunning());
  for (int id :
       {kNetAccountEditId, kNetPasswordEditId, kNetRememberBoxId, kSerialBoxId, kNetLoginButtonId})
    EXPECT_TRUE(Enabled(id)) << id;
  EXPECT_TRUE(WaitUntil([&] { return view_->engine().AllWorkersEnded(); }, 5000));
  SaveScreenshot(window->frame.get(), "online", "login_stopped", env.language());
}

TEST_F(NetUpdateSilentLoginTest, ClosingDuringALoginStopsItAndEnds) {
  ASSERT_NO_FATAL_FAILURE(StartSilentLogin());
  ClickControl(view_, kCloseButtonId);
  EXPECT_TRUE(WaitUntil([&] { return !window->frame->isVisible(); }, 5000));
  EXPECT_TRUE(env.dialogs.messages.empty());
  EXPECT_TRUE(view_->engine().AllWorkersEnded());
}

// ---- Close, serial and medium --------------------------------------------

// Closing while a run goes on asks; No lets the run end normally, Yes ends
// the process.
class NetUpdateCloseTest : public NetUpdateViewTest,
                           public ::testing::WithParamInterface<MessageAnswer> {};

TEST_P(NetUpdateCloseTest, ClosingDuringARunAsks) {
  MakePackage(packages, "Audi", "V1.10", "EN", 150'000);
  StartServer({"--fault", "trickle=100000"});
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  LoginToList();
  ClickControl(view_, kNetUpdateButtonId);
  env.dialogs.answers = {GetParam()};
  ClickControl(view_, kCloseButtonId);
  ProcessEvents();
  ASSERT_EQ(env.dialogs.messages.size(), 1u);
  EXPECT_EQ(env.dialogs.messages[0].text, env.data().LoadString(kStringQuitWhileUpdating));
  EXPECT_EQ(env.dialogs.messages[0].icon, MessageIcon::Warning);
  EXPECT_EQ(env.dialogs.messages[0].buttons, MessageButtons::YesNo);
  if (GetParam() == MessageAnswer::Yes) {
    EXPECT_TRUE(WaitUntil([&] { return !window->frame->isVisible(); }, 10000));
    return;
  }
  EXPECT_TRUE(window->frame->isVisible());
  ASSERT_TRUE(WaitUntil([&] { return env.dialogs.messages.size() >= 2; }, 30000));
  EXPECT_EQ(env.dialogs.messages[1].text, env.data().LoadString(kStringUpdateDone));
  EXPECT_EQ(view_->installedCount(), 1);
  // Idle: no question, the process ends.
  ClickControl(view_, kCloseButtonId);
  ProcessEvents();
  EXPECT_EQ(env.dialogs.messages.size(), 2u);
  EXPECT_TRUE(WaitUntil([&] { return !window->frame->isVisible(); }, 10000));
}

INSTANTIATE_TEST_SUITE_P(Answers, NetUpdateCloseTest,
                         ::testing::Values(MessageAnswer::Yes, MessageAnswer::No),
                         [](const auto& info) {
                           return std::string(info.param == MessageAnswer::Yes ? "Yes" : "No");
                         });

// Back during a run takes Exit's path (the question; No keeps the run);
// once idle it returns to the chooser, and the program goes on.
TEST_F(NetUpdateViewTest, BackDuringARunAsksAndWhenIdleReturnsToTheChooser) {
  MakePackage(packages, "Audi", "V1.10", "EN", 150'000);
  StartServer({"--fault", "trickle=100000"});
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  LoginToList();
  ClickControl(view_, kNetUpdateButtonId);
  env.dialogs.answers = {MessageAnswer::No};
  ClickControl(view_, kBackButtonId);
  ProcessEvents();
  ASSERT_EQ(env.dialogs.messages.size(), 1u);
  EXPECT_EQ(env.dialogs.messages[0].text, env.data().LoadString(kStringQuitWhileUpdating));
  EXPECT_EQ(window->frame->GetActiveView(), view_);
  ASSERT_TRUE(WaitUntil([&] { return env.dialogs.messages.size() >= 2; }, 30000));
  EXPECT_EQ(env.dialogs.messages[1].text, env.data().LoadString(kStringUpdateDone));
  EXPECT_TRUE(window->frame->isVisible());

  QPointer<CParentView> gone = view_;
  ClickControl(view_, kBackButtonId);
  ASSERT_TRUE(WaitUntil([&] { return gone.isNull(); }));
  view_ = nullptr;
  EXPECT_EQ(window->frame->GetActiveView(), window->chooser);
  EXPECT_TRUE(window->chooser->isVisible());
  EXPECT_EQ(env.dialogs.messages.size(), 2u);
  EXPECT_TRUE(window->frame->isVisible());
}

TEST_F(NetUpdateViewTest, SerialChangeDuringARunStopsIt) {
  MakePackage(packages, "Audi", "V1.10", "EN", 2'000'000);
  env.AddMedium(kSerialB).AddVehicle("Fiat", "V2.00", {"en"});
  StartServer({"--fault", "trickle=100000"});
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  LoginToList();
  ClickControl(view_, kNetUpdateButtonId);
  ASSERT_TRUE(WaitUntil([&] { return view_->engine().IsDownloadRunning(); }));
  Control<QComboBox>(kSerialBoxId)->setCurrentIndex(1);
  ProcessEvents();
  EXPECT_EQ(view_->state(), ViewState::Idle);
  EXPECT_EQ(view_->shownSerial(), kSerialB);
  EXPECT_EQ(env.data().deviceSerial, kSerialB);
  EXPECT_FALSE(view_->engine().IsDownloadRunning());
  EXPECT_GE(RowOf("fiat", "EN"), 0);
  EXPECT_LT(RowOf("audi", "EN"), 0);
  EXPECT_TRUE(Visible(kNetLoginButtonId));
  EXPECT_FALSE(Visible(kNetUpdateButtonId));
  // Nothing of the stopped run arrives later: every worker has ended and
  // what they posted is handled.
  ASSERT_TRUE(WaitUntil([&] { return view_->engine().AllWorkersEnded(); }, 30000));
  ProcessEvents();
  EXPECT_EQ(view_->state(), ViewState::Idle);
  EXPECT_TRUE(env.dialogs.messages.empty());
}

TEST_F(NetUpdateViewTest, PulledMediumStopsTheTransfersAndSaysSo) {
  MakePackage(packages, "Audi", "V1.10", "EN", 2'000'000);
  StartServer({"--fault", "trickle=100000"});
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  LoginToList();
  ClickControl(view_, kNetUpdateButtonId);
  ASSERT_TRUE(WaitUntil([&] { return view_->engine().IsDownloadRunning(); }));
  env.RemoveMedium(kSerialA);
  window->frame->DeviceChanged();
  ProcessEvents();
  EXPECT_EQ(view_->statusText, Text(kStringNoMedium));
  EXPECT_EQ(view_->state(), ViewState::Idle);
  EXPECT_FALSE(view_->engine().IsDownloadRunning());
  EXPECT_FALSE(view_->engine().IsInstallRunning());
  EXPECT_EQ(view_->table().size(), 0u);
  for (int id : {kNetAccountEditId, kNetPasswordEditId, kNetRememberBoxId, kSerialBoxId,
                 kNetSoftwareTableId})
    EXPECT_TRUE(Enabled(id)) << id;
  for (int id : {kNetLoginButtonId, kNetUpdateButtonId, kProgressBarId})
    EXPECT_FALSE(Visible(id)) << id;
  // Nothing of the stopped run arrives later.
  ASSERT_TRUE(WaitUntil([&] { return view_->engine().AllWorkersEnded(); }, 30000));
  ProcessEvents();
  EXPECT_EQ(view_->statusText, Text(kStringNoMedium));
  EXPECT_TRUE(env.dialogs.messages.empty());

  // The medium comes back: Idle with the login offered again.
  env.AddMedium(kSerialA);
  window->frame->DeviceChanged();
  ProcessEvents();
  EXPECT_TRUE(Visible(kNetLoginButtonId));
  EXPECT_TRUE(Enabled(kNetLoginButtonId));
  EXPECT_EQ(view_->shownSerial(), kSerialA);
}

// ---- A stopped install worker still copying onto the medium ---------------

class NetUpdateBusyMediumTest : public NetUpdateViewTest {
 protected:
  // The row's install is under way: "Installing", or with the share done
  // ("40% Installing") when the card got part of the package as it arrived.
  bool Installing(const std::string& status) {
    const std::string installing = env.data().LoadString(kStringStatusInstalling);
    return status == installing || status.ends_with("% " + installing);
  }
  // Medium A moves onto a real exFAT file system (its folder becomes a link to
  // the mount); medium B stays a plain folder.
  void SetUp() override {
    NetUpdateViewTest::SetUp();
    card = std::make_unique<ExfatMedium>();
    if (!card->ok()) GTEST_SKIP() << card->skipReason();
    const std::filesystem::path folder = env.medium(kSerialA).root();
    std::filesystem::copy(folder, card->mountPoint(), std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory_symlink(card->mountPoint(), folder);
    env.AddMedium(kSerialB).AddVehicle("Fiat", "V2.00", {"en"});
    // A slow download: the medium is paused only once the install worker has
    // looked at it and waits for the package.
    MakePackage(packages, "Audi", "V1.10", "EN", 100'000);
    StartServer({"--fault", "trickle=100000"});
  }

  // Starts the update, then pauses medium A while the package downloads.
  void UpdateThenPause() {
    const int audi = RowOf("audi", "EN");
    ClickControl(view_, kNetUpdateButtonId);
    ASSERT_TRUE(WaitUntil(
        [&] {
          return view_->table().rows()[audi].status ==
                 env.data().LoadString(kStringStatusDownloading);
        },
        20000));
    QTest::qWait(200);
    pause = std::make_unique<PausedMedium>(*card);
    ASSERT_TRUE(pause->ok()) << "no exFAT daemon for " << card->mountPoint();
  }
  // Logs in on medium A, starts the update and pauses the medium while its
  // package is being installed.
  void InstallUnderWayOnThePausedCard() {
    view_ = OpenView();
    ASSERT_NE(view_, nullptr);
    LoginToList();
    const int audi = RowOf("audi", "EN");
    ASSERT_NO_FATAL_FAILURE(UpdateThenPause());
    ASSERT_TRUE(WaitUntil([&] { return Installing(view_->table().rows()[audi].status); }, 20000));
  }

  void ExpectNoCopiesOnTheCard() {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(card->mountPoint())) {
      EXPECT_EQ(entry.path().filename().string().find(".uzcopy"), std::string::npos)
          << entry.path();
    }
  }

  void TearDown() override {
    // The view goes before the medium it may still be writing to.
    window.reset();
  }

  // Logs in on medium A, starts the update and pauses the medium: the install worker
  // waits on the medium with the package under way. Then medium B is chosen,
  // which stops the run.
  void StopAnInstallUnderWay(PausedMedium*& paused) {
    view_ = OpenView();
    ASSERT_NE(view_, nullptr);
    LoginToList();
    const int audi = RowOf("audi", "EN");
    ASSERT_NO_FATAL_FAILURE(UpdateThenPause());
    paused = pause.get();
    ASSERT_TRUE(WaitUntil([&] { return Installing(view_->table().rows()[audi].status); }, 20000));
    Control<QComboBox>(kSerialBoxId)->setCurrentIndex(1);
    ProcessEvents();
    ASSERT_EQ(view_->shownSerial(), kSerialB);
  }

  std::unique_ptr<ExfatMedium> card;
  std::unique_ptr<PausedMedium> pause;
};

TEST_F(NetUpdateBusyMediumTest, UpdateWaitsForAStoppedInstallToEnd) {
  PausedMedium* paused = nullptr;
  ASSERT_NO_FATAL_FAILURE(StopAnInstallUnderWay(paused));
  LoginToList();
  EXPECT_TRUE(view_->engine().IsStoppedInstallRunning());
  EXPECT_TRUE(Visible(kNetUpdateButtonId));
  EXPECT_FALSE(Enabled(kNetUpdateButtonId));
  QTest::qWait(500);
  EXPECT_FALSE(Enabled(kNetUpdateButtonId));
  paused->Resume();
  EXPECT_TRUE(WaitUntil([&] { return Enabled(kNetUpdateButtonId); }, 20000));
  EXPECT_FALSE(view_->engine().IsStoppedInstallRunning());
  // The stopped worker finished its package on medium A.
  EXPECT_TRUE(std::filesystem::exists(card->mountPoint() / "Velmora" / "Vehicles" / "Audi" /
                                      "V1.10" / "diag.bin"));
}

TEST_F(NetUpdateBusyMediumTest, ClosingTheViewDoesNotWaitForTheMedium) {
  PausedMedium* paused = nullptr;
  ASSERT_NO_FATAL_FAILURE(StopAnInstallUnderWay(paused));
  EXPECT_FALSE(view_->engine().AllWorkersEnded());
  const auto start = std::chrono::steady_clock::now();
  window.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  paused->Resume();
  // The engine ends on its own thread once the package is on the medium.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return std::filesystem::exists(card->mountPoint() / "Velmora" / "Vehicles" / "Audi" /
                                       "V1.10" / "diag.bin");
      },
      20000));
  // Its last step on the card: the journal entry goes.
  EXPECT_TRUE(
      WaitUntil([&] { return !std::filesystem::exists(JournalPath(card->mountPoint())); }, 20000));
}

// A confirmed quit while the install worker is copying onto the (paused)
// medium: the process stays until the worker has left the medium, and no
// temporary copy is left on it.
TEST_F(NetUpdateBusyMediumTest, QuitDuringAnInstallWaitsForTheWorker) {
  TestRegister reg(env.folder().path() / "data");
  ASSERT_NO_FATAL_FAILURE(InstallUnderWayOnThePausedCard());
  env.dialogs.answers = {MessageAnswer::Yes};
  ClickControl(view_, kCloseButtonId);
  ProcessEvents();
  ASSERT_EQ(env.dialogs.messages.size(), 1u);
  EXPECT_EQ(env.dialogs.messages[0].text, env.data().LoadString(kStringQuitWhileUpdating));
  QTest::qWait(500);
  EXPECT_TRUE(window->frame->isVisible());
  EXPECT_EQ(view_->statusText, Text(kStringStoppingAfterFile));
  SaveScreenshot(window->frame.get(), "online", "quitting", env.language());
  pause->Resume();
  ASSERT_TRUE(WaitUntil([&] { return !window->frame->isVisible(); }, 20000));
  EXPECT_TRUE(view_->engine().AllWorkersEnded());
  ExpectNoCopiesOnTheCard();
  EXPECT_EQ(env.dialogs.messages.size(), 1u);
  // The register says what became of the package being installed.
  const std::vector<ServiceRecord> records = reg.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].package, "audi");
  EXPECT_EQ(records[0].result, record_result::kInterrupted);
  EXPECT_EQ(records[0].serial, kSerialA);
}

// A logout during an install asks nothing: the package under way is
// abandoned, and the frame closes once the worker has left the card (or the
// bound has passed).
TEST_F(NetUpdateBusyMediumTest, SessionEndStopsTheInstallAndWaitsBounded) {
  TestRegister reg(env.folder().path() / "data");
  ASSERT_NO_FATAL_FAILURE(InstallUnderWayOnThePausedCard());
  std::thread resume([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pause->Resume();
  });
  const auto start = std::chrono::steady_clock::now();
  window->frame->SessionEnding(std::chrono::milliseconds(20000));
  const auto waited = std::chrono::steady_clock::now() - start;
  resume.join();
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::milliseconds(20000));
  EXPECT_TRUE(view_->engine().AllWorkersEnded());
  // The wait covered the register: the package's record is written already.
  const std::vector<ServiceRecord> records = reg.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].package, "audi");
  EXPECT_EQ(records[0].result, record_result::kInterrupted);
  EXPECT_TRUE(env.dialogs.messages.empty());
  ASSERT_TRUE(WaitUntil([&] { return !window->frame->isVisible(); }, 5000));
  ExpectNoCopiesOnTheCard();
}

// An install that shows no progress for a while says that the card does
// not answer, and says so no more once the card moves again.
TEST_F(NetUpdateBusyMediumTest, AnInstallWithoutProgressSaysTheCardDoesNotAnswer) {
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  view_->stallAfter = std::chrono::milliseconds(1500);
  LoginToList();
  const int audi = RowOf("audi", "EN");
  ASSERT_NO_FATAL_FAILURE(UpdateThenPause());
  ASSERT_TRUE(WaitUntil([&] { return Installing(view_->table().rows()[audi].status); }, 20000));
  EXPECT_FALSE(view_->Stalled());
  ASSERT_TRUE(WaitUntil([&] { return view_->Stalled(); }, 10000));
  ProcessEvents();
  QString painted;
  for (const PaintedText& text : PaintTexts(view_)) painted += text.text + " ";
  EXPECT_TRUE(painted.contains(Text(kStringCardNotAnswering).left(20))) << painted.toStdString();
  ExpectTextsFit(view_);
  SaveScreenshot(window->frame.get(), "online", "card_not_answering", env.language());
  pause->Resume();
  ASSERT_TRUE(WaitUntil([&] { return !env.dialogs.messages.empty(); }, 30000));
  EXPECT_FALSE(view_->Stalled());
  EXPECT_EQ(env.dialogs.messages[0].text, env.data().LoadString(kStringUpdateDone));
}

// The read-back could read only the computer's cache of the exfat-fuse card
// (its device node is no device the program can open): the end message says so.
TEST_F(NetUpdateBusyMediumTest, AReadBackOfTheCacheOnlyIsSaidInTheEndMessage) {
  const std::filesystem::path standIn = env.folder().path() / "not-a-device";
  WriteFile(standIn, "");
  Mount hidden = Mount::Bind(standIn, card->loopDevice());
  ASSERT_TRUE(hidden.mounted()) << hidden.error();
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  LoginToList();
  ClickControl(view_, kNetUpdateButtonId);
  ASSERT_TRUE(WaitUntil([&] { return !env.dialogs.messages.empty(); }, 30000));
  const std::string note =
      FormatText(env.data().LoadString(kStringCacheOnlyCheck),
                 {card->loopDevice() + ": " + std::generic_category().message(ENOTBLK)});
  EXPECT_EQ(env.dialogs.messages[0].text, env.data().LoadString(kStringUpdateDone) + "\n\n" + note);
  EXPECT_TRUE(std::filesystem::exists(card->mountPoint() / "Velmora" / "Vehicles" / "Audi" /
                                      "V1.10" / "diag.bin"));
  window.reset();
  EXPECT_TRUE(hidden.Unmount());
}

// A quit while a stopped worker is still copying waits for it too.
TEST_F(NetUpdateBusyMediumTest, QuitWaitsForAStoppedInstall) {
  PausedMedium* paused = nullptr;
  ASSERT_NO_FATAL_FAILURE(StopAnInstallUnderWay(paused));
  ClickControl(view_, kCloseButtonId);
  ProcessEvents();
  EXPECT_TRUE(env.dialogs.messages.empty());
  QTest::qWait(500);
  EXPECT_TRUE(window->frame->isVisible());
  paused->Resume();
  EXPECT_TRUE(WaitUntil([&] { return !window->frame->isVisible(); }, 20000));
}

// The installs end while the quit question is open: no second box on top; after
// No, the end message follows.
TEST_F(NetUpdateBusyMediumTest, InstallsDoneDuringTheQuitQuestionWaitForTheAnswer) {
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  LoginToList();
  ASSERT_NO_FATAL_FAILURE(UpdateThenPause());
  ASSERT_TRUE(WaitState(ViewState::FinishingInstalls));
  size_t seenWhileOpen = 0;
  env.dialogs.onMessage = [&](const AskedMessage& asked) {
    if (asked.text != env.data().LoadString(kStringQuitWhileUpdating)) return;
    pause->Resume();
    // The install ends and its "installs done" arrives while the box is open.
    WaitUntil([&] { return !view_->engine().IsInstallRunning(); }, 20000);
    WaitUntil([&] { return view_->engine().AllWorkersEnded(); }, 20000);
    ProcessEvents();
    seenWhileOpen = env.dialogs.messages.size();
  };
  env.dialogs.answers = {MessageAnswer::No};
  ClickControl(view_, kCloseButtonId);
  ProcessEvents();
  EXPECT_EQ(seenWhileOpen, 1u);
  ASSERT_TRUE(WaitUntil([&] { return env.dialogs.messages.size() >= 2; }, 5000));
  env.dialogs.onMessage = nullptr;
  EXPECT_EQ(env.dialogs.messages[1].text, env.data().LoadString(kStringUpdateDone));
  EXPECT_EQ(view_->statusText, Text(kStringUpdateFinished));
  EXPECT_EQ(view_->state(), ViewState::Idle);
  EXPECT_TRUE(window->frame->isVisible());
}

TEST(NetUpdateViewProgram, ChooserOpensTheOnlineView) {
  UiEnvironment env;
  env.AddMedium(kSerialA);
  ProgramWindow program(env, ProgramFunctionViews());
  ClickControl(program.chooser, kOnlineButtonId);
  ProcessEvents();
  EXPECT_EQ(env.data().skipNextClick, 1);
  program.frame->activateWindow();
  EXPECT_TRUE(WaitUntil([&] { return env.data().skipNextClick == 0; }, 2000));
  auto* view = qobject_cast<CNetUpdateView*>(program.chooser->onlineView);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->objectName(), QString::number(kNetUpdateViewId));
  EXPECT_TRUE(view->isVisible());
  EXPECT_FALSE(program.chooser->isVisible());
  EXPECT_EQ(view->shownSerial(), kSerialA);
  EXPECT_EQ(view->table().rows().at(0).name, "zuvuvodora");
}

// ---- Screenshots in both languages -----------------------------------------

class NetUpdateScreens : public NetUpdateViewTest, public ::testing::WithParamInterface<Language> {
 protected:
  NetUpdateScreens() : NetUpdateViewTest(GetParam()) {}
};

TEST_P(NetUpdateScreens, BeforeLoginWithListAndDuringTransfer) {
  MakePackage(packages, "Audi", "V1.10", "EN", 400'000);
  MakePackage(packages, "Citroen", "V1.00", "EN");
  MakePackage(packages, "MercedesSprinter", "V10.25", "EN");
  StartServer({"--fault", "trickle=100000"});
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  TypeAccount(kUser, kPassword);
  SaveScreenshot(window->frame.get(), "online", "login", GetParam());
  ClickControl(view_, kNetLoginButtonId);
  ASSERT_TRUE(WaitState(ViewState::ListShown));
  SaveScreenshot(window->frame.get(), "online", "list", GetParam());
  TickOnly({RowOf("audi", "EN")});
  ClickControl(view_, kNetUpdateButtonId);
  ASSERT_TRUE(WaitUntil([&] { return Plain(view_->statusText).contains(" KB"); }, 15000));
  SaveScreenshot(window->frame.get(), "online", "transfer", GetParam());
  // The installing line, posted while the slow download still runs.
  Send(ItemEvent(ITEM_INSTALLING, RowOf("audi", "EN")));
  ProcessEvents();
  ASSERT_FALSE(view_->currentPackage().empty());
  SaveScreenshot(window->frame.get(), "online", "installing", GetParam());
  // Nothing more comes of that install: the card does not answer.
  view_->stallAfter = std::chrono::milliseconds(300);
  ASSERT_TRUE(WaitUntil([&] { return view_->Stalled(); }, 10000));
  ExpectTextsFit(view_);
  SaveScreenshot(window->frame.get(), "online", "install_stalled", GetParam());
}

// During a run the usual rows show their names and their statuses whole,
// a percentage with its words included.
TEST_P(NetUpdateScreens, NamesAndRunStatusesFitTheirColumns) {
  MakePackage(packages, "Audi", "V1.10", "EN");
  MakePackage(packages, "Citroen", "V1.00", "EN");
  MakePackage(packages, "Benz", "V9.10", "EN");
  StartServer();
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  LoginToList();
  auto* list = List();
  const QFontMetrics metrics(list->font());
  const int margin =
      2 * (list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 2);
  const auto expectWhole = [&](const std::string& when) {
    for (int r = 0; r < list->topLevelItemCount(); ++r) {
      for (int column : {1, 5}) {
        const QString text = list->topLevelItem(r)->text(column);
        EXPECT_GE(list->columnWidth(column), metrics.horizontalAdvance(text) + margin)
            << when << ": " << text.toStdString();
      }
    }
    EXPECT_LE(list->header()->length(), list->viewport()->width()) << when;
  };
  const int audi = RowOf("audi", "EN");
  const int benz = RowOf("benz", "EN");
  const int citroen = RowOf("citroen", "EN");
  view_->PostMessage(WM_NET_DOWNLOAD_SIZE, 1000, 0);
  view_->PostMessage(WM_NET_DOWNLOAD_PROGRESS, audi, 510);
  view_->PostMessage(WM_NET_ITEM_STATUS, ITEM_ALREADY_DOWNLOADED, benz);
  view_->PostMessage(WM_NET_ITEM_STATUS, ITEM_DOWNLOAD_FAILED, citroen);
  ProcessEvents();
  expectWhole("downloading");
  SaveScreenshot(window->frame.get(), "online", "run_statuses", GetParam());
  view_->PostMessage(WM_NET_ITEM_STATUS, ITEM_INSTALL_FAILED, audi);
  view_->PostMessage(WM_NET_ITEM_STATUS, ITEM_INSTALLING, benz);
  view_->PostMessage(WM_INSTALL_PROGRESS, INSTALL_STAGE,
                     PackInstallStage(InstallPhase::kCopying, 45));
  ProcessEvents();
  expectWhole("installing");
  SaveScreenshot(window->frame.get(), "online", "run_statuses_installing", GetParam());
}

// The end messages and status lines of failed runs, in the module's words,
// for a look at how they fit.
TEST_P(NetUpdateScreens, EndMessagesOfFailedRuns) {
  view_ = OpenView();
  ASSERT_NE(view_, nullptr);
  const auto lookup = [&](unsigned id) { return env.data().LoadString(id); };
  const std::vector<PackageOutcome> run{
      {"audi V1.10 EN", true},
      {"benz V9.10 EN", false, FailureCause::kReadOnly},
      {"citroen V1.00 EN", false, FailureCause::kCardFull},
      {"fiat V2.00 EN", false, FailureCause::kDamaged},
      {"mercedessprinter V10.25 EN", false, FailureCause::kDownloadFailed,
       "the server's reply is not a package"},
      {"opel V3.00 EN", false, FailureCause::kInstallStopped, lookup(1352)},
      {"volvo V1.00 EN", false, FailureCause::kNotTried},
  };
  const auto shot = [&](const std::string& text, const std::string& state) {
    SaveMessageScreenshot(
        AskedMessage{
            view_, text, "", MessageIcon::Warning, MessageButtons::Ok, MessageAnswer::Ok, {}},
        "online", state, GetParam());
  };
  shot(InstallSummaryText(run, lookup), "end_failed");
  shot(lookup(157) + "\n\n" + FormatText(lookup(2102), {"/dev/loop7: Block device required"}),
       "end_cache_only");
  shot(lookup(1355), "card_changed");
  for (unsigned id : {1354u, 1356u}) {
    view_->statusText = Text(id);
    view_->update();
    ProcessEvents();
    SaveScreenshot(window->frame.get(), "online", "status_" + std::to_string(id), GetParam());
  }
  view_->statusText = QString::fromStdString(InstallSummaryStatus(run, lookup));
  view_->update();
  ProcessEvents();
  SaveScreenshot(window->frame.get(), "online", "status_end_failed", GetParam());
}

INSTANTIATE_TEST_SUITE_P(Languages, NetUpdateScreens,
                         ::testing::Values(Language::English, Language::Chinese),
                         [](const auto& info) { return std::string(LanguageTag(info.param)); });

}  // namespace
}  // namespace zantor::test
