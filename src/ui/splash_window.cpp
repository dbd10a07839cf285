#include "ui/splash_window.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPainter>
#include <QWindow>

#include "core/global_data.h"
#include "ui/module_resources.h"

namespace zantor {

namespace {

constexpr unsigned kPicture = 141;
constexpr unsigned kText = 229;
// Without a picture there is no size to take; a small box keeps the text.
const QSize kFallbackSize{202, 202};
// How long ShowNow waits for the window system to map the window.
constexpr int kExposeWaitMs = 500;

}  // namespace

CSplashWindow::CSplashWindow(const CGlobalData& data, QWidget* owner)
    : QWidget(owner, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus),
      picture_(ModuleBitmap(data, kPicture)),
      text_(ModuleText(data, kText)) {
  setObjectName(QStringLiteral("splash"));
  setAttribute(Qt::WA_ShowWithoutActivating);
  setCursor(Qt::WaitCursor);
  setFixedSize(picture_.isNull() ? kFallbackSize : picture_.size());
}

void CSplashWindow::ShowNow() {
  if (QWidget* owner = parentWidget()) {
    const QRect frame = owner->frameGeometry();
    move(frame.x() + (frame.width() - width()) / 2, frame.y() + (frame.height() - height()) / 2);
  }
  show();
  // The caller keeps the event loop busy next: wait here until the window is
  // mapped, then paint it at once. User input stays queued.
  QDeadlineTimer deadline(kExposeWaitMs);
  while (windowHandle() != nullptr && !windowHandle()->isExposed() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 10);
  }
  repaint();
}

void CSplashWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // A one-pixel border; the picture starts inside it, so its last column and
  // row on each side fall outside the window.
  painter.translate(1, 1);
  if (!picture_.isNull()) painter.drawPixmap(0, 0, picture_);
  painter.setPen(Qt::black);
  painter.setFont(font());
  painter.drawText(QRect(QPoint(0, 20), QPoint(200, 200) - QPoint(1, 1)),
                   Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, text_);
  painter.resetTransform();
  painter.setPen(Qt::black);
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

}  // namespace zantor
