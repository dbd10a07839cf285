#include "ui/view_message.h"

#include <QCoreApplication>

namespace zantor {

namespace {

// Qt's own queue locks are invisible to ThreadSanitizer; taking this lock
// where an event is made, read and freed gives the hand-over an order it can
// see. It is held only for a copy of three numbers.
std::mutex& HandOverMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

ViewMessageEvent::ViewMessageEvent(uint32_t message, int64_t wParam, int64_t lParam)
    : QEvent(EventType()) {
  std::lock_guard lock(HandOverMutex());
  message_ = PostedMessage{message, wParam, lParam};
}

ViewMessageEvent::~ViewMessageEvent() { std::lock_guard lock(HandOverMutex()); }

QEvent::Type ViewMessageEvent::EventType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

PostedMessage ViewMessageEvent::Message() const {
  std::lock_guard lock(HandOverMutex());
  return message_;
}

void ViewMessageTarget::Post(uint32_t message, int64_t wParam, int64_t lParam) {
  MutexLock lock(mutex_);
  if (receiver_ == nullptr) return;
  QCoreApplication::postEvent(receiver_, new ViewMessageEvent(message, wParam, lParam));
}

void ViewMessageTarget::Detach() {
  MutexLock lock(mutex_);
  receiver_ = nullptr;
}

}  // namespace zantor
