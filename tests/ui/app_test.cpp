// The program's start in this process: initialisation, the first view, and
// the single instance.
#include <sys/wait.h>

#include <QSysInfo>
#include <QTest>
#include <functional>

#include "core/string_ids.h"
#include "ui/local_update_view.h"
#include "ui/single_instance.h"
#include "ui/update_zantor_app.h"
#include "ui_fixture.h"

namespace zantor::test {
namespace {

// The language check says yes to everything, but the program folder is empty, so the data cannot
// be initialised. InitInstance must then fail with one message, which has no owner because there
// is no frame yet.
TEST(App, WithoutALanguageModuleSaysSoAndShowsNoWindow) {
  TempDir empty;
  Services services;
  services.programFolder = empty.str();
  services.accountFolder = empty.str();
  services.isLanguageInstalled = [](uint16_t) { return true; };
  CGlobalData data(std::move(services));
  ScriptedDialogs dialogs;
  CUpdateZantorApp app(data, dialogs, QString::fromStdString(empty.str() + "instance"), [] {});

  EXPECT_FALSE(app.InitInstance());
  EXPECT_EQ(app.mainFrame(), nullptr);
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].text, "Initialize data failed!");
  EXPECT_EQ(dialogs.messages[0].caption, "Error");
  EXPECT_EQ(dialogs.messages[0].icon, MessageIcon::Error);
  EXPECT_EQ(dialogs.messages[0].buttons, MessageButtons::Ok);
  EXPECT_EQ(dialogs.messages[0].owner, nullptr);
  EXPECT_FALSE(std::filesystem::exists(empty.path() / "instance.lock"))
      << "no instance lock before the data is initialised";
}

TEST(App, StartsWithTheChooserInTheTitledFrame) {
  UiEnvironment env(Language::Chinese, /*initialize=*/false);
  env.AddMedium("ZT0000000001");
  TempDir instance;
  CUpdateZantorApp app(env.data(), env.dialogs, QString::fromStdString(instance.str() + "i"),
                       [] {});
  ASSERT_TRUE(app.InitInstance());
  ASSERT_NE(app.mainFrame(), nullptr);
  EXPECT_TRUE(app.mainFrame()->isVisible());
  EXPECT_EQ(app.mainFrame()->windowTitle(),
            QString::fromStdString(env.data().LoadString(kStringAppTitle)));
  EXPECT_EQ(app.mainFrame()->GetActiveView(), app.firstView());
  EXPECT_EQ(app.firstView()->objectName(), QString::number(kCheckTypeViewId));
  EXPECT_EQ(env.data().firstView, app.firstView());
  EXPECT_EQ(env.data().deviceSerial, "ZT0000000001");
  EXPECT_TRUE(env.dialogs.messages.empty());
}

// Both apps run in this process with separate data and dialogs; the shared base path is what links
// them. The first window is hidden so that seeing it again proves the request arrived, and it is
// polled for rather than checked at once.
TEST(App, ASecondStartAsksTheFirstToShowItselfAndEnds) {
  TempDir instance;
  const QString base = QString::fromStdString(instance.str() + "i");
  UiEnvironment first(Language::English, false);
  CUpdateZantorApp firstApp(first.data(), first.dialogs, base, [] {});
  ASSERT_TRUE(firstApp.InitInstance());
  firstApp.mainFrame()->hide();

  UiEnvironment second(Language::English, false);
  CUpdateZantorApp secondApp(second.data(), second.dialogs, base, [] {});
  EXPECT_FALSE(secondApp.InitInstance());
  EXPECT_EQ(secondApp.mainFrame(), nullptr);
  EXPECT_TRUE(second.dialogs.messages.empty()) << "a second start says nothing";
  EXPECT_TRUE(WaitUntil([&] { return firstApp.mainFrame()->isVisible(); }))
      << "the first instance's window came back";
}

