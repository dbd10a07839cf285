// updatezantor-cli: media, inventory, local and online updates, deletion and
// ejecting from a terminal or a script.
#include "cli/commands.h"

int main(int argc, char** argv) {
  using namespace zantor::cli;
  CLI::App app{"UpdateZantor: keeps a diagnostic device's medium up to date"};
  app.name("updatezantor-cli");
  app.require_subcommand(1, 1);
  app.fallthrough();
  Context context;
  app.add_flag("--json", context.json, "Print machine-readable JSON");
  AddVersionAndExitStatus(app, "updatezantor-cli");

  RegisterMediaCommands(app, context);
  RegisterLocalCommands(app, context);
  RegisterDeleteCommands(app, context);
  RegisterOnlineCommands(app, context);
  RegisterEjectCommands(app, context);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports an unknown command as a missing one; name it instead.
    std::string message = e.what();
    if (app.get_subcommands().empty()) {
      for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') continue;
        message = std::string("unknown command \"") + argv[i] + "\" (see --help)";
        break;
      }
    }
    PrintError(message);
    return kExitUsage;
  }
  if (!context.run) {
    PrintError("no command given");
    return kExitUsage;
  }

  zantor::CGlobalData& data = zantor::theGlobalData();
  if (!data.Initialize()) {
    PrintError("Initialize data failed!");
    return kExitFailure;
  }
  return context.run(data);
}
