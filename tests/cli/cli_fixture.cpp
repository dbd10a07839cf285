#include "cli_fixture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "support/temp_dir.h"

extern char** environ;

namespace zantor::test {

std::string CliProgram() { return std::string(ZANTOR_BIN_DIR) + "/updatezantor-cli"; }

CliRun RunCli(const std::vector<std::string>& args, const std::vector<std::string>& media,
              const CliOptions& options) {
  CliRun run;
  TempDir scratch;
  std::string cwd = options.workingDirectory;
  if (cwd.empty()) {
    std::filesystem::create_directory(scratch.path() / "cwd");
    cwd = (scratch.path() / "cwd").string();
  }
  const std::string outPath = (scratch.path() / "stdout").string();
  const std::string errPath = (scratch.path() / "stderr").string();

  // Later entries win: the test's own come last.
  std::map<std::string, std::string> overrides = {
      {"LANG", "C"}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANGUAGE", ""}};
  std::string mediaValue;
  for (const std::string& folder : media) {
    if (!mediaValue.empty()) mediaValue += ':';
    mediaValue += folder;
  }
  overrides["UPDATEZANTOR_MEDIA"] = mediaValue;
  for (const auto& [name, value] : options.environment) overrides[name] = value;

  std::vector<std::string> unique;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!overrides.count(entry.substr(0, entry.find('=')))) unique.push_back(entry);
  }
  for (const auto& [name, value] : overrides) unique.push_back(name + "=" + value);

  const std::string program = options.program.empty() ? CliProgram() : options.program;
  std::vector<std::string> argvStrings = {program};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argvStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : unique) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (outFd < 0 || errFd < 0) return run;
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    int nullFd = open("/dev/null", O_RDONLY);
    if (nullFd >= 0) dup2(nullFd, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(outFd);
  close(errFd);
  if (pid < 0) return run;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadFile(outPath);
  run.err = ReadFile(errPath);
  return run;
}

}  // namespace zantor::test
