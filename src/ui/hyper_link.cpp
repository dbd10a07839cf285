/*
 * Paints one line of text as a link and opens its address on a left click. Enter and leave events
 * switch the state that painting takes its colour from, while a press only arms the link and the
 * release decides.
 */
#include "ui/hyper_link.h"

#include <QDesktopServices>
#include <QMouseEvent>
#include <QPainter>

namespace zantor {

CHyperLink::CHyperLink(int controlId, QWidget* parent) : QWidget(parent) {
  setObjectName(QString::number(controlId));
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
}

void CHyperLink::SetLinkAddress(const QString& address) {
  address_ = address;
  setToolTip(address);
}

void CHyperLink::SetText(const QString& text) {
  text_ = text;
  setAccessibleName(text);
  FitToText();
}

void CHyperLink::SetFont(const QFont& font) {
  setFont(font);
  // Comes after setFont, because the measuring reads font().
  FitToText();
}

void CHyperLink::SetColors(const QColor& normal, const QColor& hover) {
  normalColor_ = normal;
  hoverColor_ = hover;
  update();
}

void CHyperLink::FitToText() {
  QFontMetrics metrics(font());
  resize(metrics.horizontalAdvance(text_), metrics.height());
  // A new text of the same size makes resize do nothing, so the repaint is asked for here.
  update();
}

void CHyperLink::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(font());
  painter.setPen(CurrentColor());
  painter.drawText(rect(), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text_);
}

void CHyperLink::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QWidget::enterEvent(event);
}

void CHyperLink::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QWidget::leaveEvent(event);
}

void CHyperLink::mousePressEvent(QMouseEvent* event) {
  // Taken here, so a press on the link never drags the window.
  pressed_ = event->button() == Qt::LeftButton;
  event->accept();
}

void CHyperLink::mouseReleaseEvent(QMouseEvent* event) {
  // Qt sends the release to the pressed widget even when the pointer has left it, so dragging off
  // the text before letting go cancels the click.
  const bool click =
      pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
  pressed_ = false;
  event->accept();
  if (!click || address_.isEmpty()) return;
  // Supplies a scheme when the address was given without one.
  QUrl url = QUrl::fromUserInput(address_);
  QDesktopServices::openUrl(url);
  emit Opened(url);
}

}  // namespace zantor
