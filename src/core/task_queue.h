// Package task records and the lock-protected queues that carry them between
// the views and the workers.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "platform/mutex.h"

namespace zantor {

struct TaskItem {
  std::string name;
  std::string version;
  std::string language;
  std::string packageFile;  // name_version_language.Zip
  int32_t row = -1;
};

// "%s_%s_%s.Zip"
std::string PackageFileName(const std::string& name, const std::string& version,
                            const std::string& language);

// Each operation takes the queue's own lock for its whole duration; items are
// copied in and out, so no caller keeps a reference into the queue.
class TaskQueue {
 public:
  void Push(const TaskItem& item);
  // False (item untouched) when empty; otherwise the head is moved into `item`.
  bool Take(TaskItem& item);
  bool IsEmpty() const;
  void Clear();
  size_t Size() const;
  // Copies of the items, head first; the queue is left as it is.
  std::deque<TaskItem> Snapshot() const;

  // Waits until an item arrives or `Wake` is called or `timeout` passes;
  // true when the queue is not empty. Lets a consumer block instead of polling.
  bool WaitNotEmpty(std::chrono::milliseconds timeout);
  // Wakes every waiter of WaitNotEmpty (for example to look at a stop event).
  void Wake();

  // Called on the consumer's thread, outside the lock, after each Take that
  // found the queue empty. A seam for tests that must act at exactly that
  // moment; set it before any consumer runs.
  void SetEmptyTakeHook(std::function<void()> hook) { emptyTakeHook_ = std::move(hook); }

 private:
  mutable Mutex mutex_;
  CondVar cv_;
  std::deque<TaskItem> items_ GUARDED_BY(mutex_);
  uint64_t wakeups_ GUARDED_BY(mutex_) = 0;
  std::function<void()> emptyTakeHook_;
};

}  // namespace zantor
