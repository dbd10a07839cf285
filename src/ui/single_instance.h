// One running program per user and display. The first start holds a lock file
// and listens on a local socket; a later start finds the lock held, asks the
// first to show its window through the socket, and ends. A lock left by a
// killed program is taken over (QLockFile sees that its process is gone). A
// lock that cannot be taken for any other reason does not stop the program.
#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

#include "platform/regular_file.h"

class QSocketNotifier;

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

  enum class Result {
    kAcquired,     // the only instance: the lock is ours and we listen
    kAnotherRuns,  // a live instance holds the lock; it was asked to show itself
    kFailed,       // the lock could not be taken nor its holder found; see failure()
  };
  // `folder`: when another instance runs, it is asked to open it too.
  Result Acquire(const QString& folder = {});

  // Why the lock was not taken after kFailed.
  enum class Failure { kNone, kPermission, kNotCreated, kHeldByNoInstance };
  Failure failure() const { return failure_; }
  QString lockFilePath() const { return basePath_ + QStringLiteral(".lock"); }
  QString socketPath() const { return basePath_ + QStringLiteral(".socket"); }

 signals:
  // Another start asked this one to show its window.
  void ShowRequested();
  // ... and to open the local update on this package folder (after ShowRequested).
  void FolderRequested(const QString& folder);

 private:
  class Connection;

  // Listens on socketPath(); without a socket the program runs on, and a
  // later start cannot raise it.
  void Listen();
  void OnConnection();
  void ConnectionClosed();
  // True when the lock file is ours (this user's) and names a running process
  // on this host.
  bool HeldByLiveInstance();

  QString basePath_;
  QLockFile lock_;
  UniqueFd listener_;
  std::unique_ptr<QSocketNotifier> listenerNotifier_;  // destroyed before listener_
  int connections_ = 0;
  Failure failure_ = Failure::kNone;
};

}  // namespace zantor
