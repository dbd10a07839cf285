/*
 * Both calls lock one function-local mutex, built on first use, and release it on return.
 */
#include "ui/thread_handover.h"

#include <mutex>

namespace zantor::handover {

namespace {

std::mutex& HandOverMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

void Publish() { std::lock_guard lock(HandOverMutex()); }

void Receive() { std::lock_guard lock(HandOverMutex()); }

}  // namespace zantor::handover
