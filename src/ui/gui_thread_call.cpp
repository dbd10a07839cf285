#include "ui/gui_thread_call.h"

#include <QCoreApplication>
#include <QEvent>
#include <future>
#include <memory>
#include <mutex>

namespace zantor {

namespace {

// Qt orders what one thread posts to another through its event queue, whose
// locks ThreadSanitizer cannot see (Qt is not built for it). This lock, taken
// once an event is whole and before the receiver reads or frees it, gives the
// sanitizer the same order; uncontended, it costs next to nothing.
std::mutex& HandOverMutex() {
  static std::mutex mutex;
  return mutex;
}
void Publish() { std::lock_guard lock(HandOverMutex()); }
void Receive() { std::lock_guard lock(HandOverMutex()); }

class CallEvent : public QEvent {
 public:
  explicit CallEvent(std::function<void()> fn) : QEvent(Type()), fn_(std::move(fn)) {}
  ~CallEvent() override { Receive(); }

  static QEvent::Type Type() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
  }

  void Run() { fn_(); }

 private:
  std::function<void()> fn_;
};

class CallRunner : public QObject {
 public:
  explicit CallRunner(QObject* parent) : QObject(parent) {}

  bool event(QEvent* event) override {
    Receive();
    if (event->type() != CallEvent::Type()) return QObject::event(event);
    static_cast<CallEvent*>(event)->Run();
    return true;
  }
};

}  // namespace

GuiThreadCall::GuiThreadCall(QObject* receiver) : runner_(new CallRunner(receiver)) {}

bool GuiThreadCall::Post(std::function<void()> fn) {
  MutexLock lock(mutex_);
  if (runner_ == nullptr) return false;
  auto* event = new CallEvent(std::move(fn));
  Publish();
  // Under the lock, so the runner cannot be destroyed while its event is
  // posted; Qt frees, unrun, the events of a runner that is gone.
  QCoreApplication::postEvent(runner_, event);
  return true;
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

bool GuiThreadCall::Await(std::function<void(std::function<void()> done)> fn) {
  // Every copy of `done` shares the promise: once the last one goes uncalled
  // (with a box or a queue of the receiver), the wait below ends.
  auto promise = std::make_shared<std::promise<void>>();
  std::future<void> ran = promise->get_future();
  auto once = std::make_shared<std::once_flag>();
  std::function<void()> done = [promise, once] {
    std::call_once(*once, [&promise] { promise->set_value(); });
  };
  promise.reset();
  const bool queued =
      Post([fn = std::move(fn), done = std::move(done)]() mutable { fn(std::move(done)); });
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
  runner_ = nullptr;
}

}  // namespace zantor
