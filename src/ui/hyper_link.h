// A text link: black text, another colour under the pointer, no underline, a
// hand pointer and its address as tooltip. It fits its size to its text in its
// font, keeping its left and top edges. A click opens the address with
// QDesktopServices (tests catch it with QDesktopServices::setUrlHandler).
#pragma once

#include <QColor>
#include <QUrl>
#include <QWidget>

namespace zantor {

class CHyperLink : public QWidget {
  Q_OBJECT

 public:
  // objectName becomes the control id.
  CHyperLink(int controlId, QWidget* parent);

  void SetLinkAddress(const QString& address);
  QString LinkAddress() const { return address_; }
  void SetText(const QString& text);
  QString Text() const { return text_; }
  void SetFont(const QFont& font);
  void SetColors(const QColor& normal, const QColor& hover);
  QColor CurrentColor() const { return hovered_ ? hoverColor_ : normalColor_; }

 signals:
  void Opened(const QUrl& url);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void FitToText();

  QString address_;
  QString text_;
  QColor normalColor_ = Qt::black;
  QColor hoverColor_ = QColor(213, 145, 57);
  bool hovered_ = false;
  bool pressed_ = false;
};

}  // namespace zantor
