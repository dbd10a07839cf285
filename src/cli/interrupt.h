// Ctrl+C and SIGTERM while an install runs. The handler only records the
// signal; the install polls Requested(), abandons the package under way
// (removing its staging folder and any temporary file on the medium), and
// the command then ends with 128 + the signal's number (130, 143), as the
// shell reports a program that the signal ended.
#pragma once

namespace zantor::cli {

class InterruptGuard {
 public:
  // Catches SIGINT and SIGTERM until destroyed.
  InterruptGuard();
  // Restores the handlers there were before.
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // True once a signal was caught. Any thread.
  static bool Requested();
  // 128 + the caught signal's number; 0 when none was caught.
  static int ExitCode();
};

}  // namespace zantor::cli
