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
  using QObject::QObject;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !seen_) {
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
  bool seen_ = false;
};

}  // namespace

void QuitAfterFirstPaintIfAsked(QWidget* view) {
  if (view == nullptr || !qEnvironmentVariableIsSet("UPDATEZANTOR_QUIT_AFTER_FIRST_PAINT")) return;
  view->installEventFilter(new FirstPaintQuit(view));
}

}  // namespace zantor
