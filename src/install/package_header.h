// The fixed binary header in front of the zip archive of every package file,
// and the language configuration file it carries.
//
// Layout (little-endian): "QK", languageCode[2], checkValue u32, infoText
// (10 UTF-16LE units), ansiText[20], dataLength u32, dataBlock[dataLength],
// checksum, spareByte, configLength u16, configBlock[configLength], archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zantor {

inline constexpr size_t kPackageFixedSize = 52;  // magic .. dataLength
inline constexpr uint32_t kMinCheckValue = 46;   // smaller values are refused
inline constexpr size_t kInfoTextUnits = 10;     // UTF-16 units of infoText
inline constexpr size_t kAnsiTextSize = 20;
inline constexpr uint16_t kMaxConfigLength = 768;  // larger blocks lie outside the format

struct PackageHeader {
  std::string languageCode;  // one or two bytes as stored (cut at a NUL), not upper-cased
  uint32_t checkValue = 0;
  std::string infoText;          // decoded to UTF-8, cut at the first NUL unit
  std::u16string infoTextUnits;  // the same text as stored (at most 10 units)
  std::string ansiText;          // the 20 raw bytes
  uint32_t dataLength = 0;
  std::vector<uint8_t> dataBlock;
  uint8_t checksum = 0;  // as stored; it matched the computed one
  uint8_t spareByte = 0;

  // What follows the checksummed part. Not needed for a header to be valid:
  // hasConfig is false when the file ends before configLength/configBlock.
  bool hasConfig = false;
  uint16_t configLength = 0;
  std::string configBlock;     // only when hasConfig and configLength <= kMaxConfigLength
  uint64_t archiveOffset = 0;  // where the zip archive begins (only when hasConfig)
};

// Validates a package held in memory (magic, checkValue, data block, checksum)
// and decodes its fields. Pure; never reads past `size`.
std::optional<PackageHeader> ParsePackageHeader(const uint8_t* data, size_t size);

// Validates the package file. On success stores the info text (UTF-8) in
// `infoText`; on failure leaves it untouched. Reads nothing beyond spareByte
// and never holds the data block in memory.
bool ReadPackageHeader(const std::filesystem::path& path, std::string& infoText);

// Reads and validates the header of a package file, with the data block and,
// when present, the configuration block. For tools that show every field.
std::optional<PackageHeader> LoadPackageHeader(const std::filesystem::path& path);

// Writes the package's configuration block as "cfg_" + CODE + ".ini" into
// `folder` (CODE = languageCode in upper case) and makes the file read-only.
// Reports nothing: an unreadable package, a code that is not a plain name or a
// block above kMaxConfigLength writes nothing. An existing file is replaced.
void WriteLanguageConfig(const std::filesystem::path& package, const std::filesystem::path& folder);

// The language code stored in the package file's header (one or two bytes,
// not upper-cased); empty when the file cannot be read or is no package.
std::string PackageLanguageCode(const std::filesystem::path& package);

// "cfg_" + CODE + ".ini" for a stored language code; empty when the code
// could change the path (a slash, a backslash, a control byte).
std::string LanguageConfigName(std::string_view languageCode);

}  // namespace zantor
