// Runs work for a worker thread on the GUI thread of one receiver.
//
// Post queues a function and returns; Call queues it and waits until it has
// run, so the worker is what blocks, never the GUI thread's event loop. Both
// keep the order of what one thread queues. Detach (from the receiver's
// destructor) makes every later Post or Call return at once; a Call whose
// function was queued but never ran returns false when the receiver goes.
#pragma once

#include <QObject>
#include <functional>

#include "core/event_sink.h"
#include "platform/mutex.h"

namespace zantor {

class GuiThreadCall {
 public:
  // Made on the receiver's thread.
  explicit GuiThreadCall(QObject* receiver);

  // False when the receiver is gone.
  bool Post(std::function<void()> fn);
  // True when `fn` ran. Never call it on the receiver's thread.
  bool Call(std::function<void()> fn);
  // Runs `fn` on the receiver's thread and waits until it, or what it handed
  // `done` to (a message box's handler), calls `done`. False when `done` was
  // dropped uncalled (the receiver went). Never call it on the receiver's thread.
  bool Await(std::function<void(std::function<void()> done)> fn);
  void Detach();

 private:
  Mutex mutex_;
  // A child of the receiver that runs the queued functions, so Qt drops what
  // is still queued when the receiver goes.
  QObject* runner_ GUARDED_BY(mutex_);
};

// A worker's event sink whose events are handed, in order, to `handle` on
// the receiver's thread. Detach (from the receiver's destructor) drops every
// later one; the sink may outlive its receiver.
template <class Event>
class GuiEventSink : public EventSink<Event> {
 public:
  // Made on the receiver's thread.
  GuiEventSink(QObject* receiver, std::function<void(const Event&)> handle)
      : handle_(std::move(handle)), gui_(receiver) {}

  void Deliver(Event event) override {
    gui_.Post([handle = handle_, event = std::move(event)] { handle(event); });
  }
  void Detach() { gui_.Detach(); }

 private:
  const std::function<void(const Event&)> handle_;
  GuiThreadCall gui_;
};

}  // namespace zantor
