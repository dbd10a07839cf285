#include "ui/single_instance.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QSysInfo>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/program_paths.h"

namespace zantor {

namespace {

constexpr char kName[] = "OnlyOneInstanceShowProcess";
constexpr char kShowRequest[] = "show\n";
// "open FOLDER\n": show, and open the local update on the folder.
constexpr char kOpenRequest[] = "open ";
constexpr int kConnectTimeoutMs = 1000;
// A request is one line, a path at most; a peer that sends more without a
// newline, or nothing for longer than a second start needs, is cut off.
constexpr size_t kMaxRequestBytes = 4096 + 64;
constexpr int kRequestTimeoutMs = 2000;
constexpr int kMaxConnections = 8;
constexpr int kBacklog = 8;
constexpr int kAcceptRetryMs = 1000;

// False when `path` cannot name a socket (too long for sun_path).
bool SocketAddress(const QByteArray& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.isEmpty() || path.contains('\0') ||
      static_cast<size_t>(path.size()) >= sizeof address.sun_path) {
    return false;
  }
  std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
  return true;
}

// Asks the instance listening at `path` to show itself (and to open
// `folder`, when given); connecting and writing are each bounded, so a stuck
// first instance cannot hang this start.
void AskToShow(const QByteArray& path, const QString& folder) {
  sockaddr_un address;
  if (!SocketAddress(path, address)) return;
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return;
  // A local connect waits on a full backlog, and a write on a full buffer,
  // for at most the send timeout.
  const timeval bound{kConnectTimeoutMs / 1000,
                      static_cast<suseconds_t>(kConnectTimeoutMs % 1000) * 1000};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return;
  }
  QByteArray request(kShowRequest);
  const QByteArray name = QFile::encodeName(folder);
  // A name with a line break cannot go in one line; the window still shows.
  if (!name.isEmpty() && !name.contains('\n') &&
      static_cast<size_t>(name.size()) + sizeof kOpenRequest + 1 < kMaxRequestBytes) {
    request = QByteArray(kOpenRequest) + name + '\n';
  }
  (void)::send(socket.get(), request.constData(), static_cast<size_t>(request.size()),
               MSG_NOSIGNAL);
}

}  // namespace

// One accepted peer of this user: read until its newline, a few hundred
// bytes, end of stream or the time limit, whichever comes first.
class SingleInstance::Connection : public QObject {
 public:
  Connection(UniqueFd fd, SingleInstance* owner)
      : QObject(owner),
        owner_(owner),
        fd_(std::move(fd)),
        notifier_(fd_.get(), QSocketNotifier::Read) {
    connect(&notifier_, &QSocketNotifier::activated, this, &Connection::Read);
    startTimer(kRequestTimeoutMs);
  }

 private:
  void timerEvent(QTimerEvent*) override { Close(); }

  void Read() {
    char buffer[kMaxRequestBytes];
    for (;;) {
      const ssize_t got = ReadSome(fd_.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EAGAIN) return;
      if (got <= 0) return Close();
      const size_t size = static_cast<size_t>(got);
      if (const void* end = std::memchr(buffer, '\n', size)) {
        line_.append(buffer, static_cast<size_t>(static_cast<const char*>(end) - buffer));
        SingleInstance* owner = owner_;
        const std::string line = std::move(line_);
        Close();
        emit owner->ShowRequested();
        if (line.starts_with(kOpenRequest) && line.size() > sizeof kOpenRequest - 1) {
          emit owner->FolderRequested(
              QFile::decodeName(QByteArray::fromStdString(line.substr(sizeof kOpenRequest - 1))));
        }
        return;
      }
      line_.append(buffer, size);
      if (line_.size() >= kMaxRequestBytes) return Close();
    }
  }

  void Close() {
    if (!fd_.valid()) return;
    notifier_.setEnabled(false);
    fd_.Reset();
    owner_->ConnectionClosed();
    deleteLater();
  }

  SingleInstance* owner_;
  UniqueFd fd_;
  QSocketNotifier notifier_;  // destroyed before fd_ is closed
  std::string line_;          // received so far
};

SingleInstance::SingleInstance(const QString& basePath)
    : basePath_(basePath), lock_(basePath + QStringLiteral(".lock")) {
  // A lock is stale only when its process is gone, never by age: a program
  // may run for days.
  lock_.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() {
  // Still under the lock: the socket file is ours to remove.
  if (listener_.valid()) ::unlink(QFile::encodeName(socketPath()).constData());
}

namespace {

// Without a runtime folder: a folder of our own in the temporary folder,
// 0700 and checked to be ours, so no other user can take the name first or
// see the socket; when another user holds that name, the per-user cache
// folder.
QString PrivateFallbackFolder() {
  const std::string folder = QFile::encodeName(QDir::tempPath()).toStdString() + "/updatezantor-" +
                             std::to_string(::getuid()) + "/";
  if (MakePrivateFolder(folder)) return QFile::decodeName(QByteArray::fromStdString(folder));
  const std::string cache = UserCacheFolder();
  MakePrivateFolder(cache);
  return QFile::decodeName(QByteArray::fromStdString(cache));
}

}  // namespace

QString SingleInstance::DefaultBasePath() {
  QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (folder.isEmpty() || !QDir(folder).exists()) folder = PrivateFallbackFolder();
  if (folder.endsWith(u'/')) folder.chop(1);
  QString display = qEnvironmentVariable("WAYLAND_DISPLAY");
  if (display.isEmpty()) display = qEnvironmentVariable("DISPLAY");
  if (display.isEmpty()) display = QGuiApplication::platformName();
  // A plain loop: a regular expression costs a pattern compile at every start.
  for (QChar& c : display) {
    const char16_t u = c.unicode();
    const bool kept = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                      u == '.' || u == '_' || u == '-';
    if (!kept) c = u'_';
  }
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

SingleInstance::Result SingleInstance::Acquire(const QString& folder) {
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
    AskToShow(QFile::encodeName(socketPath()), folder);
    return Result::kAnotherRuns;
  }
  Listen();
  return Result::kAcquired;
}

void SingleInstance::Listen() {
  const QByteArray path = QFile::encodeName(socketPath());
  sockaddr_un address;
  if (!SocketAddress(path, address)) return;
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return;
  // bind() gives the file the socket's own mode less the umask: with 0600
  // set first, no other user can connect, not even for a moment.
  if (::fchmod(socket.get(), S_IRUSR | S_IWUSR) != 0) return;
  // We hold the lock, so a socket file left behind is from a dead instance.
  ::unlink(path.constData());
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return;
  }
  if (::listen(socket.get(), kBacklog) != 0) {
    ::unlink(path.constData());
    return;
  }
  listener_ = std::move(socket);
  listenerNotifier_ = std::make_unique<QSocketNotifier>(listener_.get(), QSocketNotifier::Read);
  connect(listenerNotifier_.get(), &QSocketNotifier::activated, this,
          &SingleInstance::OnConnection);
}

void SingleInstance::OnConnection() {
  for (;;) {
    UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!peer.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN) {
        // Out of descriptors: the waiting peer would wake us again at once.
        listenerNotifier_->setEnabled(false);
        QTimer::singleShot(kAcceptRetryMs, this, [this] { listenerNotifier_->setEnabled(true); });
      }
      return;
    }
    // Only this user may raise the window; anyone else is closed unread.
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        credentials.uid != ::geteuid()) {
      continue;
    }
    if (connections_ >= kMaxConnections) continue;
    ++connections_;
    new Connection(std::move(peer), this);
  }
}

void SingleInstance::ConnectionClosed() { --connections_; }

}  // namespace zantor
