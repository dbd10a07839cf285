#include "ui/parent_view.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QComboBox>
#include <QFocusEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QWindow>

#include "core/global_data.h"
#include "ui/bitmap_button.h"
#include "ui/hyper_link.h"
#include "ui/main_frame.h"
#include "ui/module_resources.h"

namespace zantor {

namespace {

constexpr unsigned kBackgroundBitmap = 331;
constexpr unsigned kCloseBitmap = 332;
constexpr unsigned kCloseCaption = 131;
constexpr unsigned kBackCaption = 1644;
constexpr unsigned kFontFace = 143;
constexpr unsigned kLeftLinkText = 158;
constexpr unsigned kRightLinkText = 159;
// The size is a fallback for a view without a frame, but SetRightLinkText measures from this width
// in either case.
constexpr int kViewWidth = 760;
constexpr int kViewHeight = 536;

// A hyperlink is read as a link, not as a filler, by assistive technology.
QAccessibleInterface* LinkAccessible(const QString& className, QObject* object) {
  if (className != QLatin1String("zantor::CHyperLink") || !object->isWidgetType()) return nullptr;
  return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Link);
}

}  // namespace

CParentView::CParentView(ViewContext& context, int controlId, QWidget* frame)
    : QWidget(frame),
      context_(context),
      messageTarget_(std::make_shared<ViewMessageTarget>(
          this, [this](const PostedMessage& posted) { Receive(posted); })) {
  setObjectName(QString::number(controlId));
  resize(frame != nullptr ? frame->size() : QSize(kViewWidth, kViewHeight));
  // Decoded meanwhile: the fonts below are the other half of a view's making.
  ModuleBitmapLoad background(data(), kBackgroundBitmap);

  const QString face = Text(kFontFace);
  largeFont = ViewFont(face, 16);
  statusFont = ViewFont(face, 16);
  buttonFont = ViewFont(face, 14);
  smallFont = ViewFont(face, 13);
  defaultFont = ViewFont(QString(), 14);
  setFont(defaultFont);

  static const bool linkRole = [] {
    QAccessible::installFactory(LinkAccessible);
    return true;
  }();
  (void)linkRole;
  const QString leftText = Text(kLeftLinkText);
  leftLink = new CHyperLink(kLeftLinkId, this);
  leftLink->SetLinkAddress(leftText);
  leftLink->move(20, 516);
  leftLink->SetFont(smallFont);
  leftLink->SetText(leftText);
  leftLink->SetColors(Qt::black, kLinkHoverColor);

  rightLink = new CHyperLink(kRightLinkId, this);
  rightLink->SetFont(smallFont);
  rightLink->SetColors(Qt::black, kLinkHoverColor);
  SetRightLinkText(Text(kRightLinkText));

  closeButton = CreateBitmapButton(kCloseButtonId, kCloseBitmap, kCloseCaption,
                                   QRect(521, 435, 130, 40), smallFont);
  connect(closeButton, &QAbstractButton::clicked, this, [this] { PostMessage(WM_CLOSE); });

  backgroundBitmap = background.Take();
}

// Workers may still hold the target, and its handler captures `this`, so the tie must be cut
// before the view is gone.
CParentView::~CParentView() { messageTarget_->Detach(); }

void CParentView::PostMessage(uint32_t message, int64_t wParam, int64_t lParam) {
  messageTarget_->Post(message, wParam, lParam);
}

void CParentView::Receive(const PostedMessage& posted) {
  // The medium shown may have gone: that is news even while a box is open.
  if (posted.message == WM_DEVICE_CHANGED) {
    OnViewMessage(posted.message, posted.wParam, posted.lParam);
    return;
  }
  if (posted.message == WM_CLOSE && closeQuestionOpen_) return;
  Deliver([this, posted] { OnViewMessage(posted.message, posted.wParam, posted.lParam); });
}

void CParentView::Deliver(std::function<void()> work) {
  if (questionOpen_ || !deferred_.empty()) {
    deferred_.push_back(std::move(work));
    return;
  }
  work();
}

AnswerHandler CParentView::Answered(AnswerHandler then) {
  // A box is the view's child: one closed as the view goes answers no one.
  return [this, self = QPointer<CParentView>(this), then = std::move(then)](MessageAnswer answer) {
    if (self.isNull()) return;
    questionOpen_ = false;
    closeQuestionOpen_ = false;
    // `then` may ask the next question, which what waits then waits for too.
    if (then) then(answer);
    // Handled once the code that asked is done with the answer.
    if (!deferred_.empty() && !replayPosted_) {
      replayPosted_ = true;
      QTimer::singleShot(0, this, [this] { ReplayDeferred(); });
    }
  };
}

