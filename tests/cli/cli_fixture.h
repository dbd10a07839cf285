// Runs the real updatezantor-cli of the build for a test and collects what it
// printed:
//
//   CliRun run = RunCli({"--json", "media"}, {card.rootString()});
//   EXPECT_EQ(run.exitCode, 0) << run.err;
//
// The program gets the test's environment with the locale set to "C" (so the
// English module is chosen), UPDATEZANTOR_MEDIA set to the given folders, and
// a private working directory unless one is given, and XDG_CONFIG_HOME and
// XDG_CACHE_HOME below it (".config", ".cache": the account file and the
// DownLoad folder) unless the test sets them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zantor::test {

struct CliOptions {
  std::vector<std::string> media;  // UPDATEZANTOR_MEDIA, in this order
  std::string workingDirectory;    // empty: a fresh temporary folder
  std::string program;             // empty: updatezantor-cli of the build
  std::vector<std::pair<std::string, std::string>> environment;  // added or replaced
  int timeoutSeconds = 0;  // above 0: killed when it runs longer (a hang)
};

struct CliRun {
  int exitCode = -1;      // -1 when it did not run or ended by a signal
  bool timedOut = false;  // killed after CliOptions::timeoutSeconds
  std::string out;
  std::string err;
};

// `media` becomes UPDATEZANTOR_MEDIA, in this order.
CliRun RunCli(const std::vector<std::string>& args, const std::vector<std::string>& media = {},
              const CliOptions& options = CliOptions());

class TempDir;

// A program that keeps running (`media --watch`): its standard output is read
// as it comes, its standard error lands in a file.
class CliProcess {
 public:
  CliProcess(const std::vector<std::string>& args, const std::vector<std::string>& media = {},
             const CliOptions& options = CliOptions());
  // Kills the program when it still runs.
  ~CliProcess();
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Reads output until `done(out())` holds (true) or `timeoutMs` passes or
  // the output ends without it (false).
  bool ReadUntil(const std::function<bool(const std::string&)>& done, int timeoutMs);
  const std::string& out() const { return out_; }
  std::string err() const;

  // SIGINT, SIGSTOP, SIGCONT and SIGKILL go to the program's process group
  // (it runs as a supervisor and its child), as a terminal sends them; other
  // signals to the program's own process, as `kill PID` sends them.
  void Signal(int signal);
  // Reads the rest of the output and returns the exit status: -1 when the
  // program ended by a signal, or was killed after `timeoutMs`.
  int Wait(int timeoutMs);
  // The same without waiting for the end of the output, which a process the
  // program left behind may still hold open.
  int WaitForExit(int timeoutMs);

 private:
  std::unique_ptr<TempDir> scratch_;
  std::string errPath_;
  int pid_ = -1;
  int outFd_ = -1;
  std::string out_;
};

// The build's program path.
std::string CliProgram();

}  // namespace zantor::test
