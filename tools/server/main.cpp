// updatezantor-server: a reference update server on 127.0.0.1 for tests,
// benchmarks and the demo.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "online/login_body.h"
#include "server_options.h"
#include "update_server.h"

namespace {

// Global because a signal handler takes no context argument; main sets it before it installs the
// handler, so OnStopSignal does not see the initial -1.
int stopWriteFd = -1;

// Does nothing but write one byte, because write() is among the few calls allowed inside a signal
// handler; logging or locking here could deadlock. The result is dropped since a handler has no
// way to report it.
void OnStopSignal(int) {
  const char byte = 1;
  [[maybe_unused]] ssize_t ignored = ::write(stopWriteFd, &byte, 1);
}

}  // namespace

// The operations catch their own exceptions; anything else ends the program
// as std::terminate would.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  using namespace zantor::server;
  CLI::App app{
      "Reference update server: answers login, software list and package downloads (with "
      "Range: bytes=N- and bytes=N-M) on 127.0.0.1 (or --listen), one thread per connection, with "
      "keep-alive."};
  app.footer(std::string("\n") + kAccountsHelp + "\n\n" + kFaultHelp +
             "\n\nPrints \"listening on 127.0.0.1:PORT\" as its first line on stdout and logs one "
             "line per request on stderr (never any credentials; for a download, the body bytes it "
             "sent). Ends on SIGTERM or SIGINT.");
  int port = 0;
  std::string listenAddress = "127.0.0.1";
  std::string packages;
  std::string accountsPath;
  std::vector<std::string> faultSpecs;
  int codePage = zantor::DefaultLoginCodePage();
  bool requireLogin = false;
  app.add_option("--port", port, "TCP port (0 picks a free one)")->check(CLI::Range(0, 65535));
  app.add_option("--listen", listenAddress,
                 "IPv4 address to listen on (default 127.0.0.1; 0.0.0.0 serves the "
                 "workshop's network as a local mirror)");
  app.add_option("--packages", packages, "folder of package files name_version_language.Zip")
      ->required()
      ->check(CLI::ExistingDirectory);
  app.add_option("--accounts", accountsPath, "accounts file (format below)")
      ->required()
      ->check(CLI::ExistingFile);
  app.add_option("--fault", faultSpecs, "fault mode to play (list below); may be repeated");
  app.add_option("--codepage", codePage,
                 "code page of request bodies and of the list (default: the system ANSI code "
                 "page)");
  app.add_flag("--require-login", requireLogin,
               "answer list and download requests only on a connection that has logged in");
  zantor::cli::AddVersionAndExitStatus(app, "updatezantor-server");
  if (auto status = zantor::cli::ParseCommandLine(app, argc, argv)) return *status;

  ServerConfig config;
  config.packages = packages;
  config.codePage = codePage;
  config.requireLogin = requireLogin;
  for (const std::string& mode : faultSpecs) {
    if (!ApplyFault(mode, config.faults)) {
      std::fprintf(stderr, "updatezantor-server: unknown fault mode \"%s\"\n\n%s\n", mode.c_str(),
                   kFaultHelp);
      return 2;
    }
  }
  std::string error;
  auto accounts = LoadAccounts(accountsPath, error);
  if (!accounts) {
    std::fprintf(stderr, "updatezantor-server: %s\n", error.c_str());
    return 1;
  }
  config.accounts = std::move(*accounts);

  UpdateServer server(std::move(config));
  if (!server.Listen(listenAddress, static_cast<uint16_t>(port), error)) {
    std::fprintf(stderr, "updatezantor-server: %s\n", error.c_str());
    return 1;
  }

  stopWriteFd = server.stopWriteFd();
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::printf("listening on %s:%u\n", listenAddress.c_str(), static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  server.Run();
  std::fprintf(stderr, "updatezantor-server: stopped\n");
  return 0;
}
