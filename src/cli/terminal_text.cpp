#include "cli/terminal_text.h"

#include <cstdio>

#include "cli/json_output.h"
#include "platform/shown_text.h"

namespace zantor::cli {

std::string Shown(std::string_view text) { return ShownText(text); }

void PrintError(const std::string& message) { PrintError(error_code::kFailed, message); }

void PrintError(std::string_view code, const std::string& message) {
  std::fprintf(stderr, "updatezantor-cli: %s\n", message.c_str());
  RecordError(code, message);
}

void PrintWarning(const std::string& message) {
  std::fprintf(stderr, "updatezantor-cli: warning: %s\n", message.c_str());
}

}  // namespace zantor::cli
