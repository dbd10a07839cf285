#include "ui/first_paint_quit.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <cstdio>

namespace zantor {

namespace {

class FirstPaintQuit : public QObject {
 public:
  explicit FirstPaintQuit(QWidget* view) : QObject(view), view_(view) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == view_ && event->type() == QEvent::Paint && !seen_) {
      seen_ = true;
      // Runs after the paint has been flushed to the window.
      QTimer::singleShot(0, qApp, [] {
        std::printf("first paint\n");
        std::fflush(stdout);
        QCoreApplication::quit();
      });
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QWidget* view_;
  bool seen_ = false;
};

}  // namespace

void QuitAfterFirstPaintIfAsked(QWidget* view) {
  if (view == nullptr || !qEnvironmentVariableIsSet("UPDATEZANTOR_QUIT_AFTER_FIRST_PAINT")) return;
  // On the application, installed last, so it runs before the frame's own
  // filter and the quit is queued ahead of the work the frame defers until
  // after the first paint.
  qApp->installEventFilter(new FirstPaintQuit(view));
}

}  // namespace zantor
