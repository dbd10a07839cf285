/*
 * Carries a message to its receiver's thread as a Qt event. Post and Detach share one mutex, so
 * the receiver cannot be detached between the null check and postEvent.
 */
#include "ui/view_message.h"

#include <QCoreApplication>

#include "ui/thread_handover.h"

namespace zantor {

ViewMessageEvent::ViewMessageEvent(uint32_t message, int64_t wParam, int64_t lParam)
    : QEvent(EventType()), message_{message, wParam, lParam} {}

// Qt frees an event it drops with its receiver without delivering it.
ViewMessageEvent::~ViewMessageEvent() { handover::Receive(); }

QEvent::Type ViewMessageEvent::EventType() {
  // Registered once, on first use, so all these events share one type.
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

PostedMessage ViewMessageEvent::Message() const { return message_; }

void ViewMessageTarget::Post(uint32_t message, int64_t wParam, int64_t lParam) {
  MutexLock lock(mutex_);
  if (receiver_ == nullptr) return;
  auto* event = new ViewMessageEvent(message, wParam, lParam);
  // Must come before postEvent, after which the receiver's thread may already have freed the
  // event.
  handover::Publish();
  QCoreApplication::postEvent(receiver_, event);
}

void ViewMessageTarget::Detach() {
  MutexLock lock(mutex_);
  receiver_ = nullptr;
}

}  // namespace zantor
