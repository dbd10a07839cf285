// One writer per package in the DownLoad folder, whoever it is: two cards of
// one run, or the desktop program and the command line. Each holds an
// flock(2) on "<package>.lock" beside the package while it looks at, fetches
// and names it, so a second download of the package waits and then finds it
// complete. The kernel lets the lock go when its holder dies, so the file a
// killed program left behind never blocks the next one.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/regular_file.h"

namespace zantor {

inline constexpr const char* kPackageLockSuffix = ".lock";
// How often a waiter tries the lock again.
inline constexpr std::chrono::milliseconds kPackageLockRetry{100};

// The lock file of the package file `path` (not of its partial file).
std::string PackageLockPath(const std::string& path);

// A "*.zip.lock" file: no package, no record; the cap removes one whose
// package is gone.
bool IsPackageLock(std::string_view name);

class PackageLock {
 public:
  PackageLock() = default;
  // Lets the lock go; the lock file goes first when RemoveOnRelease was asked.
  ~PackageLock();
  PackageLock(PackageLock&& other) noexcept { *this = std::move(other); }
  PackageLock& operator=(PackageLock&& other) noexcept {
    lockPath_ = std::move(other.lockPath_);
    fd_ = std::move(other.fd_);
    held_ = std::exchange(other.held_, false);
    removeOnRelease_ = std::exchange(other.removeOnRelease_, false);
    error_ = other.error_;
    return *this;
  }

  // The lock of the package file `path` when no one holds it; not held()
  // otherwise, with error() set when the lock file cannot be opened.
  static PackageLock TryTake(const std::string& path);
  // Waits for the lock of `path`, trying again after every `pause()`, which
  // returns false to give up (a stop): not held() then.
  static PackageLock Take(const std::string& path, const std::function<bool()>& pause);

  bool held() const { return held_; }
  // errno of the lock file that could not be opened or locked; 0 otherwise.
  int error() const { return error_; }
  const std::string& lockPath() const { return lockPath_; }

  // Removes the lock file, then lets the lock go. Safe under the lock: a
  // waiter on the old file finds it nameless once locked and locks the new one.
  void RemoveFile();
  // The same once the lock is let go, so the folder is left as it was.
  void RemoveOnRelease() { removeOnRelease_ = held_; }

 private:
  // Opens the lock file once; then one try at the lock.
  bool Try();

  std::string lockPath_;
  UniqueFd fd_;
  bool held_ = false;
  bool removeOnRelease_ = false;
  int error_ = 0;
};

}  // namespace zantor
