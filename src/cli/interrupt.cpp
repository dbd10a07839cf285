#include "cli/interrupt.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zantor::cli {
namespace {

// Written by the handler: a lock-free atomic is safe to touch there.
std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Guards alive. The outermost one, which installs and restores the
// handlers, is the main thread's; the cards of an --all-media run nest
// theirs in it from threads of their own.
std::atomic<int> depth{0};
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
  if (depth++ > 0) return;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &previousInt);
  ::sigaction(SIGTERM, &action, &previousTerm);
}

InterruptGuard::~InterruptGuard() {
  // Once a signal was caught the program is on its way out; a second one
  // (Ctrl+C pressed again, or passed on by the supervisor) must not cut its
  // cleanup short.
  if (--depth > 0 || Requested()) return;
  ::sigaction(SIGINT, &previousInt, nullptr);
  ::sigaction(SIGTERM, &previousTerm, nullptr);
}

bool InterruptGuard::Requested() { return caught.load() != 0; }

int InterruptGuard::ExitCode() {
  const int signal = caught.load();
  return signal == 0 ? 0 : 128 + signal;
}

}  // namespace zantor::cli

namespace zantor::cli {
namespace {

// How long an end that is still working (a thread of it on a CPU) is waited
// for in all.
constexpr int kWorkingEndMs = 30000;

// True when a thread of `pid` is running: the program is still at its
// cleanup, not blocked on a medium.
bool AnyThreadRunning(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* tasks = ::opendir(path);
  if (tasks == nullptr) return false;
  bool running = false;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    const std::string statPath = std::string(path) + "/" + task->d_name + "/stat";
    const int fd = ::open(statPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[512];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) continue;
    text[got] = '\0';
    // The state follows the name, which ends with the last ')'.
    const char* close = std::strrchr(text, ')');
    if (close != nullptr && close[1] == ' ' && close[2] == 'R') running = true;
  }
  ::closedir(tasks);
  return running;
}

timespec After(int ms) {
  timespec at{};
  ::clock_gettime(CLOCK_MONOTONIC, &at);
  at.tv_sec += ms / 1000;
  at.tv_nsec += (ms % 1000) * 1000000L;
  if (at.tv_nsec >= 1000000000L) {
    at.tv_sec += 1;
    at.tv_nsec -= 1000000000L;
  }
  return at;
}

bool Passed(const timespec& at) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > at.tv_sec || (now.tv_sec == at.tv_sec && now.tv_nsec >= at.tv_nsec);
}

[[noreturn]] void EndAsTheChildEnded(int status) {
  if (WIFSIGNALED(status)) {
    // The same signal, so that the shell reports what the child got.
    const int signal = WTERMSIG(status);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signal);
    std::_Exit(128 + signal);
  }
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

[[noreturn]] void Supervise(pid_t child, const sigset_t& watched) {
  int caughtSignal = 0;
  timespec deadline{};
  timespec lastChance{};
  for (;;) {
    timespec wait{};
    const timespec* timeout = nullptr;
    if (caughtSignal != 0) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      long long left =
          (deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
      if (left < 0) left = 0;
      wait.tv_sec = static_cast<time_t>(left / 1000000000LL);
      wait.tv_nsec = static_cast<long>(left % 1000000000LL);
      timeout = &wait;
    }
    siginfo_t info{};
    const int signal = ::sigtimedwait(&watched, &info, timeout);
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) EndAsTheChildEnded(status);
    if (signal == SIGINT || signal == SIGTERM) {
      // The terminal sends Ctrl+C to the whole job, the child included;
      // a signal sent to this process alone is passed on.
      if (info.si_code <= 0) ::kill(child, signal);
      if (caughtSignal == 0) {
        caughtSignal = signal;
        deadline = After(kStuckGraceMs);
        lastChance = After(kWorkingEndMs);
      }
    } else if (signal < 0 && errno == EAGAIN && caughtSignal != 0) {
      // A cleanup that is still working gets its time.
      if (!Passed(lastChance) && AnyThreadRunning(child)) {
        deadline = After(200);
        continue;
      }
      // The child is blocked where no signal reaches it. Its medium's
      // journal protects the card; waiting for it would hold the user.
      ::kill(child, SIGKILL);
      std::fprintf(stderr, "updatezantor-cli: the card stopped answering; the program was ended\n");
      std::_Exit(128 + caughtSignal);
    }
  }
}

}  // namespace

void RunUnderSupervisor() {
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGINT);
  sigaddset(&watched, SIGTERM);
  sigaddset(&watched, SIGCHLD);
  sigset_t before;
  // Blocked before the fork, so none is lost between the fork and the wait.
  if (::pthread_sigmask(SIG_BLOCK, &watched, &before) != 0) return;
  const pid_t supervisor = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    // Without a supervisor the program still runs, only without the bound.
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return;
  }
  if (child == 0) {
    // A supervisor killed outright takes the program with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != supervisor) std::_Exit(128 + SIGKILL);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return;
  }
  Supervise(child, watched);
}

}  // namespace zantor::cli
