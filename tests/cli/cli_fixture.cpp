#include "cli_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace zantor::test {

std::string CliProgram() { return std::string(ZANTOR_BIN_DIR) + "/updatezantor-cli"; }

namespace {

// What the program is started with: its argv and environment as owned
// strings, and its working directory.
struct Launch {
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  std::string workingDirectory;

  // The pointers lead into the given strings, which must stay alive and unchanged until execve.
  // The closing null marks the end of the array for it.
  std::vector<char*> Pointers(std::vector<std::string>& strings) const {
    std::vector<char*> pointers;
    for (std::string& entry : strings) pointers.push_back(entry.data());
    pointers.push_back(nullptr);
    return pointers;
  }
};

Launch MakeLaunch(const std::vector<std::string>& args, const std::vector<std::string>& media,
                  const CliOptions& options, const TempDir& scratch) {
  Launch launch;
  launch.workingDirectory = options.workingDirectory;
  if (launch.workingDirectory.empty()) {
    std::filesystem::create_directory(scratch.path() / "cwd");
    launch.workingDirectory = (scratch.path() / "cwd").string();
  }

  // Later entries win: the test's own come last.
  std::map<std::string, std::string> overrides = {
      {"LANG", "C"}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANGUAGE", ""}};
  std::string mediaValue;
  for (const std::string& folder : media) {
    if (!mediaValue.empty()) mediaValue += ':';
    mediaValue += folder;
  }
  overrides["UPDATEZANTOR_MEDIA"] = mediaValue;
  // The account file and the DownLoad folder stay with the test.
  const std::filesystem::path home(launch.workingDirectory);
  overrides["XDG_CONFIG_HOME"] = (home / ".config").lexically_normal().string();
  overrides["XDG_CACHE_HOME"] = (home / ".cache").lexically_normal().string();
  for (const auto& [name, value] : options.environment) overrides[name] = value;

  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!overrides.count(entry.substr(0, entry.find('=')))) launch.environment.push_back(entry);
  }
  for (const auto& [name, value] : overrides) launch.environment.push_back(name + "=" + value);

  launch.argv = {options.program.empty() ? CliProgram() : options.program};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  return launch;
}

// Starts the program with stdin from /dev/null and the given output files.
pid_t Spawn(Launch launch, int outFd, int errFd) {
  std::vector<char*> argv = launch.Pointers(launch.argv);
  std::vector<char*> envp = launch.Pointers(launch.environment);
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec. A process group of
    // its own, as a shell's job: the program runs as a supervisor and its child.
    setpgid(0, 0);
    if (chdir(launch.workingDirectory.c_str()) != 0) _exit(126);
    int nullFd = open("/dev/null", O_RDONLY);
    if (nullFd >= 0) dup2(nullFd, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// A child that exits with 3 gives 3; one ended by a signal, such as SIGKILL after a timeout, gives
// -1.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

// Output goes to files, not pipes, so the child cannot block on a full pipe while nobody reads
// during the wait.
CliRun RunCli(const std::vector<std::string>& args, const std::vector<std::string>& media,
              const CliOptions& options) {
  CliRun run;
  TempDir scratch;
  Launch launch = MakeLaunch(args, media, options, scratch);
  const std::string outPath = (scratch.path() / "stdout").string();
  const std::string errPath = (scratch.path() / "stderr").string();
  int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (outFd < 0 || errFd < 0) return run;
  pid_t pid = Spawn(std::move(launch), outFd, errFd);
  close(outFd);
  close(errFd);
  if (pid < 0) return run;
  int status = 0;
  if (options.timeoutSeconds > 0) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    for (;;) {
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid || (done < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        run.timedOut = true;
        kill(pid, SIGKILL);
        // SIGKILL only starts the end. Waiting here reaps the child, so it writes nothing more
        // when the files are read below.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } else {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  run.exitCode = ExitCode(status);
  run.out = ReadFile(outPath);
  run.err = ReadFile(errPath);
  return run;
}

CliProcess::CliProcess(const std::vector<std::string>& args, const std::vector<std::string>& media,
                       const CliOptions& options)
    : scratch_(std::make_unique<TempDir>()) {
  Launch launch = MakeLaunch(args, media, options, *scratch_);
  errPath_ = (scratch_->path() / "stderr").string();
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
  int errFd = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = errFd < 0 ? -1 : Spawn(std::move(launch), pipeFds[1], errFd);
  if (errFd >= 0) close(errFd);
  // The parent's copy of the write end must go, or read would never report end of output after the
  // child has ended.
  close(pipeFds[1]);
  outFd_ = pipeFds[0];
}

CliProcess::~CliProcess() {
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (outFd_ >= 0) close(outFd_);
}

// The predicate sees all output since the start, not just the new part, and is asked before the
// time is checked. Text that has already arrived therefore succeeds even with a timeout of 0.
bool CliProcess::ReadUntil(const std::function<bool(const std::string&)>& done, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done(out_)) {
    // The remaining time is worked out anew each round, so output that trickles in cannot extend
    // the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (outFd_ < 0 || left.count() <= 0) return false;
    pollfd entry{outFd_, POLLIN, 0};
    int ready = poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    ssize_t got = read(outFd_, buffer, sizeof buffer);
    if (got <= 0) {
      close(outFd_);  // the program closed its output
      outFd_ = -1;
      return done(out_);
    }
    out_.append(buffer, static_cast<size_t>(got));
  }
  return true;
}

void CliProcess::Signal(int signal) {
  if (pid_ <= 0) return;
  // Job control and Ctrl+C reach the whole job, as a terminal sends them;
  // anything else (SIGTERM, as `kill PID` sends it) the program alone.
  const bool job = signal == SIGINT || signal == SIGSTOP || signal == SIGCONT || signal == SIGKILL;
  kill(job ? -pid_ : pid_, signal);
}

int CliProcess::Wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  ReadUntil([](const std::string&) { return false; }, timeoutMs);  // up to the end of output
  return WaitForExit(timeoutMs);
}

int CliProcess::WaitForExit(int timeoutMs) {
  if (pid_ <= 0) return -1;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) return -1;
    if (Clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  return ExitCode(status);
}

// Reads the file anew on each call, so while the child runs it gives what has been written so far.
std::string CliProcess::err() const { return ReadFile(errPath_); }

}  // namespace zantor::test
