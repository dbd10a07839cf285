// The journal's part in an install: the entry that names the package on the
// medium while it is under way.
#include <iterator>
#include <string>

#include "install/install_run.h"
#include "install/package_header.h"
#include "platform/codepage.h"

namespace zantor::install_detail {

JournalEntry PackageIdentity(const std::filesystem::path& package,
                             const std::filesystem::path& staging,
                             const std::filesystem::path& diag) {
  const std::string code = PackageLanguageCode(package);
  JournalEntry entry;
  const std::filesystem::path folder =
      diag.empty() ? std::filesystem::path() : diag.parent_path().lexically_relative(staging);
  if (std::distance(folder.begin(), folder.end()) >= 2) {
    entry.name = AsciiLower(folder.parent_path().filename().string());
    entry.version = folder.filename().string();
    // The inventory reads the code off "cfg_CODE.ini": its last two characters.
    std::string stem = LanguageConfigName(code);
    if (!stem.empty()) {
      stem.resize(stem.size() - 4);
      entry.language = AsciiUpper(stem.substr(stem.size() - 2));
    }
  } else {
    entry.name = BaseName(package);
    entry.language = AsciiUpper(code);
  }
  return entry;
}

}  // namespace zantor::install_detail
