// updatezantor-cli: media, inventory, local and online updates, deletion and
// ejecting from a terminal or a script.
#include <sys/prctl.h>

#include <cstring>

#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/json_output.h"

// The operations catch their own exceptions; anything else ends the program
// as std::terminate would.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  using namespace zantor::cli;
  // A password passes through: no core file, and no other process of this
  // user may read our memory.
  ::prctl(PR_SET_DUMPABLE, 0);
  RunUnderSupervisor();
  CLI::App app{"UpdateZantor: keeps a diagnostic device's medium up to date"};
  app.name("updatezantor-cli");
  app.require_subcommand(1, 1);
  app.fallthrough();
  Context context;
  bool quiet = false;
  app.add_flag("--json", context.json,
               "Print machine-readable JSON on stdout; a failure prints {\"schemaVersion\": 1, "
               "\"error\": {\"code\": ..., \"message\": ...}}");
  app.add_flag("-q,--quiet", quiet, "Print only results and errors: no progress, no notes");
  AddVersionAndExitStatus(app, "updatezantor-cli");

  RegisterMediaCommands(app, context);
  RegisterLocalCommands(app, context);
  RegisterDeleteCommands(app, context);
  RegisterOnlineCommands(app, context);
  RegisterEjectCommands(app, context);
  RegisterHistoryCommands(app, context);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // A script that asked for JSON gets its error as JSON even when the
    // rest of the line could not be read.
    bool json = false;
    for (int i = 1; i < argc; ++i) json = json || std::strcmp(argv[i], "--json") == 0;
    SetOutputModes(json, false);
    // CLI11 reports an unknown command as a missing one; name it instead.
    std::string message = e.what();
    if (app.get_subcommands().empty()) {
      for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') continue;
        message = std::string("unknown command \"") + Shown(argv[i]) + "\" (see --help)";
        break;
      }
    }
    PrintError(error_code::kUsage, message);
    return FinishOutput(kExitUsage);
  }
  SetOutputModes(context.json, quiet);
  if (!context.run) {
    PrintError(error_code::kUsage, "no command given");
    return FinishOutput(kExitUsage);
  }

  zantor::CGlobalData& data = zantor::theGlobalData();
  if (!data.Initialize()) {
    PrintError("Initialize data failed!");
    return FinishOutput(kExitFailure);
  }
  if (const std::string notice = data.TakeAccountNotice(); !notice.empty()) PrintWarning(notice);
  return FinishOutput(context.run(data));
}
