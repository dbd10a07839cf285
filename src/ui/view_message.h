// Messages to views: workers (any thread) and the frame post window-style
// messages; each arrives on the receiver's thread as a call of `deliver`
// (CParentView::OnViewMessage).
#pragma once

#include <QObject>
#include <cstdint>
#include <functional>

#include "core/message_target.h"
#include "core/messages.h"
#include "ui/gui_thread_call.h"

namespace zantor {

// The close request a view posts to itself (from its close button).
inline constexpr uint32_t WM_CLOSE = 0x0010;

// A MessageTarget bound to one receiver. Post may be called from any thread
// and keeps the order of posts. Detach (called by the receiver's destructor)
// makes every later Post a no-op, and waits for a Post in progress, so the
// receiver is never touched after it is gone; what is still queued is dropped.
//
// Workers hold it by shared_ptr, so it may outlive its receiver.
class ViewMessageTarget : public MessageTarget {
 public:
  // Made on the receiver's thread.
  ViewMessageTarget(QObject* receiver, std::function<void(const PostedMessage&)> deliver)
      : deliver_(std::move(deliver)), gui_(receiver) {}

  void Post(uint32_t message, int64_t wParam, int64_t lParam) override {
    gui_.Post(
        [deliver = deliver_, posted = PostedMessage{message, wParam, lParam}] { deliver(posted); });
  }
  void Detach() { gui_.Detach(); }

 private:
  const std::function<void(const PostedMessage&)> deliver_;
  GuiThreadCall gui_;
};

}  // namespace zantor
