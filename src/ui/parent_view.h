// The base of every view in the main frame: background bitmap, the four fonts,
// the close button, the two links along the bottom edge, dragging the frame by
// the view's free area, and posted messages.
//
// A view is a child of the frame and as large as it. Concrete views build
// their controls in their constructor after this one ran, draw their texts in
// OnDraw, and react to messages in OnViewMessage / OnDeviceChanged / OnClose.
//
// Messages: messageTarget() is what workers and the frame post to (any
// thread); each post arrives here, on the GUI thread, in order, as
// OnViewMessage(message, wParam, lParam). Posts made after the view is gone
// are dropped.
//
// Questions: the view's message boxes go through ShowMessage and its kin,
// and the folder browser through BrowseForFolder, which return at once; the
// answer comes to a handler. While a box or the browser is open,
// every posted message but a device change, and all a view hands to
// Deliver, waits in one queue and is handled, in order, after the answer.
//
// Every control's objectName is its control id ("2224"), so tests find it.
#pragma once

#include <QFont>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "ui/dialogs.h"
#include "ui/view_context.h"
#include "ui/view_message.h"

namespace zantor {

class CBitmapButton;
class CHyperLink;
class CGlobalData;

// Control ids of the base.
inline constexpr int kCloseButtonId = 2224;
inline constexpr int kLeftLinkId = 1000;
inline constexpr int kRightLinkId = 1001;
// The function views' way back to the chooser.
inline constexpr int kBackButtonId = 2238;
// Controls that several function views share by id.
inline constexpr int kSerialBoxId = 2425;
inline constexpr int kProgressBarId = 2426;

// Background colour of every bitmap button in all three states.
inline const QColor kButtonBackground{237, 240, 245};
inline const QColor kLinkHoverColor{213, 145, 57};
// Status lines and the online view's status frame: navy on the light body of
// the background (about 9:1).
inline const QColor kStatusTextColor{0x1f, 0x43, 0x6a};

class CParentView : public QWidget {
  Q_OBJECT

 public:
  // `frame` becomes the parent; the view takes its size.
  CParentView(ViewContext& context, int controlId, QWidget* frame);
  ~CParentView() override;

  // Thread-safe; shared with workers, may outlive the view.
  std::shared_ptr<MessageTarget> messageTarget() const { return messageTarget_; }
  void PostMessage(uint32_t message, int64_t wParam = 0, int64_t lParam = 0);

  // Called by the chooser while the splash window is up, before the view is
  // shown (online update and deletion views fill their content here).
  virtual void PrepareView() {}

  // Escape was pressed in the frame (not in a box or a popup of it). Base:
  // Back in an idle view that has it, else the close path, as the Exit button
  // takes it.
  virtual void EscapePressed();

  // True while the view's work (an install, a download, a deletion, an
  // eject) runs: Back then takes the close path, which asks.
  virtual bool WorkRunning() const { return false; }

  // The desktop session ends (logout): no one may be there to answer, and
  // the platform ends the process soon. Stop what runs as a confirmed quit
  // would, without asking, and wait for it at most `bound` (blocking, no
  // event loop). Then the frame closes. Base: nothing runs.
  virtual void OnSessionEnd(std::chrono::milliseconds bound) { (void)bound; }

  ViewContext& context() const { return context_; }
  CGlobalData& data() const { return context_.data; }
  Dialogs& dialogs() const { return context_.dialogs; }

  // String and bitmap `id` of the language module (empty / null when missing).
  QString Text(unsigned id) const;
  QPixmap Bitmap(unsigned id) const;

  // Message boxes of this view, as Dialogs shows them. `then` gets the answer
  // once the box is closed; what waited meanwhile is handled after it.
  void ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon,
                   MessageButtons buttons = MessageButtons::Ok, AnswerHandler then = {});
  void ShowEndMessage(const std::string& text, const std::string& caption, MessageIcon icon,
                      const std::string& ejectCaption, AnswerHandler then = {});
  void ShowCardsEndMessage(const std::string& text, const std::string& caption, MessageIcon icon,
                           const std::string& ejectAllCaption,
                           const std::vector<std::string>& ejectOneCaptions, CardsEndHandler then);
  void ShowDestructiveQuestion(const std::string& text, const std::string& caption,
                               const std::string& actionCaption, const std::string& cancelCaption,
                               AnswerHandler then);
  // The quit question (a warning without a caption): a close asked for while
  // it is open is the one it answers, and is dropped.
  void ShowCloseQuestion(const std::string& text, MessageButtons buttons, AnswerHandler then);
  // The folder browser (owned by the frame), as Dialogs shows it: while it
  // is open, what waits for a question waits for it too; `then` gets the
  // chosen folder, or empty when it was cancelled.
  void BrowseForFolder(const std::string& title, const std::string& startFolder, PathHandler then);
  // The save dialog (the view's child), counted as a question in the same
  // way; `then` gets the chosen path, or empty when it was cancelled.
  void SaveFileAs(const std::string& title, const std::string& suggested, const std::string& filter,
                  PathHandler then);
  bool QuestionOpen() const { return questionOpen_; }
  // Runs `work` now, or, while a question is open or messages wait, after
  // them. Workers' results that do not come as posted messages go here.
  void Deliver(std::function<void()> work);

