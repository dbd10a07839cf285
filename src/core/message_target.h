// Where workers post their messages. Implementations must be thread-safe and
// keep the order of posts; Post never blocks on the receiver.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/mutex.h"

namespace zantor {

class MessageTarget {
 public:
  virtual ~MessageTarget() = default;
  // lParam is 64 bits wide so byte counts of large packages are not cut.
  virtual void Post(uint32_t message, int64_t wParam, int64_t lParam) = 0;
};

struct PostedMessage {
  uint32_t message;
  int64_t wParam;
  int64_t lParam;
  bool operator==(const PostedMessage&) const = default;
};

// Records every post; used by the command-line program's event loops and tests.
class MessageQueueTarget : public MessageTarget {
 public:
  void Post(uint32_t message, int64_t wParam, int64_t lParam) override;
  // Waits up to `timeoutMs` for a message; false on time-out.
  bool Next(PostedMessage& out, int timeoutMs);
  std::vector<PostedMessage> Snapshot() const;

 private:
  mutable Mutex mutex_;
  CondVar cv_;
  std::vector<PostedMessage> messages_ GUARDED_BY(mutex_);
  size_t read_ GUARDED_BY(mutex_) = 0;
};

}  // namespace zantor
