#include "ui/update_zantor_app.h"

#include <QGuiApplication>
#include <QSessionManager>

#include "core/global_data.h"
#include "ui/check_type_view.h"
#include "ui/dialogs.h"
#include "ui/local_update_view.h"
#include "ui/main_frame.h"
#include "ui/media_notifier.h"
#include "ui/module_resources.h"
#include "ui/qt_translations.h"
#include "ui/single_instance.h"

namespace zantor {

namespace {

constexpr unsigned kTitle = 129;
constexpr unsigned kLockNotTaken = 1255;
constexpr unsigned kStartsAnyway = 1256;

unsigned LockFailureText(SingleInstance::Failure failure) {
  switch (failure) {
    case SingleInstance::Failure::kPermission:
      return 1257;
    case SingleInstance::Failure::kHeldByNoInstance:
      return 1259;
    // Takes kNotCreated. A lock file owned by another user, for example, ends as kHeldByNoInstance
    // and so gives 1259 instead.
    default:
      return 1258;
  }
}

}  // namespace

CUpdateZantorApp::CUpdateZantorApp(CGlobalData& data, Dialogs& dialogs, QString instanceBasePath,
                                   std::function<void()> exitProcess, FunctionViews views,
                                   std::chrono::milliseconds stuckQuitWait)
    : stuckQuit_(stuckQuitWait, exitProcess),
      data_(data),
      dialogs_(dialogs),
      instanceBasePath_(std::move(instanceBasePath)),
      views_(std::move(views)),
      context_{data, dialogs, std::move(exitProcess)} {
  if (stuckQuitWait.count() > 0) context_.quitBegun = [this] { stuckQuit_.Arm(); };
}

CUpdateZantorApp::~CUpdateZantorApp() {
  // The frame and its views go before the objects they were given.
  media_.reset();
  mainFrame_.reset();
  // data_ is a reference and lives on, so its raw pointers must not keep naming the destroyed
  // frame and view. instance_ is destroyed only after this body, so the lock is held until the
  // frame is gone.
  data_.mainFrame = nullptr;
  data_.firstView = nullptr;
}

QString CUpdateZantorApp::FolderArgument(const QStringList& arguments, QString* bad) {
  // A desktop's "Open with" may hand over several files; they lie in one folder.
  if (arguments.size() < 2) return {};
  QString folder = PackageFolderOf(arguments[1], /*anyFile=*/true);
  if (folder.isEmpty() && bad != nullptr) *bad = arguments[1];
  return folder;
}

bool CUpdateZantorApp::OpenPackageFolder(const QString& folder) {
  return mainFrame_ && mainFrame_->OpenPackageFolder(folder);
}

bool CUpdateZantorApp::InitInstance() {
  if (!data_.Initialize()) {
    dialogs_.ShowMessage(nullptr, "Initialize data failed!", "Error", MessageIcon::Error);
    return false;
  }

  // Standard buttons and dialogs speak the module's language too.
  qtTranslator_ = InstallQtTranslations(data_.languageId);
  const QString title = ModuleText(data_, kTitle);
  QGuiApplication::setApplicationDisplayName(title);

  instance_ = std::make_unique<SingleInstance>(instanceBasePath_);
  switch (instance_->Acquire(startFolder_)) {
    case SingleInstance::Result::kAcquired:
      break;
    case SingleInstance::Result::kAnotherRuns:
      return false;
    case SingleInstance::Result::kFailed:
      // Only a running instance keeps this one from starting.
      dialogs_.ShowMessage(nullptr,
                           (ModuleText(data_, kLockNotTaken) +
                            QStringLiteral("\n%1: ").arg(instance_->lockFilePath()) +
                            ModuleText(data_, LockFailureText(instance_->failure())) +
                            QStringLiteral("\n") + ModuleText(data_, kStartsAnyway))
                               .toStdString(),
                           title.toStdString(), MessageIcon::Warning);
      break;
  }

  mainFrame_ = std::make_unique<CMainFrame>(data_, title);
  data_.mainFrame = mainFrame_.get();
  connect(instance_.get(), &SingleInstance::ShowRequested, mainFrame_.get(),
          &CMainFrame::ShowAndRaise);
  connect(instance_.get(), &SingleInstance::FolderRequested, mainFrame_.get(),
          &CMainFrame::OpenPackageFolder);
  mainFrame_->show();

  // A logout: the active view's work stops and is waited for (bounded)
  // before the platform ends the process.
  connect(qApp, &QGuiApplication::commitDataRequest, mainFrame_.get(),
          [frame = mainFrame_.get()](QSessionManager&) { frame->SessionEnding(); });

  firstView_ = new CCheckTypeView(context_, *mainFrame_, views_);
  data_.firstView = firstView_;
  firstView_->show();
  mainFrame_->SetActiveView(firstView_);

  // Media come and go with the mount table; the active view rescans.
  media_ = std::make_unique<MediaNotifier>();
  connect(media_.get(), &MediaNotifier::Changed, mainFrame_.get(), &CMainFrame::DeviceChanged);
  if (!startFolder_.isEmpty()) OpenPackageFolder(startFolder_);
  return true;
}

}  // namespace zantor