  QString statusText;

 protected:
  // Every posted message. The base handles WM_CLOSE (OnClose) and
  // WM_DEVICE_CHANGED (OnDeviceChanged); views call it for those they leave.
  virtual void OnViewMessage(uint32_t message, int64_t wParam, int64_t lParam);
  virtual void OnDeviceChanged() {}
  // The one close path, for the Exit button and for the frame's close
  // requests (window manager, taskbar, logout) alike, both of which post
  // WM_CLOSE here. A view that lets the program end calls CloseFrame() or
  // ExitProcessNow(), at once or once its work has ended (never by waiting
  // in an event loop of its own); one that refuses simply returns. It may be
  // called again while it waits or asks. Base: CloseFrame().
  virtual void OnClose();
  // Draws the view's texts over the background.
  virtual void OnDraw(QPainter& painter);

  // Sets the right link's text and address and places it so that it ends six
  // pixels left of the frame's right edge.
  void SetRightLinkText(const QString& text);

  // The close is approved: the frame closes without asking the view again,
  // and the program ends normally. Every view's quit ends here, once its
  // workers have ended (a quit that waits for a stuck card is bounded by
  // QuitBegun).
  void CloseFrame();

  // A bitmap button set up as all views' buttons are: `font`, background
  // kButtonBackground in all states, bitmap `bitmapId` with black as the
  // transparent colour, caption string `captionId`, at `geometry`.
  CBitmapButton* CreateBitmapButton(int controlId, unsigned bitmapId, unsigned captionId,
                                    const QRect& geometry, const QFont& font);

  // A Back button (function views; by default beside Exit): idle, it returns to the
  // chooser, and this view is deleted once control is back there; while
  // work runs it takes the close path.
  void CreateBackButton(const QRect& geometry = QRect(381, 435, 130, 40));
  void GoBack();

  // Tab visits `controls` in this order, then Back and Exit last.
  void SetTabOrder(std::initializer_list<QWidget*> controls);
  // The accessible name of a control whose label the view paints: string
  // `labelId`, without its closing colon. A combo box's name is its current
  // entry on Linux, so it gets the label as its description too.
  void NameControl(QWidget* control, unsigned labelId);
  // Around a run that disables the view's controls: disabling the focused
  // one hands the focus on, often to Exit, where a Space meant for the view
  // would quit. After the run the focus goes back where it was (or to
  // FirstFocus), unless the user moved it elsewhere meanwhile.
  void RememberFocus();
  void RestoreFocus();
  // Where the focus goes when the view itself gets it (null: it stays on the
  // view). Checked each time, so it may follow the view's state.
  virtual QWidget* FirstFocus() { return nullptr; }

  void focusInEvent(QFocusEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

  QPixmap backgroundBitmap;
  QFont largeFont;
  QFont statusFont;
  QFont buttonFont;
  QFont smallFont;
  // Stands for the drawing context's default font: what texts "in the default
  // font" use.
  QFont defaultFont;
  CBitmapButton* closeButton = nullptr;
  CBitmapButton* backButton = nullptr;  // function views only
  CHyperLink* leftLink = nullptr;
  CHyperLink* rightLink = nullptr;

 private:
  void Receive(const PostedMessage& posted);
  AnswerHandler Answered(AnswerHandler then);
  void ReplayDeferred();

  ViewContext& context_;
  std::shared_ptr<ViewMessageTarget> messageTarget_;
  bool questionOpen_ = false;
  bool closeQuestionOpen_ = false;
  bool replayPosted_ = false;
  std::deque<std::function<void()>> deferred_;
  // Window move by pointer delta, where the platform has no system move.
  QPointer<QWidget> focusBeforeRun_;
  bool dragging_ = false;
  QPoint dragStart_;
  QPoint frameStart_;
};

}  // namespace zantor
