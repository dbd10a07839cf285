// A flat push button with a bitmap and a caption beside it: the views' buttons.
//
// The bitmap's transparent colour (black unless told) is not drawn. The
// background takes one of three colours: pointer over it or pressed, focused,
// neither. Flat buttons show an edge only under the pointer; SetFlat(false)
// gives a raised border at all times. With the keyboard focus a frame in the
// palette's highlight colour runs two pixels inside the edge. clicked() is
// QAbstractButton's; its caption is its accessible name.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QPixmap>

namespace zantor {

class CBitmapButton : public QAbstractButton {
  Q_OBJECT

 public:
  enum class ColorState { In, Focus, Out };

  // objectName becomes the control id.
  CBitmapButton(int controlId, QWidget* parent);

  void SetBitmap(const QPixmap& bitmap, const QColor& transparent = Qt::black);
  void SetCaption(const QString& caption) { setText(caption); }
  void SetColor(ColorState state, const QColor& color);
  // All three background states.
  void SetColors(const QColor& color);
  void SetFlat(bool flat);
  bool IsFlat() const { return flat_; }

  // The bitmap as drawn (transparent colour masked out).
  const QPixmap& bitmap() const { return bitmap_; }
  QColor color(ColorState state) const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QPixmap bitmap_;
  QColor colors_[3];
  bool flat_ = true;
  bool hovered_ = false;
};

}  // namespace zantor
