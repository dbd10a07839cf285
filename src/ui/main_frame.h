// The main window: frameless, fixed 760 x 536, centred on the primary screen,
// hosting one active view at a time.
//
// While data.skipNextClick is set, the next left press anywhere in the window
// is swallowed (and the flag cleared): it was made while the window was busy
// switching views. Device changes go to the active view only, as a posted
// WM_DEVICE_CHANGED. Escape pressed anywhere in the frame goes to the active
// view's EscapePressed. A dropped folder goes to the folder handler.
#pragma once

#include <QPoint>
#include <QPointer>
#include <QSize>
#include <QWidget>
#include <chrono>
#include <functional>

namespace zantor {

class CGlobalData;
class CParentView;

inline constexpr int kFrameWidth = 760;
inline constexpr int kFrameHeight = 536;

class CMainFrame : public QWidget {
  Q_OBJECT

 public:
  // `title` is the window title (string 129).
  CMainFrame(CGlobalData& data, const QString& title);
  ~CMainFrame() override;

  // Where the frame lies on a screen of `screen` pixels (left or top may be
  // negative on a small screen).
  static QPoint FramePosition(const QSize& screen);

  void SetActiveView(CParentView* view);

  // The chooser's way of taking a function view back (set by the chooser).
  void SetBackHandler(std::function<void(CParentView* from)> handler) {
    backHandler_ = std::move(handler);
  }
  // Who opens a folder of package files in the local update view (set by
  // the chooser): true when it did.
  void SetFolderHandler(std::function<bool(const QString& folder)> handler) {
    folderHandler_ = std::move(handler);
  }
  // A folder given on the command line or dropped onto the window.
  bool OpenPackageFolder(const QString& folder);

  // An idle function view's Back: the chooser shows again, and `from` is
  // deleted later.
  void BackToChooser(CParentView* from);
  CParentView* GetActiveView() const { return activeView_; }

  // A medium arrived or went away: WM_DEVICE_CHANGED to the active view.
  void DeviceChanged();

  // Shows the window, brings it to the front and gives it the focus (a
  // second start of the program asks for this).
  void ShowAndRaise();

  // The active view approved the close: the frame closes, and the program
  // ends. Any other close request (the window manager's, the taskbar's, a
  // plain close()) goes to the active view as WM_CLOSE, as the Exit button
  // does, and the frame stays until the view calls this.
  void CloseApproved();

  // The desktop session ends: the active view stops its work and waits for
  // it at most `bound`, then the frame closes.
  void SessionEnding(std::chrono::milliseconds bound = kSessionEndWait);
  static constexpr std::chrono::milliseconds kSessionEndWait{15000};

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  // A folder, or .zip files (standing for their folder), dropped anywhere
  // on the window become the local update's package folder.
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool TakesDrop(const QDropEvent* event) const;

 private:
  CGlobalData& data_;
  QPointer<CParentView> activeView_;
  std::function<void(CParentView*)> backHandler_;
  std::function<bool(const QString&)> folderHandler_;
  bool closeApproved_ = false;
  bool iconSet_ = false;
};

}  // namespace zantor
