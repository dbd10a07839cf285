// A real exFAT medium: a sparse image file formatted with mkfs.exfat, attached
// to a loop device and mounted with exfat-fuse on an empty temporary folder.
// Needs root, /dev/loop-control and /dev/fuse; otherwise ok() is false and
// skipReason() says why, so a test can do
//
//   ExfatMedium card;
//   if (!card.ok()) GTEST_SKIP() << card.skipReason();
//
// The destructor unmounts (umount, then fusermount -u) and detaches the loop
// device. Not copyable.
//
// A test can also pull the card the hard way: KillDaemon() ends the exfat-fuse
// process (the mount stays, every access fails), Remount() unmounts and mounts
// the same image again, as a user puts the card back.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zantor::test {

class ExfatMedium {
 public:
  explicit ExfatMedium(uint64_t sizeBytes = 64ull << 20, std::string label = "ZANTOR");
  ~ExfatMedium();
  ExfatMedium(const ExfatMedium&) = delete;
  ExfatMedium& operator=(const ExfatMedium&) = delete;

  bool ok() const { return mounted_; }
  std::string skipReason() const { return reason_; }

  // The mount point, and the same as a string ending in "/".
  const std::filesystem::path& mountPoint() const { return mountPoint_; }
  std::string root() const { return mountPoint_.string() + "/"; }
  const std::string& loopDevice() const { return loopDevice_; }

  // Unmounts and detaches now; true when the mount is gone.
  bool Unmount();
  // Unmounts (whatever state the daemon is in) and mounts the same image
  // again on the same folder; true when it is mounted again.
  bool Remount();
  // The same, read-only (a card with its lock switch on).
  bool RemountReadOnly();

  // The exfat-fuse processes serving this mount.
  std::vector<pid_t> DaemonPids() const;
  // SIGKILLs them and waits until they are gone; true when there was one.
  bool KillDaemon();

 private:
  bool Fail(std::string reason);
  // Attaches the image to a loop device and mounts it.
  bool Mount(bool readOnly = false);

  TempDir dir_;
  std::filesystem::path image_;
  std::filesystem::path mountPoint_;
  std::string loopDevice_;
  bool mounted_ = false;
  std::string reason_;
};

// Runs `argv` (no shell) and waits; the exit status, or -1 when it could not
// run. Standard output goes to `out` when given; standard error is dropped.
int RunProgram(const std::vector<std::string>& argv, std::string* out = nullptr);

// Pauses the exFAT file system's daemon of `card`, so that every access to
// the medium waits until Resume (or the destructor). A watchman process
// resumes the daemon should the test die first: a daemon left stopped would
// hang every sync(2) of the machine.
class PausedMedium {
 public:
  explicit PausedMedium(const ExfatMedium& card);
  ~PausedMedium() { Resume(); }
  PausedMedium(const PausedMedium&) = delete;
  PausedMedium& operator=(const PausedMedium&) = delete;
  void Resume();
  bool ok() const { return !pids_.empty(); }

 private:
  std::vector<int> pids_;
  int watchmanPipe_ = -1;  // its write end; closing it resumes the daemon
  int watchman_ = -1;
};

}  // namespace zantor::test
