// The run's progress, summed from the unpacker's and every medium's pieces.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>

#include "install/installer.h"
#include "platform/mutex.h"

namespace zantor::install_detail {

// Turns the pieces that unpacking, copying and reading back go through into
// the run's progress. Pieces come from the unpacker's helper thread and from
// every medium's copier thread; the hook is called under the lock, so it sees
// one call at a time and a rising count. Copying and reading back count once
// per medium.
class ProgressMeter {
 public:
  ProgressMeter(const std::function<void(const InstallProgress&)>& out, bool verify, uint64_t media)
      : out_(out), verify_(verify), media_(media) {}

  void Phase(InstallPhase phase) EXCLUDES(mutex_) {
    if (!out_) return;
    MutexLock lock(mutex_);
    progress_.phase = phase;
    Report();
  }
  // Until the copy's own size is known, it and the read-back are taken to
  // be as large as what was unpacked.
  void UnpackTotal(uint64_t bytes) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (unpackTotal_ == bytes) return;
    unpackTotal_ = bytes;
    SetTotal(bytes + media_ * (bytes + (verify_ ? bytes : 0)));
  }
  void CopyTotal(uint64_t bytes) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    SetTotal(unpackTotal_ + media_ * (bytes + (verify_ ? bytes : 0)));
  }
  void Add(uint64_t bytes) EXCLUDES(mutex_) {
    if (!out_) return;
    MutexLock lock(mutex_);
    progress_.done = std::min(progress_.total, progress_.done + bytes);
    // About every half percent, so a large package still moves in small steps.
    if (progress_.done >= reported_ + std::max<uint64_t>(progress_.total / 200, 1) ||
        progress_.done == progress_.total) {
      Report();
    }
  }
  // The run is over and nothing is left to do.
  void Finish() EXCLUDES(mutex_) {
    if (!out_) return;
    MutexLock lock(mutex_);
    progress_.done = progress_.total;
    Report();
  }
  std::function<void(uint64_t)> Sink() {
    return [this](uint64_t bytes) { Add(bytes); };
  }

 private:
  void SetTotal(uint64_t total) REQUIRES(mutex_) {
    // The count must not run backwards, nor the bar stand full before the end.
    progress_.total = std::max(total, progress_.done);
  }
  void Report() REQUIRES(mutex_) {
    reported_ = progress_.done;
    out_(progress_);
  }

  const std::function<void(const InstallProgress&)>& out_;
  const bool verify_;
  const uint64_t media_;
  Mutex mutex_;
  InstallProgress progress_ GUARDED_BY(mutex_);
  uint64_t unpackTotal_ GUARDED_BY(mutex_) = 0;
  uint64_t reported_ GUARDED_BY(mutex_) = 0;
};

}  // namespace zantor::install_detail
