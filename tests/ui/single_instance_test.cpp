// The single instance's local socket: who may raise the window, and what a
// peer can make the first instance hold.
#include "ui/single_instance.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ui_fixture.h"

namespace zantor::test {
namespace {

using Result = SingleInstance::Result;

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// A socket of this process connected to `path`; it does not block.
UniqueFd ConnectTo(const std::string& path) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const sockaddr_un address = AddressOf(path);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  return socket;
}

// True once the other end has closed the connection.
bool ClosedByPeer(int fd) {
  char byte;
  const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN);
}

// Whatever a peer of this user sends, its connection ends: at its newline, at
// a few hundred bytes without one, or after a silence. Only a line raises the
// window.
TEST(SingleInstanceSocket, APeerIsHeardUntilItsLineEndsAndNoLonger) {
  struct Case {
    const char* what;
    std::vector<std::string> writes;  // events run between them
    bool shown;
  };
  const Case cases[] = {
      {"the request", {"show\n"}, true},
      {"the request in pieces", {"sh", "ow", "\n"}, true},
      {"a line longer than a path without its newline in time",
       {std::string(5000, 'x'), "\n"},
       false},
      {"a peer that says nothing", {}, false},
  };
  TempDir instance;
  SingleInstance holder(QString::fromStdString(instance.str() + "i"));
  ASSERT_EQ(holder.Acquire(), Result::kAcquired);
  QSignalSpy shown(&holder, &SingleInstance::ShowRequested);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    shown.clear();
    UniqueFd peer = ConnectTo(instance.str() + "i.socket");
    ASSERT_TRUE(peer.valid());
    for (const std::string& bytes : c.writes) {
      (void)::send(peer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      QCoreApplication::processEvents();
    }
    EXPECT_TRUE(WaitUntil([&] { return ClosedByPeer(peer.get()); }))
        << "the instance closed the connection";
    EXPECT_EQ(shown.count(), c.shown ? 1 : 0);
  }

  // A second start with a folder: shown, then the folder to open, in two
  // pieces too; an empty name opens nothing.
  QSignalSpy folders(&holder, &SingleInstance::FolderRequested);
  const struct {
    std::vector<std::string> writes;
    std::optional<std::string> folder;
  } opens[] = {
      {{"open /media/packages of today\n"}, "/media/packages of today"},
      {{"open /media/pack", "ages\n"}, "/media/packages"},
      {{"open \n"}, std::nullopt},
  };
  for (const auto& open : opens) {
    shown.clear();
    folders.clear();
    UniqueFd peer = ConnectTo(instance.str() + "i.socket");
    ASSERT_TRUE(peer.valid());
    for (const std::string& bytes : open.writes) {
      (void)::send(peer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      QCoreApplication::processEvents();
    }
    EXPECT_TRUE(WaitUntil([&] { return ClosedByPeer(peer.get()); }));
    EXPECT_EQ(shown.count(), 1);
    ASSERT_EQ(folders.count(), open.folder ? 1 : 0);
    if (open.folder) {
      EXPECT_EQ(folders[0][0].toString().toStdString(), *open.folder);
    }
  }
}

TEST(SingleInstanceSocket, APeerOfAnotherUserIsClosedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  TempDir instance;
  // Open the way to the socket, so only the check of the peer stands between.
  for (auto folder = instance.path(); folder != folder.root_path(); folder = folder.parent_path()) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !(info.st_mode & S_IXOTH)) {
      if (folder != instance.path()) GTEST_SKIP() << folder << " is closed to other users";
    }
  }
  ASSERT_EQ(::chmod(instance.path().c_str(), 0755), 0);
  const std::string path = instance.str() + "i.socket";
  SingleInstance holder(QString::fromStdString(instance.str() + "i"));
  ASSERT_EQ(holder.Acquire(), Result::kAcquired);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  QSignalSpy shown(&holder, &SingleInstance::ShowRequested);

  const sockaddr_un address = AddressOf(path);
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(10);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::_exit(11);
    }
    if (::send(fd, "show\n", 5, MSG_NOSIGNAL) != 5) ::_exit(12);
    char byte;
    ::_exit(::read(fd, &byte, 1) <= 0 ? 0 : 13);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  EXPECT_TRUE(WaitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
  ASSERT_TRUE(WIFEXITED(status)) << "the other user's peer was not closed";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no other user, 11: no connection, 12: no write";
  QCoreApplication::processEvents();
  EXPECT_EQ(shown.count(), 0);
}

