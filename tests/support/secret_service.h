// A private Secret Service for tests: its own D-Bus session bus and a
// gnome-keyring-daemon with a fresh, unlocked login keyring in a private HOME.
//
// libsecret and GDBus keep one session-bus connection per process, so a test
// process uses one service for its whole life: take SharedSecretService(),
// which starts on first use and is stopped at exit. Tests that need "no
// service at all" must run in a child process (EXPECT_EXIT with the
// "threadsafe" death-test style re-executes the test binary).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/private_bus.h"

namespace zantor::test {

class PrivateSecretService {
 public:
  PrivateSecretService() = default;
  ~PrivateSecretService();
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;

  // True when dbus-daemon and gnome-keyring-daemon are installed.
  static bool Installed();

  // Starts the bus (and, with `withKeyring`, the keyring daemon, waiting until
  // its default collection is ready) and points DBUS_SESSION_BUS_ADDRESS of
  // this process at the bus. On failure `error` says why and nothing runs.
  bool Start(bool withKeyring, std::string* error);
  // Ends both daemons, detaches libsecret and restores the environment.
  void Stop();

  const std::string& address() const { return address_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::string address_;
  std::optional<std::string> savedAddress_;
  PrivateBus bus_;
  pid_t keyringPid_ = -1;
  bool started_ = false;
};

// The process-wide service with a keyring, started on first call; null (and
// `error` filled) when it cannot start.
PrivateSecretService* SharedSecretService(std::string* error = nullptr);

}  // namespace zantor::test
