// Where a worker delivers its typed events. Implementations are thread-safe,
// keep the order of what one thread delivers, and never block on the
// receiver. The desktop program hands each event to its view's thread
// (GuiEventSink); the command line reads them from an EventQueue.
#pragma once

#include <chrono>
#include <deque>
#include <utility>

#include "platform/mutex.h"

namespace zantor {

template <class Event>
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Deliver(Event event) = 0;
};

// Keeps every event until it is read, in order.
template <class Event>
class EventQueue : public EventSink<Event> {
 public:
  void Deliver(Event event) override {
    {
      MutexLock lock(mutex_);
      events_.push_back(std::move(event));
    }
    cv_.NotifyAll();
  }

  // Waits up to `timeoutMs` for the next event; false on time-out.
  bool Next(Event& out, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    MutexLock lock(mutex_);
    while (events_.empty()) {
      if (!cv_.WaitUntil(mutex_, deadline) && events_.empty()) return false;
    }
    out = std::move(events_.front());
    events_.pop_front();
    return true;
  }

 private:
  Mutex mutex_;
  CondVar cv_;
  std::deque<Event> events_ GUARDED_BY(mutex_);
};

}  // namespace zantor
