// The small picture window shown over the frame while the chooser prepares a
// function view: bitmap 141 at its own size inside a thin border, string 229
// on it, the busy pointer. It takes no input and lives for one view switch.
#pragma once

#include <QPixmap>
#include <QString>
#include <QWidget>

namespace zantor {

class CGlobalData;

class CSplashWindow : public QWidget {
  Q_OBJECT

 public:
  // Loads the picture and the text; no window is shown yet.
  CSplashWindow(const CGlobalData& data, QWidget* owner);

  // Centres the window on its owner, shows it and paints it before
  // returning, so it is on screen while the caller blocks the event loop.
  void ShowNow();

  const QPixmap& picture() const { return picture_; }
  const QString& text() const { return text_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPixmap picture_;
  QString text_;
};

}  // namespace zantor
