#include "online/package_lock.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zantor {

std::string PackageLockPath(const std::string& path) { return path + kPackageLockSuffix; }

bool IsPackageLock(std::string_view name) {
  constexpr std::string_view tail = ".zip.lock";
  return name.size() > tail.size() &&
         ::strncasecmp(name.data() + name.size() - tail.size(), tail.data(), tail.size()) == 0;
}

bool PackageLock::Try() {
  if (!fd_.valid()) {
    int fd;
    do {
      fd = ::open(lockPath_.c_str(),
                  O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      error_ = errno;
      return false;
    }
    fd_.Reset(fd);
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      error_ = EINVAL;
      fd_.Reset();
      return false;
    }
  }
  int locked;
  do {
    locked = ::flock(fd_.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno != EWOULDBLOCK) {
      error_ = errno;
      fd_.Reset();
    }
    return false;
  }
  // The file may have been removed (the cap does so under the lock) between
  // the open and the lock: that lock guards nothing, and the name is tried
  // again.
  struct stat held {};
  struct stat named {};
  if (::fstat(fd_.get(), &held) != 0 || ::lstat(lockPath_.c_str(), &named) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    fd_.Reset();
    return false;
  }
  held_ = true;
  return true;
}

PackageLock PackageLock::TryTake(const std::string& path) {
  PackageLock lock;
  lock.lockPath_ = PackageLockPath(path);
  // A second try for a file removed under us; a held lock stays unheld.
  if (!lock.Try() && lock.error_ == 0 && !lock.fd_.valid()) lock.Try();
  return lock;
}

PackageLock PackageLock::Take(const std::string& path, const std::function<bool()>& pause) {
  PackageLock lock;
  lock.lockPath_ = PackageLockPath(path);
  // The lock file stays open while waiting: only the lock is tried again,
  // and a file that lost its name is replaced by the new one at once.
  while (!lock.Try()) {
    if (lock.error_ != 0) return lock;
    if (lock.fd_.valid() && !pause()) return lock;
  }
  return lock;
}

PackageLock::~PackageLock() {
  if (removeOnRelease_) RemoveFile();
}

void PackageLock::RemoveFile() {
  if (!held_) return;
  ::unlink(lockPath_.c_str());
  fd_.Reset();
  held_ = false;
  removeOnRelease_ = false;
}

}  // namespace zantor
