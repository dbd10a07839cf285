#include "support/squid_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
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
#include <sstream>
#include <thread>
#include <vector>

#include "support/file_bytes.h"
#include "support/local_port.h"

extern char** environ;

namespace zantor::test {
namespace {

constexpr const char* kSquid = "/usr/sbin/squid";

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Runs squid with `args` and returns its pid (-1 on failure).
pid_t Spawn(std::vector<std::string> args) {
  // The program path goes in as argv[0] before the pointers are taken: inserting moves the strings
  // and would leave earlier pointers stale.
  args.insert(args.begin(), kSquid);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, kSquid, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Waits for `pid` up to `timeout`; its exit code, or -1.
int WaitFor(pid_t pid, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    // -2 means the process still runs when the time is up. The constructor and destructor tell
    // that apart from -1, which covers an end by signal or a failed waitpid.
    if (std::chrono::steady_clock::now() > until) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Squid's log says it accepts connections on the address `local`.
bool AcceptsOn(const std::string& log, const std::string& local) {
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("Accepting HTTP Socket connections") != std::string::npos &&
        (line + " ").find(local) != std::string::npos) {
      return true;
    }
  }
  return false;
}

void WriteConfig(const std::string& path, int port, SquidProxy::Mode mode) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  std::string config = "http_port 127.0.0.1:" + std::to_string(port) +
                       "\n"
                       "http_access allow localhost\n"
                       "http_access deny all\n"
                       "pid_filename " +
                       folder + "/squid.pid\n" + "access_log stdio:" + folder +
                       "/access.log squid\n" + "cache_log " + folder + "/cache.log\n" +
                       "coredump_dir " + folder +
                       "\n"
                       "cache_store_log none\n"
                       "netdb_filename none\n"
                       "pinger_enable off\n"
                       "shutdown_lifetime 0 seconds\n"
                       "visible_hostname zantor-test\n"
                       "dns_nameservers 127.0.0.1\n";
  if (mode == SquidProxy::Mode::kBodiesAndCaching) {
    config += "request_entities on\ncache_mem 16 MB\ncache_dir ufs " + folder + "/cache 32 4 16\n";
  }
  std::ofstream(path) << config;
  // Squid drops to its own user when started as root, and that user must
  // reach the folder.
  if (::geteuid() == 0) {
    if (const passwd* user = ::getpwnam("proxy")) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        [[maybe_unused]] int ignored = ::chown(entry.path().c_str(), user->pw_uid, user->pw_gid);
      }
      [[maybe_unused]] int ignored = ::chown(folder.c_str(), user->pw_uid, user->pw_gid);
    }
  }
}

}  // namespace

SquidProxy::SquidProxy(Mode mode) {
  if (::access(kSquid, X_OK) != 0) {
    reason_ = "squid is not installed (scripts/bootstrap installs it)";
    return;
  }
  // Below /tmp itself: squid drops to its own user when started as root,
  // and that user must reach the folder.
  std::string pattern = "/tmp/zantor-squid-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    reason_ = "cannot create a folder for squid";
    return;
  }
  folder_ = pattern;
  const std::string configPath = folder_ + "/squid.conf";
  // Squid takes no port 0, so it is given one that was free a moment ago.
  // Another program may take it first: squid then fails to bind, or (worse)
  // the port answers for someone else. So squid counts as started only when
  // its own log says it accepts on that port, and a lost port is tried anew.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = FreeLoopbackPort();
    WriteConfig(configPath, port, mode);
    if (attempt == 0 && mode == Mode::kBodiesAndCaching) {
      // The cache folder's structure first.
      const pid_t make = Spawn({"-N", "-z", "-f", configPath});
      if (make < 0 || WaitFor(make, std::chrono::seconds(30)) != 0) {
        reason_ = "squid -z failed: " + ReadBytes(folder_ + "/cache.log");
        return;
      }
    }
    std::filesystem::remove(folder_ + "/cache.log");
    pid_ = Spawn({"-N", "-f", configPath});
    if (pid_ < 0) {
      reason_ = "cannot start squid";
      return;
    }
    const std::string listening = " local=127.0.0.1:" + std::to_string(port) + " ";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const std::string log = ReadBytes(folder_ + "/cache.log");
      if (AcceptsOn(log, listening) && Accepts(port)) {
        port_ = port;
        return;
      }
      const bool ended = WaitFor(pid_, std::chrono::milliseconds(0)) != -2;
      if (ended || std::chrono::steady_clock::now() > until) {
        if (!ended) {
          ::kill(pid_, SIGKILL);
          WaitFor(pid_, std::chrono::seconds(10));
        }
        pid_ = -1;
        reason_ = "squid did not start listening: " + log;
        // Only a port taken in between is worth another try.
        if (log.find("Address already in use") == std::string::npos) return;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

SquidProxy::~SquidProxy() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // "shutdown_lifetime 0 seconds" in the configuration lets squid end on SIGTERM without waiting
    // for open connections.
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

std::string SquidProxy::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string SquidProxy::accessLog() const { return ReadBytes(folder_ + "/access.log"); }

}  // namespace zantor::test
