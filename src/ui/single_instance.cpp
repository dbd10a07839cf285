#include "ui/single_instance.h"

#include <unistd.h>

#include <QDir>
#include <QGuiApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QRegularExpression>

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

bool SingleInstance::Acquire() {
  if (!lock_.tryLock(0)) {
    // Another instance: ask it to come to the front. It may not listen yet
    // (it is still starting); then nothing is raised.
    QLocalSocket socket;
    socket.connectToServer(basePath_ + QStringLiteral(".socket"));
    if (socket.waitForConnected(kConnectTimeoutMs)) {
      socket.write(kShowRequest);
      socket.waitForBytesWritten(kConnectTimeoutMs);
      socket.disconnectFromServer();
    }
    return false;
  }
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // We hold the lock, so a socket file left behind is from a dead instance.
  QLocalServer::removeServer(basePath_ + QStringLiteral(".socket"));
  connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::OnConnection);
  server_->listen(basePath_ + QStringLiteral(".socket"));
  return true;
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
