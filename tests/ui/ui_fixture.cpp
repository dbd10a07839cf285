#include "ui_fixture.h"

#include <QApplication>
#include <QImage>
#include <QMessageBox>
#include <QTest>

#include "painted_texts.h"
#include "ui/parent_view.h"
#include "ui/qt_translations.h"

namespace zantor::test {

const char* LanguageTag(Language language) { return language == Language::Chinese ? "zh" : "en"; }

UiEnvironment::UiEnvironment(Language language, bool initialize)
    : language_(language), roots_(std::make_shared<std::vector<std::string>>()) {
  Services services;
  services.listMediaRoots = [roots = roots_] { return *roots; };
  const auto id = static_cast<uint16_t>(language);
  services.languages = LocaleLanguages{id, id, id};
  services.isLanguageInstalled = [](uint16_t) { return true; };
  services.programFolder = std::string(ZANTOR_BIN_DIR) + "/";
  std::filesystem::create_directories(folder_.path() / "account");
  services.accountFolder = (folder_.path() / "account").string() + "/";
  data_ = std::make_unique<CGlobalData>(std::move(services));
  context_ = std::make_unique<ViewContext>(ViewContext{*data_, dialogs, [this] { ++exitCalls; }});
  if (!initialize) return;
  EXPECT_TRUE(data_->Initialize()) << "no language module in " << ZANTOR_BIN_DIR;
  EXPECT_EQ(data_->languageId, id);
  qtTranslator_ = InstallQtTranslations(data_->languageId);
}

UiEnvironment::~UiEnvironment() = default;

Medium& UiEnvironment::AddMedium(const std::string& serial) {
  auto medium = std::make_unique<Medium>(folder_.path() / "media" / serial);
  medium->WriteConfig(serial);
  roots_->push_back(medium->rootString());
  // Taken before the pointer is moved into the map. The medium itself does not move, so the
  // reference holds until RemoveMedium drops it.
  Medium& result = *medium;
  media_[serial] = std::move(medium);
  return result;
}

void UiEnvironment::RemoveMedium(const std::string& serial) {
  auto it = media_.find(serial);
  if (it == media_.end()) return;
  const std::string root = it->second->rootString();
  std::erase(*roots_, root);
  // Gone at once, as a pulled card is, even while an install still writes
  // into it; what it writes there after that goes with the folder.
  const std::filesystem::path pulled =
      folder_.path() / ("pulled-" + std::to_string(++pulled_) + "-" + serial);
  std::filesystem::rename(it->second->root(), pulled);
  std::error_code ignored;
  std::filesystem::remove_all(pulled, ignored);
  media_.erase(it);
}

ProgramWindow::ProgramWindow(UiEnvironment& env, FunctionViews views) {
  // The program starts right after Initialize scanned the media.
  env.data().ScanDevices();
  frame = std::make_unique<CMainFrame>(env.data(), QStringLiteral("UpdateZantor"));
  frame->show();
  chooser = new CCheckTypeView(env.context(), *frame, std::move(views));
  chooser->show();
  frame->SetActiveView(chooser);
  // Waits until the window system shows the frame, so that clicks and pictures do not meet a
  // window that is not up yet.
  EXPECT_TRUE(QTest::qWaitForWindowExposed(frame.get()));
  ProcessEvents();
}

void ClickControl(QWidget* root, int controlId) {
  QWidget* control = FindControl(root, controlId);
  if (control == nullptr) {
    ADD_FAILURE() << "no control " << controlId;
    return;
  }
  // Qt gives no mouse input to a disabled widget, so without this check a click could do nothing
  // and the test would only fail later, far from the cause.
  if (!control->isVisible() || !control->isEnabled()) {
    ADD_FAILURE() << "control " << controlId << " is hidden or disabled";
    return;
  }
  QTest::mouseClick(control, Qt::LeftButton, Qt::NoModifier, control->rect().center());
}

void PressAt(QWidget* widget, QPoint pos) {
  QTest::mousePress(widget, Qt::LeftButton, Qt::NoModifier, pos);
}

void ReleaseAt(QWidget* widget, QPoint pos) {
  QTest::mouseRelease(widget, Qt::LeftButton, Qt::NoModifier, pos);
}

void PressKey(Qt::Key key, Qt::KeyboardModifiers modifiers) {
  QWidget* focused = QApplication::focusWidget();
  // A fatal assertion leaves only this function; the calling test goes on with the failure
  // recorded.
  ASSERT_NE(focused, nullptr) << "no widget has the keyboard focus";
  QTest::keyClick(focused, key, modifiers);
  ProcessEvents();
}

void EscapeInFrame(QWidget* frame) {
  QWidget* focused = QApplication::focusWidget();
  QTest::keyClick(focused != nullptr && focused->window() == frame ? focused : frame,
                  Qt::Key_Escape);
  ProcessEvents();
}

std::string FocusedControl() {
  QWidget* focused = QApplication::focusWidget();
  return focused == nullptr ? std::string() : focused->objectName().toStdString();
}

void ProcessEvents() {
  // Handling one event may post another, so a single round could stop halfway. The rounds are
  // fixed and do not wait for time to pass; WaitUntil is for that.
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  return QTest::qWaitFor(done, timeoutMs);
}

std::filesystem::path SaveScreenshot(QWidget* widget, const std::string& view,
                                     const std::string& state, Language language) {
  // Every state worth a picture is also checked for cut texts and art edges.
  for (CParentView* shown : widget->findChildren<CParentView*>()) {
    if (!shown->isVisible()) continue;
    SCOPED_TRACE("screenshot " + view + "_" + state);
    ExpectTextsFit(shown);
    ExpectOnFlatArt(shown, ModuleBitmap(shown->data(), 331).toImage());
  }
  return SaveScreenshot(widget->grab(), view, state, language);
}

std::filesystem::path SaveScreenshot(const QPixmap& picture, const std::string& view,
                                     const std::string& state, Language language) {
  const std::filesystem::path folder = ZANTOR_SCREENSHOT_DIR;
  std::filesystem::create_directories(folder);
  // Pictures taken at another scale (QT_SCALE_FACTOR) are kept beside those at 1x.
  const qreal ratio = picture.devicePixelRatio();
  const std::string scale =
      ratio == 1 ? std::string() : "@" + QString::number(ratio).toStdString() + "x";
  const std::filesystem::path path =
      folder / (view + "_" + state + "_" + LanguageTag(language) + scale + ".png");
  EXPECT_TRUE(picture.save(QString::fromStdString(path.string()), "PNG")) << path;
  return path;
}

bool ImageHasColor(const QImage& image, const QRect& area, QColor color) {
  // Clipping keeps every pixel read inside the image. An area wholly outside leaves an empty box,
  // the loops do not run, and the answer is false.
  const QRect box = area.intersected(image.rect());
  for (int y = box.top(); y <= box.bottom(); ++y) {
    for (int x = box.left(); x <= box.right(); ++x) {
      // QColor's rgb() always reports full opacity, so transparency plays no part in the match.
      if (image.pixelColor(x, y).rgb() == color.rgb()) return true;
    }
  }
  return false;
}

}  // namespace zantor::test

