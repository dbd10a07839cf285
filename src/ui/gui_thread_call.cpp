#include "ui/gui_thread_call.h"

#include <future>
#include <memory>

namespace zantor {

bool GuiThreadCall::Post(std::function<void()> fn) {
  MutexLock lock(mutex_);
  if (receiver_ == nullptr) return false;
  // Held under the lock, so the receiver cannot be destroyed while its
  // event is queued; Qt drops queued calls of a receiver that is gone.
  return QMetaObject::invokeMethod(receiver_, std::move(fn), Qt::QueuedConnection);
}

bool GuiThreadCall::Call(std::function<void()> fn) {
  // The promise lives in the queued function: when Qt drops the call with its
  // receiver, the promise goes with it and the wait below ends.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  const bool queued = Post([fn = std::move(fn), done]() mutable {
    fn();
    done->set_value();
  });
  done.reset();
  if (!queued) return false;
  try {
    ran.get();
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

void GuiThreadCall::Detach() {
  MutexLock lock(mutex_);
  receiver_ = nullptr;
}

}  // namespace zantor
