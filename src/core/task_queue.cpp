/*
 * Hands package tasks to consumers and posted messages to a waiting reader, each through its own
 * mutex-guarded queue. Producers change state under the lock and notify after releasing it.
 * Waiters recheck that state against a deadline fixed on entry, so early wake-ups do not lengthen
 * the wait.
 */
#include "core/task_queue.h"

#include <chrono>

#include "core/message_target.h"

namespace zantor {

std::string PackageFileName(const std::string& name, const std::string& version,
                            const std::string& language) {
  return name + "_" + version + "_" + language + ".Zip";
}

void TaskQueue::Push(const TaskItem& item) {
  {
    MutexLock lock(mutex_);
    items_.push_back(item);
  }
  cv_.NotifyAll();
}

bool TaskQueue::Take(TaskItem& item) {
  {
    MutexLock lock(mutex_);
    if (!items_.empty()) {
      item = std::move(items_.front());
      items_.pop_front();
      return true;
    }
  }
  // The lock is already released here, so the hook may Push to this queue without deadlocking.
  if (emptyTakeHook_) emptyTakeHook_();
  return false;
}

bool TaskQueue::IsEmpty() const {
  MutexLock lock(mutex_);
  return items_.empty();
}

std::deque<TaskItem> TaskQueue::Snapshot() const {
  MutexLock lock(mutex_);
  return items_;
}

void TaskQueue::Clear() {
  MutexLock lock(mutex_);
  items_.clear();
}

size_t TaskQueue::Size() const {
  MutexLock lock(mutex_);
  return items_.size();
}

bool TaskQueue::WaitNotEmpty(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mutex_);
  // Only a Wake after this read ends the wait: with 5 read here, the next one makes it 6.
  const uint64_t wakeups = wakeups_;
  while (items_.empty() && wakeups_ == wakeups) {
    if (!cv_.WaitUntil(mutex_, deadline)) break;
  }
  return !items_.empty();
}

void TaskQueue::Wake() {
  {
    MutexLock lock(mutex_);
    ++wakeups_;
  }
  cv_.NotifyAll();
}

void MessageQueueTarget::Post(uint32_t message, int64_t wParam, int64_t lParam) {
  {
    MutexLock lock(mutex_);
    messages_.push_back({message, wParam, lParam});
  }
  cv_.NotifyAll();
}

bool MessageQueueTarget::Next(PostedMessage& out, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  MutexLock lock(mutex_);
  while (read_ >= messages_.size()) {
    // The second test catches a message posted just as the time ran out.
    if (!cv_.WaitUntil(mutex_, deadline) && read_ >= messages_.size()) return false;
  }
  // Read messages stay stored; only the index advances, so Snapshot still returns them.
  out = messages_[read_++];
  return true;
}

std::vector<PostedMessage> MessageQueueTarget::Snapshot() const {
  MutexLock lock(mutex_);
  return messages_;
}

}  // namespace zantor
