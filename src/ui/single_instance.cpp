#include "ui/single_instance.h"

#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QSysInfo>

namespace zantor {

namespace {

constexpr char kName[] = "OnlyOneInstanceShowProcess";
constexpr char kShowRequest[] = "show\n";
constexpr int kConnectTimeoutMs = 1000;

}  // namespace

SingleInstance::SingleInstance(const QString& basePath)
    : basePath_(basePath), lock_(basePath + QStringLiteral(".lock")) {
  // A lock is stale only when its process is gone, never by age: a program
  // may run for days.
  lock_.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() {
  if (server_) server_->close();
}

QString SingleInstance::DefaultBasePath() {
  QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::tempPath();
  QString display = qEnvironmentVariable("WAYLAND_DISPLAY");
  if (display.isEmpty()) display = qEnvironmentVariable("DISPLAY");
  if (display.isEmpty()) display = QGuiApplication::platformName();
  display.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9._-]")), QStringLiteral("_"));
  return QStringLiteral("%1/%2-%3-%4").arg(folder, QLatin1String(kName)).arg(getuid()).arg(display);
}

bool SingleInstance::HeldByLiveInstance() {
  qint64 pid = 0;
  QString host;
  QString application;
  if (!lock_.getLockInfo(&pid, &host, &application) || pid <= 0) return false;
  // A file of another user in a shared temporary folder is no instance of ours.
  if (QFileInfo(lockFilePath()).ownerId() != static_cast<uint>(getuid())) return false;
  if (!host.isEmpty() && host != QSysInfo::machineHostName()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

SingleInstance::Result SingleInstance::Acquire() {
  failure_ = Failure::kNone;
  if (!lock_.tryLock(0)) {
    switch (lock_.error()) {
      case QLockFile::LockFailedError:
        if (HeldByLiveInstance()) break;
        failure_ = Failure::kHeldByNoInstance;
        return Result::kFailed;
      case QLockFile::PermissionError:
        failure_ = Failure::kPermission;
        return Result::kFailed;
      default:
        failure_ = Failure::kNotCreated;
        return Result::kFailed;
    }
    // Another instance: ask it to come to the front. It may not listen yet
    // (it is still starting); then nothing is raised.
    QLocalSocket socket;
    socket.connectToServer(basePath_ + QStringLiteral(".socket"));
    if (socket.waitForConnected(kConnectTimeoutMs)) {
      socket.write(kShowRequest);
      socket.waitForBytesWritten(kConnectTimeoutMs);
      socket.disconnectFromServer();
    }
    return Result::kAnotherRuns;
  }
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // We hold the lock, so a socket file left behind is from a dead instance.
  QLocalServer::removeServer(basePath_ + QStringLiteral(".socket"));
  connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::OnConnection);
  server_->listen(basePath_ + QStringLiteral(".socket"));
  return Result::kAcquired;
}

void SingleInstance::OnConnection() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (socket->readAll().contains('\n')) emit ShowRequested();
    });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  }
}

}  // namespace zantor
