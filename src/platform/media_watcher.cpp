#include "platform/media_watcher.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <utility>

namespace zantor {

MediaWatcher::MediaWatcher(const std::string& mountinfoPath) {
  fd_ = ::open(mountinfoPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ >= 0) Acknowledge();
}

MediaWatcher::~MediaWatcher() {
  if (fd_ >= 0) ::close(fd_);
}

void MediaWatcher::Acknowledge() {
  if (fd_ < 0) return;
  // Reading from the start keeps the open file in step with the table.
  if (::lseek(fd_, 0, SEEK_SET) < 0) return;
  char buffer[8192];
  for (;;) {
    ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  // The kernel notes the change count seen by this open file when it is
  // polled: every change so far counts as seen, a later one raises POLLPRI.
  pollfd entry{fd_, POLLPRI, 0};
  while (::poll(&entry, 1, 0) < 0 && errno == EINTR) {
  }
}

bool MediaWatcher::Wait(int timeoutMs) {
  if (fd_ < 0) return false;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int left = -1;
    if (timeoutMs >= 0) {
      auto rest =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      left = rest > 0 ? static_cast<int>(rest) : 0;
    }
    pollfd entry{fd_, POLLPRI, 0};
    int ready = ::poll(&entry, 1, left);
    if (ready > 0) return (entry.revents & (POLLPRI | POLLERR)) != 0;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace zantor
