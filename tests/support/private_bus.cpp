/*
 * Starts child daemons with a chosen environment and descriptors, and runs a private dbus-daemon
 * that way. Start creates a temporary folder, writes the bus configuration into it, spawns the
 * daemon and reads its address from a pipe, which also serves as the wait until the daemon is up.
 * A start that fails halfway is undone by Stop. Both rest on pid_, which EndProcess resets to -1,
 * so Stop can be repeated.
 */
#include "support/private_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string_view>
#include <thread>

extern char** environ;

namespace zantor::test {

bool OnPath(const char* program) {
  const char* path = ::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    // With "/usr/bin:/bin" the first round checks "/usr/bin" and leaves "/bin"; the last entry has
    // no colon, so the rest becomes empty and the loop ends.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdinFd,
            int stdoutFd) {
  // Everything that allocates is built before fork: in the child, another thread's lock on the
  // heap could stay held forever.
  std::vector<std::string> fullEnv;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const std::string& extra : env) {
      // Comparing up to and including "=" keeps "HOMEX=1" from replacing HOME.
      if (extra.compare(0, name.size() + 1, name + "=") == 0) overridden = true;
    }
    if (!overridden) fullEnv.push_back(entry);
  }
  fullEnv.insert(fullEnv.end(), env.begin(), env.end());
  std::vector<char*> args;
  // These pointers borrow from argv and fullEnv, which must not change before the exec.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : fullEnv) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  // A failed fork returns -1 through here as well, so callers have to check for a negative pid.
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls from here on.
  const int devNull = ::open("/dev/null", O_RDWR);
  ::dup2(stdinFd >= 0 ? stdinFd : devNull, 0);
  ::dup2(stdoutFd >= 0 ? stdoutFd : devNull, 1);
  ::dup2(devNull, 2);  // the daemons chat on stderr
  // Inherit nothing else: a daemon holding a test runner's pipe keeps it waiting.
  ::close_range(3, ~0U, 0);
  ::setsid();
  ::execvpe(args[0], args.data(), envp.data());
  ::_exit(127);
}

void EndProcess(pid_t& pid) {
  // kill with 0 or -1 would signal the whole process group or every process it may reach.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // 100 polls 20 ms apart make the two seconds; a successful waitpid also reaps the child, so no
  // zombie is left.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

bool PrivateBus::Start(std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    Stop();
    return false;
  };
  if (running()) return fail("already started");
  if (!OnPath("dbus-daemon")) return fail("dbus-daemon is not installed");
  std::string pattern = (std::filesystem::temp_directory_path() / "zantor-bus-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return fail("mkdtemp failed");
  folder_ = pattern;

  // Our own configuration: no service activation, so nothing but what the
  // test starts can answer.
  const std::filesystem::path config = folder_ / "bus.conf";
  {
    // The inner block closes the stream, so the file is complete before the daemon reads it.
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << folder_.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
  }
  int addressPipe[2];
  if (::pipe2(addressPipe, O_CLOEXEC) != 0) return fail("pipe failed");
  pid_ = Spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
               {}, -1, addressPipe[1]);
  ::close(addressPipe[1]);
  // The parent's write end is closed by now, so a daemon that dies early ends the read loop with
  // end of file instead of blocking it.
  std::string line;
  char c;
  while (::read(addressPipe[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(addressPipe[0]);
  if (pid_ < 0 || line.empty()) return fail("dbus-daemon did not start");
  address_ = line;
  return true;
}

void PrivateBus::Stop() {
  EndProcess(pid_);
  address_.clear();
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
    folder_.clear();
  }
}

}  // namespace zantor::test
