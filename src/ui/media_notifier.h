// Turns mount table changes into one Changed() signal per burst: mounting a
// card often changes the table several times in a row, and each rescan reads
// every medium's configuration.
#pragma once

#include <QObject>
#include <QTimer>
#include <memory>
#include <string>

#include "platform/media_watcher.h"

class QSocketNotifier;

namespace zantor {

class MediaNotifier : public QObject {
  Q_OBJECT

 public:
  // `settleMs`: how long the table must stay quiet before Changed().
  explicit MediaNotifier(const std::string& mountinfoPath = "/proc/self/mountinfo",
                         int settleMs = 150, QObject* parent = nullptr);
  ~MediaNotifier() override;

  // False when the mount table cannot be watched; Changed() never comes then.
  bool ok() const { return watcher_.ok(); }

 signals:
  void Changed();

 private:
  MediaWatcher watcher_;
  std::unique_ptr<QSocketNotifier> notifier_;
  QTimer settle_;
};

}  // namespace zantor
