/*
 * Runs the update server as a child process and learns which port it listens on. The constructor
 * does the whole start: stderr goes to a temporary log file, stdout to a pipe, and the first line
 * from the pipe is parsed for the port. Failures do not throw but leave a text in error_. Stop
 * ends and reaps the child, while the log stays readable until the destructor removes it.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace zantor::test {
namespace {

constexpr std::string_view kListening = "listening on 127.0.0.1:";

}  // namespace

ServerProcess::ServerProcess(std::vector<std::string> args) {
  // Port 0 lets the system pick a free port, so servers running side by side do not collide. Only
  // an argument that is exactly "--port" counts as the caller's choice.
  if (std::find(args.begin(), args.end(), "--port") == args.end()) {
    args.push_back("--port");
    args.push_back("0");
  }
  const std::string program = std::string(ZANTOR_BIN_DIR) + "/updatezantor-server";
  args.insert(args.begin(), program);

  std::string logPattern =
      (std::filesystem::temp_directory_path() / "zantor-server-log-XXXXXX").string();
  const int logFd = mkstemp(logPattern.data());
  if (logFd < 0) {
    error_ = "cannot create the server log file";
    return;
  }
  logPath_ = logPattern;

  int pipeFds[2];
  // The copies made by dup2 lose the close-on-exec flag, so the server keeps its stdout and stderr
  // but no stray pipe end.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    close(logFd);
    error_ = "cannot create a pipe";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, logFd, STDERR_FILENO);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With this end left open, the read below would not see end of file when the server exits early.
  close(pipeFds[1]);
  close(logFd);
  stdoutFd_ = pipeFds[0];
  if (spawned != 0) {
    pid_ = -1;
    error_ = "cannot start " + program;
    return;
  }

  // The first line names the port.
  std::string line;
  // One deadline covers the whole line: the time left is worked out anew each round, so output in
  // small pieces cannot stretch the ten seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{stdoutFd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[256];
    const ssize_t got = read(stdoutFd_, buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<size_t>(got));
  }
  // Without a newline the find gives npos, and the partial line is kept for the error text.
  line = line.substr(0, line.find('\n'));
  if (line.starts_with(kListening)) {
    port_ = std::atoi(line.c_str() + kListening.size());
  }
  if (port_ <= 0) {
    port_ = 0;
    // Stopping comes before log() so that the error text includes what the server wrote while
    // ending.
    Stop(std::chrono::seconds(2));
    error_ = "the server did not report its port (first line \"" + line + "\"); its log:\n" + log();
  }
}

ServerProcess::~ServerProcess() {
  Stop();
  // The read end stays open until here, so a server that prints later does not fail on a broken
  // pipe.
  if (stdoutFd_ >= 0) close(stdoutFd_);
  if (!logPath_.empty()) {
    std::error_code ec;
    std::filesystem::remove(logPath_, ec);
  }
}

std::string ServerProcess::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string ServerProcess::log() const {
  std::ifstream in(logPath_, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int ServerProcess::Stop(std::chrono::milliseconds timeout) {
  // Also covers a repeated call, since pid_ is reset once the child has ended and its number may
  // be reused.
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  pid_t ended = 0;
  // waitpid gives 0 while the child still runs, its pid once reaped and -1 on an error; only 0
  // keeps the loop going.
  while ((ended = waitpid(pid_, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool killed = false;
  if (ended == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    killed = true;
  }
  pid_ = -1;
  // Only a normal exit within the timeout yields an exit code; a server that dies from the SIGTERM
  // itself gives -1.
  if (killed || ended < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace zantor::test
