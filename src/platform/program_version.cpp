#include "platform/program_version.h"

#include "zantor_version.h"

namespace zantor {

std::string VersionText(std::string_view program) {
  std::string text(program);
  text += " " ZANTOR_VERSION;
  const std::string_view commit = ZANTOR_COMMIT;
  if (!commit.empty()) {
    text += " (commit ";
    text += commit;
    text += ")";
  }
  return text;
}

}  // namespace zantor
