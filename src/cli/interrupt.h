// Ctrl+C and SIGTERM while an install runs. The handler only records the
// signal; the install polls Requested(), abandons the package under way
// (removing its staging folder and any temporary file on the medium), and
// the command then ends with 128 + the signal's number (130, 143), as the
// shell reports a program that the signal ended.
#pragma once

namespace zantor::cli {

class InterruptGuard {
 public:
  // Catches SIGINT and SIGTERM until destroyed (guards may nest).
  InterruptGuard();
  // The outermost guard restores the handlers there were before, unless a
  // signal was caught.
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // True once a signal was caught. Any thread.
  static bool Requested();
  // 128 + the caught signal's number; 0 when none was caught.
  static int ExitCode();
};

}  // namespace zantor::cli

namespace zantor::cli {

// How long SIGINT or SIGTERM waits for the program to end by itself before
// the supervisor ends it.
inline constexpr int kStuckGraceMs = 3000;

// A thread blocked on a medium that stopped answering (its FUSE daemon
// stopped, a reader that hangs) cannot be interrupted, and a process holding
// a file open on that medium cannot even finish exiting: the kernel flushes
// the file on its way out and waits for the medium. So the program runs as a
// child of a small supervisor that never touches a medium. The supervisor
// passes SIGINT and SIGTERM on; when the child has not ended kStuckGraceMs
// later and none of its threads is running (a cleanup at work gets up to
// 30 s), it kills the child, prints "the card stopped answering; the program
// was ended" and ends with 128 + the signal's number. The medium's journal
// still names what was cut. Otherwise it ends as the child ended.
//
// Call first in main, before any thread exists. Returns in the child (which
// the supervisor's death kills); never returns in the supervisor.
void RunUnderSupervisor();

}  // namespace zantor::cli
