// Command groups whose implementation has not landed yet register nothing.
#include "cli/commands.h"

namespace zantor::cli {
}  // namespace zantor::cli
