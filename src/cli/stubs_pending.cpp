// Command groups whose implementation has not landed yet register nothing.
#include "cli/commands.h"

namespace zantor::cli {
void RegisterLocalCommands(CLI::App&, Context&) {}
}  // namespace zantor::cli
