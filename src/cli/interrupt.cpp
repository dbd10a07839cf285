/*
 * Records the first SIGINT or SIGTERM in one process-wide atomic, which the static queries read;
 * destroying a guard restores the earlier handlers but does not clear the record.
 */
#include "cli/interrupt.h"

#include <signal.h>

#include <atomic>

namespace zantor::cli {
namespace {

// Written by the handler: a lock-free atomic is safe to touch there.
std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free);

struct sigaction previousInt {};
struct sigaction previousTerm {};

void OnSignal(int signal) {
  int none = 0;
  // Succeeds only while the value is 0, so SIGINT (2) followed by SIGTERM (15) still gives exit
  // code 130.
  caught.compare_exchange_strong(none, signal);
}

}  // namespace

InterruptGuard::InterruptGuard() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &previousInt);
  ::sigaction(SIGTERM, &action, &previousTerm);
}

InterruptGuard::~InterruptGuard() {
  ::sigaction(SIGINT, &previousInt, nullptr);
  ::sigaction(SIGTERM, &previousTerm, nullptr);
}

bool InterruptGuard::Requested() { return caught.load() != 0; }

int InterruptGuard::ExitCode() {
  const int signal = caught.load();
  return signal == 0 ? 0 : 128 + signal;
}

}  // namespace zantor::cli
