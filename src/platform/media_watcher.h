// Tells when the mount table changes, so the media list can be scanned again.
//
// The kernel marks an open /proc/self/mountinfo with POLLPRI (and POLLERR)
// whenever something is mounted or unmounted in this mount namespace; no
// polling loop is needed. A folder named in UPDATEZANTOR_MEDIA gains or loses
// its medium when something is mounted on it, so the same event covers it.
//
//   MediaWatcher watcher;
//   while (watcher.Wait(-1)) { watcher.Acknowledge(); Rescan(); }
//
// An event loop watches fd() for POLLPRI instead (QSocketNotifier::Exception);
// the fd is always readable, so it must not be watched for input.
#pragma once

#include <string>

namespace zantor {

class MediaWatcher {
 public:
  explicit MediaWatcher(const std::string& mountinfoPath = "/proc/self/mountinfo");
  ~MediaWatcher();
  MediaWatcher(const MediaWatcher&) = delete;
  MediaWatcher& operator=(const MediaWatcher&) = delete;

  // False when the mount table could not be opened.
  bool ok() const { return fd_ >= 0; }
  // Becomes ready with POLLPRI when the mount table changed; -1 when !ok().
  int fd() const { return fd_; }

  // Re-arms after a change: reads the table again from its start, so the
  // next POLLPRI means a change after this call.
  void Acknowledge();

  // Blocks until the table changes (true) or `timeoutMs` passes (false; a
  // negative time-out waits for ever). Interrupted waits resume with the time
  // left. Call Acknowledge() after a true result.
  bool Wait(int timeoutMs);

 private:
  int fd_ = -1;
};

}  // namespace zantor
