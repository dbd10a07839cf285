#include "core/task_queue.h"

#include "core/message_target.h"

namespace zantor {

std::string PackageFileName(const std::string& name, const std::string& version,
                            const std::string& language) {
  return name + "_" + version + "_" + language + ".Zip";
}

void TaskQueue::Push(const TaskItem& item) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(item);
  }
  cv_.notify_all();
}

bool TaskQueue::Take(TaskItem& item) {
  {
    std::lock_guard lock(mutex_);
    if (!items_.empty()) {
      item = std::move(items_.front());
      items_.pop_front();
      return true;
    }
  }
  if (emptyTakeHook_) emptyTakeHook_();
  return false;
}

bool TaskQueue::IsEmpty() const {
  std::lock_guard lock(mutex_);
  return items_.empty();
}

void TaskQueue::Clear() {
  std::lock_guard lock(mutex_);
  items_.clear();
}

size_t TaskQueue::Size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

bool TaskQueue::WaitNotEmpty(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const uint64_t wakeups = wakeups_;
  cv_.wait_for(lock, timeout, [&] { return !items_.empty() || wakeups_ != wakeups; });
  return !items_.empty();
}

void TaskQueue::Wake() {
  {
    std::lock_guard lock(mutex_);
    ++wakeups_;
  }
  cv_.notify_all();
}

void MessageQueueTarget::Post(uint32_t message, int64_t wParam, int64_t lParam) {
  {
    std::lock_guard lock(mutex_);
    messages_.push_back({message, wParam, lParam});
  }
  cv_.notify_all();
}

bool MessageQueueTarget::Next(PostedMessage& out, int timeoutMs) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                    [&] { return read_ < messages_.size(); })) {
    return false;
  }
  out = messages_[read_++];
  return true;
}

std::vector<PostedMessage> MessageQueueTarget::Snapshot() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

}  // namespace zantor