void CParentView::ReplayDeferred() {
  replayPosted_ = false;
  while (!deferred_.empty() && !questionOpen_) {
    const std::function<void()> work = std::move(deferred_.front());
    deferred_.pop_front();
    work();
  }
}

void CParentView::ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon,
                              MessageButtons buttons, AnswerHandler then) {
  questionOpen_ = true;
  dialogs().ShowMessage(this, text, caption, icon, buttons, Answered(std::move(then)));
}

void CParentView::ShowEndMessage(const std::string& text, const std::string& caption,
                                 MessageIcon icon, const std::string& ejectCaption,
                                 AnswerHandler then) {
  questionOpen_ = true;
  dialogs().ShowEndMessage(this, text, caption, icon, ejectCaption, Answered(std::move(then)));
}

void CParentView::ShowCardsEndMessage(const std::string& text, const std::string& caption,
                                      MessageIcon icon, const std::string& ejectAllCaption,
                                      const std::vector<std::string>& ejectOneCaptions,
                                      CardsEndHandler then) {
  questionOpen_ = true;
  // The card chosen rides beside the answer the queue waits for.
  auto chosen = std::make_shared<CardsEndAnswer>();
  AnswerHandler answered = Answered([chosen, then = std::move(then)](MessageAnswer) {
    if (then) then(*chosen);
  });
  dialogs().ShowCardsEndMessage(this, text, caption, icon, ejectAllCaption, ejectOneCaptions,
                                [chosen, answered](CardsEndAnswer answer) {
                                  *chosen = answer;
                                  answered(answer.answer);
                                });
}

void CParentView::BrowseForFolder(const std::string& title, const std::string& startFolder,
                                  PathHandler then) {
  questionOpen_ = true;
  // The folder chosen rides beside the answer the queue waits for.
  auto chosen = std::make_shared<std::string>();
  AnswerHandler answered = Answered([chosen, then = std::move(then)](MessageAnswer) {
    if (then) then(*chosen);
  });
  dialogs().BrowseForFolder(window(), title, startFolder,
                            [chosen, answered](const std::string& path) {
                              *chosen = path;
                              answered(path.empty() ? MessageAnswer::Cancel : MessageAnswer::Ok);
                            });
}

void CParentView::SaveFileAs(const std::string& title, const std::string& suggested,
                             const std::string& filter, PathHandler then) {
  questionOpen_ = true;
  auto chosen = std::make_shared<std::string>();
  AnswerHandler answered = Answered([chosen, then = std::move(then)](MessageAnswer) {
    if (then) then(*chosen);
  });
  dialogs().SaveFileAs(this, title, suggested, filter, [chosen, answered](const std::string& path) {
    *chosen = path;
    answered(path.empty() ? MessageAnswer::Cancel : MessageAnswer::Ok);
  });
}

void CParentView::ShowDestructiveQuestion(const std::string& text, const std::string& caption,
                                          const std::string& actionCaption,
                                          const std::string& cancelCaption, AnswerHandler then) {
  questionOpen_ = true;
  dialogs().ShowDestructiveQuestion(this, text, caption, actionCaption, cancelCaption,
                                    Answered(std::move(then)));
}

void CParentView::ShowCloseQuestion(const std::string& text, MessageButtons buttons,
                                    AnswerHandler then) {
  questionOpen_ = true;
  closeQuestionOpen_ = true;
  dialogs().ShowMessage(this, text, "", MessageIcon::Warning, buttons, Answered(std::move(then)));
}

QString CParentView::Text(unsigned id) const { return ModuleText(data(), id); }

QPixmap CParentView::Bitmap(unsigned id) const { return ModuleBitmap(data(), id); }

CBitmapButton* CParentView::CreateBitmapButton(int controlId, unsigned bitmapId, unsigned captionId,
                                               const QRect& geometry, const QFont& font) {
  auto* button = new CBitmapButton(controlId, this);
  button->setFont(font);
  button->SetColors(kButtonBackground);
  button->SetBitmap(Bitmap(bitmapId), Qt::black);
  button->SetCaption(Text(captionId));
  button->setGeometry(geometry);
  // Qt keeps a child hidden when it is added to a parent that is already visible, unless it is
  // shown explicitly.
  button->show();
  return button;
}

void CParentView::EscapePressed() {
  if (backButton != nullptr && !WorkRunning()) {
    GoBack();
    return;
  }
  PostMessage(WM_CLOSE);
}

void CParentView::CreateBackButton(const QRect& geometry) {
  backButton = CreateBitmapButton(kBackButtonId, 0, kBackCaption, geometry, smallFont);
  connect(backButton, &QAbstractButton::clicked, this, [this] { GoBack(); });
}

void CParentView::GoBack() {
  if (WorkRunning()) {
    PostMessage(WM_CLOSE);
    return;
  }
  if (auto* mainFrame = qobject_cast<CMainFrame*>(window())) mainFrame->BackToChooser(this);
}

