// A private D-Bus message bus for tests, and the helpers that start and end
// the daemons on it.
//
//   PrivateBus bus;
//   ASSERT_TRUE(bus.Start(&error)) << error;
//   Spawn({"some-daemon"}, {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()}, -1, -1);
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zantor::test {

// True when `program` is an executable file in one of PATH's folders.
bool OnPath(const char* program);

// Starts `argv` in its own session with the test's environment plus `env`
// ("NAME=value", replacing a same-named variable); stdin and stdout come from
// the given descriptors (-1: /dev/null), stderr goes to /dev/null.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdinFd,
            int stdoutFd);

// SIGTERM, then SIGKILL after two seconds; sets `pid` to -1.
void EndProcess(pid_t& pid);

class PrivateBus {
 public:
  PrivateBus() = default;
  ~PrivateBus() { Stop(); }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Starts dbus-daemon on a socket in a fresh temporary folder, with no
  // service activation: only what a test starts answers on it.
  bool Start(std::string* error);
  // Ends the daemon and removes the folder.
  void Stop();

  bool running() const { return pid_ > 0; }
  const std::string& address() const { return address_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace zantor::test
