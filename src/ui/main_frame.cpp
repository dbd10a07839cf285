#include "ui/main_frame.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <QUrl>

#include "core/global_data.h"
#include "core/messages.h"
#include "ui/local_update_view.h"
#include "ui/module_resources.h"
#include "ui/parent_view.h"

namespace zantor {

namespace {

constexpr unsigned kIcon = 128;
// The arrival code of a device notification; the views do not read it.
constexpr int64_t kDeviceArrival = 0x8000;

// The package folder that dropped data stands for: the first local folder
// or .zip file among its URLs; empty for none.
QString DroppedFolder(const QMimeData* mime) {
  if (mime == nullptr || !mime->hasUrls()) return {};
  for (const QUrl& url : mime->urls()) {
    if (!url.isLocalFile()) continue;
    QString folder = PackageFolderOf(url.toLocalFile());
    if (!folder.isEmpty()) return folder;
  }
  return {};
}

}  // namespace

CMainFrame::CMainFrame(CGlobalData& data, const QString& title)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), data_(data) {
  setObjectName(QStringLiteral("mainFrame"));
  setWindowTitle(title);
  setFixedSize(kFrameWidth, kFrameHeight);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    move(FramePosition(screen->size()));
  }
  setAcceptDrops(true);
  qApp->installEventFilter(this);
}

CMainFrame::~CMainFrame() { qApp->removeEventFilter(this); }

QPoint CMainFrame::FramePosition(const QSize& screen) {
  return {screen.width() / 2 - kFrameWidth / 2, screen.height() / 2 - kFrameHeight / 2};
}

void CMainFrame::SetActiveView(CParentView* view) { activeView_ = view; }

void CMainFrame::BackToChooser(CParentView* from) {
  if (backHandler_ && from == activeView_) backHandler_(from);
}

bool CMainFrame::OpenPackageFolder(const QString& folder) {
  return !folder.isEmpty() && folderHandler_ && folderHandler_(folder);
}

bool CMainFrame::TakesDrop(const QDropEvent* event) const {
  // Nothing is offered to a view at work.
  return folderHandler_ && !(activeView_ && activeView_->WorkRunning()) &&
         !DroppedFolder(event->mimeData()).isEmpty();
}

void CMainFrame::dragEnterEvent(QDragEnterEvent* event) {
  if (TakesDrop(event)) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void CMainFrame::dragMoveEvent(QDragMoveEvent* event) {
  if (TakesDrop(event)) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void CMainFrame::dropEvent(QDropEvent* event) {
  if (activeView_ && activeView_->WorkRunning()) {
    event->ignore();
    return;
  }
  if (OpenPackageFolder(DroppedFolder(event->mimeData()))) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void CMainFrame::DeviceChanged() {
  if (activeView_) activeView_->PostMessage(WM_DEVICE_CHANGED, kDeviceArrival, 0);
}

void CMainFrame::ShowAndRaise() {
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

void CMainFrame::CloseApproved() {
  closeApproved_ = true;
  close();
}

void CMainFrame::SessionEnding(std::chrono::milliseconds bound) {
  if (activeView_) activeView_->OnSessionEnd(bound);
  CloseApproved();
}

void CMainFrame::closeEvent(QCloseEvent* event) {
  if (closeApproved_ || !activeView_) {
    event->accept();
    return;
  }
  // A close while the session is saved is the logout's: no one may answer.
  if (qApp->isSavingSession()) {
    if (activeView_) activeView_->OnSessionEnd(kSessionEndWait);
    closeApproved_ = true;
    event->accept();
    return;
  }
  // The view decides, and may first have to stop and wait for a worker.
  event->ignore();
  activeView_->PostMessage(WM_CLOSE);
}

bool CMainFrame::eventFilter(QObject* watched, QEvent* event) {
  // Decoding the icon costs about as much as painting the first view; the
  // window manager can take it a moment after the first view shows.
  if (!iconSet_ && event->type() == QEvent::Paint && watched == activeView_) {
    iconSet_ = true;
    QTimer::singleShot(0, this, [this] { setWindowIcon(ModuleIcon(data_, kIcon)); });
  }
  // Escape in any control of the frame takes the view's close path; boxes and
  // popups are windows of their own and keep their Escape.
  if (event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && watched->isWidgetType() &&
      static_cast<QWidget*>(watched)->window() == this && activeView_) {
    activeView_->EscapePressed();
    return true;
  }
  if (event->type() == QEvent::MouseButtonPress && data_.skipNextClick != 0 &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && watched->isWidgetType() &&
      static_cast<QWidget*>(watched)->window() == this) {
    data_.skipNextClick = 0;
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace zantor
