#include "install/growing_file.h"

#include <chrono>

namespace zantor {

namespace {
// A cancel comes from outside: it is looked for this often.
constexpr auto kCancelPoll = std::chrono::milliseconds(50);
}  // namespace

void GrowingFile::Grown(uint64_t present) {
  std::lock_guard lock(mutex_);
  if (ended_ || present <= present_) return;
  present_ = present;
  changed_.notify_all();
}

bool GrowingFile::End(bool whole, const std::filesystem::path& finalPath) {
  std::lock_guard lock(mutex_);
  if (!ended_) {
    ended_ = true;
    whole_ = whole;
    final_ = whole ? finalPath : std::filesystem::path();
    changed_.notify_all();
  }
  return claimed_;
}

bool GrowingFile::Claim() {
  std::lock_guard lock(mutex_);
  if (ended_ || claimed_) return false;
  claimed_ = true;
  return true;
}

bool GrowingFile::WaitFor(uint64_t bytes, const std::function<bool()>& cancelled) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (ended_ && !whole_) return false;
    if (present_ >= bytes) return true;
    if (ended_) return false;
    if (cancelled && cancelled()) return false;
    changed_.wait_for(lock, kCancelPoll);
  }
}

bool GrowingFile::WaitWhole(const std::function<bool()>& cancelled) {
  std::unique_lock lock(mutex_);
  while (!ended_) {
    if (cancelled && cancelled()) return false;
    changed_.wait_for(lock, kCancelPoll);
  }
  return whole_;
}

bool GrowingFile::whole() const {
  std::lock_guard lock(mutex_);
  return ended_ && whole_;
}

std::filesystem::path GrowingFile::finalPath() const {
  std::lock_guard lock(mutex_);
  return final_;
}

uint64_t GrowingFile::present() const {
  std::lock_guard lock(mutex_);
  return present_;
}

}  // namespace zantor
