// What the GUI tests share. A view test builds a UiEnvironment (application
// data over temporary folders, the real language modules of the build, the
// scripted dialogs) and the frame the program shows, then drives real widgets
// found by their control id:
//
//   TEST(DeleteView, Something) {
//     UiEnvironment env(Language::English);
//     env.AddMedium("ZT0001").AddVehicle("Benz", "V10.00", {"en"});
//     ProgramWindow program(env);                  // frame + chooser, shown
//     auto* view = new CCarFileDelView(env.context(), program.frame.get());
//     // ... or: program.chooser->SwitchToView(factory, SwitchKind::Prepared);
//     ClickControl(view, 2228);
//     env.dialogs.answers.push_back(MessageAnswer::Yes);
//     ASSERT_TRUE(WaitUntil([&] { return !view->statusText.isEmpty(); }));
//     SaveScreenshot(program.frame.get(), "delete", "idle", env.language());
//   }
//
// Media are folders under the environment's temporary folder, listed in the
// order added; the views' rescans see AddMedium/RemoveMedium at once. A
// device change reaches the active view with program.frame->DeviceChanged()
// followed by ProcessEvents().
//
// The program's "end the process at once" is recorded in exitCalls instead.
// Screenshots go to <build>/screenshots/<view>_<state>_<en|zh>.png (with "@2x"
// and the like before ".png" when QT_SCALE_FACTOR is set).
#pragma once

#include <gtest/gtest.h>

#include <QPoint>
#include <QString>
#include <QTranslator>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/global_data.h"
#include "scripted_dialogs.h"
#include "support/medium.h"
#include "support/temp_dir.h"
#include "ui/check_type_view.h"
#include "ui/main_frame.h"
#include "ui/module_resources.h"
#include "ui/view_context.h"

namespace zantor::test {

enum class Language : uint16_t { English = 1033, Chinese = 2052 };

// "en" or "zh": screenshot names and parameterised test names.
const char* LanguageTag(Language language);

class UiEnvironment {
 public:
  // Initialises the data object with the module of `language` (a failure
  // fails the test) unless `initialize` is false (the program's start does it).
  explicit UiEnvironment(Language language = Language::English, bool initialize = true);
  ~UiEnvironment();
  UiEnvironment(const UiEnvironment&) = delete;
  UiEnvironment& operator=(const UiEnvironment&) = delete;

  CGlobalData& data() { return *data_; }
  ViewContext& context() { return *context_; }
  Language language() const { return language_; }

  // A medium folder with Velmora/cfg.ini of `serial`, listed after the others.
  Medium& AddMedium(const std::string& serial);
  // Takes the medium out of the list and removes its folder (moved away
  // first, in one step).
  void RemoveMedium(const std::string& serial);
  Medium& medium(const std::string& serial) { return *media_.at(serial); }
  const TempDir& folder() const { return folder_; }

  ScriptedDialogs dialogs;
  int exitCalls = 0;

 private:
  Language language_;
  TempDir folder_;
  std::shared_ptr<std::vector<std::string>> roots_;
  std::map<std::string, std::unique_ptr<Medium>> media_;
  int pulled_ = 0;  // media removed so far
  std::unique_ptr<CGlobalData> data_;
  std::unique_ptr<ViewContext> context_;
  // Qt's own texts (the boxes' buttons, the file dialog) in the module's
  // language, as the program's start installs them.
  std::unique_ptr<QTranslator> qtTranslator_;
};

// The frame and the chooser as the program builds them, shown and exposed.
// The media added so far are scanned first, as at the program's start.
struct ProgramWindow {
  explicit ProgramWindow(UiEnvironment& env, FunctionViews views = {});
  std::unique_ptr<CMainFrame> frame;
  CCheckTypeView* chooser = nullptr;  // owned by the frame
};

// The child of `root` (or `root` itself) whose objectName is the control id.
template <class T = QWidget>
T* FindControl(QWidget* root, int controlId) {
  const QString name = QString::number(controlId);
  if (root->objectName() == name) return qobject_cast<T*>(root);
  return root->findChild<T*>(name);
}

// Clicks the control's centre with the left button (press and release). Fails
// the test when it is missing, hidden or disabled.
void ClickControl(QWidget* root, int controlId);

// A left press / release at `pos` of `widget`, through the window system as a
// user's would be.
void PressAt(QWidget* widget, QPoint pos);
void ReleaseAt(QWidget* widget, QPoint pos);

// A key press and release sent to the widget that has the keyboard focus, as
// a user's would go (fails the test when nothing has it).
void PressKey(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
// Escape as a user presses it in `frame`: to the focused control, or to the
// frame itself when nothing in it has the focus.
void EscapeInFrame(QWidget* frame);
// The control id (objectName) of the widget with the keyboard focus; empty
// when none has it.
std::string FocusedControl();

// Delivers posted events (view messages, queued calls) and pending paints.
void ProcessEvents();
// Processes events until `done` is true or `timeoutMs` passed.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// Renders `widget` (top-level windows with their children) to
// <build>/screenshots/<view>_<state>_<en|zh>.png; the path written. The view
// shown in it must pass ExpectTextsFit and ExpectOnFlatArt (painted_texts.h).
std::filesystem::path SaveScreenshot(QWidget* widget, const std::string& view,
                                     const std::string& state, Language language);
// The same for a picture taken earlier (e.g. of a window that is gone).
std::filesystem::path SaveScreenshot(const QPixmap& picture, const std::string& view,
                                     const std::string& state, Language language);

// A message box as QtDialogs shows it (icon, caption, plain text, buttons),
// rendered to <view>_<state>_<en|zh>.png.
std::filesystem::path SaveMessageScreenshot(const AskedMessage& message, const std::string& view,
                                            const std::string& state, Language language);

// The colours of a rendered widget, for checks such as "red text is drawn".
bool ImageHasColor(const QImage& image, const QRect& area, QColor color);

}  // namespace zantor::test
