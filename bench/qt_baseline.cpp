// The start-up benchmark's baseline: the least a Qt Widgets program does to
// show a window of the frame's size, quitting after its first paint as the
// program does with UPDATEZANTOR_QUIT_AFTER_FIRST_PAINT. With --label the
// window draws one label too: the first text costs Qt's font set-up, which
// every program that shows words pays.
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstring>

namespace {

class FirstPaintQuit : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !seen_) {
      seen_ = true;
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

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QWidget window;
  window.setWindowFlags(Qt::FramelessWindowHint);
  window.resize(760, 536);
  if (argc > 1 && std::strcmp(argv[1], "--label") == 0) {
    auto* label = new QLabel(QStringLiteral("Choose a function:"), &window);
    label->move(100, 180);
  }
  FirstPaintQuit quit;
  window.installEventFilter(&quit);
  window.show();
  return application.exec();
}