// `updatezantor FOLDER`: the folder, or the folder of a file named, and
// the local view opens on it; a path that names nothing is refused.
TEST(App, AFolderArgumentOpensTheLocalViewOnIt) {
  TempDir folder;
  WriteFile(folder.path() / "A.ZIP", "not yet a package");
  WriteFile(folder.path() / "readme.txt", "text");
  const QString dir = QString::fromStdString(folder.path().string());
  const struct {
    QStringList arguments;
    QString folder;
    QString bad;
  } cases[] = {
      {{"updatezantor"}, {}, {}},
      {{"updatezantor", dir}, dir, {}},
      {{"updatezantor", dir + "/"}, dir, {}},
      {{"updatezantor", dir + "/A.ZIP", dir + "/readme.txt"}, dir, {}},
      {{"updatezantor", dir + "/readme.txt"}, dir, {}},
      {{"updatezantor", dir + "/missing"}, {}, dir + "/missing"},
  };
  for (const auto& c : cases) {
    QString bad;
    EXPECT_EQ(CUpdateZantorApp::FolderArgument(c.arguments, &bad), c.folder)
        << c.arguments.join(' ').toStdString();
    EXPECT_EQ(bad, c.bad);
  }

  UiEnvironment env(Language::English, /*initialize=*/false);
  env.AddMedium("ZT0000000001");
  TempDir instance;
  CUpdateZantorApp app(env.data(), env.dialogs, QString::fromStdString(instance.str() + "i"),
                       [] {});
  app.SetStartFolder(dir);
  ASSERT_TRUE(app.InitInstance());
  ProcessEvents();
  auto* view = qobject_cast<CLocalUpdateView*>(app.mainFrame()->GetActiveView());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->objectName(), QString::number(kLocalViewId));
  EXPECT_EQ(view->currentFolder, dir);
  // The damaged file is listed greyed, with why.
  EXPECT_FALSE(view->unusableText().isEmpty());
  EXPECT_TRUE(env.dialogs.messages.empty());

  // "Open with" while the program runs: the second start hands the folder
  // to the first and ends.
  TempDir other;
  const QString otherDir = QString::fromStdString(other.path().string());
  ASSERT_TRUE(CUpdateZantorApp::FolderArgument({"updatezantor", otherDir}) == otherDir);
  ASSERT_TRUE(view->OpenFolder(dir));  // as before
  UiEnvironment second(Language::English, false);
  CUpdateZantorApp secondApp(second.data(), second.dialogs,
                             QString::fromStdString(instance.str() + "i"), [] {});
  secondApp.SetStartFolder(otherDir);
  EXPECT_FALSE(secondApp.InitInstance());
  EXPECT_TRUE(WaitUntil([&] { return view->currentFolder == otherDir; }))
      << view->currentFolder.toStdString();
  EXPECT_EQ(app.mainFrame()->GetActiveView(), view);
}

using Result = SingleInstance::Result;
using Failure = SingleInstance::Failure;

// other finds the lock taken although both objects live in one process. Leaving the block destroys
// them, with no explicit release, before next tries.
TEST(SingleInstanceLock, IsFreeAgainOnceTheHolderIsGone) {
  TempDir instance;
  const QString base = QString::fromStdString(instance.str() + "i");
  {
    SingleInstance holder(base);
    ASSERT_EQ(holder.Acquire(), Result::kAcquired);
    SingleInstance other(base);
    EXPECT_EQ(other.Acquire(), Result::kAnotherRuns);
  }
  SingleInstance next(base);
  EXPECT_EQ(next.Acquire(), Result::kAcquired);
}

// A pid that belonged to a process that has ended.
qint64 DeadPid() {
  const pid_t child = ::fork();
  // _exit ends the child without running the test program's exit handlers. waitpid then reaps it,
  // so the pid does not linger as a zombie.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// Only a live instance of this user keeps a start from running; a lock left by
// a dead one is taken over, and any other failure is a failure, not a holder.
TEST(SingleInstanceLock, OnlyALiveInstanceOfThisUserHoldsIt) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& lock)> prepare;
    Result result;
    Failure failure;
  };
  const std::string host = QSysInfo::machineHostName().toStdString();
  const Case cases[] = {
      {"a lock of a process that has ended",
       [&](const auto& lock) {
         // The lock text has three lines: pid, program name and host. The host is this machine's
         // own name, so the entry describes a local process that has ended.
         WriteFile(lock, std::to_string(DeadPid()) + "\nzantor_ui_tests\n" + host + "\n");
       },
       Result::kAcquired, Failure::kNone},
      {"a lock file that is a folder",
       [](const auto& lock) { std::filesystem::create_directory(lock); }, Result::kFailed,
       Failure::kHeldByNoInstance},
      {"a lock file without a holder", [](const auto& lock) { WriteFile(lock, "garbage"); },
       Result::kFailed, Failure::kHeldByNoInstance},
      {"no folder for the lock",
       [](const auto& lock) { std::filesystem::remove_all(lock.parent_path()); }, Result::kFailed,
       Failure::kNotCreated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir instance;
    // The lock goes into a subfolder so that the last case can delete the lock's parent while the
    // TempDir itself stays. With the base "run/i" the lock file is "run/i.lock".
    const std::filesystem::path folder = instance.path() / "run";
    std::filesystem::create_directories(folder);
    c.prepare(folder / "i.lock");
    SingleInstance start(QString::fromStdString((folder / "i").string()));
    EXPECT_EQ(start.Acquire(), c.result);
    EXPECT_EQ(start.failure(), c.failure);
  }
}