TEST(SingleInstanceSocket, ASocketLeftByADeadInstanceIsReplacedByOneOnlyThisUserReaches) {
  TempDir instance;
  const QString base = QString::fromStdString(instance.str() + "i");
  const std::string path = instance.str() + "i.socket";
  {
    UniqueFd dead(::socket(AF_UNIX, SOCK_STREAM, 0));
    const sockaddr_un address = AddressOf(path);
    ASSERT_EQ(::bind(dead.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  ASSERT_FALSE(ConnectTo(path).valid()) << "nobody listens on the file left behind";
  {
    const mode_t umask = ::umask(0);  // the socket's mode must not depend on it
    SingleInstance holder(base);
    const Result result = holder.Acquire();
    ::umask(umask);
    ASSERT_EQ(result, Result::kAcquired);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    QSignalSpy shown(&holder, &SingleInstance::ShowRequested);
    SingleInstance second(base);
    EXPECT_EQ(second.Acquire(), Result::kAnotherRuns);
    EXPECT_TRUE(WaitUntil([&] { return shown.count() == 1; }));
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)))
      << "the instance removes its socket when it ends";
}

// No address holds a path this long; the instance runs without being raised.
TEST(SingleInstanceSocket, APathTooLongForASocketStillKeepsOneInstance) {
  TempDir instance;
  const std::filesystem::path folder = instance.path() / std::string(120, 'f');
  std::filesystem::create_directories(folder);
  const QString base = QString::fromStdString((folder / "i").string());
  SingleInstance holder(base);
  ASSERT_EQ(holder.Acquire(), Result::kAcquired);
  EXPECT_EQ(holder.failure(), SingleInstance::Failure::kNone);
  EXPECT_FALSE(std::filesystem::exists(folder / "i.socket"));
  SingleInstance second(base);
  EXPECT_EQ(second.Acquire(), Result::kAnotherRuns);
}

// Sets an environment variable for a scope (null: unset).
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedVariable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Without a runtime folder the lock and the socket live in a folder of this
// user's own in the temporary folder, 0700 whatever the umask. When another
// user (or a link) holds that name first, it is left alone and the per-user
// cache folder serves instead.
TEST(SingleInstanceFallback, APrivateFolderThatIsCheckedToBeOurs) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 01777);  // shared, as /tmp
  ScopedVariable runtime("XDG_RUNTIME_DIR", nullptr);
  ScopedVariable temp("TMPDIR", tmp.path().c_str());
  ScopedVariable cache("XDG_CACHE_HOME", (tmp.path() / "cache").c_str());
  const std::filesystem::path ours = tmp.path() / ("updatezantor-" + std::to_string(::getuid()));

  const mode_t umask = ::umask(0);
  const QString base = SingleInstance::DefaultBasePath();
  ::umask(umask);
  EXPECT_EQ(std::filesystem::path(base.toStdString()).parent_path(), ours) << base.toStdString();
  EXPECT_EQ(ModeOf(ours), 0700u);
  {
    SingleInstance holder(base);
    ASSERT_EQ(holder.Acquire(), Result::kAcquired);
    SingleInstance second(base);
    EXPECT_EQ(second.Acquire(), Result::kAnotherRuns);
  }

  const std::filesystem::path cacheFolder = tmp.path() / "cache" / "updatezantor";
  std::filesystem::remove_all(ours);
  std::filesystem::create_directory(ours);
  ASSERT_EQ(::chown(ours.c_str(), 65534, 65534), 0);
  ::chmod(ours.c_str(), 0777);
  const QString taken = SingleInstance::DefaultBasePath();
  EXPECT_EQ(std::filesystem::path(taken.toStdString()).parent_path(), cacheFolder)
      << taken.toStdString();
  EXPECT_EQ(ModeOf(ours), 0777u) << "another user's folder is left as it was";
  EXPECT_TRUE(std::filesystem::is_empty(ours));
  EXPECT_EQ(ModeOf(cacheFolder), 0700u);

  std::filesystem::remove_all(ours);
  std::filesystem::create_directory_symlink(tmp.path() / "cache", ours);
  EXPECT_EQ(std::filesystem::path(SingleInstance::DefaultBasePath().toStdString()).parent_path(),
            cacheFolder);
}

}  // namespace
}  // namespace zantor::test
