#include "cli/commands.h"

namespace zantor::cli {
void RegisterMediaCommands(CLI::App&, Context&) {}
}  // namespace zantor::cli
