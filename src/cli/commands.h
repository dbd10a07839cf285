// The command-line front end: each command group registers its subcommands;
// main() parses, starts the application data object like the desktop program
// does, then runs the chosen command.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <optional>
#include <string>

#include "cli/command_line.h"
#include "cli/json_output.h"
#include "cli/terminal_text.h"
#include "core/global_data.h"

namespace zantor::cli {

struct Context {
  bool json = false;
  // Set by the chosen subcommand's callback; runs after Initialize.
  std::function<int(CGlobalData&)> run;
};

void RegisterMediaCommands(CLI::App& app, Context& context);
void RegisterLocalCommands(CLI::App& app, Context& context);
void RegisterDeleteCommands(CLI::App& app, Context& context);
void RegisterOnlineCommands(CLI::App& app, Context& context);
void RegisterEjectCommands(CLI::App& app, Context& context);
void RegisterHistoryCommands(CLI::App& app, Context& context);

// The medium named by `serial`, else the first one (as the function chooser
// picks it). Prints a one-line error and returns nothing when there is none;
// also sets `deviceSerial`.
std::optional<DeviceInfo> ChooseMedium(CGlobalData& data, const std::optional<std::string>& serial);

}  // namespace zantor::cli