namespace zantor::test {

std::filesystem::path SaveMessageScreenshot(const AskedMessage& message, const std::string& view,
                                            const std::string& state, Language language) {
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  if (message.icon == MessageIcon::Error) icon = QMessageBox::Critical;
  if (message.icon == MessageIcon::Warning) icon = QMessageBox::Warning;
  if (message.icon == MessageIcon::Question) icon = QMessageBox::Question;
  const bool yesNo =
      message.buttons == MessageButtons::YesNo || message.buttons == MessageButtons::YesNoDefaultNo;
  const bool ownButtons = !message.actionCaption.empty();
  QMessageBox box(icon, QString::fromStdString(message.caption),
                  QString::fromStdString(message.text),
                  ownButtons ? QMessageBox::NoButton
                  : yesNo    ? QMessageBox::Yes | QMessageBox::No
                             : QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  if (ownButtons) {
    // As QtDialogs shows a question whose Yes cannot be undone.
    box.addButton(QString::fromStdString(message.actionCaption), QMessageBox::DestructiveRole);
    box.setDefaultButton(
        box.addButton(QString::fromStdString(message.cancelCaption), QMessageBox::RejectRole));
  } else if (message.buttons == MessageButtons::YesNoDefaultNo) {
    box.setDefaultButton(QMessageBox::No);
  }
  if (message.buttons == MessageButtons::OkEject) {
    box.addButton(QString::fromStdString(message.ejectCaption), QMessageBox::ActionRole);
    for (const std::string& card : message.cardCaptions)
      box.addButton(QString::fromStdString(card), QMessageBox::ActionRole);
    box.setDefaultButton(QMessageBox::Ok);
  }
  KeepTitleWhole(box);
  box.show();
  ProcessEvents();
  return SaveScreenshot(&box, view, state, language);
}

}  // namespace zantor::test
