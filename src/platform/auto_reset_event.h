// An auto-reset event: Set wakes one waiter (or the next Wait) and resets.
#pragma once

#include <chrono>

#include "platform/mutex.h"

namespace zantor {

class AutoResetEvent {
 public:
  void Set() EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      signalled_ = true;
    }
    cv_.NotifyOne();
  }
  void Wait() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    while (!signalled_) cv_.Wait(mutex_);
    signalled_ = false;
  }
  // True when signalled within `timeout`; the signal is consumed.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) EXCLUDES(mutex_) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mutex_);
    while (!signalled_) {
      if (!cv_.WaitUntil(mutex_, deadline) && !signalled_) return false;
    }
    signalled_ = false;
    return true;
  }
  // Looks without waiting; consumes the signal when set.
  bool TryWait() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    bool was = signalled_;
    signalled_ = false;
    return was;
  }

 private:
  Mutex mutex_;
  CondVar cv_;
  bool signalled_ GUARDED_BY(mutex_) = false;
};

}  // namespace zantor
