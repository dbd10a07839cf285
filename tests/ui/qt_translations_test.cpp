// Qt's own texts (standard buttons, the folder dialog) follow the module.
#include "ui/qt_translations.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "core/string_ids.h"
#include "ui/update_zantor_app.h"
#include "ui_fixture.h"

namespace zantor::test {
namespace {

QString YesText() { return QCoreApplication::translate("QPlatformTheme", "&Yes"); }

TEST(QtTranslations, TheChineseModuleTranslatesQuestionsAndTheFolderDialog) {
  UiEnvironment env(Language::Chinese, /*initialize=*/false);
  env.AddMedium("ZT0000000001");
  TempDir instance;
  {
    CUpdateZantorApp app(env.data(), env.dialogs, QString::fromStdString(instance.str() + "i"),
                         [] {});
    ASSERT_TRUE(app.InitInstance());
    EXPECT_EQ(YesText(), QString::fromUtf8("是(&Y)"));

    QMessageBox question(
        QMessageBox::Question, QString::fromStdString(env.data().LoadString(kStringAppTitle)),
        QString::fromUtf8("从存储卡 ZT0000000001 删除 2 项？"), QMessageBox::Yes | QMessageBox::No);
    question.setDefaultButton(QMessageBox::No);
    question.show();
    ProcessEvents();
    EXPECT_EQ(question.button(QMessageBox::No)->text(), QString::fromUtf8("否(&N)"));
    SaveScreenshot(question.grab(), "qt_dialogs", "question", Language::Chinese);

    // The folder browser as the local view opens it, with Qt's own dialog.
    QFileDialog browser(nullptr, QString::fromStdString(env.data().LoadString(kStringBrowseTitle)));
    browser.setFileMode(QFileDialog::Directory);
    browser.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks |
                       QFileDialog::DontUseNativeDialog);
    browser.setDirectory(QString::fromStdString(instance.str()));
    browser.show();
    ProcessEvents();
    EXPECT_EQ(browser.windowTitle(), QString::fromUtf8("打开:"));
    auto* buttons = browser.findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), QString::fromUtf8("取消"));
    bool lookInTranslated = false;
    for (QLabel* label : browser.findChildren<QLabel*>()) {
      EXPECT_NE(label->text(), QStringLiteral("Look in:"));
      lookInTranslated = lookInTranslated || label->text() == QString::fromUtf8("查找范围：");
    }
    EXPECT_TRUE(lookInTranslated) << "the \"Look in\" label is not in Chinese";
    SaveScreenshot(browser.grab(), "qt_dialogs", "folder", Language::Chinese);
  }
  EXPECT_EQ(YesText(), QStringLiteral("&Yes")) << "the translation outlived the program object";
}

TEST(QtTranslations, EnglishNeedsNoTranslation) {
  EXPECT_EQ(InstallQtTranslations(1033), nullptr);
  EXPECT_EQ(InstallQtTranslations(0), nullptr);
  EXPECT_EQ(YesText(), QStringLiteral("&Yes"));
}

}  // namespace
}  // namespace zantor::test
