#include "support/tls_terminator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "support/file_bytes.h"
#include "support/local_port.h"

extern char** environ;

namespace zantor::test {
namespace {

constexpr const char* kStunnel = "/usr/bin/stunnel4";
constexpr const char* kOpenssl = "/usr/bin/openssl";
// A port can be taken between choosing it and stunnel binding it; then another is tried.
constexpr int kPortAttempts = 8;

// Runs `program` with `args`, its output appended to `log`; its pid, or -1.
pid_t Spawn(const char* program, std::vector<std::string> args, const std::string& log) {
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed ? -1 : pid;
}

// Waits for `pid` up to `timeout`; its exit code, -1 when it ended otherwise,
// -2 when it still runs.
int WaitFor(pid_t pid, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() > until) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

TlsTerminator::TlsTerminator(int backendPort) : backendPort_(backendPort) {
  if (::access(kStunnel, X_OK) != 0 || ::access(kOpenssl, X_OK) != 0) {
    reason_ = "stunnel4 or openssl is not installed (scripts/bootstrap installs them)";
    return;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "zantor-tls-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    reason_ = "cannot create a folder for stunnel";
    return;
  }
  folder_ = pattern;
  if (!MakeCertificates()) return;
  for (int attempt = 0; attempt < kPortAttempts && port_ == 0 && reason_.empty(); ++attempt) {
    const int port = FreeLoopbackPort();
    if (port == 0) break;
    if (Start(port)) port_ = port;
  }
  if (port_ == 0 && reason_.empty()) reason_ = "stunnel did not start: " + log();
}

bool TlsTerminator::MakeCertificates() {
  const std::string f = folder_ + "/";
  const std::string log = f + "openssl.log";
  std::ofstream(f + "server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                  << "basicConstraints=CA:FALSE\n"
                                  << "keyUsage=digitalSignature,keyEncipherment\n"
                                  << "extendedKeyUsage=serverAuth\n";
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       f + "ca.key", "-out", f + "ca.pem", "-days", "2", "-subj", "/CN=UpdateZantor test CA"},
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       f + "other-ca.key", "-out", f + "other-ca.pem", "-days", "2", "-subj",
       "/CN=UpdateZantor other CA"},
      {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       f + "server.key", "-out", f + "server.csr", "-subj", "/CN=127.0.0.1"},
      {"x509", "-req", "-in", f + "server.csr", "-CA", f + "ca.pem", "-CAkey", f + "ca.key",
       "-CAcreateserial", "-out", f + "server.pem", "-days", "2", "-extfile", f + "server.ext"},
  };
  for (const std::vector<std::string>& step : steps) {
    const pid_t pid = Spawn(kOpenssl, step, log);
    if (pid < 0 || WaitFor(pid, std::chrono::seconds(60)) != 0) {
      reason_ = "openssl " + step[0] + " failed: " + ReadBytes(log);
      return false;
    }
  }
  return true;
}

bool TlsTerminator::Start(int port) {
  const std::string output = folder_ + "/stunnel-" + std::to_string(port) + ".log";
  const std::string config = folder_ + "/stunnel.conf";
  std::ofstream(config) << "foreground = yes\n"
                        << "pid =\n"
                        << "debug = info\n"
                        << "output = " << output << "\n"
                        << "[zantor]\n"
                        << "accept = 127.0.0.1:" << port << "\n"
                        << "connect = 127.0.0.1:" << backendPort_ << "\n"
                        << "cert = " << folder_ << "/server.pem\n"
                        << "key = " << folder_ << "/server.key\n";
  const pid_t pid = Spawn(kStunnel, {config}, folder_ + "/stunnel-console.log");
  if (pid < 0) {
    reason_ = "cannot start stunnel";
    return false;
  }
  // Its own line, not a connection to the port: another program may hold that.
  const std::string bound = "bound to 127.0.0.1:" + std::to_string(port);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    if (ReadBytes(output).find(bound) != std::string::npos) {
      pid_ = pid;
      return true;
    }
    if (WaitFor(pid, std::chrono::milliseconds(0)) != -2) {
      // Another port is tried only when this one was taken meanwhile.
      const std::string said = ReadBytes(output);
      if (said.find("Address already in use") == std::string::npos) {
        reason_ = "stunnel ended: " + said;
      }
      return false;
    }
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      WaitFor(pid, std::chrono::seconds(10));
      reason_ = "stunnel did not start listening: " + ReadBytes(output);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TlsTerminator::~TlsTerminator() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (WaitFor(pid_, std::chrono::seconds(10)) == -2) {
      ::kill(pid_, SIGKILL);
      WaitFor(pid_, std::chrono::seconds(10));
    }
  }
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
}

std::string TlsTerminator::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string TlsTerminator::log() const {
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("stunnel") && name.ends_with(".log")) text += ReadBytes(entry.path());
  }
  return text;
}

}  // namespace zantor::test
