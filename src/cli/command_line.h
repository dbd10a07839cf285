// What every program's command line shares: --version, and the exit codes
// (0 done, 1 the work failed, 2 a bad command line). Header-only, so the
// tools use it without linking the command-line front end.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "platform/program_version.h"

namespace zantor::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the work failed, or no such medium
inline constexpr int kExitUsage = 2;    // bad command line

inline constexpr const char* kExitStatusHelp =
    "Exit status: 0 done, 1 the work failed, 2 a bad command line.";

// Adds --version (printing VersionText) and the exit status to the help.
inline void AddVersionAndExitStatus(CLI::App& app, const std::string& program) {
  app.set_version_flag("--version", VersionText(program), "Print the version and exit");
  app.footer(app.get_footer() + (app.get_footer().empty() ? "" : "\n\n") + kExitStatusHelp);
}

// Parses; nothing when the program goes on, else the status to exit with
// after --help or --version (0) or a bad command line (2, message on stderr).
inline std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }
  return std::nullopt;
}

}  // namespace zantor::cli
