#include "ui/bitmap_button.h"

#include <QBitmap>
#include <QPainter>

namespace zantor {

namespace {

constexpr int kGap = 5;  // between bitmap and caption
constexpr int kFocusFrameWidth = 2;

}  // namespace

CBitmapButton::CBitmapButton(int controlId, QWidget* parent) : QAbstractButton(parent) {
  setObjectName(QString::number(controlId));
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_Hover);
  SetColors(palette().color(QPalette::Button));
}

void CBitmapButton::SetBitmap(const QPixmap& bitmap, const QColor& transparent) {
  bitmap_ = bitmap;
  if (!bitmap_.isNull()) {
    bitmap_.setMask(bitmap_.createMaskFromColor(transparent, Qt::MaskInColor));
  }
  update();
}

void CBitmapButton::SetColor(ColorState state, const QColor& color) {
  colors_[static_cast<int>(state)] = color;
  update();
}

void CBitmapButton::SetColors(const QColor& color) {
  for (QColor& c : colors_) c = color;
  update();
}

QColor CBitmapButton::color(ColorState state) const { return colors_[static_cast<int>(state)]; }

void CBitmapButton::SetFlat(bool flat) {
  flat_ = flat;
  update();
}

QSize CBitmapButton::sizeHint() const {
  QFontMetrics metrics(font());
  int width = bitmap_.width() + (text().isEmpty() ? 0 : kGap + metrics.horizontalAdvance(text()));
  int height = std::max(bitmap_.height(), metrics.height());
  return {width + 12, height + 8};
}

void CBitmapButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void CBitmapButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void CBitmapButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const bool pressed = isDown();
  ColorState state = ColorState::Out;
  if (hovered_ || pressed) {
    state = ColorState::In;
  } else if (hasFocus()) {
    state = ColorState::Focus;
  }
  painter.fillRect(rect(), color(state));

  // Bitmap and caption side by side, centred together; shifted by one pixel
  // while pressed, as a pushed button does.
  QFontMetrics metrics(font());
  const int textWidth = text().isEmpty() ? 0 : metrics.horizontalAdvance(text());
  const int contentWidth =
      bitmap_.width() + (textWidth > 0 && !bitmap_.isNull() ? kGap : 0) + textWidth;
  int x = (width() - contentWidth) / 2;
  const int shift = pressed ? 1 : 0;
  if (!bitmap_.isNull()) {
    painter.drawPixmap(x + shift, (height() - bitmap_.height()) / 2 + shift, bitmap_);
    x += bitmap_.width() + kGap;
  }
  if (textWidth > 0) {
    painter.setPen(isEnabled() ? palette().color(QPalette::ButtonText)
                               : palette().color(QPalette::Disabled, QPalette::ButtonText));
    painter.setFont(font());
    QRect textRect(x + shift, shift, width() - x, height());
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
  }

  // Edges: raised at all times unless flat; a flat button shows a thin raised
  // edge under the pointer and a sunken one while pressed.
  const bool edge = !flat_ || ((hovered_ || pressed) && isEnabled());
  if (edge) {
    const QColor light = palette().color(QPalette::Light);
    const QColor dark = palette().color(QPalette::Dark);
    const QColor topLeft = pressed ? dark : light;
    const QColor bottomRight = pressed ? light : dark;
    QRect r = rect().adjusted(0, 0, -1, -1);
    painter.setPen(topLeft);
    painter.drawLine(r.topLeft(), r.topRight());
    painter.drawLine(r.topLeft(), r.bottomLeft());
    painter.setPen(bottomRight);
    painter.drawLine(r.bottomLeft(), r.bottomRight());
    painter.drawLine(r.topRight(), r.bottomRight());
  }
  // The background is the same in every state, so the frame is what shows
  // the keyboard where it is; flat buttons need it as much as raised ones.
  if (hasFocus()) {
    QPen pen(palette().color(QPalette::Highlight), kFocusFrameWidth);
    pen.setJoinStyle(Qt::MiterJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // The pen's middle line, so that its outer edge lies two pixels inside.
    const double inset = 2.0 + kFocusFrameWidth / 2.0;
    painter.drawRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset));
  }
}

}  // namespace zantor
