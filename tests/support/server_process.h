// Runs the real updatezantor-server (from the build's bin folder) for a test:
//
//   ServerProcess server({"--packages", dir, "--accounts", file});
//   ASSERT_TRUE(server.ok()) << server.error();
//   ... talk to server.address() ...
//
// "--port 0" is added when the arguments name no port. The constructor waits
// (up to 10 s) for the "listening on 127.0.0.1:PORT" line; the destructor
// stops the server with SIGTERM (SIGKILL if it does not end within 10 s).
// The server's stderr (its request log) goes to a private file: see log().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace zantor::test {

class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> args);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool ok() const { return port_ > 0; }
  // Why the start failed (with the server's own output), empty when ok().
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // "127.0.0.1:PORT"
  std::string address() const;
  // Everything the server wrote to stderr so far.
  std::string log() const;
  pid_t pid() const { return pid_; }

  // Sends SIGTERM and waits for the end. Returns the exit code, or -1 when the
  // server was not running, had to be killed or ended by a signal.
  int Stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int stdoutFd_ = -1;
  std::filesystem::path logPath_;
  std::string error_;
};

}  // namespace zantor::test
