// Messages to views: workers (any thread) and the frame post window-style
// messages; each arrives on the GUI thread as a ViewMessageEvent and is handed
// to CParentView::OnViewMessage.
#pragma once

#include <QEvent>
#include <QObject>
#include <cstdint>
#include <memory>

#include "core/message_target.h"
#include "core/messages.h"
#include "platform/mutex.h"

namespace zantor {

// The close request a view posts to itself (from its close button).
inline constexpr uint32_t WM_CLOSE = 0x0010;

class ViewMessageEvent : public QEvent {
 public:
  ViewMessageEvent(uint32_t message, int64_t wParam, int64_t lParam);
  ~ViewMessageEvent() override;

  static QEvent::Type EventType();

  // The posted values. Read on the receiver's thread.
  PostedMessage Message() const;

 private:
  PostedMessage message_;
};

// A MessageTarget bound to one receiver. Post may be called from any thread
// and keeps the order of posts (Qt keeps the order of events posted to one
// receiver). Detach (called by the receiver's destructor) makes every later
// Post a no-op, and waits for a Post in progress, so the receiver is never
// touched after it is gone; Qt drops events already queued for it.
//
// Workers hold it by shared_ptr, so it may outlive its receiver.
class ViewMessageTarget : public MessageTarget {
 public:
  explicit ViewMessageTarget(QObject* receiver) : receiver_(receiver) {}

  void Post(uint32_t message, int64_t wParam, int64_t lParam) override;
  void Detach();

 private:
  Mutex mutex_;
  QObject* receiver_ GUARDED_BY(mutex_);
};

}  // namespace zantor
