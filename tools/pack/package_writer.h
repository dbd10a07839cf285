// Builds package files: the binary header followed by a zip archive of a folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "install/package_header.h"

namespace zantor {

struct PackOptions {
  std::string languageCode;  // one or two ASCII letters, stored as given (e.g. "en")
  std::string infoText;      // UTF-8, at most 10 UTF-16 units
  // Language configuration file (INI text, at most 768 bytes) stored in the
  // header and installed beside diag.bin as cfg_<CODE>.ini. None: empty block.
  std::optional<std::filesystem::path> configFile;
  // Default 46, the smallest value readers accept; smaller ones make packages
  // that readers refuse (for tests).
  std::optional<int64_t> checkValue;
  std::optional<std::filesystem::path> dataFile;  // opaque block covered by the checksum
  std::string ansiText;                           // at most 20 bytes, carried as is
  std::filesystem::path folder;                   // its content becomes the archive
  std::filesystem::path output;
};

// Writes options.output. Entries are named relative to the folder with "/"
// separators, folders included, files deflated. False with a reason in `error`.
// The file is written under a temporary name and renamed when complete.
bool WritePackage(const PackOptions& options, std::string& error);

struct PackageReport {
  PackageHeader header;  // every field that could be read
  uint64_t fileSize = 0;
  uint64_t archiveEntries = 0;
  uint64_t archiveBytes = 0;  // uncompressed bytes of all entries
};

// Checks a package the way the installer would meet it: the header, the
// configuration block, and every archive entry (CRC and size). False with
// the first reason found in `error`.
bool VerifyPackage(const std::filesystem::path& path, PackageReport& report, std::string& error);

}  // namespace zantor
