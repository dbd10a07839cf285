/*
 * Starts a private X server and the built program as child processes and ends them again.
 * XvfbServer learns its display number through a pipe, and ProgramProcess puts that number into
 * the environment it builds for the program. Window checks run xwininfo against the same display
 * and read its text. Both classes hold a pid that is -1 when there is no child, and share
 * WaitFor() and Stop() to reap it.
 */
#include "x_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTest>
#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "support/exfat_medium.h"
#include "support/temp_dir.h"

extern char** environ;

namespace zantor::test {

namespace {

bool Installed(const char* program) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    if (access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Waits for `pid` up to `timeoutMs`: its exit code, -1 on time-out or signal.
int WaitFor(pid_t pid, int timeoutMs, bool* ended) {
  // -1 can mean a time-out, a signal or a failed waitpid, so callers look at *ended to tell
  // whether the child is gone. A time-out leaves *ended untouched; it must start as false.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      *ended = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (r < 0) {
      *ended = true;
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Stop(pid_t& pid) {
  // The check matters beyond saving work: kill() with -1 would signal every process the user may
  // signal.
  if (pid <= 0) return;
  bool ended = false;
  kill(pid, SIGTERM);
  WaitFor(pid, 5000, &ended);
  // SIGKILL follows only when five seconds of SIGTERM did not help. The second wait reaps the
  // child so that no zombie stays behind.
  if (!ended) {
    kill(pid, SIGKILL);
    WaitFor(pid, 5000, &ended);
  }
  pid = -1;
}

}  // namespace

XvfbServer::XvfbServer(int width, int height) {
  if (!Installed("Xvfb") || !Installed("xwininfo")) {
    reason_ = "Xvfb or xwininfo (x11-utils) is not installed";
    return;
  }
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the server; the copy that dup2 makes at descriptor 3
  // lacks the flag and survives.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    reason_ = "no pipe";
    return;
  }
  // -displayfd: the server picks a free display and writes its number.
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // -noreset keeps the server from resetting whenever its last client leaves, which the short
  // xwininfo runs would otherwise cause.
  std::vector<std::string> argv = {"Xvfb", "-displayfd", "3",   "-screen", "0",
                                   screen, "-nolisten",  "tcp", "-noreset"};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held the write end, a server that died early would never show up as end of
  // file in the read below.
  close(fds[1]);
  if (rc != 0) {
    pid_ = -1;
    close(fds[0]);
    reason_ = "Xvfb did not start";
    return;
  }
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // The number may come in pieces: "9" and then "9\n" give display ":99". The ten seconds count
  // for each wait, not for the whole loop.
  while (number.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
    char buffer[32];
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
  if (number.empty()) {
    reason_ = "Xvfb gave no display number";
    Stop(pid_);
    return;
  }
  display_ = ":" + number;
}

XvfbServer::~XvfbServer() { Stop(pid_); }

std::vector<QRect> XvfbServer::WindowsTitled(const std::string& title) const {
  std::string out;
  // A failed xwininfo looks the same to the caller as no matching window.
  if (RunProgram({"xwininfo", "-display", display_, "-root", "-children"}, &out) != 0) return {};
  // Lines such as:   0x400007 "UpdateZantor": ("updatezantor" "updatezantor")  760x536+580+272
  // +580+272
  std::vector<QRect> windows;
  // Groups 3 and 4 are the size, 5 and 6 the position, so the sample line gives QRect(580, 272,
  // 760, 536). The optional minus accepts windows partly off the screen, printed like +-10.
  const std::regex line(
      "^\\s*(0x[0-9a-f]+) \"(.*)\": \\(.*\\)\\s+(\\d+)x(\\d+)\\+(-?\\d+)\\+(-?\\d+)");
  std::istringstream lines(out);
  std::string text;
  while (std::getline(lines, text)) {
    std::smatch m;
    if (!std::regex_search(text, m, line) || m[2] != title) continue;
    // Only mapped windows count: a withdrawn one is not on screen.
    std::string state;
    RunProgram({"xwininfo", "-display", display_, "-id", m[1]}, &state);
    if (state.find("IsViewable") == std::string::npos) continue;
    windows.emplace_back(std::stoi(m[5]), std::stoi(m[6]), std::stoi(m[3]), std::stoi(m[4]));
  }
  return windows;
}

// The count must match exactly: too many windows also keep it waiting, and 0 waits for them to
// disappear. The last look after the deadline means a time-out of 0 still checks once.
bool XvfbServer::WaitForWindows(const std::string& title, size_t count, int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (WindowsTitled(title).size() == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return WindowsTitled(title).size() == count;
}

ProgramProcess::ProgramProcess(const XvfbServer& x, const std::filesystem::path& home,
                               const std::map<std::string, std::string>& extraEnvironment,
                               const std::string& name)
    : logPath_(home / (name + ".log")) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // LC_ALL and LC_MESSAGES would outrank the LANG set below, so they have to go.
  for (const char* drop : {"WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "LANGUAGE", "LC_ALL",
                           "LC_MESSAGES", "UPDATEZANTOR_MEDIA"}) {
    env.erase(drop);
  }
  env["DISPLAY"] = x.display();
  env["QT_QPA_PLATFORM"] = "xcb";
  env["HOME"] = home.string();
  env["XDG_RUNTIME_DIR"] = home.string();
  env["LANG"] = "C";
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home / "no-bus").string();
  // Comes last so that a test can override any of the settings above.
  for (const auto& [key, value] : extraEnvironment) env[key] = value;
  std::vector<std::string> entries;
  for (const auto& [key, value] : env) entries.push_back(key + "=" + value);
  std::vector<char*> envp;
  // The pointers lead into the strings of entries, so that list must be complete before the first
  // is taken and must outlive the spawn.
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string program = std::string(ZANTOR_BIN_DIR) + "/updatezantor";
  char* argv[] = {program.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Appending keeps the output of an earlier process with the same home and name. Standard error
  // shares the descriptor, so both streams stay in order.
  posix_spawn_file_actions_addopen(&actions, 1, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

ProgramProcess::~ProgramProcess() { Stop(pid_); }

int ProgramProcess::Wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  bool ended = false;
  int code = WaitFor(pid_, timeoutMs, &ended);
  // Forgetting a reaped pid keeps the destructor from signalling a number the system may have
  // given to another process. After a time-out the pid stays, so Wait() can be called again.
  if (ended) pid_ = -1;
  return code;
}

void ProgramProcess::Kill(int signal) {
  if (pid_ <= 0) return;
  kill(pid_, signal);
  // A process that outlasts the ten seconds keeps its pid and is left to the destructor.
  Wait(10000);
}

std::string ProgramProcess::log() const { return ReadFile(logPath_); }

}  // namespace zantor::test
