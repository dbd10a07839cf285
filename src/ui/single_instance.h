// One running program per user and display. The first start holds a lock file
// and listens on a local socket; a later start finds the lock held, asks the
// first to show its window through the socket, and ends. A lock left by a
// killed program is taken over (QLockFile sees that its process is gone).
#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;

namespace zantor {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // `basePath` names the lock file (basePath + ".lock") and the socket
  // (basePath + ".socket").
  explicit SingleInstance(const QString& basePath);
  ~SingleInstance() override;

  // "OnlyOneInstanceShowProcess" for this user and display, in the user's
  // runtime folder (the temporary folder when there is none).
  static QString DefaultBasePath();

  // True when this is the only instance (the lock is ours and we listen).
  // False when another holds the lock: it has been asked to show itself.
  bool Acquire();

 signals:
  // Another start asked this one to show its window.
  void ShowRequested();

 private:
  void OnConnection();

  QString basePath_;
  QLockFile lock_;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace zantor