// A live holder is not enough: once its lock file belongs to another user, a second start gets
// kFailed and not kAnotherRuns.
TEST(SingleInstanceLock, ALockOfAnotherUserIsNoInstance) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the lock file to another user needs root";
  TempDir instance;
  const QString base = QString::fromStdString(instance.str() + "i");
  SingleInstance holder(base);
  ASSERT_EQ(holder.Acquire(), Result::kAcquired);
  ASSERT_EQ(::chown((instance.str() + "i.lock").c_str(), 65534, 65534), 0);
  SingleInstance other(base);
  EXPECT_EQ(other.Acquire(), Result::kFailed);
  EXPECT_EQ(other.failure(), Failure::kHeldByNoInstance);
}

// The program says why it could not check for another instance, and runs.
TEST(App, ALockThatCannotBeTakenIsShownAndTheProgramRuns) {
  for (Language language : {Language::English, Language::Chinese}) {
    UiEnvironment env(language, /*initialize=*/false);
    TempDir instance;
    const std::string base = instance.str() + "missing/i";
    CUpdateZantorApp app(env.data(), env.dialogs, QString::fromStdString(base), [] {});
    ASSERT_TRUE(app.InitInstance());
    ASSERT_NE(app.mainFrame(), nullptr);
    EXPECT_TRUE(app.mainFrame()->isVisible());
    ASSERT_EQ(env.dialogs.messages.size(), 1u);
    const AskedMessage& message = env.dialogs.messages[0];
    EXPECT_EQ(message.text, env.data().LoadString(kStringLockNotChecked) + "\n" + base +
                                ".lock: " + env.data().LoadString(kStringLockNotCreated) + "\n" +
                                env.data().LoadString(kStringStartsAnyway));
    EXPECT_EQ(message.caption, env.data().LoadString(kStringAppTitle));
    EXPECT_EQ(message.icon, MessageIcon::Warning);
    EXPECT_FALSE(env.data().LoadString(kStringLockNotChecked).empty());
    SaveMessageScreenshot(message, "app", "lock_not_taken", language);
  }
}

TEST(SingleInstanceLock, NameIsPerUserAndDisplay) {
  const QString base = SingleInstance::DefaultBasePath();
  EXPECT_TRUE(base.contains(QStringLiteral("OnlyOneInstanceShowProcess")));
  EXPECT_TRUE(base.contains(QString::number(getuid())));
  // The part after the last slash is the file name, and that is where no colon may appear.
  const QString leaf = base.section(QLatin1Char('/'), -1);
  EXPECT_FALSE(leaf.contains(QLatin1Char(':'))) << leaf.toStdString();
}

TEST(SingleInstanceLock, DisplayNameCannotLeaveTheFolder) {
  const QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
  qputenv("WAYLAND_DISPLAY", QStringLiteral("../x:1.0 \u00fc").toUtf8());
  const QString base = SingleInstance::DefaultBasePath();
  // The variable is restored before the check, so later tests in this process see the old value. A
  // null array means it was unset, which differs from set but empty.
  if (wayland.isNull()) {
    qunsetenv("WAYLAND_DISPLAY");
  } else {
    qputenv("WAYLAND_DISPLAY", wayland);
  }
  EXPECT_TRUE(base.endsWith(QStringLiteral("-.._x_1.0__"))) << base.toStdString();
}

}  // namespace
}  // namespace zantor::test
