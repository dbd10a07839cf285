// The program's start in this process: initialisation, the first view, and
// the single instance.
#include <QTest>

#include "ui/single_instance.h"
#include "ui/update_zantor_app.h"
#include "ui_fixture.h"

namespace zantor::test {
namespace {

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
  EXPECT_EQ(app.mainFrame()->windowTitle(), QString::fromStdString(env.data().LoadString(129)));
  EXPECT_EQ(app.mainFrame()->GetActiveView(), app.firstView());
  EXPECT_EQ(app.firstView()->objectName(), QString::number(kCheckTypeViewId));
  EXPECT_EQ(env.data().firstView, app.firstView());
  EXPECT_EQ(env.data().deviceSerial, "ZT0000000001");
  EXPECT_TRUE(env.dialogs.messages.empty());
}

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

TEST(SingleInstanceLock, IsFreeAgainOnceTheHolderIsGone) {
  TempDir instance;
  const QString base = QString::fromStdString(instance.str() + "i");
  {
    SingleInstance holder(base);
    ASSERT_TRUE(holder.Acquire());
    SingleInstance other(base);
    EXPECT_FALSE(other.Acquire());
  }
  SingleInstance next(base);
  EXPECT_TRUE(next.Acquire());
}

TEST(SingleInstanceLock, NameIsPerUserAndDisplay) {
  const QString base = SingleInstance::DefaultBasePath();
  EXPECT_TRUE(base.contains(QStringLiteral("OnlyOneInstanceShowProcess")));
  EXPECT_TRUE(base.contains(QString::number(getuid())));
  const QString leaf = base.section(QLatin1Char('/'), -1);
  EXPECT_FALSE(leaf.contains(QLatin1Char(':'))) << leaf.toStdString();
}

}  // namespace
}  // namespace zantor::test
