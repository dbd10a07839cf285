#include "ui/media_notifier.h"

#include <QSocketNotifier>

namespace zantor {

MediaNotifier::MediaNotifier(const std::string& mountinfoPath, int settleMs, QObject* parent)
    : QObject(parent), watcher_(mountinfoPath) {
  settle_.setSingleShot(true);
  settle_.setInterval(settleMs);
  connect(&settle_, &QTimer::timeout, this, &MediaNotifier::Changed);
  if (!watcher_.ok()) return;
  // The table is always readable: only its priority condition means a change.
  notifier_ = std::make_unique<QSocketNotifier>(watcher_.fd(), QSocketNotifier::Exception);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
    watcher_.Acknowledge();
    settle_.start();
  });
}

MediaNotifier::~MediaNotifier() = default;

}  // namespace zantor
