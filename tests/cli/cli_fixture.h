// Runs the real updatezantor-cli of the build for a test and collects what it
// printed:
//
//   CliRun run = RunCli({"--json", "media"}, {card.rootString()});
//   EXPECT_EQ(run.exitCode, 0) << run.err;
//
// The program gets the test's environment with the locale set to "C" (so the
// English module is chosen), UPDATEZANTOR_MEDIA set to the given folders, and
// a private working directory (where it keeps cookie.dat) unless one is given.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zantor::test {

struct CliOptions {
  std::vector<std::string> media;  // UPDATEZANTOR_MEDIA, in this order
  std::string workingDirectory;    // empty: a fresh temporary folder
  std::string program;             // empty: updatezantor-cli of the build
  std::vector<std::pair<std::string, std::string>> environment;  // added or replaced
};

struct CliRun {
  int exitCode = -1;  // -1 when it did not run or ended by a signal
  std::string out;
  std::string err;
};

// `media` becomes UPDATEZANTOR_MEDIA, in this order.
CliRun RunCli(const std::vector<std::string>& args, const std::vector<std::string>& media = {},
              const CliOptions& options = CliOptions());

// The build's program path.
std::string CliProgram();

}  // namespace zantor::test