void CParentView::SetTabOrder(std::initializer_list<QWidget*> controls) {
  QWidget* previous = nullptr;
  for (QWidget* control : controls) {
    if (previous != nullptr) setTabOrder(previous, control);
    previous = control;
  }
  if (backButton != nullptr) {
    if (previous != nullptr) setTabOrder(previous, backButton);
    previous = backButton;
  }
  if (previous != nullptr) setTabOrder(previous, closeButton);
}

void CParentView::NameControl(QWidget* control, unsigned labelId) {
  QString name = Text(labelId).trimmed();
  // Drops one closing colon, ASCII or full-width (U+FF1A). The second trim removes a space before
  // it: "Name :" becomes "Name ", then "Name".
  if (name.endsWith(u':') || name.endsWith(QChar(0xFF1A))) name.chop(1);
  control->setAccessibleName(name.trimmed());
  if (qobject_cast<QComboBox*>(control) != nullptr)
    control->setAccessibleDescription(name.trimmed());
}

void CParentView::RememberFocus() {
  QWidget* focused = focusWidget();
  focusBeforeRun_ = focused == closeButton || focused == backButton ? nullptr : focused;
}

void CParentView::RestoreFocus() {
  // The application's focus: the view's own focus child may be a control that
  // was disabled under it.
  QWidget* focused = QApplication::focusWidget();
  // Exit and Back only got it because the control under it was disabled.
  if (focused != nullptr && focused != closeButton && focused != backButton &&
      isAncestorOf(focused) && focused->isEnabled() && focused->isVisible())
    return;
  QWidget* target = focusBeforeRun_;
  focusBeforeRun_ = nullptr;
  if (target == nullptr || !target->isVisible() || !target->isEnabled()) target = FirstFocus();
  if (target != nullptr && target->isVisible() && target->isEnabled()) target->setFocus();
}

void CParentView::OnViewMessage(uint32_t message, int64_t, int64_t) {
  if (message == WM_CLOSE) {
    OnClose();
  } else if (message == WM_DEVICE_CHANGED) {
    OnDeviceChanged();
  }
}

void CParentView::OnClose() { CloseFrame(); }

void CParentView::OnDraw(QPainter&) {}

void CParentView::SetRightLinkText(const QString& text) {
  rightLink->SetLinkAddress(text);
  const int width = QFontMetrics(smallFont).horizontalAdvance(text);
  // For a text 100 pixels wide, x is 760 - 106 = 654, so the link ends at 754.
  rightLink->move(kViewWidth - (width + 6), 516);
  rightLink->SetText(text);
}

// Both calls are queued, so the handler that approved the close returns before the frame acts on
// it.
void CParentView::CloseFrame() {
  QWidget* frame = window();
  if (auto* mainFrame = qobject_cast<CMainFrame*>(frame)) {
    QMetaObject::invokeMethod(mainFrame, &CMainFrame::CloseApproved, Qt::QueuedConnection);
  } else {
    QMetaObject::invokeMethod(frame, &QWidget::close, Qt::QueuedConnection);
  }
}

void CParentView::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  QWidget* first = FirstFocus();
  // Passing the reason on lets the control react as if focused directly; a line edit, for
  // instance, selects its text on Tab.
  if (first != nullptr && first->isVisible() && first->isEnabled())
    first->setFocus(event->reason());
}

void CParentView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // One to one at the corner; what lies outside the bitmap is not painted.
  if (!backgroundBitmap.isNull()) painter.drawPixmap(0, 0, backgroundBitmap);
  // OnDraw starts from this font and pen, and sets its own where a text needs others.
  painter.setFont(defaultFont);
  painter.setPen(Qt::black);
  OnDraw(painter);
}

void CParentView::mousePressEvent(QMouseEvent* event) {
  // Only presses on the view's own area get here: controls take theirs.
  if (event->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(event);
    return;
  }
  QWidget* frame = window();
  QWindow* handle = frame->windowHandle();
  // When the platform takes over the move, dragging_ stays false and mouseMoveEvent leaves the
  // frame alone.
  if (handle != nullptr && handle->startSystemMove()) return;
  dragging_ = true;
  dragStart_ = event->globalPosition().toPoint();
  frameStart_ = frame->pos();
}

void CParentView::mouseMoveEvent(QMouseEvent* event) {
  if (!dragging_) {
    QWidget::mouseMoveEvent(event);
    return;
  }
  // Global positions are used because the view moves along with the frame. With the frame at (100,
  // 80), a press at (500, 300) and the pointer now at (520, 290), the frame goes to (120, 70).
  window()->move(frameStart_ + (event->globalPosition().toPoint() - dragStart_));
}

void CParentView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) dragging_ = false;
  QWidget::mouseReleaseEvent(event);
}

}  // namespace zantor
