#include "ui/stuck_quit.h"

#include <unistd.h>

#include <string>

namespace zantor {

StuckQuitWatch::StuckQuitWatch(std::chrono::milliseconds bound, std::function<void()> end)
    : bound_(bound), end_(std::move(end)) {}

StuckQuitWatch::~StuckQuitWatch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StuckQuitWatch::Arm() {
  if (thread_.joinable()) return;
  const auto deadline = std::chrono::steady_clock::now() + bound_;
  thread_ = std::thread([this, deadline] {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_until(lock, deadline, [this] { return stopping_; })) return;
    lock.unlock();
    // No stream: its lock may be held by the thread that is stuck.
    const std::string line = std::string("updatezantor: ") + kStuckCardMessage + "\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    if (end_) end_();
  });
}

}  // namespace zantor
