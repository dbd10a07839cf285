// The program's start: initialises the application data object, keeps to one
// running instance, creates the main frame and puts the function chooser into
// it. The QApplication is made by main() before this object.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTranslator>
#include <memory>

#include "ui/function_views.h"
#include "ui/stuck_quit.h"
#include "ui/view_context.h"

namespace zantor {

class CCheckTypeView;
class CGlobalData;
class CMainFrame;
class Dialogs;
class MediaNotifier;
class SingleInstance;

class CUpdateZantorApp : public QObject {
  Q_OBJECT

 public:
  // `instanceBasePath`: where the single-instance lock and socket live
  // (SingleInstance::DefaultBasePath() in the program). `stuckQuitWait`:
  // how long a begun quit may take before the process is ended (zero: no
  // bound).
  CUpdateZantorApp(CGlobalData& data, Dialogs& dialogs, QString instanceBasePath,
                   std::function<void()> exitProcess, FunctionViews views = ProgramFunctionViews(),
                   std::chrono::milliseconds stuckQuitWait = std::chrono::milliseconds(0));
  ~CUpdateZantorApp() override;

  // True when the program runs on (the frame shows the chooser); false when
  // it ends at once: initialisation failed (the user was told) or another
  // instance runs (it was asked to come to the front).
  bool InitInstance();

  // The package folder the command line names (after Qt took its own
  // options): the first argument, a folder, or a file standing for its
  // folder. Empty when none is given; `bad` gets an argument that names
  // nothing.
  static QString FolderArgument(const QStringList& arguments, QString* bad = nullptr);
  // The package folder to open at the start (before InitInstance); when
  // another instance runs, that one opens it.
  void SetStartFolder(const QString& folder) { startFolder_ = folder; }
  // Opens the local update view on `folder` (after InitInstance); false when
  // it could not.
  bool OpenPackageFolder(const QString& folder);

  CMainFrame* mainFrame() const { return mainFrame_.get(); }
  CCheckTypeView* firstView() const { return firstView_; }

 private:
  // First member, so that it is the last to go: it keeps watching while the
  // frame and its views are destroyed.
  StuckQuitWatch stuckQuit_;
  CGlobalData& data_;
  Dialogs& dialogs_;
  QString instanceBasePath_;
  QString startFolder_;
  FunctionViews views_;
  ViewContext context_;
  // Qt's own texts in the module's language; goes last, after every view.
  std::unique_ptr<QTranslator> qtTranslator_;
  std::unique_ptr<SingleInstance> instance_;
  std::unique_ptr<CMainFrame> mainFrame_;
  std::unique_ptr<MediaNotifier> media_;
  CCheckTypeView* firstView_ = nullptr;  // owned by the frame
};

}  // namespace zantor
