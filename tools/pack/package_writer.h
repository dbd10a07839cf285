// Builds package files: the binary header followed by a zip archive of a folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zantor {

struct PackOptions {
  std::string languageCode;  // one or two ASCII letters, stored as given (e.g. "en")
  std::string infoText;      // UTF-8, at most 10 UTF-16 units
  // Language configuration file (INI text, at most 768 bytes) stored in the
  // header and installed beside diag.bin as cfg_<CODE>.ini. None: empty block.
  std::optional<std::filesystem::path> configFile;
  std::optional<int> checkValue;                 // default 46 (the smallest accepted)
  std::optional<std::filesystem::path> dataFile;  // opaque block covered by the checksum
  std::string ansiText;                          // at most 20 bytes, carried as is
  std::filesystem::path folder;                  // its content becomes the archive
  std::filesystem::path output;
};

// Writes options.output. Entries are named relative to the folder with "/"
// separators, folders included, files deflated. False with a reason in `error`.
bool WritePackage(const PackOptions& options, std::string& error);

}  // namespace zantor
